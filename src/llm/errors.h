// The one error type of the LLM client.
//
// Every failure of a request reaches the caller as an LlmError: an HTTP error status (with
// its code, reason phrase and the start of the answer body, so that the screens can show
// them), a connection that could not be made (refused, unknown host, TLS verification), a
// network step that waited longer than the client's time-out, a stream that broke off, or
// an answer the client could not use. Nothing is retried inside the client.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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
           std::string body_excerpt = "", std::string server_message = "", std::string error_type = "")
      : std::runtime_error(std::move(message)),
        kind_(kind),
        http_status_(http_status),
        reason_(std::move(reason)),
        body_excerpt_(std::move(body_excerpt)),
        server_message_(std::move(server_message)),
        error_type_(std::move(error_type)) {}

  Kind kind() const { return kind_; }
  // The HTTP status of a kHttpStatus error, else 0.
  int http_status() const { return http_status_; }
  // The reason phrase of the status line ("Not Found"), possibly empty.
  const std::string& reason() const { return reason_; }
  // The start of the answer body (at most kBodyExcerptBytes bytes, valid UTF-8).
  const std::string& body_excerpt() const { return body_excerpt_; }
  // The server's own words: `error.message` of an error body or of an error event inside
  // a stream (cut to kServerMessageChars characters), possibly empty.
  const std::string& server_message() const { return server_message_; }
  // `error.type` of such a body ("exceed_context_size_error"), possibly empty.
  const std::string& error_type() const { return error_type_; }
  // A request the server refused because its prompt does not fit the context.
  bool context_exceeded() const;

  static constexpr size_t kBodyExcerptBytes = 4096;
  static constexpr size_t kServerMessageChars = 300;

 private:
  Kind kind_;
  int http_status_;
  std::string reason_;
  std::string body_excerpt_;
  std::string server_message_;
  std::string error_type_;
};

// (message, type) of a server's error body: `error.message` and `error.type` when `error`
// is an object, `error` itself when it is a text, else a top-level `message`; the message
// cut to LlmError::kServerMessageChars characters. Empty texts when the body says nothing.
std::pair<std::string, std::string> server_error_of(const std::string& body);

// What a refusal for size tells: the prompt's tokens and the context of the slot, both as
// the server counts them (`error.n_prompt_tokens` and `error.n_ctx` of its answer body).
struct ContextRefusal {
  int64_t prompt_tokens = 0;
  int64_t context = 0;
};
// The counts of a context_exceeded() error whose body carries both (above 0); else nothing.
std::optional<ContextRefusal> context_refusal_of(const LlmError& e);

}  // namespace kb::llm
