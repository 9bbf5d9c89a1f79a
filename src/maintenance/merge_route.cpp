/*
 * Connects the duplicate merge to the build LLM and to HTTP. The route reads the dry flag, checks
 * that the backend answers, then runs the merge on the request's thread and sends its result, so
 * the client waits for the whole run.
 */
#include "maintenance/merge_route.h"

#include "core/console.h"
#include "core/json.h"
#include "ingest/extract_call.h"
#include "llm/client.h"
#include "settings/config.h"

namespace kb::maintenance {

MergeResult merge_with_build_llm(const std::filesystem::path& wiki_dir, bool dry, const MergeLog& log) {
  const MergeLlmCall call = [](const std::string& system, const std::string& user, int max_tokens,
                               const std::string& effort) {
    llm::CallOptions options;
    options.max_tokens = max_tokens;
    options.reasoning_effort = effort;
    return llm::call_llm(system, user, options).content;
  };
  return merge_duplicates(wiki_dir, call, ingest::extract_json, dry, log);
}

void handle_merge_dupes(http::Handler& h) {
  const json body = h._json_body();
  const auto dry_value = body.find("dry");
  // A body without "dry" starts a real merge that changes pages.
  const bool dry = dry_value != body.end() && core::truthy(*dry_value);
  // Checked before the merge starts, so an unreachable backend ends the request with no page
  // touched.
  if (!llm::healthcheck()) {
    h._send_error(503, "需要建立知識庫用的後端(llama.cpp/雲端)在跑才能判斷合併,目前沒有回應。",
                  "A knowledge-base backend (llama.cpp / cloud) must be running to detect duplicates, but none is "
                  "responding.");
    return;
  }
  try {
    const MergeResult result =
        merge_with_build_llm(settings::paths_for().wiki, dry, [](const std::string& line) { core::say(line); });
    h._send(200, result.to_json());
  } catch (const http::HttpError&) {
    // Must stand before the std::exception handler, so that an HttpError travels on unchanged and
    // is not answered as a 500 here.
    throw;
  } catch (const std::exception& e) {
    h._send_error(500, e);
  }
}

}  // namespace kb::maintenance
