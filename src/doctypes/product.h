// The product-specification profile: a fixed typed schema and fixed sections for
// datasheets, so that products can be filtered and compared by their values. This unit
// holds the schema (the one table every reader of typed product values derives from),
// the section lists, the product test, the extraction prompts and call, the coercion of
// an answer into typed values and their display form as attributes and outline. The page
// itself is written by the wiki's product-page writer.
//
// Typed values (ProductFields) are an ordered JSON map with one entry per schema key in
// schema order: str -> text or null, list -> list of text, int -> integer or null,
// bool -> true or false.
//
// Thread-safety: constant tables and pure functions; the model call is passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "doctypes/profiles.h"

namespace kb::doctypes {

struct ProductKey {
  const char* key;
  const char* zh;   // Chinese label
  const char* en;   // English label; nullptr: the Chinese label serves
  const char* kind; // "str", "list", "int" or "bool"
  const char* zh_ask;  // what the prompt asks, per language
  const char* en_ask;
};
// The typed fields in page order (also the order of the product block, the attributes and
// the comparison table).
extern const std::vector<ProductKey> PRODUCT_SCHEMA;

extern const std::vector<std::string> PRODUCT_SECTIONS;     // Chinese
extern const std::vector<std::string> PRODUCT_SECTIONS_EN;  // English
// Words of a datasheet's head, compared case-sensitively.
extern const std::vector<std::string> _PRODUCT_HINTS;
extern const std::string PRODUCT_SYSTEM;
extern const std::string PRODUCT_SYSTEM_EN;

// "en" exactly gives English, anything else Chinese.
const std::vector<std::string>& product_sections(std::string_view lang);
const std::string& overview_key(std::string_view lang);
std::string schema_label(std::string_view key, std::string_view lang);

// The product test: the type names the product datasheet type ("產品規格" inside it,
// "產品" exactly, "product spec" inside it lower-cased), or at least threshold hints
// occur in the first 3000 characters of the text.
bool looks_like_product(std::string_view doc_type, std::string_view text, int threshold = 4);

struct ProductExtraction {
  json typed;                        // ProductFields
  json sections = json::object();    // section name -> text, as answered
  json entities = json::array();     // object items with a non-empty name
  json concepts = json::array();
};

// One model call under the retry rule, then the coercion. Nothing without JSON. Throws
// when the call fails.
std::optional<ProductExtraction> extract_product(std::string_view text, const ExtractCall& call,
                                                 int64_t max_tokens = 2048, std::string_view lang = "zh",
                                                 const std::optional<std::string>& effort = std::nullopt);

// Typed values from an answer; values of the wrong kind become null, false or [].
json normalize_product(const json& answer);

// The display text of one typed value ("" for nothing to show).
std::string _human_value(const json& value, std::string_view kind, std::string_view lang);

// Label -> display text in schema order, the two temperature bounds merged last as one
// attribute "<min>~<max>°C" (a missing bound "?").
json build_attributes(const json& typed, std::string_view lang);

// One {title, summary} per section with text: the sections of the language, then those
// of the other language; other keys are ignored.
json build_outline(const json& sections, std::string_view lang);

// The overview text: the section under the overview key, else "產品概述", else
// "Overview", trimmed; "" when none has text.
std::string overview_text(const json& sections, std::string_view lang);

}  // namespace kb::doctypes
