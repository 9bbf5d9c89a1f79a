/*
 * Checks how the knowledge base is turned into the text block given to a chat model: the full
 * pages when they fit the model's context, otherwise a map of titles and names, or nothing. The
 * tests write pages and config files into a temporary workspace, call the builders and compare the
 * text, from the token estimate and page overview up to kb_context. Results are cached, so many
 * tests call twice with a change in between. A CountingReader limits which pages may be read and
 * counts how often it is asked; an unchanged count shows that a stored result was used.
 */
#include "chat/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "kb_workspace.h"
#include "support.h"
#include "test_access.h"

namespace kb::chat {
namespace {

using test::KbWorkspace;

// The doc_type goes in as given, without being made canonical, so that tests can mix aliases such
// as "Regulation" and "法規" or leave the type empty.
wiki::SummaryPage typed(const std::string& title, const std::string& doc_type, const std::string& summary = "s") {
  wiki::SummaryPage p;
  p.source = title + ".pdf";
  p.title = title;
  p.doc_type = doc_type;
  p.summary = summary;
  return p;
}

using test::CountingReader;

TEST(ApproxTokens, IdeographsCountOneOthersAQuarter) {
  struct Case {
    const char* text;
    int64_t tokens;
  };
  // The other characters are added up first and then divided by four, rounding down: "中 a" is 1 +
  // 2/4 = 1 and "中文abcd" is 2 + 4/4 = 3. Characters are counted, not bytes, since the four
  // full-width letters take 12 bytes and still give 1.
  const std::vector<Case> cases = {{"", 0},        {"abc", 0},          {"abcd", 1}, {"中文", 2},
                                   {"中文abcd", 3}, {"中 a", 1},          {"ＡＢＣＤ", 1},
                                   {"㐀㐀㐀㐀", 1}};  // outside U+4E00..U+9FFF
  for (const auto& c : cases) EXPECT_EQ(approx_tokens(c.text), c.tokens) << c.text;
}

TEST(ModelCtx, ReadsParamsCtxAboveZeroElseFallback) {
  KbWorkspace ws;
  const fs::path file = ws.config() / "llamacpp_config.json";
  // Asked before this test writes the config file, so the fallback applies.
  EXPECT_EQ(model_ctx(), 8192);
  struct Case {
    const char* content;
    int64_t ctx;
  };
  // A number in a string or with a zero fraction is accepted. Zero, negative numbers, other text,
  // a missing key, a wrong shape and broken JSON all end at the fallback without an error.
  const std::vector<Case> cases = {
      {R"({"params": {"ctx": 4096}})", 4096}, {R"({"params": {"ctx": 0}})", 8192},
      {R"({"params": {"ctx": -5}})", 8192},   {R"({"params": {"ctx": "abc"}})", 8192},
      {R"({"params": {"ctx": "16384"}})", 16384}, {R"({"params": {}})", 8192},
      {R"({"params": 3})", 8192},             {"not json", 8192},
      {R"([1, 2])", 8192},                    {R"({"params": {"ctx": 32768.0}})", 32768},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.content);
    // The same file is rewritten in each round within one process, so a value remembered from the
    // round before would fail here.
    EXPECT_EQ(model_ctx(), c.ctx) << c.content;
  }
}

TEST(Overview, GroupsByCanonicalTypeInFirstSeenOrder) {
  KbWorkspace ws;
  ws.summary("a", typed("Alpha", "Regulation"));
  ws.summary("b", typed("Beta", ""));
  ws.summary("c", typed("Gamma", "法規"));
  ws.summary("d", typed("Delta", "Custom thing"));
  const Overview ov = kb_overview(ws.wiki());
  // Four pages give three groups, because "Regulation" and "法規" share a canonical name. The group
  // order follows the first page of each: a, b, d.
  ASSERT_EQ(ov.size(), 3u);
  EXPECT_EQ(ov[0].first, "法規");
  EXPECT_EQ(ov[0].second, (std::vector<OverviewItem>{{"Alpha", "summaries/a.md"}, {"Gamma", "summaries/c.md"}}));
  EXPECT_EQ(ov[1].first, UNCLASSIFIED_GROUP);
  EXPECT_EQ(ov[2].first, "Custom thing");
  // The second argument caps the entries in a group, not the number of groups.
  EXPECT_EQ(kb_overview(ws.wiki(), 1)[0].second.size(), 1u);
  EXPECT_EQ(canon_doctype(" Regulation "), "法規");
  // A name that matches no known type comes back unchanged, which is why "Custom thing" forms a
  // group of its own above.
  EXPECT_EQ(canon_doctype("unknown"), "unknown");
}

TEST(Overview, EnglishKnowledgeBaseNamesTypesInEnglish) {
  KbWorkspace ws;
  test::EnvGuard en("KB_LANG", "en");
  // The environment variable was changed after the workspace was set up, so the settings have to
  // be read again before the language takes effect.
  settings::reload();
  ws.summary("a", typed("Alpha", "法規"));
  ws.summary("b", typed("Beta", "Regulation"));
  const Overview ov = kb_overview(ws.wiki());
  ASSERT_EQ(ov.size(), 1u);
  EXPECT_EQ(ov[0].first, "Regulation");
}

TEST(Overview, OnlyReadablePages) {
  KbWorkspace ws;
  ws.summary("a", typed("Alpha", "法規"));
  ws.summary("b", typed("Beta", "法規"));
  // Both pages have the same type and the reader may open one of them, so access has to be decided
  // page by page and not by type.
  CountingReader r({"dt:4"}, {"summaries/b.md"});
  const Overview ov = kb_overview(ws.wiki(), 60, &r.reader);
  ASSERT_EQ(ov.size(), 1u);
  EXPECT_EQ(ov[0].second, (std::vector<OverviewItem>{{"Beta", "summaries/b.md"}}));
}

TEST(Overview, KeptUntilThePagesOrTheTypeNamesChange) {
  KbWorkspace ws;
  ws.summary("a", typed("Alpha", "法規"));
  CountingReader r({"dt:4"}, {"summaries/a.md", "summaries/b.md"});
  const Overview first = kb_overview(ws.wiki(), 60, &r.reader);
  const int asked = r.asked->load();
  EXPECT_EQ(kb_overview(ws.wiki(), 60, &r.reader), first);
  // The count did not move, so the second call was answered without checking a single page again.
  EXPECT_EQ(r.asked->load(), asked);
  // Other grants never get the stored overview.
  CountingReader other({"dt:1"}, {});
  EXPECT_TRUE(kb_overview(ws.wiki(), 60, &other.reader).empty());
  EXPECT_EQ(kb_overview(ws.wiki()).size(), 1u);

  // A page added, or one rewritten, shows at the next call without any clearing.
  ws.summary("b", typed("Beta", "法規"));
  ASSERT_EQ(kb_overview(ws.wiki(), 60, &r.reader).size(), 1u);
  EXPECT_EQ(kb_overview(ws.wiki(), 60, &r.reader)[0].second.size(), 2u);
  ws.summary("a", typed("Alpha renamed", "法規"));
  EXPECT_EQ(kb_overview(ws.wiki(), 60, &r.reader)[0].second[0].title, "Alpha renamed");
  // The limit of 1 must hold even though a list built with a limit of 60 was stored just before.
  EXPECT_EQ(kb_overview(ws.wiki(), 1, &r.reader)[0].second.size(), 1u);

  // A renamed type regroups the same pages.
  test::write_file(ws.config() / "doc_types.json", R"({"next_id": 1, "types": [{"id": "dt:4", "zh": "規章", "en": "Rules"}]})");
  // The pages on disk still say "法規"; their type is matched to its current name when the overview
  // is made, so a rename needs no rewriting of pages.
  EXPECT_EQ(kb_overview(ws.wiki(), 60, &r.reader)[0].first, "規章");
}

// The unrestricted reader's overview and map come from the memo's pages by type and its
// name tally; a reader that may read every page but is not known to gets them from a walk
// over every page. Both must agree after every kind of change: type names that share a
// canonical name, pages without a type, a group whose first page goes away, cut-offs.
TEST(Overview, TheUnrestrictedListsFromTheIndexEqualTheWalkOverEveryPage) {
  KbWorkspace ws;
  CountingReader every({"dt:1"}, {});
  // Replaces the reader's rule, so the empty set of readable pages passed above no longer matters.
  every.access->readable = [](const std::string&) { return true; };
  const std::vector<std::string> types = {"研究論文", "Regulation", "", "法規", "Custom", "未分類"};
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // The limits cover a cut after the first entry, a cut inside a group, and 60, which is more
    // than the pages written here and so cuts nothing.
    for (const size_t most : {size_t{1}, size_t{3}, size_t{60}})
      EXPECT_EQ(kb_overview(ws.wiki(), most), kb_overview(ws.wiki(), most, &every.reader)) << most;
    EXPECT_EQ(kb_map_text(ws.wiki()), kb_map_text(ws.wiki(), &every.reader));
  };
  for (int i = 0; i < 30; ++i) {
    // 7 and 30 share no factor, so the 30 rounds write p0 to p29 once each but out of order: p0,
    // p7, p14, p21, p28, p5 and so on.
    const std::string slug = "p" + std::to_string((i * 7) % 30);  // p10 lists before p2
    // 5 and 6 share no factor either, so the types are used in the order 0, 5, 4, 3, 2, 1 and then
    // again, five pages for each.
    ws.summary(slug, typed("Title " + std::to_string(i), types[(i * 5) % types.size()]));
  }
  for (int i = 0; i < 12; ++i) ws.node("entities", "e" + std::to_string(i), "實體名稱" + std::to_string(i), {"p0"});
  ws.node("concepts", "c", "Concept", {"p0"});
  check("written");
  for (int i = 0; i < 30; i += 4) ws.summary("p" + std::to_string(i), typed("Retyped " + std::to_string(i), "Custom"));
  check("retyped");
  // These are the first four summaries in name order, so groups that began with one of them must
  // find a new first page and may change places.
  for (const char* gone : {"p0", "p1", "p10", "p11"}) fs::remove(ws.wiki() / "summaries" / (std::string(gone) + ".md"));
  fs::remove(ws.wiki() / "entities" / "e3.md");
  check("removed");
  ws.summary("a", typed("First of all", "Regulation"));
  // The slug "a" sorts before all the p pages. The 300 names have 14 ideographs each, at least
  // 4200 tokens together, which is beyond the 4000-token map.
  for (int i = 0; i < 300; ++i) ws.node("entities", "n" + std::to_string(i), "很長的實體名稱很長的實體名稱" + std::to_string(i), {"a"});
  check("a new first page, too many names to list");
}

