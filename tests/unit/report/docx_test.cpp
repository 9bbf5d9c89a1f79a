// The Word rendering: section numbering, the AI tag, the document's parts and their XML,
// and real readers over the files we write.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "core/files.h"
#include "core/text.h"
#include "settings/config.h"
#include "fixtures.h"
#include "report/docx.h"
#include "support.h"

namespace kb::report {
namespace {

using test::chinese_fixture;
using test::english_fixture;
namespace fs = std::filesystem;

// A heading that already starts with a number keeps it; any other gets the section's position in
// front. Blanks at the start are trimmed in both cases.
TEST(NumberedHeading, KeepsNumbersAndNumbersTheRest) {
  struct Case {
    int i;
    const char* heading;
    const char* out;
  };
  // Digits count as a number only with a separator or blank and some text after them, so "7" alone
  // becomes "2. 7". Two digits are accepted and four are not: "12 months" stays as it is, while
  // "2024 revenue" is numbered. Full-width and Arabic-Indic digits and the ideographic blank count
  // as well. An empty heading gives "4." with no blank at the end.
  for (const Case& c : {Case{1, "3. Results", "3. Results"}, Case{1, "第二章 背景", "第二章 背景"},
                        Case{2, "Results", "2. Results"}, Case{4, "", "4."}, Case{4, "   ", "4."},
                        Case{1, "2024 revenue", "1. 2024 revenue"}, Case{1, "12 months", "12 months"},
                        Case{1, "  7、概況", "7、概況"}, Case{3, "第 12 節 範圍", "第 12 節 範圍"},
                        Case{1, "１．全形", "１．全形"}, Case{1, "٣) Arabic-Indic digit", "٣) Arabic-Indic digit"},
                        Case{5, "1234. Too many digits", "5. 1234. Too many digits"}, Case{2, "7", "2. 7"},
                        Case{1, "12\u3000ideographic blank", "12\u3000ideographic blank"}}) {
    EXPECT_EQ(_numbered_heading(c.i, c.heading), c.out) << c.heading;
  }
}

TEST(AiTag, BracketsByLanguage) {
  EXPECT_EQ(_ai_tag("en"), "[AI-generated]");
  EXPECT_EQ(_ai_tag("en-gb"), "[AI-generated]");
  EXPECT_EQ(_ai_tag("zh"), "【由 AI 生成】");
  // An empty language falls back to the configured one. The variable has to be set before
  // reload(), which reads the settings again.
  test::EnvGuard kb("KB_LANG", std::string("zh"));
  settings::reload();
  EXPECT_EQ(_ai_tag(""), "【由 AI 生成】");
}

// The texts of the document's paragraphs, with their styles, in order.
std::vector<std::pair<std::string, std::string>> paragraphs(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  std::vector<std::pair<std::string, std::string>> out;
  // The path takes only paragraphs directly under the body, so text in table cells is not
  // returned; the table's content has its own test.
  for (auto p : doc.select_nodes("/w:document/w:body/w:p")) {
    std::string text;
    for (auto r : p.node().children("w:r"))
      for (auto part : r.children()) {
        if (std::string(part.name()) == "w:t") text += part.text().get();
        // A line break inside a paragraph becomes a newline, which lets the tests tell it from the
        // start of a new paragraph.
        if (std::string(part.name()) == "w:br") text += "\n";
      }
    // pugixml returns empty nodes and empty strings for absent children, so a paragraph without a
    // style gives "" here.
    out.emplace_back(p.node().child("w:pPr").child("w:pStyle").attribute("w:val").value(), text);
  }
  return out;
}

TEST(RenderDocx, ThePartsInTheirOrder) {
  const auto paras = paragraphs(docx_document(chinese_fixture()).document_xml());
  // The title's <b> and &amp; must come back as literal characters, which shows that they were
  // escaped once when written and not taken as markup. The two summary lines share one paragraph,
  // while the background text is split into two.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Title", "資安<b>韌性</b> &amp; 報告"},
      {"", "【由 AI 生成】"},
      {"", "產生時間:2026-08-07 14:30    產生者:alice\n主題:韌性法案"},
      {"Heading1", "摘要"},
      {"", "第一行摘要。\n第二行摘要。"},
      {"Heading1", "1. 背景"},
      {"", "背景說明第一段。"},
      {"", "第二段落文字"},
      {"ListBullet", "要點一"},
      {"ListBullet", "要點二"},
      {"", ""},  // after the table
      {"Heading1", "3. 結論"},
      {"", "結論文字。"},
      {"ListBullet", "單一要點"},
      {"Heading1", "資料來源"},
      {"ListNumber", "來源一"},
      {"ListNumber", "summaries/b.md"},
      {"", ""},
      {"", "本報告由 AI 依知識庫內容自動彙整,可能有錯誤或遺漏,引用前請對照原始文件核實。"}};
  EXPECT_EQ(paras, expected);
}

// With no author and no topic the meta line holds just the time, with no label or separator left
// over. Title, AI tag and meta line are the first three paragraphs, hence the fixed indexes.
TEST(RenderDocx, MetaLineWithoutAuthorOrTopic) {
  ReportFields f;
  f.title = "T";
  f.lang = "en";
  f.generated_at = "2026-01-02 03:04";
  const auto paras = paragraphs(docx_document(ReportDoc(f)).document_xml());
  ASSERT_GE(paras.size(), 3u);
  EXPECT_EQ(paras[2].second, "Generated: 2026-01-02 03:04");
  EXPECT_EQ(paras[1].second, "[AI-generated]");
}

TEST(RenderDocx, TableRowsFilledOrCutToTheHeaders) {
  const std::string xml = docx_document(chinese_fixture()).document_xml();
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  const auto tbl = doc.select_node("//w:tbl").node();
  ASSERT_TRUE(tbl);
  EXPECT_STREQ(tbl.child("w:tblPr").child("w:tblStyle").attribute("w:val").value(), "LightGrid-Accent1");
  // Cells keep a margin on every side (text off the borders), in the table's properties
  // in schema order and in its style.
  std::vector<std::string> order;
  for (auto c : tbl.child("w:tblPr").children()) order.push_back(c.name());
  // The schema defines these children as a sequence, so their order is part of a valid document
  // and not a matter of taste.
  EXPECT_EQ(order, (std::vector<std::string>{"w:tblStyle", "w:tblW", "w:tblCellMar", "w:tblLook"}));
  pugi::xml_document styles;
  ASSERT_TRUE(styles.load_string(DocxDocument::styles_xml().c_str()));
  // The margins are checked twice, in the table itself and in the style it names, so that neither
  // place can lose them unnoticed.
  for (const auto mar : {tbl.child("w:tblPr").child("w:tblCellMar"),
                         styles.select_node("//w:style[@w:styleId='LightGrid-Accent1']/w:tblPr/w:tblCellMar").node()})
    for (const char* side : {"w:top", "w:left", "w:bottom", "w:right"}) {
      EXPECT_GT(mar.child(side).attribute("w:w").as_int(), 0) << side;
      EXPECT_STREQ(mar.child(side).attribute("w:type").value(), "dxa") << side;
    }
  std::vector<std::vector<std::string>> cells;
  for (auto tr : tbl.children("w:tr")) {
    cells.emplace_back();
    // Only the first run of a cell's first paragraph is read; an empty cell gives "".
    for (auto tc : tr.children("w:tc")) cells.back().push_back(tc.child("w:p").child("w:r").child("w:t").text().get());
  }
  // Each row ends up with three cells, as many as there are headers: B2 is filled with two empty
  // ones, and a longer row is cut.
  EXPECT_EQ(cells, (std::vector<std::vector<std::string>>{
                       {"型號", "功率", "備註"}, {"A1", "", "短值"}, {"B2", "", ""}, {"C3", "5W", "long value"}}));
  // Header runs bold 9 pt, cell runs 9 pt.
  const auto head_rpr = tbl.child("w:tr").child("w:tc").child("w:p").child("w:r").child("w:rPr");
  EXPECT_TRUE(head_rpr.child("w:b"));
  // Font sizes are given in half-points, so 18 means 9 pt.
  EXPECT_STREQ(head_rpr.child("w:sz").attribute("w:val").value(), "18");
  // No table without rows or headers.
  DocxDocument empty;
  _docx_table(empty, SectionTable{{"h"}, {}});
  _docx_table(empty, SectionTable{{}, {{"x"}}});
  EXPECT_EQ(empty.document_xml().find("w:tbl"), std::string::npos);
}

// East Asian characters take their font from the eastAsia attribute and Latin ones from ascii. A
// run that sets only one of them would show mixed text in two different fonts.
TEST(RenderDocx, RunsCarryBothFontsInSchemaOrder) {
  const std::string xml = docx_document(chinese_fixture()).document_xml();
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  size_t runs = 0;
  for (auto r : doc.select_nodes("//w:r")) {
    ++runs;
    const auto rpr = r.node().child("w:rPr");
    ASSERT_TRUE(rpr);
    EXPECT_STREQ(rpr.child("w:rFonts").attribute("w:eastAsia").value(), DOCX_RUN_FONT);
    EXPECT_STREQ(rpr.child("w:rFonts").attribute("w:ascii").value(), DOCX_RUN_FONT);
    // rFonts, b, bCs, i, iCs, color, sz, szCs: each name's rank never goes down.
    const std::vector<std::string> order = {"w:rFonts", "w:b", "w:bCs", "w:i", "w:iCs", "w:color", "w:sz", "w:szCs"};
    size_t last = 0;
    for (auto child : rpr.children()) {
      const auto at = std::find(order.begin(), order.end(), child.name());
      // An element that is not in the list stops the test here, because the position computed
      // below would mean nothing for it.
      ASSERT_NE(at, order.end()) << child.name();
      EXPECT_GE(static_cast<size_t>(at - order.begin()), last);
      last = at - order.begin();
    }
  }
  // The checks in the loop would pass for a document without runs; this makes sure that there was
  // something to check.
  EXPECT_GT(runs, 10u);
  // The AI tag: bold, 9 pt, B03030; the notice italic 8.5 pt, 888888.
  EXPECT_NE(xml.find(R"(<w:b/><w:bCs/><w:color w:val="B03030"/><w:sz w:val="18"/>)"), std::string::npos);
  // Again half-points: 17 is 8.5 pt. The search is on the raw text, so it also fixes the exact
  // order and form of the elements.
  EXPECT_NE(xml.find(R"(<w:i/><w:iCs/><w:color w:val="888888"/><w:sz w:val="17"/>)"), std::string::npos);
}

// XML 1.0 forbids most control characters and U+FFFE, even in escaped form, and the bytes \xff and
// \xfe are not valid UTF-8. A single one left in a part would make the whole part unreadable, so
// they have to be handled before writing.
TEST(RenderDocx, PartsAreWellFormedEvenWithCharactersXmlCannotCarry) {
  ReportFields f;
  f.title = "bad\x01title\xEF\xBF\xBE";
  f.summary = "bad bytes \xff\xfe end";
  f.sections = json::array({json{{"heading", "h\x0b"}, {"body", "b\x1f"}}});
  f.lang = "en";
  const DocxDocument d = docx_document(ReportDoc(f));
  for (const std::string& xml : {d.document_xml(), DocxDocument::styles_xml(), DocxDocument::numbering_xml()}) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml.substr(0, 200);
  }
  // The control character is removed without a substitute, so the text on both sides of it joins
  // up.
  EXPECT_NE(d.document_xml().find("badtitle"), std::string::npos);
  const std::string styles = DocxDocument::styles_xml();
  // These are Word's built-in style names, which differ from the ids used in paragraphs: the id
  // Heading1 has the name "heading 1", in lower case.
  for (const char* name : {"Normal", "Title", "heading 1", "List Bullet", "List Number", "Light Grid Accent 1"})
    EXPECT_NE(styles.find(std::string("w:name w:val=\"") + name + "\""), std::string::npos) << name;
}

