// Document-type ids, names and normalisation.
//
// Pages store a type's NAME (in the knowledge-base language of the moment they were
// written); every comparison between types goes through a language-neutral id: dt:0 to
// dt:4 for the built-in types by their fixed position, dt:c<n> for customer types, dt:other
// for the catch-all, the empty text for an empty type and the trimmed text itself for a
// name no known type has. This unit owns the built-in table, the name-to-id map, the menus
// and the normalisation of any type string (a model's answer, a menu choice in either
// language) onto the current type list.
//
// Thread-safety: no state of its own besides DOCTYPE_NORMALIZE, fixed when first read.
// Every call reads the store afresh; a missing or broken store counts as one without
// records, and nothing here raises for it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kb::doctypes {

struct BuiltinType {
  const char* zh;
  const char* en;
  std::vector<const char*> aliases;  // factory aliases, in their order
};

// The built-in types by position; the position is the id dt:<index>.
extern const std::vector<BuiltinType> BUILTIN_TYPES;
inline constexpr int BUILTIN_COUNT = 5;
inline constexpr const char* OTHER_ID = "dt:other";
inline constexpr const char* OTHER_ZH = "其他";
inline constexpr const char* OTHER_EN = "Other";

// The seven keys of the base shape of an extraction result, in their order.
extern const std::vector<std::string> EXTRACTION_KEYS;

struct DocTypeLabel {
  std::string zh;
  std::string en;
  std::string id;
  bool operator==(const DocTypeLabel&) const = default;
};

// Whether type names are normalised (DOCTYPE_NORMALIZE is not "0"); read once.
bool normalize_enabled();

// The type-name language: "en" when the override (else KB_LANG) begins with "en" in any
// letter case, else "zh".
std::string type_lang(std::string_view lang_override = "");

// The current name of a built-in type in a language; nothing when its record is retired
// (or the index is out of range).
std::optional<std::string> builtin_name(int index, std::string_view lang = "");

// The selectable types: built-in ones in index order under their current names (retired
// ones left out), then the active customer types in file order.
std::vector<std::string> doc_types(std::string_view lang = "");
// doc_types followed by the Other name: the menu and the prompt's type list.
std::vector<std::string> doc_type_options(std::string_view lang = "");
std::string doc_type_other(std::string_view lang = "");

// Every known type name to its label; built anew on each call. Keys are exact texts.
std::map<std::string, DocTypeLabel> doc_type_label_map();
std::map<std::string, DocTypeLabel> doc_type_label_map(const std::vector<json>& records);

// The id of a type string (trimmed); an unknown name gives itself, empty gives empty.
std::string doctype_id(std::string_view doc_type);
std::string doctype_id(std::string_view doc_type, const std::map<std::string, DocTypeLabel>& label_map);

// The insertion-ordered table from lower-cased name or alias to built-in index, adjusted
// by the store's built-in records.
std::vector<std::pair<std::string, int>> alias_index(const std::vector<json>& records);

// The current type name (in type_lang(lang)) onto which any type string maps; always a
// listed name or Other, unless normalisation is switched off.
std::string normalize_doctype(std::string_view doc_type, std::string_view lang = "");
std::string normalize_doctype(std::string_view doc_type, std::string_view lang, const std::vector<json>& records);

// The base shape empty: title, doc_type, summary "", attributes {}, the three lists [].
json blank_extraction();
// A model's answer brought to the base shape without ever failing.
json validate_extraction(const json& data);

}  // namespace kb::doctypes