TEST(FullText, FoldersInOrderWithoutEnrichments) {
  KbWorkspace ws;
  ws.page("summaries/s.md", "\n# S page\n\n");
  ws.page("entities/e.md", "# E page");
  ws.page("concepts/c.md", "# C page\n");
  ws.page("enrichments/s__1.md", "# enrichment");
  // The folder order is summaries, entities, concepts, which is not alphabetical. Blank lines
  // around a page are trimmed, so the separator always has the same spacing.
  EXPECT_EQ(kb_full_text(ws.wiki()), "# S page\n\n---\n\n# E page\n\n---\n\n# C page");
}

TEST(MapText, BudgetWalkListsWhatFitsAndKeepsTheCount) {
  KbWorkspace ws;
  // 500 entries of 20 ideographs each: 23 tokens apiece, far beyond the 4000-token map.
  const std::string twenty = "條目標題文字條目標題文字條目標題文字條目標";
  for (int i = 0; i < 500; ++i) {
    char slug[16];
    // Three digits with leading zeros make the name order equal to the number order.
    std::snprintf(slug, sizeof slug, "e%03d", i);
    ws.summary(slug, typed(twenty, "法規"));
  }
  ws.summary("z", typed("Lone", "研究論文"));
  ws.node("entities", "x", "Xylo", {"e000"});
  ws.node("entities", "y", "Yak", {"e001"});
  const std::string map = kb_map_text(ws.wiki());
  const auto lines = core::split(map, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "## 法規(500)");
  size_t listed = 0;
  size_t i = 1;
  // Counts the title lines under the first heading and leaves i at the line after them, which must
  // be the note giving the total and the number listed.
  for (; i < lines.size() && lines[i].starts_with("- "); ++i) ++listed;
  // Room is the budget less the heading's estimate; each title costs its estimate + 3.
  const int64_t room = 4000 - approx_tokens("## 法規(500)");
  EXPECT_EQ(listed, static_cast<size_t>(room / (approx_tokens(twenty) + 3)));
  ASSERT_LT(i, lines.size());
  EXPECT_TRUE(core::contains(lines[i], "500")) << lines[i];
  EXPECT_TRUE(core::contains(lines[i], std::to_string(listed))) << lines[i];
  // Types in name order; the second type got whatever room was left (none here).
  EXPECT_EQ(lines[i + 1], "## 研究論文(1)");
  // Titles cost more than their +3 allowance on the page, so what is used is measured
  // again: the two short entity names still fit.
  EXPECT_EQ(lines[lines.size() - 2], "## 實體(2)");
  EXPECT_EQ(lines.back(), "Xylo、Yak");
}

