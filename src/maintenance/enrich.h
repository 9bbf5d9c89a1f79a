// Running one enrichment job: the new source's text is read (a file job converted in a
// private temporary folder), the model extracts what it adds, and the result is merged
// into the entry. A summary entry gains key points, relations, attributes it lacks,
// entity and concept pages and a sub-page `enrichments/<slug>__<n>.md`; an entity or
// concept page gains deep points and a sub-page `enrichments/nodes/<folder>/<slug>/<n>.md`.
//
// The extraction runs outside the wiki folder's lock; the merge and every page write run
// under it (wiki::WikiLock), on the entry as re-read there, so an edit saved meanwhile is
// kept. Merges are idempotent (duplicates dropped, old attributes winning, ensure_page),
// so a job run again after a crash adds at most one more sub-page and log block.
//
// Errors: a failure throws (std::runtime_error with the Chinese text for the failures
// this unit names; the model's and the converter's errors as they come); the job's files
// are then left to the caller. Called on the enrichment loop's thread only.
#pragma once

#include <filesystem>
#include <string>

#include "ingest/extract_call.h"
#include "maintenance/enrich_queue.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

// Runs the job; on success the file job's bytes are kept in sources/ under the job's name
// and the job file and its target record are removed. A job without a target record is
// deleted and nothing else happens. progress receives the chunks of a chunked extraction.
void _process_enrich_job(const fs::path& job_path, const ingest::ProgressFn& progress = {});

// The entity or concept enrichment of a job whose text has been read.
void _process_node_enrich(const fs::path& job_path, const EnrichTarget& target, const std::string& text);

// The new source's text: a URL job's text as it is; a `.md` job read as it is; any other
// file converted in a private temporary folder (staging header included), the folder
// removed afterwards; an extension without converter gives the empty text.
std::string job_text(const fs::path& job_path, const EnrichTarget& target);

}  // namespace kb::maintenance
