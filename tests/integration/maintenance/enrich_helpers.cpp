/*
 * Builds the requests and waits that the enrichment tests are made of. A test normally sets a fake
 * rule that answers with alpha_reply, calls build_alpha to get an entry through the real pipeline,
 * sends an upload or an address to the enrich endpoint, and then waits on the server's status
 * until the queue is empty. Setup failures are thrown, while the replies of the enrich requests
 * are handed back unchecked so that tests can assert on refusals too.
 */
#include "enrich_helpers.h"

#include "core/text.h"

namespace kb::test {

using namespace std::chrono_literals;

const std::string ALPHA_TEXT =
    "Zorblax 安全規範\n\n本規範說明 Zorblax 工廠的門禁與消防要求,所有員工進出須刷卡登記。\n";

std::string alpha_reply() {
  json record = core::parse_json(extraction_json({.title = "Zorblax 安全規範",
                                                  .summary = "Zorblax 工廠的門禁與消防要求。",
                                                  .doc_type = "手冊",
                                                  .entities = {{"Zorblax Corp", "組織", "工廠的經營者"}},
                                                  .concepts = {{"門禁管制", "", "進出須刷卡"}},
                                                  .key_points = {"進出須刷卡登記", "每月消防演練"},
                                                  .attributes = json{{"版本", "1.0"}}}));
  // Relations and related topics are added to the parsed record by hand, after extraction_json has
  // built the rest.
  record["relations"] = json::array({json{{"subject", "Zorblax Corp"}, {"predicate", "制定"}, {"object", "安全規範"}}});
  record["related"] = json::array({"消防法規"});
  return core::dump_compact(record);
}

json rule_replies(const std::string& word, const json& replies) {
  return json{{"path", "/v1/chat/completions"}, {"contains", json::array({word})}, {"replies", replies}};
}

HttpReply enrich_upload(const IngestServer& server, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& filename, const std::string& data, const std::string& ui_lang) {
  const std::string boundary = "----kbEnrichBoundary9QX";
  std::vector<UploadPart> parts;
  // With an empty file name the body carries the fields alone, which is how the "no file" refusal
  // is reached.
  if (!filename.empty()) parts.push_back({filename, data});
  return http_post(server.port(), "/api/wiki/enrich", multipart_body(parts, boundary, fields),
                   "multipart/form-data; boundary=" + boundary, {{"X-KB-Lang", ui_lang}});
}

HttpReply enrich_url(const IngestServer& server, const json& body, const std::string& ui_lang) {
  return server.post("/api/wiki/enrich", core::dump_compact(body), ui_lang);
}

std::string build_alpha(IngestServer& server) {
  const HttpReply r = server.upload({{"alpha.txt", ALPHA_TEXT}}, "", "zh");
  if (r.status != 200) throw std::runtime_error("upload answered " + r.body);
  std::string entry;
  const bool built = eventually([&] {
    // A page alone is not enough: the build must be idle as well, or a test could start while
    // index and log are still being written.
    for (const auto& n : names_in(server.wiki() / "summaries"))
      if (n.ends_with(".md") && server.build_idle()) entry = n;
    return !entry.empty();
  });
  if (!built) throw std::runtime_error("alpha was not built: " + server.log());
  return entry;
}

std::vector<std::string> queued(const IngestServer& server) {
  std::vector<std::string> out;
  const fs::path q = server.ws() / "enrich_queue";
  // A failed job keeps its file beside an .error but has no .target, so it is not counted here.
  for (const auto& n : names_in(q))
    if (!n.ends_with(".target") && !n.ends_with(".error") && fs::exists(q / (n + ".target"))) out.push_back(n);
  return out;
}

bool queue_drained(const IngestServer& server) {
  return eventually([&] {
    // Both conditions matter, since a running job may no longer be counted as queued. A failed job
    // also counts as drained.
    const json e = server.status()["progress"]["enrich"];
    return e["queued"] == 0 && e["current"].is_null();
  });
}

}  // namespace kb::test
