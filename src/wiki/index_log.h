// The files about a whole wiki folder: index.md (a catalogue rebuilt after every change),
// log.md (a change log that only grows) and the schema file CLAUDE.md (written once).
// They serve people and outside tools that browse the folder; nothing in the program
// reads them back.
//
// Thread-safety: rebuild_index and append_log run under the wiki folder's lock
// (wiki_lock.h), so concurrent writers never interleave inside one file and no log block
// is lost; ensure_schema needs no lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "wiki/wiki_lock.h"

namespace kb::wiki {

namespace fs = std::filesystem;

inline constexpr const char* SCHEMA_FILE = "CLAUDE.md";

// The text of index.md for the wiki folder as it stands; `updated` is the time of the
// update line (now when empty).
std::string render_index(const fs::path& wiki, const std::string& updated = "");
// Rewrites index.md whole (atomically).
void rebuild_index(const fs::path& wiki, const std::string& updated = "");
void rebuild_index(const WikiLock& held, const std::string& updated = "");

// One log block: `## [<when>] ingest | <source>`, the summary link, the entity and
// concept lists when non-empty, the note when given, an empty line. `when` is local time
// to the minute, "YYYY-MM-DD HH:MM" (now when empty).
std::string render_log_block(const std::string& source, const std::string& summary_slug,
                             const std::vector<std::string>& entity_slugs,
                             const std::vector<std::string>& concept_slugs, const std::string& note = "",
                             const std::string& when = "");
// The block with its page link into another folder than summaries/ (a change of an
// entity or concept page links that page).
std::string render_log_block_linking(const std::string& folder, const std::string& source, const std::string& slug,
                                     const std::vector<std::string>& entity_slugs,
                                     const std::vector<std::string>& concept_slugs, const std::string& note = "",
                                     const std::string& when = "");
// Appends one block to log.md in one write (the file and the folder are created when
// missing; a file not ending in a line feed gets one first).
void append_log(const fs::path& wiki, const std::string& source, const std::string& summary_slug,
                const std::vector<std::string>& entity_slugs, const std::vector<std::string>& concept_slugs,
                const std::string& note = "", const std::string& when = "");
void append_log(const WikiLock& held, const std::string& source, const std::string& summary_slug,
                const std::vector<std::string>& entity_slugs, const std::vector<std::string>& concept_slugs,
                const std::string& note = "", const std::string& when = "");

// Appends a block without entity and concept lists whose page link goes into folder.
void append_log_linking(const WikiLock& held, const std::string& folder, const std::string& source,
                        const std::string& slug, const std::string& note = "", const std::string& when = "");

// The schema file's text.
const std::string& schema_text();
// Creates the wiki folder and its schema file when missing; an existing file is never
// changed. Takes no lock.
void ensure_schema(const fs::path& wiki);

}  // namespace kb::wiki
