// ReportDoc: defaults, Traditional conversion, the JSON form and its reading back, and the
// one reader of model sections.
#include <gtest/gtest.h>

#include "core/regex.h"
#include "report/report_doc.h"
#include "settings/config.h"
#include "support.h"

namespace kb::report {
namespace {

// The report's own language comes first, without regard to case or region: "EN-us" gives the
// English title. "fr" gives the Chinese one even when KB_LANG is "en". KB_LANG decides only when
// the report names no language.
TEST(ReportDoc, DefaultTitleFollowsTheReportLanguage) {
  struct Case {
    const char* lang;
    const char* kb_lang;
    const char* title;
  };
  for (const Case& c : {Case{"en", "zh", "Knowledge Base Report"}, Case{"EN-us", "zh", "Knowledge Base Report"},
                        Case{"zh", "en", "知識庫彙整報告"}, Case{"fr", "en", "知識庫彙整報告"},
                        Case{"", "en", "Knowledge Base Report"}, Case{"", "zh", "知識庫彙整報告"}}) {
    test::EnvGuard kb("KB_LANG", std::string(c.kb_lang));
    // The settings are held in memory, so a changed variable takes effect only after a reload.
    settings::reload();
    ReportFields f;
    // A title of blanks is trimmed to nothing and then counts as missing.
    f.title = "   ";
    f.lang = c.lang;
    EXPECT_EQ(ReportDoc(f).title(), c.title) << c.lang << " / " << c.kb_lang;
  }
  // The guards have ended with the loop, so this reload drops the last case's KB_LANG for the
  // tests that follow.
  settings::reload();
}

TEST(ReportDoc, FieldsAreTrimmedAndTheTimeIsToTheMinute) {
  ReportFields f;
  f.title = "  T  ";
  f.topic = " topic ";
  f.author = " alice ";
  f.summary = "\n sum \n";
  f.lang = "EN";
  const ReportDoc d(f);
  EXPECT_EQ(d.title(), "T");
  EXPECT_EQ(d.topic(), "topic");
  EXPECT_EQ(d.author(), "alice");
  EXPECT_EQ(d.summary(), "sum");
  EXPECT_EQ(d.lang(), "en");
  // No time was given in the fields, so the constructor fills in the current one, without seconds.
  EXPECT_TRUE(core::Regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d$)").test(d.generated_at())) << d.generated_at();
}

TEST(ReportDoc, ConvertsToTraditionalInDepthUnlessExactlyEnglish) {
  ReportFields f;
  f.title = "资安报告";
  f.topic = "韧性";
  f.summary = "简体摘要";
  // The last entry has a Simplified key, because conversion reaches object keys as well as values.
  f.sections = json::array({json{{"heading", "背景"}, {"bullets", json::array({"要点"})},
                                 {"table", json{{"headers", json::array({"型号"})}, {"rows", json::array({json::array({"简"})})}}},
                                 {"简体键", "值"}}});
  f.sources = json::array({json{{"title", "来源"}, {"file", "summaries/x.md"}}});
  // "en-us" is converted like Chinese; just the exact "en" leaves text alone.
  for (const char* lang : {"zh", "", "en-us"}) {
    f.lang = lang;
    const json d = ReportDoc(f).to_dict();
    EXPECT_EQ(d["title"], "資安報告") << lang;
    EXPECT_EQ(d["topic"], "韌性");
    EXPECT_EQ(d["summary"], "簡體摘要");
    EXPECT_EQ(d["sections"][0]["bullets"][0], "要點");
    EXPECT_EQ(d["sections"][0]["table"]["headers"][0], "型號");
    EXPECT_TRUE(d["sections"][0].contains("簡體鍵"));
    EXPECT_EQ(d["sources"][0]["title"], "來源");
  }
  f.lang = "en";
  const json d = ReportDoc(f).to_dict();
  EXPECT_EQ(d["title"], "资安报告");
  EXPECT_EQ(d["sections"][0]["bullets"][0], "要点");
  EXPECT_EQ(d["sources"][0]["title"], "来源");
}

TEST(ReportDoc, JsonFormInKeyOrderReadsBack) {
  ReportFields f;
  f.title = "T";
  f.author = "a";
  // The unknown key "extra" must survive the round trip through the JSON form.
  f.sections = json::array({json{{"heading", "h"}, {"extra", 1}}});
  f.lang = "en";
  f.generated_at = "2026-08-07 14:30";
  const json d = ReportDoc(f).to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The order is not alphabetical, so the JSON type has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "topic", "author", "summary", "sections", "sources", "generated_at", "lang"}));
  const ReportDoc back = ReportDoc::from_json(d);
  EXPECT_EQ(back.to_dict(), d);
  // Fields of the wrong type read as empty; a non-object is refused.
  const ReportDoc loose = ReportDoc::from_json(json{{"title", 5}, {"sections", "x"}, {"lang", "en"}});
  // The number 5 is not taken as a title, so the title is empty and the English default steps in.
  EXPECT_EQ(loose.title(), "Knowledge Base Report");
  EXPECT_TRUE(loose.sections().empty());
  EXPECT_THROW(ReportDoc::from_json(json::array()), std::exception);
}