TEST(MapText, TooManyNodeNamesGiveTheCountAndANote) {
  KbWorkspace ws;
  ws.summary("a", typed("Alpha", "法規"));
  const std::string name = "很長的實體名稱很長的實體名稱很長的實體名稱";
  for (int i = 0; i < 300; ++i) ws.node("entities", "n" + std::to_string(i), name + std::to_string(i), {"a"});
  ws.node("concepts", "c", "Small", {"a"});
  const auto lines = core::split(kb_map_text(ws.wiki()), "\n");
  // The lines are the type heading, its one title, the entity heading, the note, the concept
  // heading and its one name. Unlike titles, node names are not listed in part: the 300 names come
  // to at least 6300 tokens, so none is shown.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "## 實體(300)");
  EXPECT_TRUE(core::contains(lines[3], "300")) << lines[3];
  EXPECT_FALSE(core::contains(lines[3], name));
  // The note costs 40; the concept list still fits after it.
  EXPECT_EQ(lines[4], "## 概念(1)");
  EXPECT_EQ(lines[5], "Small");
}

TEST(MapText, SmallWikiListsEverything) {
  KbWorkspace ws;
  ws.summary("b", typed("Beta", "研究論文"));
  ws.summary("a", typed("Alpha", "法規"));
  ws.summary("c", typed("Gamma", ""));
  ws.node("entities", "x", "Xylo", {"a"});
  ws.node("entities", "y", "Yak", {"b"});
  ws.page("concepts/k.md", "# no name\n");
  // The map sorts its types by name, so "未分類" comes first although its page is last, whereas
  // kb_overview keeps the order in which types are first seen. A concept page without a name is
  // listed by its file name, k.
  EXPECT_EQ(kb_map_text(ws.wiki()),
            "## 未分類(1)\n- Gamma\n## 法規(1)\n- Alpha\n## 研究論文(1)\n- Beta\n## 實體(2)\nXylo、Yak\n## 概念(1)\nk");
}

