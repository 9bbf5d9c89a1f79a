/*
 * Runs kb-server as a child process for the ingest tests and builds the request bodies and model
 * replies they send. The constructor returns only once its own child answers on port_, so a test
 * can send requests at once. Requests go over HTTP, while log and built also read files the child
 * writes under tmp_ and ws_. Builds go on after an upload has answered, so tests poll built or
 * build_idle through eventually, which counts an exception from a failed status request as "not
 * yet".
 */
#include "ingest_server.h"

#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace kb::test {

using namespace std::chrono_literals;

namespace {

// Without with_kind the "kind" key is left out altogether, not sent empty; extraction_json uses
// that form for concepts.
json nodes_json(const std::vector<Node>& nodes, bool with_kind) {
  json out = json::array();
  for (const auto& n : nodes) {
    json item = json{{"name", n.name}};
    if (with_kind) item["kind"] = n.kind;
    item["note"] = n.note;
    out.push_back(item);
  }
  return out;
}

std::string dead_root() { return "http://127.0.0.1:" + std::to_string(free_port()); }

}  // namespace

// The boundary must not occur in a value or in file data, as the body is joined without looking
// for it.
std::string multipart_body(const std::vector<UploadPart>& parts, const std::string& boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  for (const auto& p : parts)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + p.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

std::string docx_bytes(const std::vector<std::string>& paragraphs) { return docx_of_pages({paragraphs}); }

std::string extraction_json(const Extraction& e) {
  json key_points = json::array();
  for (const auto& k : e.key_points) key_points.push_back(k);
  json record = json{{"title", e.title},
                     {"doc_type", e.doc_type},
                     {"summary", e.summary},
                     {"attributes", e.attributes},
                     {"entities", nodes_json(e.entities, true)},
                     {"concepts", nodes_json(e.concepts, false)},
                     {"related", json::array()},
                     {"key_points", key_points},
                     {"relations", json::array()}};
  return core::dump_compact(record);
}

// A delay of zero or less leaves the key out. Tests may extend the result through replies[0], for
// example with token usage.
json reply_rule(const std::string& word, const std::string& content, int head_delay_ms) {
  json reply = json{{"content", content}};
  if (head_delay_ms > 0) reply["head_delay_ms"] = head_delay_ms;
  return json{{"path", "/v1/chat/completions"}, {"contains", json::array({word})}, {"replies", json::array({reply})}};
}

json failing_rule(const std::string& word, int status) {
  return json{{"path", "/v1/chat/completions"},
              {"contains", json::array({word})},
              {"replies", json::array({json{{"status", status}, {"error", "backend exploded"}}})}};
}

// Works on UTF-8 bytes, so 法 (E6 B3 95) becomes %E6%B3%95. The unsigned type matters: a negative
// char would be invalid for isalnum and would index hex out of range.
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

IngestServer::IngestServer(const std::string& llm_root, std::map<std::string, std::string> env,
                           std::vector<std::string> args, const fs::path& workspace) {
  ws_ = workspace.empty() ? tmp_ / "ws" : workspace;
  fs::create_directories(ws_);
  port_ = free_port();
  core::ProcessOptions o;
  o.argv = {bin_path("kb-server").string(), ws_.string(), std::to_string(port_)};
  for (auto& a : args) o.argv.push_back(a);
  // The two backends get different roots, so calls to the pytorch one do not reach the fake and
  // disturb its request counts.
  o.env_set = {{"KB_CONFIG_DIR", (tmp_ / "config").string()},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_LLM_SERVER_URL", llm_root},
               {"KB_PYTORCH_LLM_URL", dead_root()},
               {"KB_BUILD_BACKEND", "llamacpp"},
               {"KB_CHAT_BACKEND", "pytorch"},
               {"KB_AUTH", "0"},
               {"KB_LANG", "zh"},
               {"HOME", (tmp_ / "home").string()}};
  fs::create_directories(tmp_ / "home");
  for (auto& [k, v] : env) o.env_set[k] = v;
  // Settings from the shell that runs the tests would otherwise be inherited by the child and
  // change how it builds.
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG",         "KB_ENV",      "CHUNKED_INGEST", "CHUNK_CHARS",
                 "CHUNK_OVERLAP",      "SINGLE_PASS_UNDER", "KB_VISION_INGEST", "EXTRACT_MAX_TOKENS",
                 "REASONING_EFFORT",   "DOCTYPE_NORMALIZE", "KB_MAX_UPLOAD_MB"};
  // A variable the caller sets must leave the unset list, as with CHUNKED_INGEST=0 in the
  // single-pass test.
  for (auto& [k, v] : env) std::erase(o.env_unset, k);
  o.log_file = tmp_ / "server.log";
  o.capture_stdout = false;
  o.capture_stderr = false;
  child_.start(o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Five restarts are allowed; the sixth lost port throws. All of them share the one 30 s
  // deadline.
  int port_tries = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_.running()) {
      // Another test's server took the port between its pick and our bind: take another.
      if (!port_lost_to_another(log()) || ++port_tries > 5) throw std::runtime_error("kb-server ended: " + log());
      child_.wait(1s);
      port_ = free_port();
      // Index 2 is the port's place after the program and workspace; extra args come later, so it
      // never shifts.
      o.argv[2] = std::to_string(port_);
      child_.start(o);
      continue;
    }
    try {
      // A 200 alone could come from another test's server on the same port, so the listener must
      // also be this child.
      if (http_get(port_, "/api/status").status == 200 && listens_on(child_.pid(), port_)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("kb-server did not answer: " + log());
}

// Runs before the members are destroyed, so the child is told to end while tmp_ still exists.
IngestServer::~IngestServer() {
  child_.terminate();
  if (!child_.wait(5s)) child_.kill();
}

void IngestServer::stop() {
  child_.terminate();
  if (!child_.wait(10s)) child_.kill();
}

void IngestServer::kill_hard() {
  child_.kill();
  child_.wait(5s);
}

std::string IngestServer::log() const { return text_of(tmp_ / "server.log"); }

HttpReply IngestServer::get(const std::string& path, const std::string& ui_lang) const {
  return http_get(port_, path, {{"X-KB-Lang", ui_lang}});
}

HttpReply IngestServer::post(const std::string& path, const std::string& body, const std::string& ui_lang,
                             const std::string& content_type) const {
  return http_post(port_, path, body, content_type, {{"X-KB-Lang", ui_lang}});
}

// query comes without its "?" and with values already encoded. An empty ui_lang sends no language
// header, unlike get and post.
HttpReply IngestServer::upload(const std::vector<UploadPart>& parts, const std::string& query,
                               const std::string& ui_lang) const {
  const std::string boundary = "----kbIngestBoundary7MA4YWxk";
  std::map<std::string, std::string> headers;
  if (!ui_lang.empty()) headers["X-KB-Lang"] = ui_lang;
  return http_post(port_, "/api/upload" + (query.empty() ? "" : "?" + query), multipart_body(parts, boundary),
                   "multipart/form-data; boundary=" + boundary, headers);
}

json IngestServer::status() const {
  const HttpReply r = get("/api/status");
  if (r.status != 200) throw std::runtime_error("status answered " + std::to_string(r.status));
  return core::parse_json(r.body);
}

bool IngestServer::build_idle() const { return status()["progress"]["ingest"]["current"].is_null(); }

// The page alone is not enough, since its build may still be writing other files. While it is
// missing, no status request is made.
bool IngestServer::built(const std::string& slug) const {
  return fs::exists(wiki() / "summaries" / (slug + ".md")) && build_idle();
}

// pred runs at least once, even with a zero limit, and a slow call can overrun the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    try {
      if (pred()) return true;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool has(const json& array, const std::string& text) {
  if (!array.is_array()) return false;
  for (const auto& v : array)
    if (v.is_string() && v.get<std::string>() == text) return true;
  return false;
}

std::string text_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  return read_file(file);
}

// With the error code, a missing folder ends the loop instead of throwing. Sorting is needed
// because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kb::test
