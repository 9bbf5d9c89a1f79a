// JSON at the program's edges: nlohmann's ordered_json (key order is kept wherever it
// shows in a file or an answer), one compact writer with the ", " and ": " separators,
// one indented writer for configuration files, and a parser with a nesting cap.
// Writers never throw on ill-formed UTF-8: such bytes are written as U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kb {
using json = nlohmann::ordered_json;
}

namespace kb::core {

inline constexpr int kMaxJsonDepth = 128;

// {"a": 1, "b": [1, 2]}: the separators of an HTTP answer and a JSON-lines record.
// ensure_ascii writes every non-ASCII character as \uXXXX.
std::string dump_compact(const json& value, bool ensure_ascii = false);
// Indented by `indent` blanks, non-ASCII written as it is: configuration and store files.
std::string dump_pretty(const json& value, int indent = 2);

// Whether objects and arrays in JSON text nest deeper than `most` (brackets inside strings
// not counted), told without parsing it. Checked before parsing rather than by the
// parser's callback, which walks the enclosing object once per member it closes and so
// makes an object of many objects cost the square of its size.
bool json_nests_deeper(std::string_view text, int most);

// Parses JSON text; throws json::exception (or std::runtime_error for nesting deeper than
// kMaxJsonDepth) on invalid input.
json parse_json(std::string_view text);
// As parse_json, or nothing on any failure.
std::optional<json> try_parse_json(std::string_view text);

// A JSON value read as a flag the way a loosely typed client means it: null, false, 0,
// the empty text and an empty list or object are false; anything else is true.
bool truthy(const json& value);

// A JSON number read as a whole number: cut toward zero and held to the range of int64_t
// (whole_part), so 1.5 gives 1 and 1e300 or 2^64 the largest int64_t; nothing for any
// other value, a boolean and a text such as "12" included.
std::optional<int64_t> whole_number(const json& value);

// The value at key when it is a string, else the fallback.
std::string get_string(const json& obj, const char* key, const std::string& fallback = "");

}  // namespace kb::core
