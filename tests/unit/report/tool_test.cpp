// The report tool's own rules: exclusion phrases, the subject of a topic and its match
// against titles, the conversation verdict (over summary pages in a temporary wiki), the
// exclusion filter and the automatic choice with a search the test sets.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "report/tool.h"
#include "support.h"
#include "wiki/summary_page.h"

namespace kb::report {
namespace {

namespace fs = std::filesystem;

// Each expected phrase is what remains after the cue word, its brackets and the filler words
// around it are gone. "without the KRT-540 BIOS document." loses the leading "the", the trailing
// "document" and the full stop, which leaves "KRT-540 BIOS". The same phrase given twice is
// returned once, at its first position.
TEST(ReportExclusions, PhrasesInOrderWithoutRepeats) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"把 KRT-540 採購清單做成報告,不要 KRT-540 BIOS 那份", {"KRT-540 BIOS"}},
      {"整理報告,排除「舊版規格」的資料。", {"舊版規格"}},
      {"除了 ZX100 以外都要", {"ZX100"}},
      {"不要A", {}},  // one character is not a phrase
      {"不要 X1, 不要 X1, 去掉 Y2", {"X1", "Y2"}},
      {"Make a report without the KRT-540 BIOS document.", {"KRT-540 BIOS"}},
      {"Export all, excluding drafts, but not including old notes", {"drafts", "old notes"}},
      {"不含 (測試版) 的內容,without beta", {"測試版", "beta"}},
      {"just a report", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exclusions(c.text), c.want) << c.text;
}

// What is left has no spaces or hyphens, so "KRT-540 採購清單" becomes "KRT540採購清單". An empty result
// means the topic holds nothing but request words and names no subject of its own.
TEST(ReportSubject, RequestWordsAndPunctuationRemoved) {
  struct Case {
    std::string topic, want;
  };
  const std::vector<Case> cases = {
      {"把上面的內容整理成報告", ""},
      {"Export that as a PDF", "s"},  // "a" is tried before "as"
      {"turn the above into a report", "turn"},
      {"KRT-540 採購清單", "KRT540採購清單"},
      {"keyword", "key"},  // "word" is deleted inside a longer word too
      {"幫我做 ZX100 報告", "ZX100"},
  };
  for (const auto& c : cases) EXPECT_EQ(_subject(c.topic), c.want) << c.topic;
}

// A topic that is empty once the request words are removed matches whatever titles there are,
// because it only points back at the conversation. Otherwise one overlapping title is enough: the
// third case fails on the first title and passes on the second. With no titles, a real subject
// does not match.
TEST(ReportTopicMatch, ShortSubjectsMatchAndOthersNeedTitleOverlap) {
  struct Case {
    std::string topic;
    std::vector<std::string> titles;
    bool want;
  };
  const std::vector<Case> cases = {
      {"把上面整理成報告", {"anything"}, true},
      {"KRT-540 採購清單", {"ZX100 邊緣主機"}, false},
      {"KRT-540 採購清單", {"ZX100 邊緣主機", "KRT-540 採購清單"}, true},
      {"KRT540 bios", {"KRT540 bios 水波紋"}, true},
      {"ZX100 規格", {}, false},
      {"ZX100 規格", {"--"}, false},  // a title of punctuation only has no bigrams
      {"zx100", {"ZX100 Mini"}, true},  // case ignored
  };
  for (const auto& c : cases) EXPECT_EQ(_topic_matches(c.topic, c.titles), c.want) << c.topic;
  EXPECT_EQ(_bigrams("A-b c").size(), 2u);  // "ab", "bc"
}

