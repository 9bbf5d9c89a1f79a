/*
 * Runs a small blocking HTTP server on POSIX sockets, with helpers for scripted answers. listen_on
 * makes the listening socket, serve_forever accepts on it, and serve_one reads a request, calls
 * the handler and closes the descriptor, so a handler writes to it but must not close it. Handlers
 * answer through the send functions or an EventStream, whose start has to come first. Connections
 * are served concurrently, so RuleSet and RequestLog each guard their state with a mutex.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "core/threads.h"

namespace kb::fake {

// read_request stores header names in lower case, so a name passed with capitals finds nothing.
std::string Request::header(const std::string& lower_name) const {
  return core::get_string(headers, lower_name.c_str());
}

void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// send may take only part of the data, so the loop drops what was sent and goes on; an interrupted
// call is retried. MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE
// would by default end the process.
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

namespace {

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

}  // namespace

// Adds no Content-Length or Connection header; the caller must pass whatever frames its body.
bool send_head(int fd, int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return send_all(fd, head);
}

bool send_whole(int fd, int status, const std::string& content_type, const std::string& body,
                const json& extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : extra_headers.items()) {
    // Values that are not strings are written as JSON text, so the number 5 becomes "5".
    head += k + ": " + (v.is_string() ? v.get<std::string>() : core::dump_compact(v)) + "\r\n";
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return send_all(fd, head + body);
}

bool send_json(int fd, int status, const json& value) {
  return send_whole(fd, status, "application/json", core::dump_compact(value));
}

bool EventStream::start() {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  return ok_ = send_all(fd_, head);
}

// A chunk is the byte count in hex, the data and a line end: 26 bytes start with "1a". Data must
// not be empty in chunked mode, since a chunk of size 0 ends the stream. After one failed send
// nothing more is written.
bool EventStream::raw(const std::string& data) {
  if (!ok_) return false;
  if (!chunked_) return ok_ = send_all(fd_, data);
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return ok_ = send_all(fd_, std::string(size) + data + "\r\n");
}

// Only a chunked stream needs an end mark; otherwise the client sees the end when serve_one closes
// the connection.
bool EventStream::finish() {
  return ok_ && (!chunked_ || (ok_ = send_all(fd_, "0\r\n\r\n")));
}

void wait_for_client_to_go(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    // The 200 ms timeout brings the loop back to check the deadline even when the client stays
    // silent.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
      // Drains what the client still sends; left unread, it would make poll return at once every
      // time.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

// Returns false when the client closes early, recv fails or times out, or the request line has
// fewer than three parts. A length that is not a number makes std::stoul throw, which serve_one
// answers with 500.
bool read_request(int fd, Request& req) {
  std::string data;
  char buf[16384];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Gives up once more than 1 MiB has arrived without the blank line that ends the head.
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
    // Two lines "a: 1" and "a: 2" end up as "1, 2".
    if (req.headers.contains(name)) req.headers[name] = req.headers[name].get<std::string>() + ", " + value;
    else req.headers[name] = value;
  }
  // A client that sent this header may hold back its body until the interim answer arrives, so it
  // must go out before the body is read.
  if (core::ascii_lower(req.header("expect")) == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  // The last recv may have read past the head; those bytes are the start of the body.
  std::string rest = data.substr(head_end + 4);
  // Reads until rest holds at least want bytes in total, not want more; it may end up holding
  // extra.
  auto fill = [&](size_t want) {
    while (rest.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  if (core::ascii_lower(req.header("transfer-encoding")) == "chunked") {
    // Start of the next size line. Nothing is cut from rest, so offsets stay valid. For
    // "5\r\nhello\r\n0\r\n\r\n", eol is 1, 10 bytes are needed, the data starts at 3 and pos
    // becomes 10; the zero chunk then needs 15.
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
        if (!fill(rest.size() + 1)) return false;
      }
      // Parsing stops at the first character that is not a hex digit, so an extension after ";" is
      // ignored.
      const size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (!fill(eol + 2 + size + 2)) return false;
      req.body.append(rest, eol + 2, size);
      pos = eol + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (!req.header("content-length").empty()) {
    const size_t len = std::stoul(req.header("content-length"));
    if (!fill(len)) return false;
    req.body = rest.substr(0, len);
  }
  if (!req.body.empty()) {
    // A body that is not JSON leaves parsed null; its raw text stays in body.
    if (auto parsed = core::try_parse_json(req.body)) req.parsed = *parsed;
  }
  return true;
}

namespace {

// Takes a plain string, or an array of strings and objects with a "text" string. Other parts, such
// as images, are passed over.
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

}  // namespace

// Tests each field's type before use, so a null or oddly shaped body yields fewer texts or an
// empty string.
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

void RuleSet::load(const json& rules) {
  std::vector<Rule> loaded;
  for (const auto& r : rules) {
    Rule rule;
    rule.path = r.value("path", "");
    for (const auto& c : r.value("contains", json::array())) rule.contains.push_back(c.get<std::string>());
    rule.replies = r.value("replies", json::array());
    loaded.push_back(std::move(rule));
  }
  // The new list is complete before the lock is taken, so an exception above leaves the old rules
  // in force and pick never sees a partial list.
  std::lock_guard lock(mutex_);
  rules_ = std::move(loaded);
}

std::optional<json> RuleSet::pick(const Request& req) {
  const std::string texts = message_texts(req.parsed);
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    // A prefix test on the target, query included. A rule without a path matches every target, and
    // one without texts every body.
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
    // With two replies, next runs 0, 1, 2 and the index 0, 1, 1, so the last reply repeats.
    const size_t i = std::min(rule.next, rule.replies.size() - 1);
    if (rule.next < rule.replies.size()) ++rule.next;
    return rule.replies[i];
  }
  return std::nullopt;
}

void RequestLog::set_log_path(std::string path) {
  std::lock_guard lock(mutex_);
  log_path_ = std::move(path);
}

void RequestLog::record(const Request& req) { record(req, json::object()); }

void RequestLog::record(const Request& req, const json& extra) {
  json rec = {{"method", req.method}, {"path", req.target}, {"headers", req.headers}};
  if (!req.parsed.is_null()) rec["body"] = req.parsed;
  else if (!req.body.empty()) rec["body"] = core::to_valid_utf8(req.body);
  else rec["body"] = nullptr;
  // Keys in extra replace fields of the same name set above.
  for (const auto& [k, v] : extra.items()) rec[k] = v;
  // Held over both the append in memory and the file write, so lines from different threads do not
  // mix and both keep the same order.
  std::lock_guard lock(mutex_);
  requests_.push_back(rec);
  if (!log_path_.empty()) {
    // Opened anew for each record, so a changed path applies from the next one and the line is
    // flushed on close.
    std::ofstream log(log_path_, std::ios::app | std::ios::binary);
    log << core::dump_compact(rec) << "\n";
  }
}

json RequestLog::all() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares with the id the caller took earlier, so a parent that died before this thread started
// is noticed as well.
void watch_parent(pid_t parent) {
  std::thread([parent] {
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Ends the process at once, without running destructors or exit handlers while other threads
    // still work.
    _exit(0);
  }).detach();
}

int listen_on(const std::string& host, int port, int& bound_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Accepts only a numeric IPv4 address; "localhost" is refused.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad host " + host);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(server);
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the system picks the port, and getsockname is how it becomes known.
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  return server;
}

void print_port_line(int port) {
  std::cout << "PORT " << port << std::endl;
}

namespace {

void serve_one(int fd, const std::string& name, const Handler& handle) {
  // A client silent for 30 seconds makes recv fail, so it cannot hold the thread for ever;
  // read_request then returns false and the connection closes unanswered.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Request req;
  try {
    if (read_request(fd, req)) handle(fd, req);
  } catch (const std::exception& e) {
    send_json(fd, 500, {{"error", name + ": " + e.what()}});
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int serve_forever(int server_fd, const std::string& name, Handler handle) {
  for (;;) {
    const int fd = ::accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Without a free descriptor the connection stays queued and accept would fail again at
        // once; the pause keeps the loop from spinning while others finish.
        if (errno == EMFILE || errno == ENFILE) sleep_ms(50);
        continue;
      }
      return 1;
    }
    // A thread that served an earlier connection takes this one when one is waiting: a
    // stand-in that started a thread per request would spend on that a good part of the
    // cores the server it stands beside is measured on.
    try {
      // Captures copies, so the task does not depend on this loop's variables. The handler can run
      // on several threads at once and must allow for that.
      core::run_detached([fd, name, handle] { serve_one(fd, name, handle); });
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

}  // namespace kb::fake