TEST(MapText, NoReadableSummaryGivesNothing) {
  KbWorkspace ws;
  ws.node("entities", "x", "Xylo", {});
  // An entity alone does not make a map: without a summary the result is empty, and kb_context
  // relies on that to return an empty block.
  EXPECT_EQ(kb_map_text(ws.wiki()), "");
}

// Each character is one ideograph in the counted range, so the result is estimated at exactly n
// tokens, though it takes 3n bytes.
std::string chinese(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "知";
  return s;
}

TEST(KbContext, FullTextWhenItFitsTheBudgetElseMap) {
  KbWorkspace ws;
  ws.summary("a", typed("Alpha", "法規", chinese(2950)));
  ASSERT_GT(approx_tokens(kb_full_text(ws.wiki())), 2950);
  // The two asserts pin the size between limits: small enough for the full text with the default
  // context of 8192, yet too large once the context is set to 4096 below.
  ASSERT_LE(approx_tokens(kb_full_text(ws.wiki())), 3686);
  KbBlock block = kb_context(ws.wiki(), "zh");
  EXPECT_EQ(block.mode, "full");
  EXPECT_TRUE(block.text.starts_with("=== 知識庫全文 ===\n"));
  EXPECT_TRUE(block.text.ends_with(kb_full_text(ws.wiki())));
  // The full text keeps the front matter of the pages, so the first page opens with its own dashes
  // right after the blank line that ends the heading.
  EXPECT_TRUE(core::contains(block.text, "\n\n---\ntype: summary"));
  EXPECT_TRUE(kb_context(ws.wiki(), "en").text.starts_with("=== FULL KNOWLEDGE BASE ===\n"));

  // A smaller model context changes the block although no page changed.
  test::write_file(ws.config() / "llamacpp_config.json", R"({"params": {"ctx": 4096}})");
  block = kb_context(ws.wiki(), "zh");
  EXPECT_EQ(block.mode, "map");
  EXPECT_TRUE(block.text.starts_with("=== 知識庫目錄 ===\n"));
  EXPECT_TRUE(block.text.ends_with("\n\n## 法規(1)\n- Alpha"));
  EXPECT_TRUE(kb_context(ws.wiki(), "en").text.starts_with("=== KNOWLEDGE BASE INDEX ===\n"));
  // Any language other than exactly "en" gets the Chinese heads.
  EXPECT_TRUE(kb_context(ws.wiki(), "EN").text.starts_with("=== 知識庫目錄 ===\n"));
}

