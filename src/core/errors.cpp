#include "core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace kb::core {

std::string error_text(const std::exception& e, const std::string& ui_lang) {
  if (auto* bi = dynamic_cast<const BiError*>(&e)) return bi->text(ui_lang);
  return e.what();
}

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

}  // namespace kb::core
