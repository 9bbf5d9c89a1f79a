// fake-llm: the scripted stand-in for every LLM backend in the tests. It speaks
// OpenAI-compatible chat completions (SSE or one JSON object) and Gemini's native
// generateContent / streamGenerateContent, with replies chosen by the request's path and
// message texts, plus /health, /props and a record of every request it received.
//
//   fake-llm --port N [--host 127.0.0.1] --script FILE [--log FILE]
//
// The first line on standard output is "PORT <n>" once it listens (--port 0 picks a free
// port). It exits when its parent process goes away. See README.md for the script format.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace {

using kb::json;
namespace core = kb::core;

struct Rule {
  std::string path;
  std::vector<std::string> contains;
  json replies = json::array();
  size_t next = 0;
};

struct State {
  std::mutex mutex;  // guards everything below
  int health = 200;
  json props = json::object();
  std::vector<Rule> rules;
  json requests = json::array();
  std::string log_path;
  int client_gone = 0;  // streamed answers that ended because the client went away
};

State state;

void note_client_gone() {
  std::lock_guard lock(state.mutex);
  ++state.client_gone;
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  json headers = json::object();  // lower-case names
  std::string body;
  json parsed;  // the body as JSON, or null
};

void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_whole(int fd, int status, const std::string& content_type, const std::string& body,
                const json& extra_headers = json::object()) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : extra_headers.items()) {
    head += k + ": " + (v.is_string() ? v.get<std::string>() : core::dump_compact(v)) + "\r\n";
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return send_all(fd, head + body);
}

bool send_json(int fd, int status, const json& value) {
  return send_whole(fd, status, "application/json", core::dump_compact(value));
}

// An SSE answer: chunked for HTTP/1.1 clients (so a cut-off stream is visible as such),
// close-delimited for HTTP/1.0 ones.
class EventStream {
 public:
  EventStream(int fd, bool chunked) : fd_(fd), chunked_(chunked) {}
  bool start() {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    return ok_ = send_all(fd_, head);
  }
  bool raw(const std::string& data) {
    if (!ok_) return false;
    if (!chunked_) return ok_ = send_all(fd_, data);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return ok_ = send_all(fd_, std::string(size) + data + "\r\n");
  }
  bool event(const json& value) { return raw("data: " + core::dump_compact(value) + "\n\n"); }
  bool finish() { return ok_ && (!chunked_ || (ok_ = send_all(fd_, "0\r\n\r\n"))); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool chunked_;
  bool ok_ = true;
};

// Waits until the client closes its end (or ten minutes pass).
void wait_for_client_to_go(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

// The text cut into n pieces of nearly equal length in code points (none for no text).
std::vector<std::string> cut(const std::string& text, int64_t n) {
  std::vector<std::string> out;
  const size_t len = core::cp_length(text);
  if (len == 0) return out;
  size_t count = static_cast<size_t>(std::max<int64_t>(1, n));
  if (count > len) count = len;
  for (size_t i = 0; i < count; ++i) {
    const size_t a = i * len / count, b = (i + 1) * len / count;
    out.push_back(core::cp_slice(text, a, b - a));
  }
  return out;
}

void append_texts(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& part : value) {
      if (part.is_string()) out.push_back(part.get<std::string>());
      else if (part.is_object() && part.contains("text") && part["text"].is_string()) out.push_back(part["text"]);
    }
  }
}

// Every message text of an OpenAI or Gemini request body, joined.
std::string message_texts(const json& body) {
  std::vector<std::string> texts;
  if (!body.is_object()) return "";
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (m.is_object() && m.contains("content")) append_texts(m["content"], texts);
    }
  }
  if (body.contains("systemInstruction") && body["systemInstruction"].is_object()) {
    append_texts(body["systemInstruction"].value("parts", json::array()), texts);
  }
  if (body.contains("contents") && body["contents"].is_array()) {
    for (const auto& c : body["contents"]) {
      if (c.is_object() && c.contains("parts")) append_texts(c["parts"], texts);
    }
  }
  if (body.contains("prompt")) append_texts(body["prompt"], texts);
  return core::join(texts, "\n");
}

