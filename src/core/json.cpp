/*
 * Turns JSON values into text and text into values, and reads single values leniently as flags,
 * whole numbers or strings. Parsing runs from try_parse_json through parse_json to the depth scan,
 * so text past the cap is turned away before a value is built from it. Nothing is kept between
 * calls.
 */
#include "core/json.h"

#include <limits>
#include <stdexcept>

#include "core/text.h"

namespace kb::core {
namespace {

// Recurses once per nesting level and places the separators itself, since dump without indentation
// writes none of the blanks wanted here; only scalars and keys go through dump.
void write_compact(const json& v, bool ensure_ascii, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // The key is wrapped as a JSON string so that dump quotes and escapes it.
      out += json(it.key()).dump(-1, ' ', ensure_ascii, json::error_handler_t::replace);
      out += ": ";
      write_compact(it.value(), ensure_ascii, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_compact(e, ensure_ascii, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', ensure_ascii, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_compact(const json& value, bool ensure_ascii) {
  std::string out;
  write_compact(value, ensure_ascii, out);
  return out;
}

std::string dump_pretty(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

bool json_nests_deeper(std::string_view text, int most) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string, while in "\\" the
      // second backslash is skipped and the last quote does.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > most) return true;
    } else if (c == '}' || c == ']') {
      // A stray closer takes depth below zero; the parser rejects the text at that closer anyway.
      --depth;
    }
  }
  return false;
}

json parse_json(std::string_view text) {
  if (json_nests_deeper(text, kMaxJsonDepth)) throw std::runtime_error("JSON nesting too deep");
  return json::parse(text.begin(), text.end());
}

std::optional<json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // json::empty() is false for every string, so the text is asked itself.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::optional<int64_t> whole_number(const json& value) {
  // Must come before is_number_integer, which also holds for unsigned values: 2^63 read as int64_t
  // would turn negative instead of stopping at the top.
  if (value.is_number_unsigned()) {
    // Read as an unsigned value: a double would round numbers past 2^53.
    const uint64_t v = value.get<uint64_t>();
    constexpr auto top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(v > top ? top : v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return whole_part(value.get<double>());
  return std::nullopt;
}

std::string get_string(const json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace kb::core
