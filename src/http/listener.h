// The HTTP/1.0 layer: a listening socket and one thread per accepted connection (one
// that served an earlier connection and waits for the next, when there is one).
//
// Each connection thread reads one request head with Boost.Beast's parser, answers a head
// the parser rejects with 400 and a method other than GET and POST with 501 (no gate, no
// route, no CORS header), and hands GET and POST to the request callback, which reads the
// body itself. Whatever the callback throws ends that request without an answer and is
// printed (method, path without query, error type and text: never a body, a cookie or a
// header value); the server goes on serving. The connection closes after the answer.
//
// Slow and many clients: the whole request head must arrive within head_timeout_ms (else
// 408 and close). At most max_connections connections are served at once; when a new one
// arrives at the cap, the connection that has waited longest for its head is closed to make
// room; failing that, of the connections waiting for body bytes their client holds back,
// the one whose body has come slowest; when no slot can give way the newcomer gets 503
// and is closed. A body must keep coming: no wait for its next bytes longer than the
// pace's idle time, and past that time at least its minimum rate on average (else the
// route sees it end early and answers 408). A request that announces a Transfer-Encoding
// is answered 411 before any route runs: the routes read Content-Length bodies only.
//
// The socket uses SO_REUSEADDR and never SO_REUSEPORT, so a second server on the same
// address and port fails to bind.
//
// Thread-safety: serve/start/shutdown may be called from any thread; connection threads
// are detached and keep what they use alive (the callback is shared), so shutdown does not
// wait for requests in flight and may be called from inside one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <string>

#include "http/connection.h"
#include "http/handler.h"

namespace kb::http {

class Connection;

// The address and port cannot be bound (in use, refused, invalid).
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a complete request head (through the blank line) as the layer does; nothing when
// the parser rejects it or it is incomplete. Pure; used by tests and fuzzing.
std::optional<Request> parse_request_head(std::string_view bytes);

using RequestCallback = std::function<void(Connection& connection, Request request)>;

struct ConnectionLimits {
  int idle_timeout_ms = 120000;  // each wait for input or for room to write
  int head_timeout_ms = 30000;   // the whole request head
  Connection::BodyPace body_pace;  // how a body must keep coming
  int max_connections = 0;       // served at once; 0 derives it from the open-file limit
};

// Raises the process's soft open-file limit to its hard limit; gives the soft limit in
// force afterwards.
long raise_open_file_limit();
// The connection cap for an open-file limit: half of what is left after a reserve for the
// workspace files, child pipes and LLM sockets (a chat holds two descriptors), at least 8.
int default_max_connections(long open_file_limit);

class HttpServer {
 public:
  // Binds and listens at once (port 0 picks a free port); throws BindError.
  HttpServer(const std::string& host, int port, RequestCallback on_request, ConnectionLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& host() const;
  // The bound port.
  int port() const;
  // The connection cap in force.
  int max_connections() const;
  // Accepts connections on the calling thread until shutdown.
  void serve_forever();
  // Accepts connections on a thread of its own.
  void start();
  // Stops accepting and closes the listening socket; requests in flight finish.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kb::http
