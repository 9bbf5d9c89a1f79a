// The worker loops' handling of trouble and the routes that steer the queues: builds that
// keep failing, conversions that fail, a backend that is down, the pause switch, clearing
// the queue and removing failed items.
#include <gtest/gtest.h>

#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& part) { return core::split(text, part).size() - 1; }

json fail_reply() { return json{{"status", 500}, {"error", "backend exploded"}}; }

json sequence_rule(const std::string& word, json replies) {
  return json{{"path", "/v1/chat/completions"}, {"contains", json::array({word})}, {"replies", std::move(replies)}};
}

TEST(IngestQueue, BuildFailingThreeTimesMovesToFailedAndCanBeImportedAgain) {
  const json ok = json{{"content", extraction_json({.title = "Draxmoor Report"})}};
  const json retried_ok = json{{"content", extraction_json({.title = "Retrier Notes", .doc_type = "memo"})}};
  FakeLlm fake(json{{"rules", json::array({
                                  // the regulation profile's road declines, so every attempt is generic
                                  reply_rule("working on a document of the type", "no record"),
                                  // a failed call is tried once more after the backend answers its
                                  // health check, so one failed attempt takes two replies: three
                                  // failed attempts, then (after the re-import) one more and a success
                                  sequence_rule("Draxmoor", json::array({fail_reply(), fail_reply(), fail_reply(),
                                                                         fail_reply(), fail_reply(), fail_reply(),
                                                                         fail_reply(), fail_reply(), ok})),
                                  sequence_rule("Retrier", json::array({fail_reply(), fail_reply(), fail_reply(),
                                                                        fail_reply(), retried_ok})),
                              })}});
  IngestServer server(fake.url());
  const std::string dtext = "Draxmoor quarterly report\n";
  ASSERT_EQ(server.upload({{"draxmoor.txt", dtext}}, "doc_type=regulation", "en").status, 200);
  ASSERT_EQ(server.upload({{"retrier.txt", "Retrier notes\n"}}, "doc_type=regulation", "en").status, 200);

  const fs::path failed = server.ws() / "failed";
  ASSERT_TRUE(eventually([&] { return fs::exists(failed / "draxmoor.md.error") && server.build_idle(); }))
      << server.log();
  EXPECT_TRUE(fs::exists(failed / "draxmoor.md"));
  EXPECT_EQ(text_of(failed / "draxmoor.md.retry"), "3");
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "draxmoor.md"));
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "draxmoor.md.retry"));
  const std::string error = read_file(failed / "draxmoor.md.error");
  EXPECT_FALSE(error.empty());

  // The other document failed twice and was built by its third attempt, with the type
  // and language chosen at import.
  ASSERT_TRUE(eventually([&] { return server.built("retrier"); })) << server.log();
  const std::string page = read_file(server.wiki() / "summaries" / "retrier.md");
  EXPECT_TRUE(core::contains(page, "doc_type: Regulation\n")) << page;
  EXPECT_TRUE(core::contains(page, "*Type: Regulation*")) << page;
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "retrier.md.retry"));
  for (const auto& req : fake.requests_to("/v1/chat/completions"))
    EXPECT_TRUE(core::contains(req["body"].dump(), "write everything in English"));

  const std::string out = server.log();
  EXPECT_EQ(count_of(out, "  [retry 1/3] LLM 整理失敗：draxmoor.md："), 1u) << out;
  EXPECT_EQ(count_of(out, "  [retry 3/3] LLM 整理失敗：draxmoor.md："), 1u) << out;
  EXPECT_TRUE(core::contains(out, "  [failed] draxmoor.md 已移入 failed/（")) << out;
  EXPECT_EQ(count_of(out, "  [retry 2/3] LLM 整理失敗：retrier.md："), 1u) << out;
  EXPECT_EQ(count_of(out, "[retry 3/3] LLM 整理失敗：retrier.md"), 0u) << out;
  const std::string pending = text_of(server.ws() / "pending_doctypes.json");
  EXPECT_FALSE(core::contains(pending, "draxmoor")) << pending;
  EXPECT_FALSE(core::contains(pending, "retrier")) << pending;

  const json s = server.status();
  EXPECT_EQ(s["failed"], json::array({"draxmoor.md"}));
  ASSERT_EQ(s["failed_info"].size(), 1u);
  EXPECT_EQ(s["failed_info"][0]["name"], "draxmoor.md");
  EXPECT_EQ(s["failed_info"][0]["error"], core::trim(error));
  EXPECT_EQ(s["failed_info"][0]["truncated"], false);
  EXPECT_GT(s["failed_info"][0]["when"].get<int64_t>(), 1700000000);
  EXPECT_FALSE(has(s["llm_pending"], "draxmoor.md"));

  // The same bytes once more: the document left the pipeline, so it is taken in again
  // and starts from a fresh retry count.
  const HttpReply again = server.upload({{"draxmoor.txt", dtext}}, "", "en");
  EXPECT_EQ(core::parse_json(again.body)["saved"], json::array({"draxmoor.txt"})) << again.body;
  ASSERT_TRUE(eventually([&] { return server.built("draxmoor"); })) << server.log();
  EXPECT_EQ(count_of(server.log(), "  [retry 1/3] LLM 整理失敗：draxmoor.md："), 2u) << server.log();
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "draxmoor.md.retry"));
}

