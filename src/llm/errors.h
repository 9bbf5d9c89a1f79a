// The one error type of the LLM client.
//
// Every failure of a request reaches the caller as an LlmError: an HTTP error status (with
// its code, reason phrase and the start of the answer body, so that the screens can show
// them), a connection that could not be made (refused, unknown host, TLS verification), a
// network step that waited longer than the client's time-out, a stream that broke off, or
// an answer the client could not use. Nothing is retried inside the client.
#pragma once

#include <stdexcept>
#include <string>

namespace kb::llm {

class LlmError : public std::runtime_error {
 public:
  enum class Kind {
    kHttpStatus,   // the server answered with a status outside 200-299
    kConnection,   // no connection (refused, unknown host, TLS rejected) or one that broke off
    kTimeout,      // one network step waited longer than the time-out
    kBadAnswer,    // an answer the client cannot use (an error-only stream, a non-JSON body)
    kUnsupported,  // a request this endpoint cannot take (tools over native Gemini)
  };

  LlmError(Kind kind, std::string message, int http_status = 0, std::string reason = "",
           std::string body_excerpt = "")
      : std::runtime_error(std::move(message)),
        kind_(kind),
        http_status_(http_status),
        reason_(std::move(reason)),
        body_excerpt_(std::move(body_excerpt)) {}

  Kind kind() const { return kind_; }
  // The HTTP status of a kHttpStatus error, else 0.
  int http_status() const { return http_status_; }
  // The reason phrase of the status line ("Not Found"), possibly empty.
  const std::string& reason() const { return reason_; }
  // The start of the answer body (at most kBodyExcerptBytes bytes, valid UTF-8).
  const std::string& body_excerpt() const { return body_excerpt_; }

  static constexpr size_t kBodyExcerptBytes = 4096;

 private:
  Kind kind_;
  int http_status_;
  std::string reason_;
  std::string body_excerpt_;
};

}  // namespace kb::llm
