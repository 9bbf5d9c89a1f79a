// The PDF rendering: the HTML document byte for byte, the CJK font search, and real
// readers over the PDFs we write (text, fonts, positions, line and page breaks).
#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "fixtures.h"
#include "report/pdf.h"
#include "report/pdf_html.h"
#include "support.h"

namespace kb::report {
namespace {

namespace fs = std::filesystem;
using test::chinese_fixture;
using test::english_fixture;

// Tests that need CJK glyphs are skipped when this font is not usable.
constexpr const char* kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Compares the whole string, so a change to the stylesheet, the labels or even a line feed in the
// generator has to be made here too.
TEST(PdfHtml, TheDocumentByteForByte) {
  ReportFields f;
  f.title = "A <b>bold</b> & \"c\"";
  f.author = "bob";
  f.summary = "S1\nS2";
  // The two headers fix the column count. The row with only one cell gets &nbsp; for the second,
  // the three-cell row loses its "3", and the number 1 is written as text. Body text splits at the
  // blank line into trimmed paragraphs x and y. The second section has only blank bullets, so no
  // list is written and just an empty line remains.
  f.sections = json::array(
      {json{{"heading", "H"}, {"body", "x\n\n  y "}, {"bullets", json::array({"b1", " "})},
            {"table", json{{"headers", json::array({"h1", "h2"})},
                           {"rows", json::array({json::array({"", " v<1> "}), json::array({"only"}),
                                                 json::array({1, "2", "3"})})}}}},
       json{{"heading", "Second"}, {"bullets", json::array({"", " "})}}});
  // A source without a title is shown by its file; one with a title shows only that title,
  // escaped.
  f.sources = json::array({json{{"title", ""}, {"file", "summaries/a.md"}}, json{{"title", "T&T"}, {"file", "x"}}});
  f.lang = "en";
  f.generated_at = "2026-08-07 14:30";
  const std::string expected =
      "<html><head><meta charset='utf-8'><style>"
      "body { font-family: cjk; font-size: 11pt; line-height: 1.65; }\n"
      "h1 { font-size: 20pt; margin-bottom: 4pt; }\n"
      "h2 { font-size: 13pt; margin-top: 14pt; margin-bottom: 4pt; }\n"
      "p { margin: 4pt 0; }\n"
      "li { margin: 2pt 0; }\n"
      ".meta { font-size: 9pt; color: #666666; margin: 0; }\n"
      "table { border-collapse: collapse; width: 100%; font-size: 8.5pt; margin: 6pt 0 10pt 0; }\n"
      "th, td { border: 1px solid #b0b0b0; padding: 3pt 5pt; text-align: left; vertical-align: top; }\n"
      "th { background-color: #eeeeee; font-weight: bold; }\n"
      ".aitag { font-size: 9pt; color: #b03030; font-weight: bold; margin: 0 0 2pt 0; }\n"
      ".ainotice { font-size: 8.5pt; color: #888888; font-style: italic; margin-top: 16pt; }\n"
      "</style></head><body>"
      "<h1>A &lt;b&gt;bold&lt;/b&gt; &amp; \"c\"</h1>\n"
      "<p class='aitag'>[AI-generated]</p>\n"
      "<p class='meta'>Generated: 2026-08-07 14:30 · Author: bob</p>\n"
      "<h2>Summary</h2>\n"
      "<p>S1\nS2</p>\n"
      "<h2>1. H</h2>\n"
      "<p>x</p>\n"
      "<p>y</p>\n"
      "<ul><li>b1</li></ul>\n"
      "<table><thead><tr><th>h1</th><th>h2</th></tr></thead><tbody>"
      "<tr><td>&nbsp;</td><td>v&lt;1&gt;</td></tr><tr><td>only</td><td>&nbsp;</td></tr><tr><td>1</td><td>2</td></tr>"
      "</tbody></table>\n"
      "<h2>2. Second</h2>\n"
      "\n"
      "<h2>Sources</h2><ol>\n"
      "<li>summaries/a.md</li>\n"
      "<li>T&amp;T</li>\n"
      "</ol>\n"
      "<p class='ainotice'>This report was compiled automatically by AI from the knowledge base. It may contain errors "
      "or omissions — verify against the original documents before relying on it.</p>"
      "</body></html>";
  EXPECT_EQ(pdf_html(ReportDoc(f)), expected);
}

TEST(PdfHtml, StylesheetByFontAndLanguage) {
  // Only the first line of the stylesheet is compared, cut at its line feed. With these arguments
  // the body rule names no font family and lets lines break inside words.
  EXPECT_EQ(pdf_stylesheet(false, true).substr(0, pdf_stylesheet(false, true).find('\n')),
            "body { font-size: 11pt; line-height: 1.65; word-break: break-all; }");
  ReportFields f;
  f.title = "t";
  f.topic = "主題";
  // With no language set the page is laid out as Chinese: the label and the topic are both 主題,
  // which is why the word appears twice.
  f.lang = "";
  const std::string html = pdf_html(ReportDoc(f));
  EXPECT_NE(html.find("word-break: break-all"), std::string::npos);
  EXPECT_NE(html.find("<p class='meta'>主題:主題</p>"), std::string::npos);
  // For the stylesheet a regional tag such as en-us counts as English, although the text
  // conversion in ReportDoc spares only exactly "en".
  f.lang = "en-us";
  EXPECT_EQ(pdf_html(ReportDoc(f)).find("word-break"), std::string::npos);
}

// ---- Font search.

class FontSearchTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests below can rely on
  // the font being there.
  void SetUp() override {
    if (!font_usable(kNoto)) GTEST_SKIP() << "no Noto CJK font";
  }
  // Writes a small shell program that stands in for the font configuration tool. The owner's
  // execute permission is needed, since the search starts it as a program.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    test::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  test::TempDir dir_;
};

TEST_F(FontSearchTest, SkipsMissingLatinOnlyAndNonFontCandidates) {
  test::write_file(dir_.path() / "fake.ttc", "not a font at all");
  FontSearch s;
  // The usable font stands last, so it is found only if the three before it are passed over
  // without ending the search.
  s.candidates = {dir_.path() / "missing.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir_.path() / "fake.ttc",
                  kNoto};
  s.fc_match = "";
  EXPECT_EQ(_find_cjk_font(s), fs::path(kNoto));
  // With the good entry removed, the same three candidates must give no font at all.
  s.candidates.pop_back();
  EXPECT_EQ(_find_cjk_font(s), std::nullopt);
  EXPECT_FALSE(font_usable(dir_.path()));  // a folder
}

TEST_F(FontSearchTest, AsksTheFontConfigurationLast) {
  FontSearch s;
  s.candidates = {dir_.path() / "missing.ttc"};
  // The blanks around the printed path must be trimmed before it is used as a file name.
  s.fc_match = script("fc-ok", std::string("echo '  ") + kNoto + "  '").string();
  EXPECT_EQ(_find_cjk_font(s), fs::path(kNoto));
  // The path a tool prints is checked like a candidate: a font without CJK glyphs is refused even
  // though the tool succeeded.
  s.fc_match = script("fc-latin", "printf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").string();
  EXPECT_EQ(_find_cjk_font(s), std::nullopt);
  // The printed path is a good one here, so only the exit code 3 can be the reason for refusing
  // it.
  s.fc_match = script("fc-fail", std::string("echo ") + kNoto + "; exit 3").string();
  EXPECT_EQ(_find_cjk_font(s), std::nullopt);
  s.fc_match = (dir_.path() / "no-such-program").string();
  EXPECT_EQ(_find_cjk_font(s), std::nullopt);
}

TEST_F(FontSearchTest, ASlowFontConfigurationIsEndedAtItsLimit) {
  FontSearch s;
  // The script would print a usable font after 30 seconds. Getting none in less than 20 shows that
  // the search ended the wait itself and did not take the late answer.
  s.fc_match = script("fc-slow", std::string("sleep 30; echo ") + kNoto).string();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_find_cjk_font(s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---- Real readers over our PDFs.

class PdfReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("pdftotext")) GTEST_SKIP() << "poppler tools not installed";
    if (!font_usable(kNoto)) GTEST_SKIP() << "no Noto CJK font";
  }
  // The "out" folder is not made here, so rendering has to create the missing parent folder.
  fs::path write(const ReportDoc& r, const std::string& name) { return render_pdf(r, dir_.path() / "out" / name); }
  // A reader that fails gives empty text, which makes the searches for expected pieces fail and
  // print what was read.
  std::string text(const fs::path& pdf) { return test::run_tool({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"}).value_or(""); }
  test::TempDir dir_;
};

TEST_F(PdfReaders, TheTextOfBothReports) {
  const std::string zh = text(write(chinese_fixture(), "zh.pdf"));
  // Markup in the title must come out as literal characters, and the line feed in the summary as a
  // blank. The first heading gets the number 1, while "3. 結論" keeps the number it brought and is
  // not numbered again.
  for (const char* piece : {"資安<b>韌性</b> &amp; 報告", "【由 AI 生成】", "產生者:alice", "主題:韌性法案", "第一行摘要。 第二行摘要。",
                            "1. 背景", "背景說明第一段。", "第二段落文字", "要點一", "要點二", "型號", "短值", "3. 結論",
                            "單一要點", "資料來源", "來源一", "summaries/b.md"})
    EXPECT_NE(zh.find(piece), std::string::npos) << piece << "\n" << zh;
  EXPECT_EQ(zh.find("資安韌性 "), std::string::npos);
  // The fixture is written in Simplified characters, so finding one of these words would mean a
  // field escaped the conversion.
  for (const char* simplified : {"资安", "报告", "要点", "结论", "来源"}) EXPECT_EQ(zh.find(simplified), std::string::npos);
  // This is the fourth cell of a row under three headers.
  EXPECT_EQ(zh.find("dropped extra"), std::string::npos);

  const std::string en = text(write(english_fixture(), "en.pdf"));
  for (const char* piece : {"Resilience <b>Act</b> &amp; Notes", "[AI-generated]", "Author: bob", "Topic: Resilience act",
                            "First summary line. Second summary line.", "1. Background", "Paragraph two text",
                            "Point one", "Model", "long value", "3. Results", "Sources", "Source one"})
    EXPECT_NE(en.find(piece), std::string::npos) << piece << "\n" << en;
}

// Traditional reports take the collection's Traditional face (Noto's face 0 is Japanese,
// whose shapes differ), Simplified ones its Simplified face; the face is embedded.
TEST_F(PdfReaders, EmbedsTheCjkFaceOfTheReportLanguage) {
  for (const auto& [lang, face] : {std::pair{"zh", "CJKtc"}, std::pair{"zh-TW", "CJKtc"}, std::pair{"zh-CN", "CJKsc"}}) {
    // The language is changed in the JSON form and read back, because the fixture itself always
    // sets "zh". The text is already Traditional by then; only the choice of face differs between
    // the rounds.
    json stored = chinese_fixture().to_dict();
    stored["lang"] = lang;
    const ReportDoc doc = ReportDoc::from_json(stored);
    const auto fonts = test::run_tool({"pdffonts", write(doc, std::string(lang) + ".pdf").string()});
    ASSERT_TRUE(fonts);
    bool embedded = false;
    for (const auto& line : core::split_lines(*fonts)) {
      EXPECT_EQ(line.find("CJKjp"), std::string::npos) << lang << "\n" << *fonts;
      // The line naming the wanted face must also show two neighbouring "yes" columns, which
      // pdffonts uses for embedded and subset. A face that is merely named does not count.
      if (line.find(face) != std::string::npos && core::Regex(R"(\syes\s+yes\s)").test(line)) embedded = true;
    }
    EXPECT_TRUE(embedded) << lang << "\n" << *fonts;
  }
}

TEST(FontFaces, TheRegionalFaceOfACollection) {
  if (!font_usable(kNoto)) GTEST_SKIP() << "no Noto CJK font";
  // Face names as FreeType reads them from the collection.
  const auto family = [](int face) {
    return test::run_tool({"fc-query", "-i", std::to_string(face), "-f", "%{family[0]}", kNoto}).value_or("");
  };
  EXPECT_EQ(family(face_for_script(kNoto, false)), "Noto Sans CJK TC");
  EXPECT_EQ(family(face_for_script(kNoto, true)), "Noto Sans CJK SC");
  EXPECT_EQ(pdf_font_family("zh"), std::string(PDF_FONT_FAMILY));
  EXPECT_EQ(pdf_font_family("en"), std::string(PDF_FONT_FAMILY));
  EXPECT_EQ(pdf_font_family("zh-CN"), std::string(PDF_FONT_FAMILY_SC));
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";  // one face: face 0 for both
  if (fs::exists(dejavu)) EXPECT_EQ(face_for_script(dejavu, false), 0);
}

// The words pdftotext -bbox reports, with their top edges.
std::vector<std::pair<std::string, double>> words(const fs::path& pdf) {
  const auto html = test::run_tool({"pdftotext", "-bbox", "-enc", "UTF-8", pdf.string(), "-"});
  std::vector<std::pair<std::string, double>> out;
  if (!html) return out;
  // The first group is the top edge and the second the word, so the pairs below are filled in the
  // opposite order.
  static const core::Regex word(R"re(<word xMin="[0-9.]+" yMin="([0-9.]+)"[^>]*>([^<]*)</word>)re");
  for (const auto& m : word.find_all(*html)) out.emplace_back(m.str(2), std::stod(m.str(1)));
  return out;
}

TEST_F(PdfReaders, TableColumnsSideBySide) {
  for (const auto& [report, headers] : {std::pair{chinese_fixture(), std::vector<std::string>{"型號", "功率", "備註"}},
                                        std::pair{english_fixture(), std::vector<std::string>{"Model", "Power", "Remarks"}}}) {
    // Each report is written under its own language name, so the second does not overwrite the
    // first.
    const auto ws = words(write(report, report.lang() + ".pdf"));
    std::vector<double> tops;
    for (const auto& h : headers)
      for (const auto& [w, y] : ws)
        if (w == h) tops.push_back(y);
    // Exactly three matches means each header was extracted whole and once. This has to stop the
    // test, since the next lines index all three entries.
    ASSERT_EQ(tops.size(), 3u) << report.lang();
    // Equal top edges within one point mean the headers share a line instead of being stacked.
    EXPECT_NEAR(tops[0], tops[1], 1.0);
    EXPECT_NEAR(tops[0], tops[2], 1.0);
    // The cells of the short row sit on one line too: A1 and its third cell.
    double a1 = -1, third = -1;
    for (const auto& [w, y] : ws) {
      if (w == "A1") a1 = y;
      if (w == "短值") third = y;
    }
    EXPECT_NEAR(a1, third, 1.0);
  }
}

TEST_F(PdfReaders, ChineseLinesAndPagesBreakWithoutBlanks) {
  const fs::path pdf = write(chinese_fixture(true), "long.pdf");
  const std::string out = text(pdf);
  EXPECT_NE(out.find('\f'), std::string::npos);
  const std::string para = test::long_chinese(4000);
  // The paragraph is split over many lines and at least one page, and pdftotext finds no
  // blank anywhere in it: only line and page ends.
  std::string joined;
  // Only line and page ends are removed, blanks stay. If the layout had put a blank or a hyphen at
  // a break, the paragraph of 4000 characters would no longer be found in one piece.
  for (char c : out)
    if (c != '\n' && c != '\f') joined += c;
  EXPECT_NE(joined.find(para), std::string::npos);
  const auto info = test::run_tool({"pdfinfo", pdf.string()});
  ASSERT_TRUE(info);
  // Accepts 3 to 9 or any two digits, so three pages pass and two do not.
  EXPECT_TRUE(core::Regex(R"(Pages:\s+([3-9]|\d\d))").test(*info)) << *info;
}

TEST_F(PdfReaders, EnglishLinesBreakAtBlanksAndKeepThem) {
  const fs::path pdf = write(english_fixture(true), "long.pdf");
  const std::string out = text(pdf);
  EXPECT_NE(out.find('\f'), std::string::npos);
  std::string joined;
  // A line end stands where the paragraph had a blank, so it becomes one; the runs this can create
  // are then folded so that single blanks separate the words again.
  for (char c : out) joined += (c == '\n' || c == '\f') ? ' ' : c;
  joined = core::Regex(" +").replace(joined, [](const core::Match&) { return std::string(" "); });
  EXPECT_NE(joined.find(test::long_english(900)), std::string::npos);
  // Every line ends at a whole word.
  const std::string para = " " + test::long_english(900) + " ";
  for (const auto& line : core::split_lines(out)) {
    const std::string l = core::trim(line);
    if (l.rfind("resilience0", 0) == 0 || l.empty()) continue;
    // The search is case-sensitive, so titles with "Resilience" are passed over and only lines of
    // the generated paragraph are checked.
    if (l.find("resilience") == std::string::npos && l.find("vendor") == std::string::npos) continue;
    // Each word is looked up with a blank on both sides: "vendor3" is found, while a cut piece
    // such as "vend" is not.
    for (const auto& w : core::split(l, " "))
      EXPECT_NE(para.find(" " + w + " "), std::string::npos) << "cut word: " << w;
  }
}

TEST_F(PdfReaders, ATableRowLongerThanAPageContinues) {
  ReportFields f;
  f.title = "t";
  f.lang = "zh";
  // A cell of 6000 characters cannot fit on one page, so the row itself has to be split.
  const std::string cell = test::long_chinese(6000);
  f.sections = json::array({json{{"heading", "h"},
                                 {"table", json{{"headers", json::array({"甲", "乙"})},
                                                {"rows", json::array({json::array({"短", cell}), json::array({"尾", "末"})})}}}}});
  const fs::path pdf = write(ReportDoc(f), "row.pdf");
  const std::string out = text(pdf);
  std::string joined;
  for (char c : out)
    if (c != '\n' && c != '\f') joined += c;
  // The cell must read on without interruption, so neither the neighbouring column nor a repeated
  // header may come between its parts.
  EXPECT_NE(joined.find(cell), std::string::npos);
  // This character occurs only in the last row, which must still follow after the split one.
  EXPECT_NE(out.find("末"), std::string::npos);
  const auto info = test::run_tool({"pdfinfo", pdf.string()});
  ASSERT_TRUE(info);
  EXPECT_TRUE(core::Regex(R"(Pages:\s+([3-9]|\d\d))").test(*info)) << *info;
}

TEST_F(PdfReaders, AnEnglishReportKeepsItsCharacters) {
  ReportFields f;
  f.title = "English with 简体 text";
  f.lang = "en";
  const std::string out = text(write(ReportDoc(f), "en.pdf"));
  EXPECT_NE(out.find("English with 简体 text"), std::string::npos) << out;
}

TEST_F(PdfReaders, RendersWithoutACjkFont) {
  FontSearch none;
  none.fc_match = "";
  const std::string bytes = pdf_bytes(english_fixture(), none);
  // rfind from position 0 tests the beginning only: the bytes must open with the PDF signature.
  EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
}

TEST_F(PdfReaders, ReportsRenderFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<size_t> sizes(4);
  // Each thread writes its own element of a vector that is never resized, so no lock is needed; i
  // is captured by value because the loop moves on. Even indexes render English and odd ones
  // Chinese.
  for (size_t i = 0; i < sizes.size(); ++i)
    threads.emplace_back([&, i] { sizes[i] = pdf_bytes(i % 2 ? chinese_fixture() : english_fixture()).size(); });
  // The sizes may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (size_t s : sizes) EXPECT_GT(s, 1000u);
}

}  // namespace
}  // namespace kb::report
