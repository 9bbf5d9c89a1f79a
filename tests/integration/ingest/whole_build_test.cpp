// A build is whole or it is not done: chunk calls that fail by transport or HTTP error
// wait for the backend and fail the build instead of being skipped; chunks without a
// usable reply are named in the log; a restart resumes after the last finished chunk;
// chunked builds leave timings for the status view.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> PARTS = {"Alderwick", "Birchmont", "Cedarholt"};

// Three parts that become three chunks at CHUNK_CHARS 300.
std::string three_part_text() {
  std::string text;
  for (const auto& word : PARTS) {
    text += word + " 報告段落。";
    for (int j = 0; j < 20; ++j) text += "本段說明年度工作與預算安排。";
    text += "\n\n";
  }
  return text;
}

json chunk_reply(const std::string& word, int head_delay_ms = 0) {
  json r = {{"content", extraction_json({.title = "Tarnwell 長篇報告",
                                         .summary = "Condensme 段落摘要 " + word,
                                         .entities = {{word + " 部門", "組織", ""}}})}};
  if (head_delay_ms) r["head_delay_ms"] = head_delay_ms;
  return r;
}

json rule(const std::string& word, const json& replies) {
  return json{{"path", "/v1/chat/completions"}, {"contains", json::array({word})}, {"replies", replies}};
}

json error_reply(int status) { return json{{"status", status}, {"error", "backend exploded"}}; }

// Chunk requests whose messages name the word (the condenser's, which quote every
// chunk's summary, left out).
size_t calls_naming(const FakeLlm& fake, const std::string& word) {
  size_t n = 0;
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    const std::string body = r["body"].dump();
    if (core::contains(body, word) && !core::contains(body, "Condensme")) ++n;
  }
  return n;
}

const std::map<std::string, std::string> CHUNKED = {{"CHUNK_CHARS", "300"}, {"CHUNK_OVERLAP", "0"}};

TEST(WholeBuild, AChunkThatKeepsFailingFailsTheBuildAndNothingIsFiled) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Condensme", "合併摘要。"),
                                           rule("Alderwick", json::array({chunk_reply("Alderwick")})),
                                           rule("Birchmont", json::array({error_reply(503)})),
                                           rule("Cedarholt", json::array({chunk_reply("Cedarholt")}))})}});
  IngestServer server(fake.url(), CHUNKED);
  ASSERT_EQ(server.upload({{"tarnwell.txt", three_part_text()}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(server.ws() / "failed" / "tarnwell.md.error"); }, 90s))
      << server.log();
  ASSERT_TRUE(eventually([&] { return server.build_idle(); }));
  EXPECT_FALSE(fs::exists(server.wiki() / "summaries" / "tarnwell.md"));
  EXPECT_EQ(text_of(server.ws() / "failed" / "tarnwell.md.retry"), "3");
  EXPECT_TRUE(core::contains(text_of(server.ws() / "failed" / "tarnwell.md.error"), "503")) << server.log();
  // The first chunk was extracted once and kept for the later attempts; the failing one
  // was tried again after the backend answered its health check, in every attempt; the
  // chunk after it was never reached.
  EXPECT_EQ(calls_naming(fake, "Alderwick"), 1u);
  EXPECT_EQ(calls_naming(fake, "Birchmont"), 6u);
  EXPECT_EQ(calls_naming(fake, "Cedarholt"), 0u);
  EXPECT_FALSE(core::contains(server.log(), "段呼叫失敗,略過")) << server.log();
  EXPECT_EQ(names_in(server.ws() / "staging"), std::vector<std::string>{});
}

TEST(WholeBuild, ABackendOutageInTheMiddleIsWaitedOutAndTheEntryIsWhole) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Condensme", "合併摘要。"),
                                           rule("Alderwick", json::array({chunk_reply("Alderwick", 1500)})),
                                           rule("Birchmont", json::array({error_reply(502), chunk_reply("Birchmont")})),
                                           rule("Cedarholt", json::array({chunk_reply("Cedarholt")}))})}});
  IngestServer server(fake.url(), CHUNKED);
  ASSERT_EQ(server.upload({{"tarnwell.txt", three_part_text()}}, "", "zh").status, 200);
  // The backend goes away while the first chunk is being answered and comes back later.
  ASSERT_TRUE(eventually([&] { return calls_naming(fake, "Alderwick") == 1; })) << server.log();
  fake.set_health(503);
  ASSERT_TRUE(eventually([&] { return calls_naming(fake, "Birchmont") == 1; })) << server.log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(calls_naming(fake, "Birchmont"), 1u);  // held until the backend is back
  fake.set_health(200);
  ASSERT_TRUE(eventually([&] { return server.built("tarnwell"); })) << server.log();
  for (const auto& word : PARTS) EXPECT_TRUE(fs::exists(server.wiki() / "entities")) << word;
  EXPECT_EQ(names_in(server.wiki() / "entities").size(), 3u);
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "tarnwell.md.retry"));
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "tarnwell.md.chunks"));
  EXPECT_FALSE(core::contains(text_of(server.wiki() / "log.md"), "略過"));
}

TEST(WholeBuild, ChunksWithoutAnObjectAreCountedInTheLogEntry) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Condensme", "合併摘要。"),
                                           rule("Alderwick", json::array({chunk_reply("Alderwick")})),
                                           rule("Birchmont", json::array({json{{"content", "無法整理這一段。"}}})),
                                           rule("Cedarholt", json::array({chunk_reply("Cedarholt")}))})}});
  IngestServer server(fake.url(), CHUNKED);
  ASSERT_EQ(server.upload({{"tarnwell.txt", three_part_text()}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("tarnwell"); })) << server.log();
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "log.md"), "1/3 段沒有可用的 JSON,已略過"))
      << text_of(server.wiki() / "log.md");
  EXPECT_EQ(names_in(server.wiki() / "entities").size(), 2u);
}

