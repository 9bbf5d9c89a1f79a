/*
 * Runs the extraction functions against a scripted fake LLM server and checks both the JSON they
 * return and the requests they sent. In the fixture tests, start() loads rules that pair text
 * found in a request with replies, then sets the environment and reloads the settings, so it has
 * to run before the first extraction. The recorded requests are then read back by position, which
 * makes the order of calls part of what is checked. The last test needs no server: it inspects the
 * system prompt text and resets the profile source it changes.
 */
#include "ingest/extraction.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/text.h"
#include "doctypes/skills.h"
#include "fake_llm_process.h"
#include "llm/errors.h"
#include "settings/config.h"
#include "support.h"

namespace kb::ingest {
namespace {

using kb::test::EnvGuard;
using kb::test::FakeLlm;
using kb::test::TempDir;

// A finish of "length" marks a reply cut at the token budget; it can trigger a retry even when the
// content parses.
json reply(const std::string& content, const std::string& finish = "stop") {
  return json{{"content", content}, {"finish_reason", finish}};
}
// A request has to hold every string in contains, in the system or the user message, for the rule
// to answer it. Replies are served in order and the last one repeats, so a rule with one reply can
// answer two calls.
json rule(std::vector<std::string> contains, std::vector<json> replies) {
  return json{{"path", "/v1/chat/completions"}, {"contains", contains}, {"replies", replies}};
}
json failing(int status) { return json{{"status", status}, {"error", "backend down"}}; }

// A workspace of its own: configuration folder without a type store (factory types), an
// empty skills folder, and the build backend pointed at a fake-llm of the test's script.
class ExtractionFixture : public ::testing::Test {
 protected:
  void SetUp() override { doctypes::set_skills_dir(skills_.path()); }

  // The variables must be set before settings::reload(), or the code under test would go on with
  // the backend address and language read earlier.
  void start(const std::vector<json>& rules, bool chunked = false, const std::string& lang = "zh") {
    fake_ = std::make_unique<FakeLlm>(json{{"rules", json(rules)}});
    env_.push_back(std::make_unique<EnvGuard>("KB_LLM_SERVER_URL", fake_->url()));
    env_.push_back(std::make_unique<EnvGuard>("CHUNKED_INGEST", chunked ? "1" : "0"));
    env_.push_back(std::make_unique<EnvGuard>("KB_LANG", lang));
    settings::reload();
  }
  // Requests come back in the order they arrived, so a test can tell a first attempt from its
  // retry by index.
  json calls() const { return fake_->requests_to("/v1/chat/completions"); }
  static std::string user_of(const json& request) { return request["body"]["messages"][1]["content"]; }
  static std::string system_of(const json& request) { return request["body"]["messages"][0]["content"]; }

