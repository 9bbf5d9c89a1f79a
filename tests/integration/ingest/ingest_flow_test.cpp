// Documents uploaded over HTTP flow by themselves through inbox, staging and the build
// into the wiki; the status view follows them; metrics rows are written per build.
#include <gtest/gtest.h>

#include <set>

#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

const std::string ALPHA_TEXT =
    "Zorblax 安全規範\n\n本規範說明 Zorblax 工廠的門禁與消防要求,所有員工進出須刷卡登記。\n";
const std::string BETA_TEXT =
    "# Quintera onboarding guide\n\nNew staff at Quintera read this guide in their first week. "
    "Badges are issued by Zorblax Corp.\n";
const std::vector<std::string> GAMMA_PARAGRAPHS = {"Vextrion 年度計畫", "Vextrion 研究室今年將完成門禁系統的更新。"};

std::string alpha_reply() {
  return extraction_json({.title = "Zorblax 安全規範",
                          .summary = "Zorblax 工廠的門禁與消防要求。",
                          .doc_type = "手冊",
                          .entities = {{"Zorblax Corp", "組織", "工廠的經營者"}, {"消防隊", "組織", "負責消防演練"}},
                          .concepts = {{"門禁管制", "", "進出須刷卡"}},
                          .key_points = {"進出須刷卡登記", "  ", "每月消防演練"},
                          .attributes = json{{"版本", "1.0"}}});
}

std::string beta_reply() {
  return extraction_json({.title = "Quintera Onboarding Guide",
                          .summary = "What new Quintera staff read in their first week.",
                          .doc_type = "guide",
                          .entities = {{"Zorblax Corp", "organisation", "issues the badges"}},
                          .concepts = {{"Onboarding", "", "the first week"}},
                          .key_points = {"Badges come from Zorblax Corp"}});
}

std::string gamma_reply() {
  return extraction_json({.title = "Vextrion 年度計畫",
                          .summary = "Vextrion 研究室的年度計畫。",
                          .doc_type = "計劃書",
                          .entities = {{"Vextrion 研究室", "組織", ""}},
                          .concepts = {{"門禁管制", "", "系統更新"}}});
}

// The page of a folder whose text holds the name on its heading line.
fs::path node_page(const fs::path& folder, const std::string& name) {
  for (const auto& n : names_in(folder))
    if (core::contains(text_of(folder / n), "# " + name + "\n")) return folder / n;
  return {};
}

