// Entry localisation for a report: field names and the model-written prose (summary and
// key points) of the chosen entries brought into the report language, and the comparison
// table built from the localised attributes. Values are never translated.
//
// Field names come first from the profiles' static label tables, then from the label
// cache, and only the rest is asked of the model (one call); prose is asked in one more
// call. So a report makes at most two calls here. A failure leaves the text as it is.
//
// Entries are JSON objects (a parsed summary page plus `file`); the functions return
// copies and never change what they are given.
//
// Thread-safety: the label cache is process-wide, guarded by one mutex; it holds only
// accepted model answers, lives until the process ends and is never written to disk.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "llm/client.h"

namespace kb::report {

using CallLlm = std::function<llm::CallResult(const std::string& system, const std::string& user,
                                              const llm::CallOptions& options)>;

// Whether a text is foreign to the report language: for English, one holding a CJK
// ideograph (U+4E00..U+9FFF); otherwise a non-blank text holding none.
bool is_foreign(const std::string& text, bool english);
bool has_cjk(const std::string& text);

// The text with the listed characters (any code points) trimmed at both ends.
std::string trim_marks(const std::string& text, std::u32string_view marks);

// An entry's title, or its file name without the extension when the title is empty.
std::string entry_title(const json& entry);

// The static label map for a report language (Chinese field -> English label for English;
// English label -> Chinese field otherwise).
json static_labels(bool english);

// Field-name translations for the entries (name -> translation), from the static labels,
// the cache and at most one model call.
json _tr_labels(const CallLlm& call_llm, const json& entries, const std::string& lang);
// The entries with their attribute names translated, never merging two fields.
json _relabel_entries(const json& entries, const json& translations);
// Prose translations (trimmed text -> translation), from at most one model call.
json _tr_prose(const CallLlm& call_llm, const json& entries, const std::string& lang);
// Copies of the entries with field names and prose in the report language.
json _localize_entries(const CallLlm& call_llm, const json& entries, const std::string& lang);

// The comparison table {headers, rows} of localised entries for a profile, or nothing.
std::optional<json> _attr_table(const json& entries, const json& profile);

// Empties the label cache (tests only).
void clear_label_cache_for_tests();

}  // namespace kb::report
