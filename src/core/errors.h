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

namespace kb::core {

class BiError : public std::runtime_error {
 public:
  BiError(std::string zh, std::string en)
      : std::runtime_error(en), zh_(std::move(zh)), en_(std::move(en)) {}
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

// Text of any exception for a UI language: a bilingual error gives its pair's text,
// anything else its what().
std::string error_text(const std::exception& e, const std::string& ui_lang);

// The error's type as written in the source, namespaces included ("std::runtime_error").
std::string type_name(const std::exception& e);

}  // namespace kb::core