// Six pages with types chosen for the verdict cases: a and d share one type, b and c have others,
// and e has none. The page "secret" is written to disk like the rest, so a refusal to load it
// comes from can_read, while "missing" is never written at all.
class ReportTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "summaries");
    ctx.wiki_dir = tmp.path();
    ctx.base_dir = tmp.path();
    // The comparison is on the whole key, so a test must name the page in the form that f()
    // builds.
    ctx.can_read = [this](const std::string& key) { return key != "summaries/secret.md"; };
    for (const auto& [slug, type] : std::vector<std::pair<std::string, std::string>>{
             {"a", "產品規格"}, {"b", "研究論文"}, {"c", "法規"}, {"d", "產品規格"}, {"e", ""}, {"secret", "法規"}}) {
      wiki::SummaryPage p;
      p.source = slug + ".pdf";
      p.title = "Entry " + slug;
      p.doc_type = type;
      p.summary = "summary of " + slug;
      p.ingested = "2026-01-01T00:00:00";
      test::write_file(tmp.path() / "summaries" / (slug + ".md"), wiki::render_summary_page(p));
    }
  }
  static std::string f(const std::string& slug) { return "summaries/" + slug + ".md"; }

  test::TempDir tmp;
  chat::ToolContext ctx;
};

// The page is found by its file name alone: "other/dir/a.md" loads summaries/a.md although that
// folder does not exist. The entry still reports the path it was asked for, so callers can match
// it with their own list.
TEST_F(ReportTool, LoadEntryKeepsTheGivenPathAndRefusesUnreadableAndMissingPages) {
  const auto entry = _load_entry(ctx, "other/dir/a.md");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["file"], "other/dir/a.md");
  EXPECT_EQ((*entry)["title"], "Entry a");
  EXPECT_FALSE(_load_entry(ctx, f("secret")));
  EXPECT_FALSE(_load_entry(ctx, f("missing")));
  // Neither of these last two paths holds a usable page name, and both must give an empty result
  // rather than an exception.
  EXPECT_FALSE(_load_entry(ctx, "summaries/.."));
  EXPECT_FALSE(_load_entry(ctx, ""));
}

TEST_F(ReportTool, ConversationVerdictStepByStep) {
  struct Case {
    std::string name;
    std::vector<std::string> recent, older;
    std::string topic;
    Verdict want;
  };
  // This topic is made of request words only, so its subject is empty and the topic match cannot
  // turn the files down. The cases that use it therefore test the counts and types alone.
  const std::string any = "把上面整理成報告";
  // An expected {} is a default-constructed Verdict. With a maximum of 3, five older files and no
  // recent ones give "drift": the first three are ticked and all five are offered. Four recent
  // files give "many", and the pool adds the older file after them. Three recent files of three
  // different types give "mixed"; a, b and d have only two types, and the older c does not count
  // towards them.
  const std::vector<Case> cases = {
      {"no files", {}, {}, any, {}},
      {"none loads", {f("missing"), f("secret")}, {}, any, {}},
      {"another subject", {f("a")}, {}, "KRT-540 採購清單", {}},
      {"one live file", {f("a"), f("missing")}, {}, any, {"use", {f("a")}, {}, ""}},
      {"one older file", {}, {f("b")}, any, {"use", {f("b")}, {}, ""}},
      {"older within the clear maximum", {}, {f("a"), f("b"), f("c")}, any, {"use", {f("a"), f("b"), f("c")}, {}, ""}},
      {"drift", {}, {f("a"), f("b"), f("c"), f("d"), f("e")}, any,
       {"ask", {f("a"), f("b"), f("c")}, {f("a"), f("b"), f("c"), f("d"), f("e")}, "drift"}},
      {"many", {f("a"), f("b"), f("c"), f("d")}, {f("e")}, any,
       {"ask", {f("a"), f("b"), f("c"), f("d")}, {f("a"), f("b"), f("c"), f("d"), f("e")}, "many"}},
      {"mixed", {f("a"), f("b"), f("c")}, {}, any, {"ask", {f("a"), f("b"), f("c")}, {f("a"), f("b"), f("c")}, "mixed"}},
      {"two types are not mixed", {f("a"), f("b"), f("d")}, {f("c")}, any, {"use", {f("a"), f("b"), f("d")}, {}, ""}},
      {"empty types do not count", {f("a"), f("b"), f("e")}, {}, any, {"use", {f("a"), f("b"), f("e")}, {}, ""}},
      {"recent keeps live files only", {f("missing"), f("a"), f("b")}, {}, any, {"use", {f("a"), f("b")}, {}, ""}},
      {"the topic names an entry", {f("a"), f("b")}, {}, "Entry b 的報告", {"use", {f("a"), f("b")}, {}, ""}},
  };
  for (const auto& c : cases) {
    // The last argument is the clear maximum, the largest number of files that can be used without
    // asking.
    const Verdict v = assess_context(ctx, c.recent, c.older, c.topic, 3);
    EXPECT_EQ(v.action, c.want.action) << c.name;
    EXPECT_EQ(v.files, c.want.files) << c.name;
    EXPECT_EQ(v.pool, c.want.pool) << c.name;
    EXPECT_EQ(v.reason, c.want.reason) << c.name;
  }
}

