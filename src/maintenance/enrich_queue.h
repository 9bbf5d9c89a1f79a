// The enrichment queue: enrich_queue/ of the workspace, one pair of files per job. The job
// file holds the new source (an uploaded file's bytes, or the text fetched from a web
// address); its target record `<job file name>.target` names the entry to enrich. A job
// file counts as queued only while its target record exists; after a failure the job file
// stays beside `<job file name>.error`, no longer queued.
//
// Job names are claimed by creating them, never by replacing: the first free of
// `<stamp>_<name>`, `<stamp>_<stem>_2<ext>`, `_3`, ... The job's bytes land whole under
// that name before its target record appears, so the loop never sees half a job.
//
// Thread-safety: request threads add jobs while the enrichment loop lists and removes
// them; every step is one create, rename or unlink, so no lock is needed.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

inline constexpr const char* KIND_FILE = "file";
inline constexpr const char* KIND_URL = "url";

// The target record of a job.
struct EnrichTarget {
  std::string main_file;     // the entry's page file name
  std::string source_label;  // one line
  std::string kind;          // KIND_FILE or KIND_URL
  std::string page_dir;      // summaries, entities or concepts
  json to_json() const;
};

// enrich_queue/ of the workspace.
fs::path enrich_queue_dir();

// "entities"/"entity" -> entities, "concepts"/"concept" -> concepts, anything else
// summaries.
std::string map_page_dir(std::string_view sent);

// The job name's time stamp: local "YYYYmmddHHMMSS".
std::string job_stamp(std::time_t when);

// Writes the job file (the first free name built from stamp and name, as above) and then
// its target record; returns the job file's name. The name is cut to a file-name-safe
// text first. Throws std::runtime_error when a write fails (nothing stays queued then).
std::string add_job(const std::string& stamp, const std::string& name, std::string_view bytes,
                    const EnrichTarget& target, const fs::path& queue = enrich_queue_dir());

// The queued jobs (regular files with a target record beside them), oldest first (name
// order). Throws when the folder cannot be read.
std::vector<fs::path> queued_jobs(const fs::path& queue = enrich_queue_dir());

fs::path target_path(const fs::path& job);
fs::path error_path(const fs::path& job);

// The job's target record; nothing when it is absent. Throws std::runtime_error when it is
// not a JSON object or has no `main_file`. source_label defaults to the job file name,
// page_dir to summaries.
std::optional<EnrichTarget> read_target(const fs::path& job);

}  // namespace kb::maintenance
