// The small HTTP server every stand-in in tests/fakes/ is built on: one listening socket on
// a loopback address, one thread per connection, one request per connection (answers close
// it), plus the pieces the stand-ins share: answer writers, an event stream, scripted rules
// chosen by path and message texts, a record of received requests, and the watch that ends
// the process when its parent goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kb::fake {

struct Request {
  std::string method;
  std::string target;   // path with query
  std::string version;  // "HTTP/1.1"
  json headers = json::object();  // lower-case names; repeated headers joined by ", "
  std::string body;
  json parsed;  // the body as JSON, or null

  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& lower_name) const;
};

void sleep_ms(int64_t ms);

// Each returns false once the client has gone.
bool send_all(int fd, std::string_view data);
bool send_whole(int fd, int status, const std::string& content_type, const std::string& body,
                const json& extra_headers = json::object());
bool send_json(int fd, int status, const json& value);
// The status line and the headers exactly in the given order (repeats allowed), then the
// empty line; the body is the caller's to send.
bool send_head(int fd, int status, const std::vector<std::pair<std::string, std::string>>& headers);

// An SSE answer: chunked for HTTP/1.1 clients (so a cut-off stream is visible as such),
// close-delimited for HTTP/1.0 ones.
class EventStream {
 public:
  EventStream(int fd, bool chunked) : fd_(fd), chunked_(chunked) {}
  bool start();
  bool raw(const std::string& data);
  bool event(const json& value) { return raw("data: " + core::dump_compact(value) + "\n\n"); }
  bool finish();
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool chunked_;
  bool ok_ = true;
};

// Waits until the client closes its end (or ten minutes pass).
void wait_for_client_to_go(int fd);

// Reads one request (head, then a Content-Length or chunked body). False when the client
// sent no whole request.
bool read_request(int fd, Request& req);

// Every message text of an OpenAI or Gemini request body (`messages[].content`, text parts
// included, Gemini `contents[].parts` and `systemInstruction`, `prompt`), joined by line feeds.
std::string message_texts(const json& body);

// Scripted rules: [{"path": PREFIX, "contains": [TEXT, ...], "replies": [REPLY, ...]}, ...].
// The first rule whose path prefixes the target and whose texts all occur in the message
// texts answers with its next reply; its last reply repeats. Safe to use from many threads.
class RuleSet {
 public:
  RuleSet() = default;
  // Throws on a malformed rule list.
  explicit RuleSet(const json& rules) { load(rules); }
  void load(const json& rules);
  // The chosen reply ({} for a rule without replies), or nothing when no rule matches.
  std::optional<json> pick(const Request& req);

 private:
  struct Rule {
    std::string path;
    std::vector<std::string> contains;
    json replies = json::array();
    size_t next = 0;
  };
  std::mutex mutex_;
  std::vector<Rule> rules_;
};

// Every request received: {"method", "path", "headers", "body"} (body parsed JSON, its text,
// or null), kept in memory and, with a log file, appended to it as one JSON line each.
class RequestLog {
 public:
  explicit RequestLog(std::string log_path = "") : log_path_(std::move(log_path)) {}
  void set_log_path(std::string path);
  void record(const Request& req);
  // As record, with the keys of `extra` added to the record (e.g. the address reached).
  void record(const Request& req, const json& extra);
  json all() const;

 private:
  mutable std::mutex mutex_;
  json requests_ = json::array();
  std::string log_path_;
};

// Ends the process (exit status 0) once the process `parent` is no longer its parent.
// Take getppid() first thing in main and pass it here.
void watch_parent(pid_t parent);

// Binds and listens on host:port (port 0 picks a free one). Returns the socket and sets
// bound_port; throws std::runtime_error with the reason when it cannot.
int listen_on(const std::string& host, int port, int& bound_port);

// Writes the line "PORT <n>" to standard output and flushes it.
void print_port_line(int port);

// Accepts connections for ever, each served on a thread of its own (one that served an
// earlier connection, when one waits for the next): the request is read
// and handed to `handle`, then the connection is closed. An exception from `handle` is
// answered 500 {"error": "<name>: <what>"}. Returns 1 when accepting fails for good.
using Handler = std::function<void(int fd, const Request& req)>;
int serve_forever(int server_fd, const std::string& name, Handler handle);

}  // namespace kb::fake
