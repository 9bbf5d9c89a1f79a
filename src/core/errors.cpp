/*
 * Turns exceptions into text for answers, failure records and the console, and recognises a full
 * disk. A dynamic_cast finds bilingual errors, whose what() carries just one of the two texts;
 * other exceptions give their what(). Answers and records pass through hide_paths, a single
 * left-to-right scan that copies text and shortens the folder paths it meets; console text skips
 * it.
 */
#include "core/errors.h"


#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <memory>
#include <typeinfo>

namespace kb::core {

namespace {

bool path_may_start_after(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '[' || c == '(' || c == '<' || c == '=';
}

// The length of a delimiter at text[i] that ends a path; 0 when none.
size_t path_end_at(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ']' || c == ')' || c == '>' ||
      c == ',' || c == ';' || c == ':')
    return 1;
  // Full-width punctuation takes several bytes in UTF-8, so it is compared as a whole; substr
  // shortens itself near the end of the text.
  for (std::string_view mark : {"\uFF1A", "\uFF0C", "\uFF08", "\uFF09", "\u3001", "\u3002"})
    if (text.substr(i, mark.size()) == mark) return mark.size();
  return 0;
}

}  // namespace

std::string hide_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool starts = text[i] == '/' && (i == 0 || path_may_start_after(text[i - 1])) &&
                        !(i + 1 < text.size() && text[i + 1] == '/');
    if (!starts) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    const char quote = i > 0 && (text[i - 1] == '\'' || text[i - 1] == '"') ? text[i - 1] : 0;
    if (quote) {
      // A quoted path runs to its closing quote, blanks included.
      end = text.find(quote, i);
      if (end == std::string_view::npos) end = text.size();
    } else {
      while (end < text.size() && path_end_at(text, end) == 0) ++end;
    }
    std::string_view path = text.substr(i, end - i);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The path begins with a slash, so rfind always finds one: "/srv/ws/" was trimmed to
    // "/srv/ws", its last slash is at 4 and "ws" remains.
    const size_t slash = path.rfind('/');
    // A lone name after one slash ("/api") is kept: only folder paths are hidden.
    if (slash == 0) out.append(path);
    else out.append(path.substr(slash + 1));
    i = end;
  }
  return out;
}

std::string error_text(const std::exception& e, const std::string& ui_lang) {
  if (auto* bi = dynamic_cast<const BiError*>(&e)) return hide_paths(bi->text(ui_lang));
  return hide_paths(e.what());
}

std::string failure_record(const std::exception& e) {
  if (auto* bi = dynamic_cast<const BiError*>(&e))
    return hide_paths(bi->zh() == bi->en() ? bi->zh() : bi->zh() + " / " + bi->en());
  return hide_paths(e.what());
}

std::string console_text(const std::exception& e) {
  if (auto* bi = dynamic_cast<const BiError*>(&e)) return bi->zh();
  return e.what();
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(typeid(e).name());
}

bool is_disk_full(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const int code = se->code().value();
    // The number means ENOSPC or EDQUOT just in these categories; another category may use it for
    // something else.
    if (se->code().category() == std::generic_category() || se->code().category() == std::system_category())
      if (code == ENOSPC || code == EDQUOT) return true;
  }
  // Errors thrown as plain text, such as those built from strerror, keep no code, so the message
  // is searched.
  const std::string_view what = e.what();
  return what.find(std::strerror(ENOSPC)) != std::string_view::npos ||
         what.find(std::strerror(EDQUOT)) != std::string_view::npos;
}

}  // namespace kb::core
