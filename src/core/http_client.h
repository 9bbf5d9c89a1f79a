// The program's HTTP client (libcurl): LLM calls, health probes, the model hub and URL
// fetching all go through here.
//
// The answer body is handed to a callback piece by piece as it arrives, and a callback
// that answers false stops the transfer. The time-out is an idle watchdog for each
// network step (connecting, and each wait for the next bytes of the request or the
// answer), never a deadline for the whole exchange: an answer that keeps arriving may run
// for as long as it takes. Redirects are not followed unless asked for, TLS certificates
// and host names are always verified, only http and https are spoken, and no signal is
// used for time-outs (CURLOPT_NOSIGNAL), so the client is safe in threaded code.
//
// Every call uses its own connection and handle; any number of threads may call at once.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;  // sent with every method but GET and HEAD
  double step_timeout = 30.0;  // seconds each network step may wait
  double total_timeout = 0;    // seconds the whole exchange may take; 0: no limit
  // Redirects: none by default. When followed, only http and https targets are allowed,
  // and an Authorization or Cookie header is not sent on to another host or port.
  bool follow_redirects = false;
  long max_redirects = 5;
};

struct HttpHead {
  int status = 0;
  std::string reason;  // the status line's reason phrase, possibly empty
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  // First header of that name (case-insensitive), or the empty text.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;      // the body kept by http_fetch (empty with a body sink)
  bool truncated = false;  // http_fetch: the body passed max_body and was cut there
  bool stopped = false;    // a sink answered false and ended the transfer early
  std::string effective_url;
};

// A transfer that failed below HTTP: no connection, TLS rejected, a step that timed out,
// an answer that broke off. HTTP error statuses are not errors here.
class HttpError : public std::runtime_error {
 public:
  enum class Kind { kConnect, kTls, kTimeout, kBrokenAnswer, kBadRequest, kOther };
  HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Called once with the final answer's head before its first body byte; false stops.
using HttpHeadSink = std::function<bool(const HttpHead& head)>;
// Called with each piece of the body as it arrives; false stops.
using HttpBodySink = std::function<bool(std::string_view piece)>;

// Performs the request, streaming the body to on_body. Throws HttpError on transport
// failures; an exception thrown by a sink ends the transfer and is rethrown unchanged.
HttpResponse http_request(const HttpRequest& request, const HttpHeadSink& on_head, const HttpBodySink& on_body);

// Performs the request and keeps the body, at most max_body bytes (the rest ends the
// transfer and sets truncated).
HttpResponse http_fetch(const HttpRequest& request, size_t max_body = 64 * 1024 * 1024);

}  // namespace kb::core
