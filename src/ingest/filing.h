// Page filing shared by every extraction road of the orchestrator: the entity and
// concept pages of a record, and the filing of a document whose title equals an existing
// entry's under that entry (merge marker, index, log note).
//
// Thread-safety: the caller holds the wiki folder's lock (WikiLock) across one document's
// page writes, so a wiki clearing never splits them between the old and the new folder;
// nothing here keeps state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "wiki/wiki_lock.h"

namespace kb::ingest {

namespace fs = std::filesystem;

// One node page per object item whose name is non-empty after trimming (with kind for
// entities, note and aliases); the slugs in the record's order.
std::vector<std::string> write_nodes(const wiki::WikiLock& held, const char* folder, const json& items, bool with_kind,
                                     const std::string& summary_slug, const std::string& source);

// The share (0..1) of the new text's 8-character shingles (white space left out) that
// the old text also holds. Texts shorter than a shingle count as 1 when equal, else 0.
double shared_shingles(std::string_view new_text, std::string_view old_text);
// From this share on, a document whose title equals an entry's is filed under it; below
// it, a generic title ("會議紀錄") over other content, built as its own entry.
inline constexpr double SAME_CONTENT_SHARE = 0.5;

// Files the document under the matching entry: its merge marker, the index rebuilt and
// the log note "內容相同,併入既有條目 <slug>"; returns the matching page.
fs::path file_under_duplicate(const wiki::WikiLock& held, const fs::path& match, const std::string& slug,
                              const std::string& source, const std::string& title, const std::string& summary,
                              const std::vector<std::string>& key_points, const std::string& doc_type);

}  // namespace kb::ingest
