#include "core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kb::core {

std::string error_text(const std::exception& e, const std::string& ui_lang) {
  if (auto* bi = dynamic_cast<const BiError*>(&e)) return bi->text(ui_lang);
  return e.what();
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(typeid(e).name());
}

}  // namespace kb::core
