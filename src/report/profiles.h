// Report profiles: how a report on one kind of document is written (the executive
// summary, the section skeleton, the tone, and whether a comparison table is built from
// the entries' attributes). One generic profile and one for each built-in document type,
// kept as one constant table: adding a profile is adding a record.
//
// Profiles are JSON objects with the keys name_en, summary(_en), sections(_en),
// section_hint(_en), tone(_en), table, table_fields, field_labels_en and aliases; a
// looked-up profile also carries _name and _lang. Everything here is read-only.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace kb::report::profiles {

// The generic profile (no skeleton, no table).
const json& GENERIC();
// The typed profiles by Chinese id, in their order.
const json& PROFILES();

// The Chinese id of a built-in type name (Chinese or English, trimmed); empty when the
// text names no typed profile.
std::string profile_id(const std::string& doc_type);

// The localised profile for a document-type text or profile id: a known id gives the
// generic profile overlaid by the typed one, with _name the id; anything else the generic.
json get(const std::string& doc_type, const std::string& lang);
// A copy for one language: _lang "en" when lang begins with "en", else "zh"; in English
// the non-empty _en twins replace summary, sections, section_hint and tone, and _name is
// name_en, else _name, else "General" (Chinese: _name, else "通用").
json localize(const json& profile, const std::string& lang);
// The five profile options {id, zh, en}, in the table's order.
json options();
// The suggested profile id for entries or candidate records (their doc_type): the typed
// id counted most often, the first met among equals; empty when none was counted.
std::string pick(const json& entries);

}  // namespace kb::report::profiles
