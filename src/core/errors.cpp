#include "core/errors.h"

#include "core/regex.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kb::core {

std::string error_text(const std::exception& e, const std::string& ui_lang) {
  if (auto* bi = dynamic_cast<const BiError*>(&e)) return bi->text(ui_lang);
  return e.what();
}

std::string without_paths(std::string_view text) {
  // A slash not preceded by a word character, dot, colon or slash starts a path; the
  // folders up to the last slash go.
  static const Regex path(R"((?<![\w.:/])/(?:[^\s/'"(),;<>|]+/)+)");
  return path.replace(text, "");
}

std::string failure_record(const std::exception& e) {
  if (auto* bi = dynamic_cast<const BiError*>(&e))
    return without_paths(bi->zh() == bi->en() ? bi->zh() : bi->zh() + " / " + bi->en());
  return without_paths(e.what());
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(typeid(e).name());
}

}  // namespace kb::core
