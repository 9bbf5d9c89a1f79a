// Error types shared by every subsystem.
//
// Errors are exceptions inside the program and are answered once, at the edge (the
// connection thread, a worker loop's per-item boundary). A bilingual error carries the
// Chinese and the English text of one message; the HTTP layer shows the text of the
// request's UI language. A ValueError carries a single-language text (stores whose
// messages exist in one language only).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kb::core {

class BiError : public std::runtime_error {
 public:
  // An empty English text is replaced by the Chinese one.
  BiError(std::string zh, std::string en)
      : std::runtime_error(en.empty() ? zh : en), zh_(std::move(zh)), en_(en.empty() ? zh_ : std::move(en)) {}
  const std::string& zh() const { return zh_; }
  const std::string& en() const { return en_; }
  // The text for a UI language: "en" gives English, anything else Chinese.
  const std::string& text(const std::string& ui_lang) const { return ui_lang == "en" ? en_ : zh_; }

 private:
  std::string zh_;
  std::string en_;
};

class BiRuntimeError : public BiError { using BiError::BiError; };
class BiValueError : public BiError { using BiError::BiError; };
class BiFileNotFoundError : public BiError { using BiError::BiError; };
class BiTimeoutError : public BiError { using BiError::BiError; };

// A single-language invalid-argument error ("unknown backend: x", a store's refusal).
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A file or resource that does not exist.
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text with every absolute file path cut to its last component, so an answer never
// shows where the server keeps its files ("cannot open [/srv/ws/staging/a.md]" becomes
// "cannot open [a.md]"). A path starts with "/" at the start of the text or after a blank,
// quote, bracket or "="; it ends at a blank, quote, bracket, comma, semicolon, ASCII colon
// or a full-width colon, comma or parenthesis; a path after a quote runs to the closing
// quote. "//" (a URL's authority) is not a path.
std::string hide_paths(std::string_view text);

// Text of any exception for a UI language: a bilingual error gives its pair's text,
// anything else its what(); paths hidden as hide_paths does.
std::string error_text(const std::exception& e, const std::string& ui_lang);

// The text of a failure for a record people read (a failed/ .error file): a bilingual
// error as "<Chinese> / <English>", any other its what(); paths hidden as hide_paths does.
std::string failure_record(const std::exception& e);

// The text of an error for a console line, which is Chinese: a bilingual error gives its
// Chinese text, any other its what(). Paths are kept: the console is the operator's.
std::string console_text(const std::exception& e);

// Whether a failure is a full disk or an exhausted quota: a system error with ENOSPC or
// EDQUOT, or a message that carries the system's text for either.
bool is_disk_full(const std::exception& e);

// The readable name of an exception's type ("std::runtime_error"), not the mangled one.
std::string type_name(const std::exception& e);

}  // namespace kb::core