TEST(ReadSection, TakesTextsListsAndOnlyWellFormedTables) {
  struct Case {
    json section;
    std::vector<std::string> bullets;
    bool table;
  };
  // In a bullet list null and nested lists are dropped, while the number 3 becomes "3" and an
  // empty text stays; leaving out blank bullets is the renderers' work. A table counts only if
  // both headers and rows are lists, though the rows may be empty.
  const std::vector<Case> cases = {
      {json{{"bullets", "one text"}}, {"one text"}, false},
      {json{{"bullets", json::array({"a", nullptr, 3, json::array({"x"}), ""})}}, {"a", "3", ""}, false},
      {json{{"bullets", 7}}, {}, false},
      {json{{"table", json{{"headers", json::array({"h"})}, {"rows", json::array()}}}}, {}, true},
      {json{{"table", json{{"headers", "h"}, {"rows", json::array()}}}}, {}, false},
      {json{{"table", json{{"headers", json::array({"h"})}, {"rows", "r"}}}}, {}, false},
      {json{{"table", json::array()}}, {}, false},
  };
  for (const auto& c : cases) {
    const SectionView v = read_section(c.section);
    EXPECT_EQ(v.bullets, c.bullets) << c.section.dump();
    EXPECT_EQ(v.table.has_value(), c.table) << c.section.dump();
  }
  const SectionView v = read_section(json{{"heading", 12}, {"body", nullptr},
                                          {"table", json{{"headers", json::array({"a", 1})},
                                                         {"rows", json::array({json::array({nullptr, 2.5}), "loose"})}}}});
  EXPECT_EQ(v.heading, "12");
  EXPECT_EQ(v.body, "");
  ASSERT_TRUE(v.table);
  EXPECT_EQ(v.table->headers, (std::vector<std::string>{"a", "1"}));
  // Inside a row null becomes an empty cell instead of being dropped, because dropping it would
  // shift later cells into the wrong column.
  EXPECT_EQ(v.table->rows[0], (std::vector<std::string>{"", "2.5"}));
  // A row that is plain text is read as a row of one cell.
  EXPECT_EQ(v.table->rows[1], (std::vector<std::string>{"loose"}));
  EXPECT_EQ(read_section("not an object").heading, "");
}

TEST(RenderableText, DropsWhatXmlCannotCarry) {
  // The literal is split after \x01 because a hex escape would otherwise take in the "b". Tab,
  // line feed, carriage return and 0x7F stay; 0x01 goes.
  EXPECT_EQ(renderable_text("a\x01" "b\tc\nd\re\x7f"), "ab\tc\nd\re\x7f");
  EXPECT_EQ(renderable_text("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "xyz");   // U+FFFE, U+FFFF
  EXPECT_EQ(renderable_text("bad\xff"), "bad\xEF\xBF\xBD");            // replaced, then kept
  EXPECT_EQ(renderable_text("中文 𠀀"), "中文 𠀀");
}

}  // namespace
}  // namespace kb::report