// The refusal a llama-server gives a prompt over its context.
json context_refusal() {
  return json{{"status", 400},
              {"body",
               {{"error",
                 {{"code", 400},
                  {"message", "request (1212 tokens) exceeds the available context size (512 tokens), try increasing it"},
                  {"type", "exceed_context_size_error"},
                  {"n_prompt_tokens", 1212},
                  {"n_ctx", 512}}}}}};
}

TEST(WholeBuild, AChunkTooLargeForTheContextIsSplitAndWhatStillDoesNotFitIsSkippedWithoutWaiting) {
  // Three chunks of about 900 characters at CHUNK_CHARS 1000, made of lines.
  std::string text;
  for (const auto& word : PARTS) {
    text += word + " 報告段落。\n";
    for (int j = 0; j < 60; ++j) text += "本段說明年度工作與預算安排。\n";
    text += "\n";
  }
  // The second chunk does not fit; of its halves the first does (it names Birchmont), the
  // second and its own halves never do.
  FakeLlm fake(json{{"rules", json::array({reply_rule("Condensme", "合併摘要。"),
                                           rule("第 2/3(1/2) 段", json::array({chunk_reply("Birchmont")})),
                                           rule("第 2/3", json::array({context_refusal()})),
                                           rule("Alderwick", json::array({chunk_reply("Alderwick")})),
                                           rule("Cedarholt", json::array({chunk_reply("Cedarholt")}))})}});
  IngestServer server(fake.url(), {{"CHUNK_CHARS", "1000"}, {"CHUNK_OVERLAP", "0"}});
  ASSERT_EQ(server.upload({{"tarnwell.txt", text}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("tarnwell"); })) << server.log();
  EXPECT_EQ(names_in(server.wiki() / "entities").size(), 3u);

  // The refusal was answered at once: no wait for the backend, no second call of a piece.
  const std::string log = server.log();
  EXPECT_FALSE(core::contains(log, "[wait]")) << log;
  EXPECT_TRUE(core::contains(log, "  [chunk] 第 2/3 段超出模型的上下文,切成兩半再試:HTTP Error 400: Bad Request (request "
                                  "(1212 tokens) exceeds the available context size (512 tokens), try increasing it)"))
      << log;
  std::map<std::string, int> calls;
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    const std::string user = r["body"]["messages"].back()["content"];
    const size_t at = user.find("第 2/3");
    if (at != std::string::npos) ++calls[user.substr(at, user.find(" 段,", at) - at)];
  }
  EXPECT_EQ(calls, (std::map<std::string, int>{{"第 2/3", 1},
                                               {"第 2/3(1/2)", 1},
                                               {"第 2/3(2/2)", 1},
                                               {"第 2/3(2/2)(1/2)", 1},
                                               {"第 2/3(2/2)(2/2)", 1}}));
  // The pieces too small to split again are named in a [warn] line and in the log entry.
  const std::string wiki_log = text_of(server.wiki() / "log.md");
  for (const char* piece : {"第 2/3(2/2)(1/2) 段", "第 2/3(2/2)(2/2) 段"}) {
    EXPECT_TRUE(core::contains(log, std::string("  [warn] ") + piece + "被後端拒絕,略過:HTTP Error 400")) << log;
    EXPECT_TRUE(core::contains(wiki_log, std::string(piece) + "被後端拒絕,已略過(HTTP Error 400: Bad Request (request "
                                                             "(1212 tokens) exceeds the available context size"))
        << wiki_log;
  }
  EXPECT_FALSE(fs::exists(server.ws() / "failed" / "tarnwell.md.error"));
}

TEST(WholeBuild, ARestartResumesAfterTheLastFinishedChunk) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Condensme", "合併摘要。"),
                                           rule("Alderwick", json::array({chunk_reply("Alderwick")})),
                                           rule("Birchmont", json::array({chunk_reply("Birchmont")})),
                                           rule("Cedarholt", json::array({chunk_reply("Cedarholt", 60000),
                                                                          chunk_reply("Cedarholt", 400)}))})}});
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  {
    IngestServer first(fake.url(), CHUNKED, {}, ws);
    ASSERT_EQ(first.upload({{"tarnwell.txt", three_part_text()}}, "", "zh").status, 200);
    ASSERT_TRUE(eventually([&] { return calls_naming(fake, "Cedarholt") == 1; })) << first.log();
    EXPECT_TRUE(fs::exists(ws / "staging" / "tarnwell.md.chunks"));
    first.kill_hard();
  }
  IngestServer second(fake.url(), CHUNKED, {}, ws);
  ASSERT_TRUE(eventually([&] { return second.built("tarnwell"); })) << second.log();
  EXPECT_EQ(calls_naming(fake, "Alderwick"), 1u);
  EXPECT_EQ(calls_naming(fake, "Birchmont"), 1u);
  EXPECT_EQ(calls_naming(fake, "Cedarholt"), 2u);
  EXPECT_EQ(names_in(second.wiki() / "entities").size(), 3u);
  EXPECT_FALSE(fs::exists(ws / "staging" / "tarnwell.md.chunks"));

  // A chunked build has no single call to time: its row carries no call figures, and the
  // status has no mean build time from it.
  const json m = core::parse_json(second.get("/api/metrics").body)["models"];
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["avg_elapsed"], 0.0) << m.dump();
  EXPECT_TRUE(m[0]["avg_completion_tokens"].is_null()) << m.dump();
  EXPECT_TRUE(second.status()["progress"]["ingest"]["avg"].is_null()) << second.status().dump();
}

}  // namespace
}  // namespace kb::test