// Without a title the hit carries its file path as title, which is why the sources checked in the
// stored report show paths in both fields.
chat::WikiChunk hit(const std::string& file, double score, const std::string& title = "") {
  chat::WikiChunk h;
  h.file = file;
  h.title = title.empty() ? file : title;
  h.kind = "摘要";
  h.text = "text of " + file;
  h.score = score;
  return h;
}

TEST_F(ReportTool, CandidatesAndAutomaticChoiceKeepWeakResultsOut) {
  // The hits are deliberately out of score order, with one page twice, one that does not exist and
  // one that is not a summary. The limit is checked inside the callback, so both callers below
  // must ask for 24.
  ctx.search = [](std::string_view, size_t limit, std::string_view, size_t, std::string_view) {
    EXPECT_EQ(limit, 24u);
    return std::vector<chat::WikiChunk>{hit(f("missing"), 20.0), hit(f("a"), 9.0),   hit("entities/x.md", 8.0),
                                        hit(f("b"), 6.9),       hit(f("a"), 12.04), hit(f("c"), 7.1),
                                        hit(f("d"), 0.0)};
  };
  // Cutoff 0.35 × 20 = 7: the missing best page is skipped, position 0 still ticks a.
  const json cards = _candidates(ctx, "t", 0.35);
  ASSERT_EQ(cards.size(), 4u) << cards;
  // Page a has hits of 9.0 and 12.04. It gets one card with the better score, rounded to one
  // decimal: 12.04 becomes 12.0.
  EXPECT_EQ(cards[0], (json{{"file", f("a")}, {"title", "Entry a"}, {"doc_type", "產品規格"}, {"score", 12.0}, {"suggested", true}}));
  EXPECT_EQ(cards[1]["file"], f("c"));
  // The cards are sorted by score. Page c with 7.1 reaches the cutoff of 7 and is ticked; b with
  // 6.9 does not and is only offered.
  EXPECT_TRUE(cards[1]["suggested"].get<bool>());
  EXPECT_EQ(cards[2]["file"], f("b"));
  EXPECT_FALSE(cards[2]["suggested"].get<bool>());
  EXPECT_EQ(cards[3]["score"], 0.0);

  // The automatic choice: the first taken even below the cutoff, then only those reaching it.
  const Material m = _pick_entries(ctx, "t", 0.7);  // cutoff 14: a (12.04) is still taken first
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0]["file"], f("a"));
  std::vector<std::string> hit_files;
  for (const auto& h : m.hits) hit_files.push_back(h.file);
  // Both chunks of the chosen page stay, in the order of the search. The entity page stays too,
  // although its 8.0 is under the cutoff of 14, while hits of summaries that were not chosen are
  // removed.
  EXPECT_EQ(hit_files, (std::vector<std::string>{f("a"), "entities/x.md", f("a")}));
}

// The first list decides which cards exist and their order, the second which are ticked. The
// missing page gives no card, so b moves up to index 1.
TEST_F(ReportTool, CandidatesFromTheConversationAreMarkedAndTicked) {
  const json cards = _candidates_from_files(ctx, {f("a"), f("missing"), f("b")}, {f("b")});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["from_chat"], true);
  EXPECT_FALSE(cards[0]["suggested"].get<bool>());
  EXPECT_TRUE(cards[1]["suggested"].get<bool>());
}

