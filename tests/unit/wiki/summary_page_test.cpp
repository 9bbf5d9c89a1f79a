/*
 * Checks both directions between a summary record and its markdown page: render_summary_page
 * writes the text and parse_summary_page reads it back. A Chinese and an English sample record are
 * compared with golden files and then parsed again, while hand-written pages pin down which lines
 * the reader takes and which it passes over. Attribute values come back as flat text, not as the
 * JSON types they had. Files are touched only to read golden pages and to check
 * write_summary_page.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "support.h"
#include "wiki/summary_page.h"

using namespace kb::wiki;
using kb::json;
using kb::test::read_file;
using kb::test::source_path;
using kb::test::TempDir;

namespace {

std::string golden(const std::string& name) { return read_file(source_path("tests/unit/wiki/golden/" + name)); }

SummaryPage chinese_record() {
  SummaryPage p;
  p.source = "Q3 review (final).docx";
  p.title = "第三季檢討";
  p.doc_type = "會議紀錄";
  p.summary = "本季營收成長。\n第二行摘要。";
  // One value of each awkward kind: a colon, a list with null and empty items, double quotes, a
  // number and a boolean.
  p.attributes = json::parse(R"({"日期": "2024-10-01 10:00", "與會者": ["王小明", null, "", "Alice"],
                                 "備註": "他說\"好\"", "金額": 1200, "是否公開": false})");
  p.entities = {"王小明", "Alice"};
  p.concepts = {"營收成長"};
  p.related = {"年度預算"};
  // The parsed form has no key for ingested or related, so only the golden comparison covers these
  // two.
  p.ingested = "2024-10-01T10:00:00";
  p.lang = "zh";
  p.outline = {{"背景", "去年虧損。"}, {"展望", "明年擴張。\n兩條線。"}};
  p.key_points = {"營收 1200 萬", "下季目標 1500 萬"};
  p.relations = {{"王小明", "主持", "第三季會議"}};
  p.label_lang = "zh";
  return p;
}

SummaryPage english_record() {
  SummaryPage p;
  p.source = "q3-review.pdf";
  p.title = "Q3 review";
  p.doc_type = "Meeting minutes";
  p.summary = "Revenue grew.";
  // The nested Budget object has no form of its own on the page: it is flattened to
  // "Q3:1.2M、Q4:1.5M".
  p.attributes = json::parse(R"({"Date": "2024-10-01", "Owners": ["Alice", "Bob"],
                                 "Budget": {"Q3": "1.2M", "Q4": "1.5M"}})");
  p.entities = {"Alice"};
  p.ingested = "2024-10-01T10:00:00";
  p.edited = "2024-10-02T09:30:00";
  p.lang = "en";
  p.key_points = {"Revenue 12M"};
  // The object holds an arrow itself. The reader splits at the first two arrows only, so "budget →
  // Q4" comes back in one piece.
  p.relations = {{"Alice", "owns", "budget → Q4"}};
  p.label_lang = "en";
  return p;
}

}  // namespace

TEST(SummaryPage, RendersGoldenPagesInBothLabelLanguages) {
  EXPECT_EQ(render_summary_page(chinese_record()), golden("summary_zh.md"));
  EXPECT_EQ(render_summary_page(english_record()), golden("summary_en.md"));
}

TEST(SummaryPage, RoundTripGivesBackWhatWasWritten) {
  const ParsedSummaryPage zh = parse_summary_page(render_summary_page(chinese_record()));
  EXPECT_EQ(zh.title, "第三季檢討");
  EXPECT_EQ(zh.doc_type, "會議紀錄");
  EXPECT_EQ(zh.lang, "zh");
  EXPECT_EQ(zh.source, "Q3 review (final).docx");
  EXPECT_EQ(zh.summary, "本季營收成長。\n第二行摘要。");
  // Null and empty list items are dropped and the rest joined with 、; 1200 and false become
  // strings, and double quotes inside a value become single ones.
  EXPECT_EQ(zh.attributes.dump(),
            R"({"日期":"2024-10-01 10:00","與會者":"王小明、Alice","備註":"他說'好'","金額":"1200","是否公開":"false"})");
  EXPECT_EQ(zh.entities, (std::vector<std::string>{"王小明", "Alice"}));
  EXPECT_EQ(zh.concepts, (std::vector<std::string>{"營收成長"}));
  EXPECT_EQ(zh.outline, (std::vector<OutlineChapter>{{"背景", "去年虧損。"}, {"展望", "明年擴張。\n兩條線。"}}));
  EXPECT_EQ(zh.key_points, (std::vector<std::string>{"營收 1200 萬", "下季目標 1500 萬"}));
  EXPECT_EQ(zh.relations, (std::vector<EntityRelation>{{"王小明", "主持", "第三季會議"}}));

  const ParsedSummaryPage en = parse_summary_page(golden("summary_en.md"));
  EXPECT_EQ(en.summary, "Revenue grew.");
  // Although this record's lang is en, lists on the page are joined with 、 and not with the comma
  // that stringify_attr uses when it is given en.
  EXPECT_EQ(en.attributes.dump(), R"({"Date":"2024-10-01","Owners":"Alice、Bob","Budget":"Q3:1.2M、Q4:1.5M"})");
  EXPECT_EQ(en.relations, (std::vector<EntityRelation>{{"Alice", "owns", "budget → Q4"}}));

  // The skeleton words do not change what the page says.
  SummaryPage as_en = chinese_record();
  // Only the headings and labels change language, and the reader knows both sets, so the two
  // parsed forms must be equal.
  as_en.label_lang = "en";
  EXPECT_EQ(parse_summary_page(render_summary_page(as_en)).to_json(), zh.to_json());
  std::vector<std::string> keys;
  // Kept in a named variable because items() only refers to its json: a temporary would be gone
  // before the first turn of the loop.
  const kb::json as_json = zh.to_json();
  for (const auto& [k, v] : as_json.items()) keys.push_back(k);
  // The order of the keys is compared too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "doc_type", "lang", "attributes", "entities", "concepts", "source",
                                            "summary", "outline", "key_points", "relations"}));
}

TEST(SummaryPage, EmptyBlocksAreLeftOutButTheSummaryStays) {
  SummaryPage p;
  p.source = "a.txt";
  p.title = "A";
  p.ingested = "2024-10-01T10:00:00";
  p.label_lang = "zh";
  p.outline = {{"Empty chapter", ""}};
  p.key_points = {"k"};
  // With no type, attributes or entities their lines are absent altogether, while the empty
  // summary still leaves its blank lines between the title and the next heading.
  EXPECT_EQ(render_summary_page(p),
            "---\ntype: summary\nsource: a.txt\ningested: 2024-10-01T10:00:00\n---\n\n# A\n\n\n\n"
            "## 大綱\n\n### Empty chapter\n\n\n\n## 關鍵知識點\n\n- k\n");
  // The chapter without text is written with its heading but dropped on reading, so this record
  // does not survive the round trip unchanged.
  const ParsedSummaryPage parsed = parse_summary_page(render_summary_page(p));
  EXPECT_TRUE(parsed.outline.empty());
  EXPECT_TRUE(parsed.attributes.empty());
  EXPECT_EQ(parsed.summary, "");
}

// Line breaks in one-line fields become a space, so the text after them cannot start a line of its
// own and be read as a key, heading or bullet. "x.pdf\ndoc_type: Secret" is written as the single
// line "source: x.pdf doc_type: Secret".
TEST(SummaryPage, OneLineFieldsCannotForgeKeysOrHeadings) {
  SummaryPage p = english_record();
  p.source = "x.pdf\ndoc_type: Secret";
  p.title = "Title\n## Key points\n- forged";
  p.doc_type = "Public\nparent: other";
  // Names are flattened as well as values, and "\r\n" gives one space, not two.
  p.attributes = json::parse(R"({"Name\nentities: [evil]": "v\nw", "n": "line\r\nend"})");
  p.key_points = {"one\ntwo"};
  const std::string text = render_summary_page(p);
  EXPECT_NE(text.find("source: x.pdf doc_type: Secret\n"), std::string::npos);
  EXPECT_NE(text.find("# Title ## Key points - forged\n"), std::string::npos);
  EXPECT_NE(text.find("  Name entities: [evil]: v w\n"), std::string::npos);
  EXPECT_NE(text.find("  n: line end\n"), std::string::npos);
  const ParsedSummaryPage parsed = parse_summary_page(text);
  EXPECT_EQ(parsed.doc_type, "Public parent: other");
  EXPECT_EQ(parsed.source, "x.pdf doc_type: Secret");
  // The list is still the record's own, not the one spelled out in the attribute name.
  EXPECT_EQ(parsed.entities, (std::vector<std::string>{"Alice"}));
  EXPECT_EQ(parsed.key_points, (std::vector<std::string>{"one two"}));
}

TEST(SummaryPage, AttributeFlatteningAndQuoting) {
  // Each case holds a JSON value, the language that picks the joining marks, and the flat text
  // expected. A nested list is folded into the outer one, and "EN-us" counts as English, so case
  // and region do not matter.
  struct Case {
    const char* value;
    const char* lang;
    const char* flat;
  } cases[] = {
      {R"("a\nb\r\nc")", "zh", "a b c"},
      {R"(["a", null, "", ["b", "c"]])", "zh", "a、b、c"},
      {R"(["a", "b"])", "en", "a, b"},
      {R"(["a", "b"])", "EN-us", "a, b"},
      {R"({"k": "v", "m": ["x", "y"]})", "zh", "k:v、m:x、y"},
      {R"({"k": "v", "m": ["x", "y"]})", "en", "k: v, m: x, y"},
      {"3.5", "zh", "3.5"},
      {"null", "zh", ""},
      {"true", "en", "true"},
      {R"("  padded  ")", "zh", "padded"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringify_attr(json::parse(c.value), c.lang), c.flat) << c.value;

  EXPECT_EQ(quote_attr_value("plain"), "plain");
  // A colon, a # or a quote mark makes the value quoted, and plain text stays bare. Double quotes
  // inside turn into single ones, so the closing quote cannot be mistaken: say "hi" becomes "say
  // 'hi'" within its quotes.
  EXPECT_EQ(quote_attr_value("10:30"), "\"10:30\"");
  EXPECT_EQ(quote_attr_value("#1"), "\"#1\"");
  EXPECT_EQ(quote_attr_value("it's"), "\"it's\"");
  EXPECT_EQ(quote_attr_value("say \"hi\""), "\"say 'hi'\"");

  // An attribute name holding a colon reads back split at it: names are not quoted.
  SummaryPage p;
  p.title = "T";
  p.attributes = json::parse(R"({"Start: time": "now"})");
  EXPECT_EQ(parse_summary_page(render_summary_page(p)).attributes.dump(), R"({"Start":"time: now"})");
}

TEST(SummaryPage, RecordPartsFromJson) {
  EXPECT_EQ(OutlineChapter::from_json(json::parse(R"({"title": "T", "summary": "S", "x": 1})")),
            (OutlineChapter{"T", "S"}));
  // JSON that is not an object gives an empty chapter rather than an error.
  EXPECT_EQ(OutlineChapter::from_json(json::parse(R"(["T"])")), OutlineChapter{});
  // A number is taken as its text and null as an empty string.
  EXPECT_EQ(EntityRelation::from_json(json::parse(R"({"subject": "A", "predicate": 2, "object": null})")),
            (EntityRelation{"A", "2", ""}));
  EXPECT_EQ((EntityRelation{"a", "b", "c"}).to_json().dump(), R"({"subject":"a","predicate":"b","object":"c"})");
}

// One page that mixes lines the reader must take with near misses it must skip. The checks below
// go through it section by section.
TEST(SummaryPage, ReaderRules) {
  const char* const page =
      "---\n"
      "type: summary\n"
      "source: a.pdf\n"
      "---\n"
      "stray line before the title\n"
      "# The title \n"
      "*Type: Report*\n"
      "*類型:報告*\n"
      "*类型:报告*\n"
      "*Type：報告*\n"
      "first\n"
      "# later heading is skipped\n"
      "second\n"
      "## not a section we know\n"
      "- ignored\n"
      "## Key points\n"
      "text between\n"
      "  -   spaced point  \n"
      "-no blank\n"
      "## 實體關係\n"
      "- a → b\n"
      "- a→b→c→d\n"
      "- → x → y\n"
      "## Outline\n"
      "ignored before a chapter\n"
      "### One\n"
      "body one\n"
      "### Two\n"
      "\n"
      "## 大綱\n"
      "### Three\n"
      "body three\n";
  const ParsedSummaryPage parsed = parse_summary_page(page);
  EXPECT_EQ(parsed.title, "The title");
  // The stray line before the title, the four type lines with either script and colon width, and
  // the second "# " heading are all left out. The unknown "## " heading ends the summary, so its
  // bullet is lost.
  EXPECT_EQ(parsed.summary, "first\nsecond");
  // Blanks before the dash are allowed, but one must follow it, so "-no blank" is no bullet.
  EXPECT_EQ(parsed.key_points, (std::vector<std::string>{"spaced point"}));
  // "a → b" has one arrow too few and "→ x → y" has nothing before its first. "a→b→c→d" splits at
  // the first two, which leaves "c→d" as the object.
  EXPECT_EQ(parsed.relations, (std::vector<EntityRelation>{{"a", "b", "c→d"}}));
  // Text before the first "### " belongs to no chapter, and Two has no body, so both are dropped.
  // The second outline heading, in the other language, adds Three to the same list.
  EXPECT_EQ(parsed.outline, (std::vector<OutlineChapter>{{"One", "body one"}, {"Three", "body three"}}));

  // A summary that holds a line beginning "## " ends there.
  SummaryPage p;
  p.title = "T";
  p.summary = "before\n## inside\nafter";
  EXPECT_EQ(parse_summary_page(render_summary_page(p)).summary, "before");
  // Without a closing line the whole text is the body.
  EXPECT_EQ(parse_summary_page("---\n# Only\nbody").summary, "body");
  // Blanks around a heading are ignored, but upper and lower case must match.
  EXPECT_TRUE(is_heading(" Key points ", "key_points"));
  EXPECT_FALSE(is_heading("Key Points", "key_points"));
}

TEST(SummaryPage, ParseErrorPage) {
  const std::string text = render_parse_error_page("broken.pdf", "2024-10-01T10:00:00",
                                                   "I could not produce JSON, sorry.\ndoc_type: 機密\n\n");
  EXPECT_EQ(text, golden("parse_error.md"));
  const ParsedSummaryPage parsed = parse_summary_page(text);
  // The reply has no "# " line, so there is no title, and without one its text is not taken as a
  // summary.
  EXPECT_EQ(parsed.title, "");
  EXPECT_EQ(parsed.summary, "");
  EXPECT_EQ(parsed.source, "broken.pdf");
  EXPECT_EQ(parsed.doc_type, "");  // a body line never decides the document type

  // A reply that brings its own heading is read like a normal page: that heading becomes the title
  // and the text under it the summary.
  const ParsedSummaryPage titled = parse_summary_page(render_parse_error_page("b.pdf", "t", "# Reply title\nbody"));
  EXPECT_EQ(titled.title, "Reply title");
  EXPECT_EQ(titled.summary, "body");
  EXPECT_EQ(render_parse_error_page("c.pdf", "t", ""),
            "---\ntype: summary\nsource: c.pdf\ningested: t\nparse_error: true\n---\n\n\n");
}

// The product layout goes through the same reader, its fields landing in attributes and its
// sections in the outline.
TEST(SummaryPage, ReadsTheProductVariant) {
  const ParsedSummaryPage parsed = parse_summary_page(golden("product_page.md"));
  EXPECT_EQ(parsed.title, "Board X");
  EXPECT_EQ(parsed.doc_type, "產品規格");
  EXPECT_EQ(parsed.source, "board-x.pdf");
  EXPECT_EQ(parsed.lang, "");
  EXPECT_EQ(parsed.summary, "一張工業主機板。");
  EXPECT_EQ(parsed.attributes.dump(), R"({"產品名稱":"Board X","工作溫度":"-20 ~ 70 °C"})");
  EXPECT_EQ(parsed.entities, (std::vector<std::string>{"Board_X", "ARM"}));
  EXPECT_EQ(parsed.outline, (std::vector<OutlineChapter>{{"處理器", "四核心 ARM。"}, {"網路", "兩個 LAN 埠。"}}));
  EXPECT_TRUE(parsed.key_points.empty());
}

TEST(SummaryPage, MalformedTextNeverFails) {
  // In turn: no text, front matter left open, front matter with nothing in it, bytes that are not
  // UTF-8, markers with no text after them, and an attribute line with no name.
  for (const char* text : {"", "---", "---\n---", "\xff\xfe# x", "## \n### \n- \n", "---\nattributes:\n  :\n---\n"}) {
    const ParsedSummaryPage parsed = parse_summary_page(text);
    EXPECT_TRUE(parsed.to_json().is_object());
  }
  // The invalid byte becomes U+FFFD, whose UTF-8 form is the three bytes compared here.
  EXPECT_EQ(parse_summary_page("---\n---\n# caf\xff\n").title, "caf\xef\xbf\xbd");
}

TEST(SummaryPage, WritesOnlyNamedPages) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  const auto page = write_summary_page(wiki, "年度報告_2_1", "text\n");
  EXPECT_EQ(page, wiki / "summaries" / "年度報告_2_1.md");
  EXPECT_EQ(read_file(page), "text\n");
  // Writing to a slug already in use replaces the page, where create_summary_page would choose
  // another name.
  write_summary_page(wiki, "年度報告_2_1", "new\n");
  EXPECT_EQ(read_file(page), "new\n");
  for (const char* bad : {"", ".", "..", ".hidden", "../escape", "a/b"})
    EXPECT_THROW(write_summary_page(wiki, bad, "x"), kb::core::ValueError) << bad;
  size_t files = 0;
  // Each regular file adds one. A total of 1 shows that the second write made no extra page, that
  // no temporary file stayed, and that the refused slugs left nothing in this folder.
  for (const auto& entry : std::filesystem::directory_iterator(wiki / "summaries")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(SummaryPage, RelationBulletsNeedTwoArrowsWithTextAround) {
  // Long enough to make a search that tries each way of dividing the blanks costly: with 2000 on
  // either side there are about four million pairs.
  const std::string blanks(2000, ' ');
  // The predicate may be blank but not missing: "a → → b" has a space between its arrows and gives
  // an empty predicate, while "a →→ b" gives no relation. Subject and object need text of their
  // own.
  const struct {
    std::string bullet;
    std::vector<EntityRelation> want;
  } cases[] = {
      {"a → b → c", {{"a", "b", "c"}}},
      {"a→b→c", {{"a", "b", "c"}}},
      {"a → → b", {{"a", "", "b"}}},
      {"a →→ b", {}},
      {"→ a → b", {}},
      {"a → b →", {}},
      {"a → b", {}},
      // One arrow between long blank runs: no relation, found without trying every split.
      {"x" + blanks + "→" + blanks + "y", {}},
      {"x → y" + blanks + "→ z", {{"x", "y", "z"}}},
  };
  for (const auto& c : cases) {
    const std::string page = "# T\n\n## 實體關係\n- " + c.bullet + "\n";
    // The message is cut short because the long cases run to thousands of characters.
    EXPECT_EQ(parse_summary_page(page).relations, c.want) << c.bullet.substr(0, 40);
  }
}