// ---- Real readers.

class DocxReaders : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Nothing in this class creates the out directory, so the tests rely on render_docx to make it.
  // The path it returns is handed to the reader.
  fs::path write(const ReportDoc& r, const std::string& name) { return render_docx(r, dir_.path() / "out" / name); }
};

void expect_report_text(const std::string& text, const std::vector<std::string>& pieces) {
  // Text and pieces go through the same squeeze, so they are compared in one form. Each piece is
  // searched from the start; their order is not checked.
  const std::string flat = test::squeeze(text);
  for (const auto& piece : pieces) EXPECT_NE(flat.find(test::squeeze(piece)), std::string::npos) << piece << "\n" << text;
}

const std::vector<std::string> kChinesePieces = {
    "資安<b>韌性</b> &amp; 報告", "【由 AI 生成】", "產生者:alice", "主題:韌性法案", "第一行摘要。", "第二行摘要。",
    "1. 背景", "背景說明第一段。", "第二段落文字", "要點一", "要點二", "型號", "功率", "備註", "短值", "long value",
    "3. 結論", "單一要點", "資料來源", "來源一", "summaries/b.md", "引用前請對照原始文件核實。"};
const std::vector<std::string> kEnglishPieces = {
    "Resilience <b>Act</b> &amp; Notes", "[AI-generated]", "Author: bob", "Topic: Resilience act", "First summary line.",
    "Second summary line.", "1. Background", "Paragraph two text", "Point one", "Point two", "Model", "Power", "long value",
    "3. Results", "Single point", "Sources", "Source one", "summaries/b.md", "verify against the original documents"};