TEST(KbContext, EmptyWhenNothingFitsAndNoSummaries) {
  KbWorkspace ws;
  EXPECT_EQ(kb_context(ws.wiki()), (KbBlock{"", ""}));
  test::write_file(ws.config() / "llamacpp_config.json", R"({"params": {"ctx": 100}})");
  for (int i = 0; i < 20; ++i) ws.node("entities", "n" + std::to_string(i), "Name " + std::to_string(i), {}, chinese(30));
  // The 20 pages hold at least 600 tokens against a context of 100, so the full text is out, and
  // without summaries the map is empty too. Mode and text are then both empty.
  EXPECT_EQ(kb_context(ws.wiki()), (KbBlock{"", ""}));
}

TEST(KbContext, CachedPerGrantsAndFollowsChanges) {
  KbWorkspace ws;
  ws.summary("open", typed("Open entry", "法規"));
  ws.summary("secret", typed("Secret entry", "研究論文"));
  CountingReader a({"dt:4"}, {"summaries/open.md"});
  // Has the same grants and pages as a but a counter of its own, so a call answered from the block
  // stored for a leaves this count at zero.
  CountingReader b({"dt:4"}, {"summaries/open.md"});
  CountingReader c({"dt:1"}, {"summaries/secret.md"});

  const KbBlock all = kb_context(ws.wiki());
  const KbBlock mine = kb_context(ws.wiki(), "zh", &a.reader);
  EXPECT_TRUE(core::contains(all.text, "Secret entry"));
  EXPECT_FALSE(core::contains(mine.text, "Secret entry"));
  EXPECT_TRUE(core::contains(mine.text, "Open entry"));
  EXPECT_GT(a.asked->load(), 0);
  // The same grants share the stored block: b is never asked.
  EXPECT_EQ(kb_context(ws.wiki(), "zh", &b.reader), mine);
  EXPECT_EQ(b.asked->load(), 0);
  const KbBlock theirs = kb_context(ws.wiki(), "zh", &c.reader);
  EXPECT_TRUE(core::contains(theirs.text, "Secret entry"));
  EXPECT_FALSE(core::contains(theirs.text, "Open entry"));

  // A page written changes the signature: the next call rebuilds.
  ws.summary("more", typed("More entry", "法規"));
  // The grants stay the same, so a rebuild can only come from the new page. The rule has to be
  // widened as well, or the new entry would be built but hidden from this reader.
  b.access->readable = [](const std::string& key) {
    return key == "summaries/open.md" || key == "summaries/more.md";
  };
  EXPECT_TRUE(core::contains(kb_context(ws.wiki(), "zh", &b.reader).text, "More entry"));
  EXPECT_GT(b.asked->load(), 0);

  // The document-type routes' hook empties the cache.
  const int before = b.asked->load();
  EXPECT_EQ(kb_context(ws.wiki(), "zh", &b.reader).text, kb_context(ws.wiki(), "zh", &b.reader).text);
  EXPECT_EQ(b.asked->load(), before);
  clear_kb_context_cache();
  kb_context(ws.wiki(), "zh", &b.reader);
  EXPECT_GT(b.asked->load(), before);
}

