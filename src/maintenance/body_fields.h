// Reading the fields of a JSON request body the way the entry operations take them.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace kb::maintenance {

// A field read as text: a string as sent, absent or null as empty, another value as its
// JSON text.
std::string field_text(const json& obj, const char* key);
// A list field: its items as trimmed texts without empty ones; a text is one item;
// absent or another value gives none.
std::vector<std::string> field_items(const json& obj, const char* key);

}  // namespace kb::maintenance