TEST_F(DocxReaders, PandocReadsTheReport) {
  for (const auto& [report, pieces] : {std::pair{chinese_fixture(), kChinesePieces}, std::pair{english_fixture(), kEnglishPieces}}) {
    const fs::path file = write(report, report.lang() + ".docx");
    const auto text = test::run_tool({"pandoc", "-s", "-t", "plain", file.string()});
    // No result from run_tool counts as the tool not being installed, and the skip ends the test
    // for both languages.
    if (!text) GTEST_SKIP() << "pandoc not installed";
    expect_report_text(*text, pieces);
    EXPECT_EQ(text->find("dropped extra"), std::string::npos);
    // The title is written with 資安 in traditional characters; its simplified form must not turn up
    // in the file.
    if (report.lang() == "zh") EXPECT_EQ(text->find("资安"), std::string::npos);
  }
}

// GTEST_SKIP and ASSERT_TRUE return from the function they stand in, so this helper has to be
// void. They end only the helper, which is enough because each test does nothing but call it.
void office_reads(const fs::path& dir, const ReportDoc& report, const std::vector<std::string>& pieces) {
  const fs::path file = render_docx(report, dir / "in" / (report.lang() + ".docx"));
  // A profile of its own inside the temporary directory keeps the run apart from the user's
  // settings and from a LibreOffice that is already open.
  const fs::path profile = dir / "profile";
  const auto out = test::run_tool({"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                                   "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (dir / "txt").string(), file.string()});
  if (!out) GTEST_SKIP() << "LibreOffice not installed";
  // The converter names its output after the input file, so zh.docx becomes zh.txt in the output
  // directory.
  const auto text = core::read_file_if_exists(dir / "txt" / (report.lang() + ".txt"));
  // The tool can run and still produce no file; its own output is then printed as the explanation.
  ASSERT_TRUE(text) << *out;
  expect_report_text(*text, pieces);
}

TEST_F(DocxReaders, LibreOfficeReadsTheChineseReport) { office_reads(dir_.path(), chinese_fixture(), kChinesePieces); }
TEST_F(DocxReaders, LibreOfficeReadsTheEnglishReport) { office_reads(dir_.path(), english_fixture(), kEnglishPieces); }

}  // namespace
}  // namespace kb::report