TEST(IngestQueue, FailedItemsAreListedAndDeleted) {
  FakeLlm fake(json{{"rules", json::array({sequence_rule("Wendrick", json::array({fail_reply()}))})}});
  IngestServer server(fake.url());
  // Not a zip at all: the conversion fails and the upload goes to failed/.
  ASSERT_EQ(server.upload({{"broken.docx", "this is not a word file"}}, "", "zh").status, 200);
  ASSERT_EQ(server.upload({{"wendrick.txt", "Wendrick memo\n"}}, "", "zh").status, 200);
  const fs::path failed = server.ws() / "failed";
  ASSERT_TRUE(eventually([&] {
    return fs::exists(failed / "wendrick.md.error") && fs::exists(failed / "broken.docx.error") && server.build_idle();
  }))
      << server.log();
  EXPECT_TRUE(fs::exists(failed / "broken.docx"));
  EXPECT_FALSE(fs::exists(server.ws() / "inbox" / "broken.docx"));
  EXPECT_FALSE(fs::exists(server.ws() / "sources" / "broken.docx"));
  EXPECT_FALSE(read_file(failed / "broken.docx.error").empty());
  EXPECT_TRUE(core::contains(server.log(), "  [auto-convert 失敗] broken.docx：")) << server.log();
  EXPECT_EQ(server.status()["failed"], json::array({"broken.docx", "wendrick.md"}));

  // A long failure text is cut to 2000 characters (not bytes) in the status view.
  std::string long_error;
  for (int i = 0; i < 2500; ++i) long_error += "錯";
  write_file(failed / "long.pdf", "%PDF");
  write_file(failed / "long.pdf.error", "\n  " + long_error + "  \n");
  json info = server.status()["failed_info"];
  ASSERT_EQ(info.size(), 3u) << info.dump();
  EXPECT_EQ(info[1]["name"], "long.pdf");
  EXPECT_EQ(info[1]["error"], core::cp_prefix(long_error, 2000));
  EXPECT_EQ(info[1]["truncated"], true);
  EXPECT_EQ(info[2]["truncated"], false);
  ASSERT_EQ(server.post("/api/failed/delete", R"({"file": "long.pdf"})").status, 200);

  // Names that are not in the list, including paths that try to leave the folder: only
  // the last component counts, inside failed/.
  write_file(server.ws() / "decoy.md", "outside the failed list");
  for (const std::string bad : {"nothere.md", "../decoy.md", "..", "wendrick.md/..", "/etc/passwd"}) {
    const HttpReply r = server.post("/api/failed/delete", core::dump_compact(json{{"file", bad}}), "en");
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(core::parse_json(r.body)["error"], "This item is not in the failed list") << bad;
  }
  EXPECT_TRUE(fs::exists(server.ws() / "decoy.md"));
  const HttpReply zh = server.post("/api/failed/delete", R"({"file": "nothere.md"})", "zh");
  EXPECT_EQ(core::parse_json(zh.body)["error"], "這筆不在失敗清單裡");

  // One item by name (a path is reduced to its last component): the file and its side files.
  const HttpReply one = server.post("/api/failed/delete", R"({"file": "some/where/wendrick.md"})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(core::parse_json(one.body), json::parse(R"j({"removed": ["wendrick.md"], "count": 1})j"));
  EXPECT_EQ(names_in(failed), (std::vector<std::string>{"broken.docx", "broken.docx.error"}));

  // A garbled body is refused rather than read as "delete everything".
  const HttpReply garbled = server.post("/api/failed/delete", "{\"file\": \"broken.docx\"");
  EXPECT_EQ(garbled.status, 400) << garbled.body;
  EXPECT_EQ(names_in(failed), (std::vector<std::string>{"broken.docx", "broken.docx.error"}));

  // No name: everything; side files are not listed.
  const HttpReply all = server.post("/api/failed/delete", "");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(core::parse_json(all.body), json::parse(R"j({"removed": ["broken.docx"], "count": 1})j"));
  EXPECT_TRUE(names_in(failed).empty());
  EXPECT_TRUE(server.status()["failed_info"].empty());
}

TEST(IngestQueue, BuildWaitsWhileTheBackendIsDown) {
  FakeLlm fake(json{{"health", 503},
                    {"rules", json::array({reply_rule("Halvard", extraction_json({.title = "Halvard Plan"}))})}});
  IngestServer server(fake.url());
  ASSERT_EQ(server.upload({{"halvard.txt", "Halvard plan\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return core::contains(server.log(), "  [wait] llama.cpp server 未回應，稍後再試"); }))
      << server.log();
  const json s = server.status();
  EXPECT_EQ(s["llm_pending"], json::array({"halvard.md"}));
  EXPECT_EQ(s["llm"]["healthy"], false);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "halvard.md.retry"));

  // Back up: the waiting pause runs out and the document is built without a retry counted.
  fake.set_health(200);
  ASSERT_TRUE(eventually([&] { return server.built("halvard"); }, 75s)) << server.log();
  EXPECT_FALSE(core::contains(server.log(), "[retry")) << server.log();
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "halvard.md.retry"));
}

TEST(IngestQueue, PauseHoldsTheBuildButNotTheConversion) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Pellwick", extraction_json({.title = "Pellwick Notes"}))})}});
  IngestServer server(fake.url());
  const HttpReply on = server.post("/api/pause", "");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(core::parse_json(on.body), json::parse(R"({"paused": true})"));
  EXPECT_TRUE(fs::exists(server.ws() / ".pause"));

  ASSERT_EQ(server.upload({{"pellwick.txt", "Pellwick notes\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.status()["progress"]["convert"]["done"] == 1; })) << server.log();
  const json s = server.status();
  EXPECT_EQ(s["paused"], true);
  EXPECT_TRUE(s["inbox"].empty());
  EXPECT_EQ(s["llm_pending"], json::array({"pellwick.md"}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(server.built("pellwick"));
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());

  const HttpReply off = server.post("/api/pause", "");
  EXPECT_EQ(core::parse_json(off.body), json::parse(R"({"paused": false})"));
  EXPECT_FALSE(fs::exists(server.ws() / ".pause"));
  // The switch wakes the build loop: no waiting out its idle period.
  ASSERT_TRUE(eventually([&] { return server.built("pellwick"); }, 20s)) << server.log();
  EXPECT_EQ(server.status()["paused"], false);
}

// The queues, the pause switch and the remembered choices are files: a restart loses none.
TEST(IngestQueue, QueueAndChoicesSurviveARestart) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Restwick", extraction_json({.title = "Restwick 規則", .doc_type = "手冊"}))})}});
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  {
    IngestServer first(fake.url(), {}, {"--no-auto-convert", "--no-ingest"}, ws);
    ASSERT_EQ(first.post("/api/pause", "").status, 200);
    ASSERT_EQ(first.upload({{"restwick.txt", "Restwick 規則\n"}}, "doc_type=" + url_encode("法規"), "zh").status, 200);
    EXPECT_EQ(first.status()["inbox"], json::array({"restwick.txt"}));
  }
  IngestServer second(fake.url(), {}, {}, ws);
  EXPECT_EQ(second.status()["paused"], true);
  ASSERT_TRUE(eventually([&] { return second.status()["llm_pending"] == json::array({"restwick.md"}); })) << second.log();
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());
  ASSERT_EQ(core::parse_json(second.post("/api/pause", "").body)["paused"], false);
  ASSERT_TRUE(eventually([&] { return second.built("restwick"); })) << second.log();
  EXPECT_TRUE(core::contains(read_file(second.wiki() / "summaries" / "restwick.md"), "doc_type: 法規\n"));
}

TEST(IngestQueue, ClearingTheQueueEmptiesInboxStagingAndFailedOnly) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Ambrell", extraction_json({.title = "Ambrell Guide"}))})}});
  IngestServer server(fake.url());
  ASSERT_EQ(server.upload({{"ambrell.txt", "Ambrell guide\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("ambrell"); })) << server.log();

  ASSERT_EQ(server.post("/api/pause", "").status, 200);
  ASSERT_EQ(server.upload({{"waiting.txt", "Waiting text\n"}, {"broken.docx", "not a zip"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(server.ws() / "staging" / "waiting.md") && fs::exists(server.ws() / "failed" / "broken.docx.error");
  })) << server.log();
  // An inbox file no converter takes, and a sub-folder that must stay.
  write_file(server.ws() / "inbox" / "strange.xyz", "x");
  write_file(server.ws() / "inbox" / "keep" / "inner.txt", "inner");

  const HttpReply r = server.post("/api/clear-queue", "");
  ASSERT_EQ(r.status, 200);
  // strange.xyz; ambrell.md and waiting.md; broken.docx and its .error
  EXPECT_EQ(core::parse_json(r.body), json::parse(R"({"cleared": true, "removed": 5})")) << r.body;
  EXPECT_EQ(names_in(server.ws() / "inbox"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(server.ws() / "inbox" / "keep" / "inner.txt"));
  EXPECT_TRUE(names_in(server.ws() / "staging").empty());
  EXPECT_TRUE(names_in(server.ws() / "failed").empty());
  // The kept uploads and the wiki are untouched.
  EXPECT_TRUE(fs::exists(server.ws() / "sources" / "ambrell.txt"));
  EXPECT_TRUE(fs::exists(server.ws() / "sources" / "waiting.txt"));
  EXPECT_TRUE(server.built("ambrell"));
  const json s = server.status();
  EXPECT_TRUE(s["staging"].empty());
  EXPECT_TRUE(s["llm_pending"].empty());
  EXPECT_EQ(s["done"], json::array({"ambrell.md"}));
}

}  // namespace
}  // namespace kb::test