  // Members are built in declaration order: config_ has to stand before config_env_, which reads
  // its path.
  TempDir config_;
  TempDir skills_;
  EnvGuard config_env_{"KB_CONFIG_DIR", config_.path().string()};
  EnvGuard backend_{"KB_BUILD_BACKEND", "llamacpp"};
  // The sizes and budgets at their defaults, whatever the caller's environment holds.
  EnvGuard chunk_chars_{"CHUNK_CHARS", std::nullopt};
  EnvGuard chunk_overlap_{"CHUNK_OVERLAP", std::nullopt};
  EnvGuard single_pass_{"SINGLE_PASS_UNDER", std::nullopt};
  EnvGuard max_tokens_{"EXTRACT_MAX_TOKENS", std::nullopt};
  EnvGuard effort_{"REASONING_EFFORT", std::nullopt};
  // Holds the guards made in start() so that they last as long as the fixture, not just until
  // start() returns.
  std::vector<std::unique_ptr<EnvGuard>> env_;
  std::unique_ptr<FakeLlm> fake_;
  std::vector<std::string> log_;
  LogSink sink_ = [this](const std::string& line) { log_.push_back(line); };
};

TEST_F(ExtractionFixture, ReplyCutAtTheBudgetIsRetriedWithTwiceTheBudgetAndLowEffort) {
  // Two things cause a retry: a reply cut at the budget although it parsed (A), and a reply
  // without an object (B and C). D parses and ends normally, so it is asked once.
  start({rule({"DOC-A"}, {reply(R"({"title": "first", "summary": "s"})", "length"), reply("sorry, no JSON")}),
         rule({"DOC-B"}, {reply("thinking only"), reply("```json\n{\"title\": \"second\"}\n```\nHope it helps.")}),
         rule({"DOC-C"}, {reply("no object"), reply("{}")}),
         rule({"DOC-D"}, {reply(R"({"title": "once"})")})});

  auto a = extract_structured("DOC-A text", {}, sink_);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["title"], "first");  // the retry yielded nothing: the first object stays
  // The retry's object is found inside a code fence with prose after it.
  auto b = extract_structured("DOC-B text", {}, sink_);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["title"], "second");
  EXPECT_FALSE(extract_structured("DOC-C text", {}, sink_));  // an empty retry object keeps "nothing"
  auto d = extract_structured("DOC-D text", {}, sink_);
  ASSERT_TRUE(d);

  const json reqs = calls();
  ASSERT_EQ(reqs.size(), 7u);  // A, B and C twice each, D once
  // Each value is the index of a first attempt, and its retry follows directly: A is 0 and 1, B is
  // 2 and 3, C is 4 and 5, which leaves 6 for D.
  for (size_t first : {0u, 2u, 4u}) {
    const json& one = reqs[first]["body"];
    const json& two = reqs[first + 1]["body"];
    EXPECT_EQ(two["max_tokens"].get<int64_t>(), 2 * one["max_tokens"].get<int64_t>());
    EXPECT_EQ(two["reasoning_effort"], "low");
    EXPECT_EQ(two["messages"], one["messages"]);  // same system prompt and user message
  }
  EXPECT_EQ(reqs[0]["body"]["max_tokens"], extract_max_tokens());
  EXPECT_EQ(user_of(reqs[6]), "DOC-D text");
}

TEST_F(ExtractionFixture, FocusedExtractionUsesItsOwnBudgetAndEffort) {
  // Of the key points, " 3 GHz " is trimmed, the empty string and the number 7 are dropped, and "8
  // cores" stays. The array replied for Nobody is valid JSON but no object, so it is retried like
  // plain prose.
  start({rule({"「Acme X1」"}, {reply("nothing here"),
                                reply(R"({"summary": "  X1 is fast.  ", "key_points": [" 3 GHz ", "", 7, "8 cores"]})")}),
         rule({"「Nobody」"}, {reply(R"(["not an object"])"), reply("still nothing")})});
  auto about = extract_about("Acme X1", "產品", "source text", 1536, std::string("high"));
  ASSERT_TRUE(about);
  EXPECT_EQ(core::dump_compact(*about), R"({"summary": "X1 is fast.", "key_points": ["3 GHz", "8 cores"]})");
  EXPECT_FALSE(extract_about("Nobody", "", "text"));

  const json reqs = calls();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["body"]["max_tokens"], 1536);
  EXPECT_EQ(reqs[0]["body"]["reasoning_effort"], "high");
  // The retry doubles the budget given by the caller, 1536 to 3072, and replaces the caller's
  // "high" with "low".
  EXPECT_EQ(reqs[1]["body"]["max_tokens"], 3072);
  EXPECT_EQ(reqs[1]["body"]["reasoning_effort"], "low");
  EXPECT_NE(system_of(reqs[0]).find("「Acme X1」(產品)"), std::string::npos);
  // Request 2 is the first one for Nobody: no effort was passed and REASONING_EFFORT is unset, so
  // the key is left out, not sent empty.
  EXPECT_FALSE(reqs[2]["body"].contains("reasoning_effort"));
}