TEST(IngestFlow, UploadedDocumentsFlowIntoTheWiki) {
  // The regulation profile's road declines (no JSON), so alpha is built by the generic road.
  FakeLlm fake(json{{"rules", json::array({reply_rule("正在處理一份「", "沒有結果"),
                                           reply_rule("Zorblax 工廠", alpha_reply(), 1500),
                                           reply_rule("Quintera", beta_reply()),
                                           reply_rule("Vextrion", gamma_reply())})}});
  IngestServer server(fake.url());

  // Three uploads: a typed Chinese text, an untyped English markdown, a Word file.
  const HttpReply a = server.upload({{"alpha.txt", ALPHA_TEXT}}, "doc_type=" + url_encode("法規"), "zh");
  ASSERT_EQ(a.status, 200) << a.body;
  const json ar = core::parse_json(a.body);
  EXPECT_EQ(ar["saved"], json::array({"alpha.txt"}));
  EXPECT_EQ(ar["doc_type"], "法規");
  EXPECT_TRUE(ar["rejected"].empty() && ar["skipped"].empty() && ar["updated"].empty());
  const HttpReply b = server.upload({{"beta.md", BETA_TEXT}}, "", "en");
  ASSERT_EQ(b.status, 200) << b.body;
  const HttpReply g = server.upload({{"gamma.docx", docx_bytes(GAMMA_PARAGRAPHS)}}, "", "zh");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(core::parse_json(g.body)["saved"], json::array({"gamma.docx"}));

  // The status view while the queue drains: the slow first build shows as current with
  // its chunk, every file is somewhere in the queues.
  bool saw_current = false, saw_chunk = false;
  ASSERT_TRUE(eventually(
      [&] {
        const json s = server.status();
        const json& ing = s["progress"]["ingest"];
        if (ing["current"] == "alpha.md") {
          saw_current = true;
          if (ing["chunk"] == json{{"idx", 1}, {"total", 1}}) saw_chunk = true;
          EXPECT_GE(ing["elapsed"].get<int>(), 0);
        }
        const json& conv = s["progress"]["convert"];
        EXPECT_EQ(conv["total"].get<int>(), conv["done"].get<int>() + conv["pending"].get<int>());
        EXPECT_EQ(conv["pending"].get<size_t>(), s["inbox"].size());
        return s["done"].size() == 3 && ing["current"].is_null();
      },
      90s))
      << server.log();
  EXPECT_TRUE(saw_current);
  EXPECT_TRUE(saw_chunk);

  const json s = server.status();
  EXPECT_EQ(s["done"], json::array({"alpha.md", "beta.md", "gamma.md"}));
  EXPECT_EQ(s["staging"], json::array({"alpha.md", "beta.md", "gamma.md"}));  // staging stays after the build
  EXPECT_TRUE(s["llm_pending"].empty());
  EXPECT_TRUE(s["inbox"].empty());
  EXPECT_EQ(s["progress"]["convert"]["done"], 3);
  EXPECT_EQ(s["progress"]["ingest"]["done"], 3);
  EXPECT_TRUE(s["progress"]["ingest"]["current"].is_null());
  // Chunked builds record no call time: no mean and no estimate until single-pass builds have.
  EXPECT_TRUE(s["progress"]["ingest"]["avg"].is_null()) << s["progress"].dump();
  EXPECT_TRUE(s["progress"]["ingest"]["eta"].is_null());
  EXPECT_EQ(s["paused"], false);
  EXPECT_EQ(s["app"], "Veltrano");
  EXPECT_EQ(s["llm"]["backend"], "llamacpp");
  EXPECT_EQ(s["llm"]["healthy"], true);

  // Uploads kept in sources/, staging markdown with its source line.
  for (const char* n : {"alpha.txt", "beta.md", "gamma.docx"}) EXPECT_TRUE(fs::exists(server.ws() / "sources" / n)) << n;
  EXPECT_EQ(read_file(server.ws() / "sources" / "alpha.txt"), ALPHA_TEXT);
  EXPECT_TRUE(read_file(server.ws() / "staging" / "gamma.md").starts_with("---\nsource: gamma.docx\n---\n\n"));
  EXPECT_TRUE(core::contains(read_file(server.ws() / "staging" / "gamma.md"), "Vextrion 研究室今年"));

  // Summary pages: the chosen type wins over the model's; the UI language of the upload
  // decides the skeleton labels; blank key points are dropped.
  const std::string alpha = read_file(server.wiki() / "summaries" / "alpha.md");
  EXPECT_TRUE(core::contains(alpha, "source: alpha.txt\n")) << alpha;
  EXPECT_TRUE(core::contains(alpha, "doc_type: 法規\n")) << alpha;
  EXPECT_TRUE(core::contains(alpha, "lang: zh\n")) << alpha;
  EXPECT_TRUE(core::contains(alpha, "# Zorblax 安全規範\n")) << alpha;
  EXPECT_TRUE(core::contains(alpha, "## 關鍵知識點\n\n- 進出須刷卡登記\n- 每月消防演練\n")) << alpha;
  const std::string beta = read_file(server.wiki() / "summaries" / "beta.md");
  EXPECT_TRUE(core::contains(beta, "lang: en\n")) << beta;
  EXPECT_TRUE(core::contains(beta, "## Key points\n")) << beta;
  const std::string gamma = read_file(server.wiki() / "summaries" / "gamma.md");
  EXPECT_TRUE(core::contains(gamma, "source: gamma.docx\n")) << gamma;
  EXPECT_TRUE(core::contains(gamma, "# Vextrion 年度計畫\n")) << gamma;

  // Entity and concept pages shared by two documents link back to both.
  const fs::path corp = node_page(server.wiki() / "entities", "Zorblax Corp");
  ASSERT_FALSE(corp.empty()) << server.log();
  const std::string corp_text = read_file(corp);
  EXPECT_TRUE(core::contains(corp_text, "[[summaries/alpha]]")) << corp_text;
  EXPECT_TRUE(core::contains(corp_text, "[[summaries/beta]]")) << corp_text;
  EXPECT_TRUE(core::contains(alpha, "[[entities/" + corp.stem().string() + "]]")) << alpha;
  EXPECT_TRUE(core::contains(beta, "[[entities/" + corp.stem().string() + "]]")) << beta;
  const fs::path access = node_page(server.wiki() / "concepts", "門禁管制");
  ASSERT_FALSE(access.empty());
  EXPECT_TRUE(core::contains(read_file(access), "[[summaries/alpha]]"));
  EXPECT_TRUE(core::contains(read_file(access), "[[summaries/gamma]]"));
  EXPECT_TRUE(core::contains(alpha, "[[concepts/" + access.stem().string() + "]]")) << alpha;
  EXPECT_FALSE(node_page(server.wiki() / "entities", "消防隊").empty());

  // Index, log and schema file.
  const std::string index = read_file(server.wiki() / "index.md");
  for (const char* slug : {"alpha", "beta", "gamma"})
    EXPECT_TRUE(core::contains(index, std::string("[[summaries/") + slug + "]]")) << index;
  EXPECT_TRUE(core::contains(index, "[[entities/" + corp.stem().string() + "]]")) << index;
  const std::string log = read_file(server.wiki() / "log.md");
  for (const char* src : {"alpha.txt", "beta.md", "gamma.docx"})
    EXPECT_TRUE(core::contains(log, std::string("] ingest | ") + src + "\n")) << log;
  EXPECT_TRUE(core::contains(log, "- summary: [[summaries/alpha]]\n")) << log;
  EXPECT_TRUE(fs::exists(server.wiki() / "CLAUDE.md"));

  // One metrics row per build, under the BOM'd header, ended by CR LF.
  const std::string csv = read_file(server.ws() / "metrics.csv");
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFtimestamp,model_tag,source,out_chars,completion_tokens,prompt_tokens,"
                              "elapsed_sec,ttft_sec,tok_per_sec,finish_reason\r\n"))
      << csv;
  const auto rows = core::split(csv, "\r\n");
  ASSERT_EQ(rows.size(), 5u) << csv;  // header, three rows, the empty text after the last CR LF
  EXPECT_TRUE(core::contains(rows[1], ",default,alpha.txt,6,,,0.0,,,")) << rows[1];  // a chunked build

  // The remembered choices are gone once built; the console told the story.
  const std::string pending = text_of(server.ws() / "pending_doctypes.json");
  EXPECT_FALSE(core::contains(pending, "alpha")) << pending;
  EXPECT_FALSE(core::contains(pending, "gamma")) << pending;
  const std::string out = server.log();
  EXPECT_TRUE(core::contains(out, "  [llm] 整理中：alpha.txt")) << out;
  EXPECT_TRUE(core::contains(out, "  [done] alpha.md（實體 2、概念 1）")) << out;

  // The metrics view groups the rows by tag.
  const HttpReply m = server.get("/api/metrics");
  ASSERT_EQ(m.status, 200);
  const json mr = core::parse_json(m.body);
  ASSERT_EQ(mr["models"].size(), 1u) << m.body;
  EXPECT_EQ(mr["models"][0]["tag"], "default");
  EXPECT_EQ(mr["models"][0]["docs"], 3);
  EXPECT_EQ(mr["models"][0]["avg_out_chars"], 6);
}

