/*
 * Loads the two JSON side files of an images folder into maps from file name to text. Both loaders
 * go through read_object, which turns a failed read, bad JSON or a non-object into an empty
 * object, so they need no error handling of their own.
 */
#include "wiki/figures.h"

#include "core/files.h"
#include "core/json.h"

namespace kb::wiki {
namespace {

json read_object(const fs::path& file) {
  try {
    const auto text = core::read_file_if_exists(file);
    if (!text) return json::object();
    auto parsed = core::try_parse_json(*text);
    if (parsed && parsed->is_object()) return *parsed;
  } catch (...) {
  }
  return json::object();
}

std::map<std::string, std::string> texts_of(const json& obj) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  for (const auto& [name, value] : obj.items()) {
    // Text is taken without its JSON quotes; the number 12 becomes "12" and true becomes "true".
    // Other kinds add no entry.
    if (value.is_string())
      out[name] = value.get<std::string>();
    else if (value.is_number() || value.is_boolean())
      out[name] = core::dump_compact(value);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> load_descriptions(const fs::path& folder) {
  // Kept in a local because the iterator found below points into it.
  const json data = read_object(folder / DESC_FILE);
  auto it = data.find("images");
  return it == data.end() ? std::map<std::string, std::string>{} : texts_of(*it);
}

std::map<std::string, std::string> load_sections(const fs::path& folder) {
  std::map<std::string, std::string> out;
  const json data = read_object(folder / SECTIONS_FILE);
  for (const auto& [name, value] : data.items())
    if (value.is_string()) out[name] = value.get<std::string>();
  return out;
}

}  // namespace kb::wiki