TEST_F(ExtractionFixture, ChineseResultsAreConvertedToTraditionalEnglishOnesAreNot) {
  const std::string simplified = R"({"title": "软件开发", "summary": "这是简体中文的摘要", "attributes": {"版本": "简体"}})";
  start({rule({"DOC"}, {reply(simplified)})});
  auto zh = extract_structured("DOC", {}, sink_, "zh-TW");
  ASSERT_TRUE(zh);
  // Characters are converted, not regional vocabulary: 软件 becomes 軟件. The conversion also reaches
  // values nested in attributes.
  EXPECT_EQ((*zh)["title"], "軟件開發");
  EXPECT_EQ((*zh)["summary"], "這是簡體中文的摘要");
  EXPECT_EQ((*zh)["attributes"]["版本"], "簡體");
  auto en = extract_structured("DOC", {}, sink_, "en");
  ASSERT_TRUE(en);
  EXPECT_EQ((*en)["title"], "软件开发");
  // The language code is compared without regard to case, so "EN" leaves the text alone as "en"
  // does.
  EXPECT_EQ(_to_trad(json("简体"), "EN"), json("简体"));

  // The output language picks the prompt: English, with the English type list.
  const json reqs = calls();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(system_of(reqs[1]).find("Product spec, Research paper, Project plan, Financial report, Regulation, Other"),
            std::string::npos);
  EXPECT_NE(system_of(reqs[0]).find("產品規格、研究論文、計劃書、財務報表、法規、其他"), std::string::npos);
}

TEST_F(ExtractionFixture, TransportFailuresOfASinglePassPropagate) {
  // One rule serves both calls below. With no other chunk to fall back on, the error reaches the
  // caller instead of turning into an empty result.
  start({rule({"DOC"}, {failing(503)})});
  EXPECT_THROW(extract_structured("DOC", {}, sink_), llm::LlmError);
  EXPECT_THROW(extract_about("x", "", "DOC"), llm::LlmError);
}

// Three pages of 2000 characters: with the default chunk size each page is one chunk.
std::string three_pages() {
  std::string doc = "---\nsource: long.pdf\n---\n\n";
  for (int p = 1; p <= 3; ++p) {
    doc += "## 第 " + std::to_string(p) + " 頁\n";
    for (int i = 0; i < 2000; ++i) doc += "文";
    doc += "\n";
  }
  return doc;
}

