// POST /api/wiki/merge-dupes and the merge through the build backend's LLM that both the
// route and the maintenance command kb-entity-merge run.
#pragma once

#include <filesystem>

#include "http/handler.h"
#include "maintenance/merge.h"

namespace kb::maintenance {

// merge_duplicates with the build target's chat call and the extraction's JSON cutter.
MergeResult merge_with_build_llm(const std::filesystem::path& wiki_dir, bool dry, const MergeLog& log);

// Body {"dry"}: 503 while the build backend does not answer its health check, else the
// run on the live wiki folder (200 with its result, 500 with the failure's text).
void handle_merge_dupes(http::Handler& h);

}  // namespace kb::maintenance