// A long document goes through the extraction chunk by chunk: the status view follows
// the chunk being extracted, the page merges what every chunk found.
TEST(IngestFlow, ChunkedBuildReportsEachChunkAndMergesThem) {
  auto chunk_reply = [](const std::string& entity) {
    return json{{"content", extraction_json({.title = "Fennick 長篇報告",
                                             .summary = "Sumwordx 段落摘要 " + entity,
                                             .entities = {{entity, "組織", ""}, {"Fennick 總部", "組織", ""}}})},
                {"head_delay_ms", 600}};
  };
  FakeLlm fake(json{{"rules", json::array({
                                  reply_rule("Sumwordx", "三段合併後的摘要。"),
                                  json{{"path", "/v1/chat/completions"},
                                       {"contains", json::array({"Fennick"})},
                                       {"replies", json::array({chunk_reply("甲部門"), chunk_reply("乙部門"),
                                                                chunk_reply("丙部門")})}},
                              })}});
  IngestServer server(fake.url(), {{"CHUNK_CHARS", "300"}, {"CHUNK_OVERLAP", "0"}});
  std::string text;
  for (int i = 1; i <= 3; ++i) {
    text += "Fennick 報告第 " + std::to_string(i) + " 部分。";
    for (int j = 0; j < 20; ++j) text += "本段說明年度工作與預算安排。";
    text += "\n\n";
  }
  ASSERT_EQ(server.upload({{"fennick.txt", text}}, "", "zh").status, 200);

  std::set<int> seen;
  ASSERT_TRUE(eventually([&] {
    const json chunk = server.status()["progress"]["ingest"]["chunk"];
    if (chunk.is_object()) {
      EXPECT_EQ(chunk["total"], 3) << chunk.dump();
      seen.insert(chunk["idx"].get<int>());
    }
    return server.built("fennick");
  })) << server.log();
  EXPECT_EQ(seen, (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(server.status()["progress"]["ingest"]["chunk"].is_null());

  const std::string page = read_file(server.wiki() / "summaries" / "fennick.md");
  EXPECT_TRUE(core::contains(page, "# Fennick 長篇報告\n")) << page;
  EXPECT_TRUE(core::contains(page, "三段合併後的摘要。")) << page;
  for (const char* name : {"甲部門", "乙部門", "丙部門", "Fennick 總部"})
    EXPECT_FALSE(node_page(server.wiki() / "entities", name).empty()) << name;
  EXPECT_EQ(names_in(server.wiki() / "entities").size(), 4u);
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 4u);  // three chunks and the condenser
  // One row for the whole chunked build, without call figures: a chunked run has no single
  // call to measure. It prints no [perf] line either.
  const auto rows = core::split(core::trim(read_file(server.ws() / "metrics.csv")), "\r\n");
  ASSERT_EQ(rows.size(), 2u);
  const auto cells = core::split(rows[1], ",");
  ASSERT_EQ(cells.size(), 10u) << rows[1];
  EXPECT_EQ(cells[2], "fennick.txt");
  EXPECT_EQ(cells[3], "6");
  EXPECT_EQ(std::vector<std::string>(cells.begin() + 4, cells.end()),
            (std::vector<std::string>{"", "", "0.0", "", "", ""}))
      << rows[1];
  EXPECT_FALSE(core::contains(server.log(), "[perf]")) << server.log();
  EXPECT_TRUE(server.status()["progress"]["ingest"]["avg"].is_null());
}

// A reply without a JSON object (after the retry) still ends the document's build: a
// parse-error page stands for it, with the raw reply on the single-pass road.
TEST(IngestFlow, RepliesWithoutJsonLeaveAParseErrorPage) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Yarrowby", "抱歉,这个文件我无法整理。")})}});
  for (const char* chunked : {"1", "0"}) {
    SCOPED_TRACE(std::string("CHUNKED_INGEST=") + chunked);
    IngestServer server(fake.url(), {{"CHUNKED_INGEST", chunked}});
    const size_t before = fake.requests_to("/v1/chat/completions").size();
    ASSERT_EQ(server.upload({{"yarrowby.txt", "Yarrowby 說明\n"}}, "", "zh").status, 200);
    ASSERT_TRUE(eventually([&] { return server.built("yarrowby"); })) << server.log();
    const std::string page = read_file(server.wiki() / "summaries" / "yarrowby.md");
    EXPECT_TRUE(core::contains(page, "parse_error: true\n")) << page;
    if (std::string(chunked) == "0") {
      EXPECT_TRUE(core::contains(page, "抱歉,這個文件我無法整理。")) << page;  // in Traditional characters
    } else {
      EXPECT_FALSE(core::contains(page, "抱歉")) << page;
    }
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").size() - before, 2u);  // the call and its retry
    EXPECT_TRUE(core::contains(read_file(server.wiki() / "log.md"), "- note: JSON 解析失敗，降級為純摘要\n"));
    EXPECT_TRUE(server.status()["llm_pending"].empty());
    EXPECT_FALSE(fs::exists(server.ws() / "staging" / "yarrowby.md.retry"));
    EXPECT_TRUE(core::contains(read_file(server.wiki() / "index.md"), "yarrowby"));
  }
}