// Shows the merge field by field. The title is the first one given. Acme and ACME become one
// entity that keeps the first name and kind, takes the longer note and joins the aliases. The
// repeated key point appears once.
TEST_F(ExtractionFixture, ChunkedExtractionMergesRecordsAndCondensesSummaries) {
  start({rule({"合併成一段連貫"}, {reply("  這是濃縮後的摘要。  ")}),
         rule({"第 1/3 段"}, {reply(R"({"title": "長文件", "doc_type": "法規", "summary": "第一段。",
             "attributes": {"版本": "", "日期": "2024-01-01", " 頁數 ": 3},
             "entities": [{"name": "Acme", "kind": "organization", "note": "短", "aliases": ["愛克美"]}],
             "key_points": ["甲為 1。"], "relations": [{"subject": "Acme", "predicate": "生產", "object": "X1"}]})")}),
         rule({"第 2/3 段"}, {reply(R"({"title": "別的標題", "doc_type": "Research paper", "summary": "第二段。",
             "attributes": {"版本": "v2", "日期": "2025-01-01"},
             "entities": [{"name": "ACME", "kind": "", "note": "比較長的說明", "aliases": ["Acme Inc."]}],
             "key_points": ["甲為 1。", "乙為 2。"], "related": ["X1"]})")}),
         rule({"第 3/3 段"}, {reply(R"({"doc_type": "論文", "summary": "", "concepts": [{"name": "效能"}]})")})},
        /*chunked=*/true);

  std::vector<std::pair<int, int>> progress;
  // The callback records its arguments before it throws, so the list below proves that all three
  // chunks were still processed.
  auto rec = extract_structured(three_pages(), [&](int i, int n) {
    progress.emplace_back(i, n);
    throw std::runtime_error("a failing progress callback is ignored");
  }, sink_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ((*rec)["title"], "長文件");
  // Types are normalised before they are counted: "Research paper" and 論文 both count as 研究論文,
  // which wins by two to one.
  EXPECT_EQ((*rec)["doc_type"], "研究論文");  // 法規 once, 研究論文 twice
  // The first non-empty value wins, so 日期 keeps 2024-01-01. 版本 was empty in the first chunk and is
  // filled with v2 from the second, which puts it last. The key " 頁數 " is trimmed.
  EXPECT_EQ(core::dump_compact((*rec)["attributes"]), R"({"日期": "2024-01-01", "頁數": 3, "版本": "v2"})");
  EXPECT_EQ((*rec)["summary"], "這是濃縮後的摘要。");
  EXPECT_EQ(core::dump_compact((*rec)["entities"]),
            R"([{"name": "Acme", "kind": "organization", "note": "比較長的說明", "aliases": ["愛克美", "Acme Inc."]}])");
  EXPECT_EQ(core::dump_compact((*rec)["key_points"]), R"(["甲為 1。", "乙為 2。"])");
  EXPECT_EQ((*rec)["concepts"].size(), 1u);
  EXPECT_EQ((*rec)["related"], json::array({"X1"}));
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  // The record has a fixed key order, whatever fields each chunk's reply held and in whatever
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "doc_type", "attributes", "summary", "entities", "concepts",
                                            "related", "key_points", "relations"}));

  const json reqs = calls();
  ASSERT_EQ(reqs.size(), 4u);
  // The text after the note starts at the first page heading: the front matter of the document is
  // not sent.
  EXPECT_TRUE(user_of(reqs[0]).starts_with("(這是整份文件的第 1/3 段,只根據這一段內容抽取,看不到的不要臆測)\n\n## 第 1 頁\n"));
  EXPECT_TRUE(user_of(reqs[1]).starts_with("(這是整份文件的第 2/3 段,"));
  // The third chunk's empty summary is left out of the join, so no trailing blank lines follow the
  // second one.
  EXPECT_EQ(user_of(reqs[3]), "第一段。\n\n第二段。");  // the condenser gets the joined summaries
  EXPECT_EQ(reqs[3]["body"]["max_tokens"], 1024);
  EXPECT_EQ(reqs[3]["body"]["reasoning_effort"], "low");
}

TEST_F(ExtractionFixture, ChunkMergeTiesGoToTheEarlierTypeAndFailedCondenserKeepsJoinedText) {
  start({rule({"合併成一段連貫"}, {failing(500)}),
         rule({"第 1/2 段"}, {reply(R"({"doc_type": "法規", "summary": "一。"})")}),
         rule({"第 2/2 段"}, {reply(R"({"doc_type": "研究論文", "summary": "二。"})")})});
  // Two pages that do not fit one chunk of the configured size together.
  const std::string doc = "## 第 1 頁\n" + std::string(1990, 'a') + "\n## 第 2 頁\n" + std::string(1100, 'b');
  // Checks the premise first: the rules match on "1/2" and "2/2" and would miss with any other
  // number of chunks.
  ASSERT_EQ(split_into_chunks(doc).size(), 2u);
  CondenseFn condense = [](const std::string& joined) { return _summarize_condense(joined, "zh"); };
  // Called directly, so chunking happens although start() left CHUNKED_INGEST at 0.
  auto rec = extract_chunked(doc, llm_call(), "SYSTEM", extract_json, 512, std::nullopt, condense, {}, sink_);
  ASSERT_TRUE(rec);
  // One vote each, so the type seen first wins.
  EXPECT_EQ((*rec)["doc_type"], "法規");
  EXPECT_EQ((*rec)["summary"], "一。\n\n二。");
}