TEST(KbContext, RenamedTypesChangeTheMapWithoutClearing) {
  KbWorkspace ws;
  // With a context of 100 the page of 200 ideographs cannot go in whole, which forces the map, the
  // form that shows type names.
  test::write_file(ws.config() / "llamacpp_config.json", R"({"params": {"ctx": 100}})");
  ws.summary("a", typed("Alpha", "法規", chinese(200)));
  EXPECT_TRUE(kb_context(ws.wiki()).text.ends_with("## 法規(1)\n- Alpha"));
  test::write_file(ws.config() / "doc_types.json", R"({"next_id": 1, "types": [{"id": "dt:4", "zh": "規章", "en": "Rules"}]})");
  EXPECT_TRUE(kb_context(ws.wiki()).text.ends_with("## 規章(1)\n- Alpha"));
}

TEST(KbContext, TableIsEmptiedPastSixEntries) {
  KbWorkspace ws;
  clear_kb_context_cache();  // entries left by earlier cases in this process would shift the count
  ws.summary("open", typed("Open entry", "法規"));
  // Entries differ by the reader's grants; the answer language only picks the heading.
  std::vector<CountingReader> readers;
  for (int i = 0; i <= 7; ++i) readers.emplace_back(std::vector<std::string>{"dt:" + std::to_string(i)},
                                                    std::set<std::string>{"summaries/open.md"});
  // The reference is taken after the vector is filled, because emplace_back may move the elements
  // and leave an earlier reference dangling.
  CountingReader& r = readers[0];
  const KbBlock zh = kb_context(ws.wiki(), "zh", &r.reader);
  int before = r.asked->load();
  const KbBlock en = kb_context(ws.wiki(), "en", &r.reader);
  EXPECT_EQ(r.asked->load(), before);  // one body for both languages
  EXPECT_NE(zh.text, en.text);
  // The headings differ by language, so the comparison starts at the first title, where the shared
  // body must be identical.
  EXPECT_EQ(zh.text.substr(zh.text.find("Open entry")), en.text.substr(en.text.find("Open entry")));
  // Adds six sets of grants to the first one, which makes seven entries.
  for (int i = 1; i <= 6; ++i) kb_context(ws.wiki(), "zh", &readers[i].reader);
  before = r.asked->load();
  kb_context(ws.wiki(), "zh", &r.reader);  // seven held: still cached
  EXPECT_EQ(r.asked->load(), before);
  kb_context(ws.wiki(), "zh", &readers[7].reader);  // an eighth empties the table first
  before = r.asked->load();
  kb_context(ws.wiki(), "zh", &r.reader);
  // The first reader is asked again, so its entry went with the others when the eighth set of
  // grants came in.
  EXPECT_GT(r.asked->load(), before);
}

}  // namespace
}  // namespace kb::chat
