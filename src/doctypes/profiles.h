// Type profiles: the light extraction form of a document type (fields to extract, the
// page's fixed sections, recognition keywords, writing requirements), the detection of a
// type from the head of a text, and the extraction of a text by its type's profile.
//
// The factory tables below are the program's own definition of the four profiled
// built-in types and the guidance of the extraction prompt; the store of doc_types.json
// seeds its built-in records from them. profiles() lays the store's records over them at
// every call (a record adjusts, renames or retires a built-in profile; customer types get
// the language defaults plus their own settings).
//
// A profile is an ordered JSON map with the keys detect, fields, sections (lists of text),
// summary, depth, keep, description (texts), min_points (integer) and math (boolean).
//
// Thread-safety: the tables are constant; every function reads the store afresh and holds
// no state, so all of them are safe from any thread. The model call is passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::doctypes {

struct NamedProfile {
  std::string name;
  json profile;
};

// The factory profiles by language, in factory order: research paper, regulation,
// financial report, project plan (the two tables correspond position by position).
extern const std::vector<NamedProfile> _PROFILES_ZH;
extern const std::vector<NamedProfile> _PROFILES_EN;
// The language defaults of customer types and adjusted built-in types without a factory
// profile: {"zh": profile, "en": profile} (no detect).
extern const json _CUSTOM_DEFAULTS;
// The factory guidance keyed by the Chinese factory name: {"triggers": [...], "zh": body,
// "en": body}, for 產品規格, 研究論文, 計劃書 and 財務報表.
extern const json _GUIDANCE;

// The factory profiles of a language ("en" when lang begins with "en", else "zh").
const std::vector<NamedProfile>& factory_profiles(std::string_view lang);

// The profiles of a language as an ordered map from type name to profile, in the
// assembly order: the factory profiles, each built-in record of the store re-adding its
// profile at the end under its current name (a retired one removing it), then the active
// customer types. The factory profiles alone when the store cannot be read.
json profiles(std::string_view lang = "");
// The same over given records (nothing read).
json profiles_from(const std::vector<json>& records, std::string_view lang);

// The same type's name in the target language: the store's records first (retired ones
// included), then the factory tables; a name known to neither stays unchanged.
std::string translate_name(const std::string& name, std::string_view to_lang);
std::string translate_name(const std::string& name, std::string_view to_lang, const std::vector<json>& records);

// The number of distinct keywords occurring in the head (already lower-cased when
// comparing lower-cased); empty keywords never count.
int detect_score(std::string_view head, const std::vector<std::string>& keywords, bool lowered);

// The type recognised in the first 3000 characters of the text: the first profile with
// the highest keyword score, when that score reaches the threshold and no other profile
// has it too. Compared lower-cased for "en", as written otherwise.
std::optional<std::string> detect(std::string_view text, int threshold = 3, std::string_view lang = "zh");
std::optional<std::string> detect_in(std::string_view text, const json& profile_map, int threshold,
                                     std::string_view lang);

// The extraction system prompt of a profile, written in English for "en", else in Chinese.
std::string _build_system(const std::string& name, const json& profile, std::string_view lang = "zh");

// One extraction call under the shared retry rule: the JSON object cut out of the answer,
// or nothing. Throws on transport and HTTP failures.
using ExtractCall = std::function<std::optional<json>(const std::string& system, const std::string& user,
                                                      int64_t max_tokens, const std::optional<std::string>& effort)>;

// The extraction of a text by the named profile of the language: an extraction result
// {title, doc_type, summary, attributes, entities, concepts, outline, key_points,
// relations}, the outline one {title, summary} per profile section the answer filled, in
// profile order. Nothing without a profile (no call) or without JSON. Throws when the
// call fails or the answer's title or summary is present but not text.
std::optional<json> extract(const std::string& name, std::string_view text, const ExtractCall& call,
                            int64_t max_tokens = 2048, const std::optional<std::string>& effort = std::nullopt,
                            std::string_view lang = "zh");
// The same with the profile given.
std::optional<json> extract_with(const std::string& name, const json& profile, std::string_view text,
                                 const ExtractCall& call, int64_t max_tokens,
                                 const std::optional<std::string>& effort, std::string_view lang);

// The object items of a list that have a non-empty name (other keys untouched).
json named_items(const json& list);

}  // namespace kb::doctypes