TEST_F(ExtractionFixture, SingleChunkIsNotCondensedAndEmptyRetryObjectCounts) {
  // The condenser has a rule so that a stray call would be counted as a third request below.
  start({rule({"合併成一段連貫"}, {reply("不該被呼叫")}),
         rule({"第 1/1 段"}, {reply("no json"), reply("{}")})});
  CondenseFn condense = [](const std::string& joined) { return _summarize_condense(joined, "zh"); };
  auto rec = extract_chunked("short text", llm_call(), "SYSTEM", extract_json, 512, std::nullopt, condense, {}, sink_);
  // This differs from extract_structured on a single pass, where an empty object from the retry
  // still means no result.
  ASSERT_TRUE(rec);  // the chunk's retry gave an (empty) object: it counts
  EXPECT_EQ((*rec)["title"], "");
  EXPECT_EQ((*rec)["doc_type"], "");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(log_.front(), "  [chunk] 文件不長,單次抽取(1 段)");
}

TEST_F(ExtractionFixture, ChunkFailuresRaiseOnlyWhenEveryChunkFailedByTransport) {
  // ALL-DOWN fails for both chunks. MIXED has one transport failure and one reply without JSON,
  // PARTIAL one failure and one good record.
  start({rule({"ALL-DOWN"}, {failing(502)}),
         rule({"MIXED", "第 1/2 段"}, {failing(500)}),
         rule({"MIXED", "第 2/2 段"}, {reply("no json at all")}),
         rule({"PARTIAL", "第 1/2 段"}, {failing(500)}),
         rule({"PARTIAL", "第 2/2 段"}, {reply(R"({"title": "kept"})")})});
  // The tag goes into both pages because the rules look for it in each chunk's own request.
  auto two_chunks = [](const std::string& tag) {
    return "## 第 1 頁\n" + tag + std::string(1990, 'a') + "\n## 第 2 頁\n" + tag + std::string(1100, 'b');
  };
  try {
    extract_chunked(two_chunks("ALL-DOWN"), llm_call(), "SYSTEM", extract_json, 512, std::nullopt, {}, {}, sink_);
    FAIL() << "expected the transport failure to propagate";
  } catch (const llm::LlmError& e) {
    EXPECT_EQ(e.http_status(), 502);
  }
  // One chunk did get an answer, though a useless one, so the result is empty and nothing is
  // thrown.
  EXPECT_FALSE(
      extract_chunked(two_chunks("MIXED"), llm_call(), "SYSTEM", extract_json, 512, std::nullopt, {}, {}, sink_));
  auto partial =
      extract_chunked(two_chunks("PARTIAL"), llm_call(), "SYSTEM", extract_json, 512, std::nullopt, {}, {}, sink_);
  ASSERT_TRUE(partial);
  EXPECT_EQ((*partial)["title"], "kept");
}