std::optional<json> pick_reply(const Request& req) {
  const std::string texts = message_texts(req.parsed);
  std::lock_guard lock(state.mutex);
  for (auto& rule : state.rules) {
    if (req.target.rfind(rule.path, 0) != 0) continue;
    bool all = true;
    for (const auto& want : rule.contains) {
      if (texts.find(want) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    if (!rule.replies.is_array() || rule.replies.empty()) return json::object();
    const size_t i = std::min(rule.next, rule.replies.size() - 1);
    if (rule.next < rule.replies.size()) ++rule.next;
    return rule.replies[i];
  }
  return std::nullopt;
}

struct Reply {
  std::string content;
  std::string reasoning;
  std::string finish_reason = "stop";
  json usage;  // null: none sent
  int status = 200;
  std::optional<json> body;
  int64_t pieces = 4;
  int64_t reasoning_pieces = 4;
  int64_t delay_ms = 0;
  int64_t head_delay_ms = 0;
  std::string mode = "auto";
  std::string error_message = "fake error";
  json tool_calls;  // null or [{"name", "arguments"}]
  json headers = json::object();  // extra headers of a status or body answer
  std::string reasoning_field = "reasoning_content";
};

Reply read_reply(const json& r) {
  Reply out;
  if (!r.is_object()) return out;
  out.content = core::get_string(r, "content");
  out.reasoning = core::get_string(r, "reasoning");
  out.finish_reason = core::get_string(r, "finish_reason", "stop");
  out.status = r.value("status", 200);
  if (r.contains("body")) out.body = r["body"];
  out.pieces = r.value("pieces", int64_t{4});
  out.reasoning_pieces = r.value("reasoning_pieces", out.pieces);
  out.delay_ms = r.value("delay_ms", int64_t{0});
  out.head_delay_ms = r.value("head_delay_ms", int64_t{0});
  out.mode = core::get_string(r, "mode", "auto");
  out.error_message = core::get_string(r, "error", "fake error");
  if (r.contains("tool_calls")) out.tool_calls = r["tool_calls"];
  if (r.contains("headers") && r["headers"].is_object()) out.headers = r["headers"];
  out.reasoning_field = core::get_string(r, "reasoning_field", "reasoning_content");
  const auto c = cut(out.content, out.pieces).size() + cut(out.reasoning, out.reasoning_pieces).size();
  if (r.contains("usage")) {
    out.usage = r["usage"];
  } else {
    out.usage = {{"prompt_tokens", 12}, {"completion_tokens", c}, {"total_tokens", 12 + c}};
  }
  return out;
}

std::string model_of(const Request& req) {
  if (req.parsed.is_object() && req.parsed.contains("model") && req.parsed["model"].is_string()) {
    return req.parsed["model"];
  }
  return "fake-model";
}

json chunk(const Request& req, const json& delta, const json& finish) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", static_cast<int64_t>(std::time(nullptr))},
          {"model", model_of(req)},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

std::string harmony_message(const Reply& r) {
  if (r.content.empty()) return r.error_message;
  return "<|channel|>analysis<|message|>" + r.reasoning + "<|end|><|start|>assistant<|channel|>final<|message|>" +
         r.content + "<|end|>";
}

json error_event(const Reply& r) {
  return {{"error", {{"code", 500}, {"message", harmony_message(r)}, {"type", "server_error"}}}};
}

std::string gemini_finish(const std::string& f) {
  if (f == "length") return "MAX_TOKENS";
  return core::ascii_lower(f) == f ? core::upper(f) : f;
}

json gemini_usage(const json& usage) {
  if (!usage.is_object()) return nullptr;
  json u = json::object();
  if (usage.contains("prompt_tokens")) u["promptTokenCount"] = usage["prompt_tokens"];
  if (usage.contains("completion_tokens")) u["candidatesTokenCount"] = usage["completion_tokens"];
  if (usage.contains("total_tokens")) u["totalTokenCount"] = usage["total_tokens"];
  return u;
}

json gemini_event(const json& parts, const std::optional<json>& finish, const json& usage) {
  json cand = {{"content", {{"role", "model"}, {"parts", parts}}}, {"index", 0}};
  if (finish) cand["finishReason"] = *finish;
  json ev = {{"candidates", json::array({cand})}};
  if (!usage.is_null()) ev["usageMetadata"] = usage;
  return ev;
}

// Sends the pieces of an answer: reasoning first, then content; `limit` cuts the content
// after that many pieces (truncate and stall). Returns false when the client went away.
bool send_pieces(EventStream& es, const Reply& r, bool gemini, const Request& req, std::optional<size_t> limit) {
  bool first = true;
  auto pause = [&] {
    if (!first) sleep_ms(r.delay_ms);
    first = false;
  };
  for (const auto& p : cut(r.reasoning, r.reasoning_pieces)) {
    pause();
    const bool ok = gemini ? es.event(gemini_event(json::array({{{"text", p}, {"thought", true}}}), std::nullopt, nullptr))
                           : es.event(chunk(req, {{r.reasoning_field, p}}, nullptr));
    if (!ok) return false;
  }
  size_t sent = 0;
  for (const auto& p : cut(r.content, r.pieces)) {
    if (limit && sent >= *limit) break;
    pause();
    const bool ok = gemini ? es.event(gemini_event(json::array({{{"text", p}}}), std::nullopt, nullptr))
                           : es.event(chunk(req, {{"content", p}}, nullptr));
    if (!ok) return false;
    ++sent;
  }
  return true;
}

void answer_openai(int fd, const Request& req, const Reply& r, bool chunked) {
  const bool wants_stream = req.parsed.is_object() && req.parsed.value("stream", false) == true;
  const bool sse = r.mode == "error_event" || r.mode == "truncate" || r.mode == "stall" ||
                   (r.mode == "auto" && wants_stream);
  if (!sse) {
    json msg = {{"role", "assistant"}, {"content", r.content}};
    if (!r.reasoning.empty()) msg[r.reasoning_field] = r.reasoning;
    if (r.tool_calls.is_array()) {
      json calls = json::array();
      int i = 0;
      for (const auto& tc : r.tool_calls) {
        json args = tc.value("arguments", json::object());
        calls.push_back({{"id", "call_" + std::to_string(i++)},
                         {"type", "function"},
                         {"function", {{"name", tc.value("name", "")},
                                       {"arguments", args.is_string() ? args.get<std::string>() : core::dump_compact(args)}}}});
      }
      msg["tool_calls"] = calls;
    }
    json answer = {{"id", "chatcmpl-fake"},
                   {"object", "chat.completion"},
                   {"created", static_cast<int64_t>(std::time(nullptr))},
                   {"model", model_of(req)},
                   {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", r.finish_reason}}})}};
    if (!r.usage.is_null()) answer["usage"] = r.usage;
    send_json(fd, 200, answer);
    return;
  }
  EventStream es(fd, chunked);
  if (!es.start()) return;
  if (r.mode == "error_event") {
    if (es.event(error_event(r))) es.finish();
    return;
  }
  if (!es.event(chunk(req, {{"role", "assistant"}}, nullptr))) return;
  if (r.mode == "truncate") {
    const size_t n = cut(r.content, r.pieces).size();
    send_pieces(es, r, false, req, std::max<size_t>(1, n / 2));
    return;  // closed without the stream's end
  }
  if (r.mode == "stall") {
    if (send_pieces(es, r, false, req, size_t{1})) wait_for_client_to_go(fd);
    note_client_gone();
    return;
  }
  if (!send_pieces(es, r, false, req, std::nullopt)) return note_client_gone();
  sleep_ms(r.delay_ms);
  if (!es.event(chunk(req, json::object(), r.finish_reason))) return note_client_gone();
  const bool include_usage = req.parsed.is_object() && req.parsed.contains("stream_options") &&
                             req.parsed["stream_options"].is_object() &&
                             req.parsed["stream_options"].value("include_usage", false) == true;
  if (include_usage && !r.usage.is_null()) {
    if (!es.event({{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", json::array()},
                   {"usage", r.usage}})) {
      return;
    }
  }
  if (es.raw("data: [DONE]\n\n")) es.finish();
}

void answer_gemini(int fd, const Request& req, const Reply& r, bool stream, bool chunked) {
  const bool sse = r.mode != "json" && (stream || r.mode == "error_event" || r.mode == "truncate" || r.mode == "stall");
  if (!sse) {
    json parts = json::array();
    if (!r.reasoning.empty()) parts.push_back({{"text", r.reasoning}, {"thought", true}});
    if (!r.content.empty()) parts.push_back({{"text", r.content}});
    json answer = gemini_event(parts, json(gemini_finish(r.finish_reason)), gemini_usage(r.usage));
    answer["modelVersion"] = "fake-model";
    send_json(fd, 200, answer);
    return;
  }
  EventStream es(fd, chunked);
  if (!es.start()) return;
  if (r.mode == "error_event") {
    if (es.event(error_event(r))) es.finish();
    return;
  }
  if (r.mode == "truncate") {
    send_pieces(es, r, true, req, std::max<size_t>(1, cut(r.content, r.pieces).size() / 2));
    return;
  }
  if (r.mode == "stall") {
    if (send_pieces(es, r, true, req, size_t{1})) wait_for_client_to_go(fd);
    return;
  }
  if (!send_pieces(es, r, true, req, std::nullopt)) return;
  sleep_ms(r.delay_ms);
  if (es.event(gemini_event(json::array(), json(gemini_finish(r.finish_reason)), gemini_usage(r.usage)))) es.finish();
}

void answer_scripted(int fd, const Request& req) {
  auto picked = pick_reply(req);
  if (!picked) {
    send_json(fd, 500, {{"error", "no rule"}});
    return;
  }
  const Reply r = read_reply(*picked);
  sleep_ms(r.head_delay_ms);
  if (r.status != 200 || r.body) {
    json body = r.body ? *r.body
                       : json{{"error", {{"message", r.error_message}, {"type", "server_error"}, {"code", r.status}}}};
    if (body.is_string()) {
      send_whole(fd, r.status, "text/plain; charset=utf-8", body.get<std::string>(), r.headers);
    } else {
      send_whole(fd, r.status, "application/json", core::dump_compact(body), r.headers);
    }
    return;
  }
  const bool chunked = req.version != "HTTP/1.0";
  const bool gemini_stream = req.target.find(":streamGenerateContent") != std::string::npos;
  const bool gemini_call = req.target.find(":generateContent") != std::string::npos;
  if (gemini_stream || gemini_call) {
    answer_gemini(fd, req, r, gemini_stream, chunked);
  } else {
    answer_openai(fd, req, r, chunked);
  }
}

void record(const Request& req) {
  json rec = {{"method", req.method}, {"path", req.target}, {"headers", req.headers}};
  if (!req.parsed.is_null()) rec["body"] = req.parsed;
  else if (!req.body.empty()) rec["body"] = core::to_valid_utf8(req.body);
  else rec["body"] = nullptr;
  std::lock_guard lock(state.mutex);
  state.requests.push_back(rec);
  if (!state.log_path.empty()) {
    std::ofstream log(state.log_path, std::ios::app | std::ios::binary);
    log << core::dump_compact(rec) << "\n";
  }
}

// Reads one request (head, then a Content-Length or chunked body).
bool read_request(int fd, Request& req) {
  std::string data;
  char buf[16384];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1u << 20)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  const auto lines = core::split(std::string_view(data).substr(0, head_end), "\r\n");
  if (lines.empty()) return false;
  const auto parts = core::split(lines[0], " ");
  if (parts.size() < 3) return false;
  req.method = parts[0];
  req.target = parts[1];
  req.version = parts[2];
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = core::ascii_lower(lines[i].substr(0, colon));
    const std::string value = core::trim(lines[i].substr(colon + 1));
    if (req.headers.contains(name)) req.headers[name] = req.headers[name].get<std::string>() + ", " + value;
    else req.headers[name] = value;
  }
  auto header = [&](const char* name) { return core::get_string(req.headers, name); };
  if (core::ascii_lower(header("expect")) == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string rest = data.substr(head_end + 4);
  auto fill = [&](size_t want) {
    while (rest.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  if (core::ascii_lower(header("transfer-encoding")) == "chunked") {
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
        if (!fill(rest.size() + 1)) return false;
      }
      const size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (!fill(eol + 2 + size + 2)) return false;
      req.body.append(rest, eol + 2, size);
      pos = eol + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (!header("content-length").empty()) {
    const size_t len = std::stoul(header("content-length"));
    if (!fill(len)) return false;
    req.body = rest.substr(0, len);
  }
  if (!req.body.empty()) {
    if (auto parsed = core::try_parse_json(req.body)) req.parsed = *parsed;
  }
  return true;
}

void serve(int fd) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Request req;
  try {
    if (read_request(fd, req)) {
      const std::string path = req.target.substr(0, req.target.find('?'));
      if (path == "/__fake/requests") {
        std::unique_lock lock(state.mutex);
        const json all = state.requests;
        lock.unlock();
        send_json(fd, 200, all);
      } else if (path == "/__fake/closed") {
        std::unique_lock lock(state.mutex);
        const json answer = {{"client_gone", state.client_gone}};
        lock.unlock();
        send_json(fd, 200, answer);
      } else if (path == "/__fake/health" && req.method == "POST") {
        int status = 200;
        if (req.parsed.is_object() && req.parsed.contains("status") && req.parsed["status"].is_number_integer()) {
          status = req.parsed["status"].get<int>();
          std::lock_guard lock(state.mutex);
          state.health = status;
          send_json(fd, 200, {{"health", status}});
        } else {
          send_json(fd, 400, {{"error", "expected {\"status\": N}"}});
        }
      } else {
        record(req);
        if (path == "/health" && req.method == "GET") {
          int status;
          {
            std::lock_guard lock(state.mutex);
            status = state.health;
          }
          if (status == 200) send_json(fd, 200, {{"status", "ok"}});
          else send_json(fd, status, {{"error", {{"code", status}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
        } else if (path == "/props" && req.method == "GET") {
          json props;
          {
            std::lock_guard lock(state.mutex);
            props = state.props;
          }
          send_json(fd, 200, props);
        } else {
          answer_scripted(fd, req);
        }
      }
    }
  } catch (const std::exception& e) {
    send_json(fd, 500, {{"error", std::string("fake-llm: ") + e.what()}});
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

int usage() {
  std::cerr << "usage: fake-llm --port N [--host 127.0.0.1] --script FILE [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first thing, so that a parent that goes away while we start is still noticed.
  const pid_t parent = getppid();
  signal(SIGPIPE, SIG_IGN);
  std::string host = "127.0.0.1", script_path;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--host") host = argv[++i];
    else if (a == "--script") script_path = argv[++i];
    else if (a == "--log") state.log_path = argv[++i];
    else return usage();
  }
  if (port < 0 || script_path.empty()) return usage();

  try {
    std::ifstream in(script_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + script_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json script = core::parse_json(text);
    state.health = script.value("health", 200);
    state.props = script.value("props", json::object());
    for (const auto& r : script.value("rules", json::array())) {
      Rule rule;
      rule.path = r.value("path", "");
      for (const auto& c : r.value("contains", json::array())) rule.contains.push_back(c.get<std::string>());
      rule.replies = r.value("replies", json::array());
      state.rules.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-llm: bad script: " << e.what() << "\n";
    return 2;
  }

  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::cerr << "fake-llm: bad host " << host << "\n";
    return 2;
  }
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 128) != 0) {
    std::cerr << "fake-llm: cannot listen on " << host << ":" << port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::cout << "PORT " << ntohs(addr.sin_port) << std::endl;

  std::thread([parent] {
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(0);
  }).detach();

  for (;;) {
    const int fd = ::accept(server, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) sleep_ms(50);
        continue;
      }
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}
