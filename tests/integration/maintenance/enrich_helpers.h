// What the enrichment tests share: the entry built through the pipeline, the enrichment
// requests in both forms, and waiting for the queue.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "ingest_server.h"

namespace kb::test {

// The text of the entry every test builds, and the model's extraction of it.
extern const std::string ALPHA_TEXT;
std::string alpha_reply();
// A fake rule whose replies are used in turn (the last one repeats).
json rule_replies(const std::string& word, const json& replies);

// POST /api/wiki/enrich as an upload with the fields and one file part (none when the
// name is empty).
HttpReply enrich_upload(const IngestServer& server, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& filename, const std::string& data, const std::string& ui_lang = "en");
// The address form.
HttpReply enrich_url(const IngestServer& server, const json& body, const std::string& ui_lang = "en");

// Uploads alpha.txt and waits until its entry is built; returns the entry's file name.
std::string build_alpha(IngestServer& server);
// The queued job files (with a target record) of the workspace.
std::vector<std::string> queued(const IngestServer& server);
// Waits until the queue is empty and no job runs.
bool queue_drained(const IngestServer& server);

}  // namespace kb::test
