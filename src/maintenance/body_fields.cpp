/*
 * Reads request fields leniently, leaving the conversion of values to the doctypes helpers.
 */
#include "maintenance/body_fields.h"

#include "core/text.h"
#include "doctypes/store.h"

namespace kb::maintenance {

std::string field_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : doctypes::value_text(*it);
}

std::vector<std::string> field_items(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // A bare string is handled here as a list of one, and a blank one gives no items.
  if (it->is_string()) {
    std::string item = core::trim(it->get<std::string>());
    return item.empty() ? std::vector<std::string>{} : std::vector<std::string>{item};
  }
  return doctypes::text_items(*it);
}

}  // namespace kb::maintenance