// Phrases are compared without case, spaces, hyphens or underscores, so "KRT-540 BIOS" is found in
// "KRT540 bios 水波紋" and in the file name krt_540_bios_notes. The second entry has the phrase only
// in its summary and must stay.
TEST(ReportExclusionFilter, TitlesAndFileNamesNotBodies) {
  Material m;
  m.entries = json::array({json{{"title", "KRT540 bios 水波紋"}, {"file", "summaries/bios.md"}},
                           json{{"title", "KRT-540 採購清單"}, {"file", "summaries/list.md"}, {"summary", "KRT-540 BIOS"}},
                           json{{"title", ""}, {"file", "summaries/krt_540_bios_notes.md"}}});
  m.hits = {hit("summaries/bios.md", 1), hit("summaries/list.md", 1), hit("entities/KRT-540-BIOS.md", 1, "KRT-540 BIOS"),
            hit("entities/other.md", 1)};
  // The blank phrase must be ignored. If it counted as contained in every title, nothing would be
  // kept.
  const Excluded ex = _drop_excluded(m, {"KRT-540 BIOS", "  "});
  // An entry without a title is reported by its file name without folder and extension. The entity
  // page that is also removed is not listed here, since the names come from entries.
  EXPECT_EQ(ex.dropped, (std::vector<std::string>{"KRT540 bios 水波紋", "krt_540_bios_notes"}));
  ASSERT_EQ(ex.kept.entries.size(), 1u);
  EXPECT_EQ(ex.kept.entries[0]["file"], "summaries/list.md");
  std::vector<std::string> kept;
  for (const auto& h : ex.kept.hits) kept.push_back(h.file);
  // The hit for bios.md has no phrase in its own title or path; it goes because its entry was
  // dropped. The entity page has no entry and is judged by its own title and name.
  EXPECT_EQ(kept, (std::vector<std::string>{"summaries/list.md", "entities/other.md"}));
  EXPECT_EQ(_drop_excluded(m, {"nothing"}).dropped.size(), 0u);
  // All four hits are still there, so the earlier calls did not change m.
  EXPECT_EQ(_drop_excluded(m, {}).kept.hits.size(), 4u);
}

// A value of the wrong type does not throw. A numeric topic is treated like a blank one, and both
// end in the missing-topic error.
TEST_F(ReportTool, RunReadsArgumentsOfTheWrongType) {
  ctx.lang = "en";
  EXPECT_EQ(run(ctx, json{{"topic", 5}}, {}), (json{{"error", "Missing topic"}}));
  ctx.lang = "en-us";  // messages need exactly "en"
  EXPECT_EQ(run(ctx, json{{"topic", "  "}}, {}), (json{{"error", "缺少主題"}}));
  ctx.lang = "en";
  ctx.search = [](std::string_view, size_t, std::string_view, size_t, std::string_view) {
    return std::vector<chat::WikiChunk>{};
  };
  // A text where a list is expected is a list of one: the one file cannot be read.
  EXPECT_EQ(run(ctx, json{{"topic", "t"}, {"files", "summaries/secret.md"}, {"confirm", false}}, {}),
            (json{{"error", "The selected entries could not be read."}}));
  // The numeric title does not stop the call: it goes on to the search, whose empty result
  // produces this message.
  EXPECT_EQ(run(ctx, json{{"topic", "t"}, {"title", 3}}, {}),
            (json{{"error", "No knowledge-base content related to “t” was found — nothing to compile."}}));
}