TEST_F(ExtractionFixture, ChapterSummariesFollowLevelThreeHeadings) {
  // Only two of the six chapters give a summary: 空章 has a blank body, 壞掉 fails and is skipped
  // without ending the run, and 圖 1 gets an empty reply. The line "###沒有空白不算" lacks the space
  // after the marks and opens no chapter.
  start({rule({"章節:概述"}, {reply("  概述的摘要。 ")}),
         rule({"章節:壞掉"}, {failing(500)}),
         rule({"章節:長章"}, {reply("長章的摘要。")}),
         rule({"章節:圖 1"}, {reply("")})});
  const std::string long_body(13000, 'x');
  const std::string text = "---\nsource: a.pdf\n---\n### 概述\n內容一\n#### 細節\n更多\n### 空章\n   \n### 壞掉\n內容\n"
                           "### 長章\n" + long_body + "\n###沒有空白不算\n### 圖 1\n圖說";
  const json chapters = summarize_chapters(text, llm_call(), 1024, std::nullopt, sink_);
  EXPECT_EQ(core::dump_compact(chapters),
            R"([{"title": "概述", "summary": "概述的摘要。"}, {"title": "長章", "summary": "長章的摘要。"}])");
  const json reqs = calls();
  ASSERT_EQ(reqs.size(), 4u);  // the empty chapter was not sent
  // A level four heading stays in the body of its chapter.
  EXPECT_EQ(user_of(reqs[0]), "章節:概述\n\n內容一\n#### 細節\n更多");
  // Request 2 is 長章, as the failed chapter before it was sent once. Lengths are in code points:
  // the 7 of the prefix plus the cap, which the 13000 letters exceed.
  EXPECT_EQ(core::cp_length(user_of(reqs[2])), core::cp_length("章節:長章\n\n") + CHAPTER_BODY_CAP);
  EXPECT_FALSE(reqs[0]["body"].contains("reasoning_effort"));
  EXPECT_TRUE(summarize_chapters("no headings\n## only level two", llm_call()).empty());

  // No rule matches this chapter, so no summary comes back, but the request is recorded and shows
  // the English prompt.
  EXPECT_TRUE(summarize_chapters("### Intro\nbody", llm_call(), 1024, std::nullopt, sink_, "en").empty());
  EXPECT_NE(system_of(calls().back()).find("Write in English"), std::string::npos);
}

TEST(ExtractPrompt, PlaceholdersAreFilledForBothLanguages) {
  TempDir config;
  EnvGuard config_env{"KB_CONFIG_DIR", config.path().string()};
  EnvGuard lang{"KB_LANG", "zh"};
  settings::reload();
  // Starts without a source, so that zh is the baseline prompt the last check compares with.
  set_profile_fields_source({});
  const std::string zh = extract_system_for("zh");
  EXPECT_EQ(zh.find("{doc_types}"), std::string::npos);
  EXPECT_EQ(zh.find("{attr_examples}"), std::string::npos);
  EXPECT_EQ(zh.find("{lang_rule}"), std::string::npos);
  EXPECT_NE(zh.find("產品規格、研究論文、計劃書、財務報表、法規、其他"), std::string::npos);
  EXPECT_NE(zh.find("沒有固定模板:\n- 只寫文件裡明確寫出的欄位"), std::string::npos);  // no example lines
  EXPECT_NE(zh.find("繁體中文"), std::string::npos);
  EXPECT_EQ(extract_system_for(), zh);

  set_profile_fields_source([](const std::string& lg) {
    // Blank names are dropped and at most five are kept: of these seven, " " goes first, then d is
    // cut.
    if (lg == "en") return std::vector<ProfileFields>{{"Regulation", {"Title", " ", "Authority", "a", "b", "c", "d"}}};
    // A profile without fields, such as 計劃書, gets no example line.
    return std::vector<ProfileFields>{{"法規", {"法規名稱", "主管機關"}}, {"計劃書", {}}};
  });
  // "EN-gb" is reduced to "en" before the source is asked, or the lambda would have returned the
  // Chinese profiles.
  const std::string en = extract_system_for("EN-gb");
  EXPECT_NE(en.find("Product spec, Research paper, Project plan, Financial report, Regulation, Other"),
            std::string::npos);
  EXPECT_NE(en.find("no fixed template:\n  · Regulation → e.g. Title, Authority, a, b, c\n- Only fields"),
            std::string::npos)
      << en;
  EXPECT_NE(en.find("translate"), std::string::npos);
  EXPECT_NE(extract_system_for("zh").find("沒有固定模板:\n  · 法規 → 例如 法規名稱、主管機關\n- 只寫"),
            std::string::npos);

  // A source that throws gives the same prompt as having none.
  set_profile_fields_source([](const std::string&) -> std::vector<ProfileFields> { throw std::runtime_error("x"); });
  EXPECT_EQ(extract_system_for("zh"), zh);
  // The source is set through a free function and would otherwise outlast this test.
  set_profile_fields_source({});
}

}  // namespace
}  // namespace kb::ingest