// On the single-pass road the retry's object stands whenever it yields one, even an empty
// one: the entry is built from it (titled by its file name) instead of a parse-error page.
TEST(IngestFlow, AnEmptyRetryObjectStillBuildsTheEntry) {
  FakeLlm fake(json{{"rules", json::array({json{{"path", "/v1/chat/completions"},
                                                {"contains", json::array({"Zenlow"})},
                                                {"replies", json::array({json{{"content", "沒有結構化的回答"}},
                                                                         json{{"content", "{}"}}})}}})}});
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});
  ASSERT_EQ(server.upload({{"zenlow.txt", "Zenlow 說明\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("zenlow"); })) << server.log();
  const std::string page = read_file(server.wiki() / "summaries" / "zenlow.md");
  EXPECT_FALSE(core::contains(page, "parse_error")) << page;
  EXPECT_TRUE(core::contains(page, "\n# zenlow.txt\n")) << page;
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);
}

// Staging files stay after a build so that a server with another model tag builds its own
// wiki from them; what the first server wrote survives the restart.
TEST(IngestFlow, AnotherModelTagBuildsItsOwnWikiAfterARestart) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Carrow", extraction_json({.title = "Carrow Handbook"}))})}});
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  {
    IngestServer first(fake.url(), {}, {}, ws);
    ASSERT_EQ(first.upload({{"carrow.txt", "Carrow handbook\n"}}, "", "zh").status, 200);
    ASSERT_TRUE(eventually([&] { return first.built("carrow"); })) << first.log();
  }
  IngestServer second(fake.url(), {{"MODEL_TAG", "second"}}, {}, ws);
  ASSERT_TRUE(eventually([&] { return second.built("carrow"); })) << second.log();
  EXPECT_TRUE(fs::exists(ws / "wiki_default" / "summaries" / "carrow.md"));
  EXPECT_TRUE(fs::exists(ws / "wiki_second" / "CLAUDE.md"));
  const std::string csv = read_file(ws / "metrics.csv");
  EXPECT_TRUE(core::contains(csv, ",default,carrow.txt,")) << csv;
  EXPECT_TRUE(core::contains(csv, ",second,carrow.txt,")) << csv;
  const json s = second.status();
  EXPECT_EQ(s["done"], json::array({"carrow.md"}));
  EXPECT_TRUE(s["llm_pending"].empty());
  EXPECT_EQ(s["progress"]["convert"]["done"], 0);  // counted from this start
  const json m = core::parse_json(second.get("/api/metrics").body)["models"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["tag"], "default");
  EXPECT_EQ(m[1]["tag"], "second");
}

}  // namespace
}  // namespace kb::test