// The limit counts characters after trimming. In UTF-8 each 字 takes three bytes, so a byte count
// would accept 39 of them (117 bytes), and counting the four outer spaces would make 43. Either
// mistake fails the first case.
TEST_F(ReportTool, ConversationTextOfFortyCharactersOrMoreIsUsed) {
  ctx.search = [](std::string_view, size_t, std::string_view, size_t, std::string_view) {
    return std::vector<chat::WikiChunk>{hit("summaries/a.md", 3.0)};
  };
  for (const auto& [length, used] : std::vector<std::pair<size_t, bool>>{{39, false}, {40, true}}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += "字";
    // Without "confirm" set to false, run() answers with a card under "confirm" instead of writing
    // a report. The title falls back to the topic.
    const json card = run(ctx, json{{"topic", "t"}, {"context_summary", "  " + text + "  "}}, {})["confirm"];
    EXPECT_EQ(card["use_conversation"], used) << length;
    EXPECT_EQ(card["format"], "產品規格");
    EXPECT_EQ(card["title"], "t");
  }
}

TEST_F(ReportTool, AReportKeepsToReadableEntriesAndStoresTheViewersGrants) {
  ctx.grant_key = "dt:4";
  ctx.call_llm = nullptr;  // no model: the plain document
  ctx.user = "alice";
  ctx.search = [](std::string_view, size_t, std::string_view, size_t, std::string_view) {
    return std::vector<chat::WikiChunk>{hit("summaries/secret.md", 5.0), hit("summaries/a.md", 4.0), hit("entities/x.md", 1.0)};
  };
  // With "confirm" false the report is written at once. The unreadable file is dropped from the
  // selection without an error, because a readable one remains.
  const json result = run(ctx, json{{"topic", "t"}, {"files", {"summaries/a.md", "summaries/secret.md"}}, {"confirm", false}}, {});
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_EQ(result["entry_files"], (json{"summaries/a.md"}));
  EXPECT_EQ(result["from_context"], false);
  // The stem is shared by the files of one report in the reports folder: the .acl file holds the
  // viewer's grant key and the .json file the document.
  const std::string stem = result["stem"];
  EXPECT_EQ(test::read_file(tmp.path() / "reports" / (stem + ".acl")), "dt:4");
  const json doc = json::parse(test::read_file(tmp.path() / "reports" / (stem + ".json")));
  EXPECT_EQ(doc["author"], "alice");
  // The unchosen summary's hits are left out of the sources.
  EXPECT_EQ(doc["sources"], (json{{{"title", "summaries/a.md"}, {"file", "summaries/a.md"}},
                                  {{"title", "entities/x.md"}, {"file", "entities/x.md"}}}));
}

// The relevance may be a fraction, but the clear maximum must be a whole number: "3.5" is refused
// and not cut to 3. A bad value makes loading the tool fail.
TEST(ReportToolLoader, SettingsMustBeNumbers) {
  {
    test::EnvGuard a("KB_REPORT_RELEVANCE", "0.5");
    test::EnvGuard b("KB_REPORT_CLEAR_MAX", "4");
    const ToolSettings s = load_tool_settings();
    EXPECT_EQ(s.relevance, 0.5);
    EXPECT_EQ(s.clear_max, 4);
    const chat::ToolUnit unit = load_report_tool();
    EXPECT_EQ(unit.spec.name, "build_report");
    EXPECT_FALSE(unit.spec.needs_grant);
    EXPECT_TRUE(unit.parse_exclusions);
  }
  {
    test::EnvGuard b("KB_REPORT_CLEAR_MAX", "3.5");
    EXPECT_ANY_THROW(load_report_tool());
  }
  {
    test::EnvGuard a("KB_REPORT_RELEVANCE", "abc");
    EXPECT_ANY_THROW(load_report_tool());
  }
}

// Naming a report is not enough: the bare noun and a question about a report must not fire the
// tool, while a request to write, export or download one does.
TEST(ReportToolSpec, TriggersAreCaselessAndFollowTheRequestWords) {
  const auto re = SPEC().triggers;
  for (const char* yes : {"幫我寫一份報告", "報告可以下載嗎", "匯出 PDF", "show me the keyword list", "Generate a report on X",
                          "整理成文件"})
    EXPECT_TRUE(re->test(yes)) << yes;
  for (const char* no : {"機房巡檢的規定是什麼?", "what is the report about", "報告"}) EXPECT_FALSE(re->test(no)) << no;
}

}  // namespace
}  // namespace kb::report
