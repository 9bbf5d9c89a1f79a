#include "core/errors.h"

namespace kb::core {

std::string error_text(const std::exception& e, const std::string& ui_lang) {
  if (auto* bi = dynamic_cast<const BiError*>(&e)) return bi->text(ui_lang);
  return e.what();
}

}  // namespace kb::core
