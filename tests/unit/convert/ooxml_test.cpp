// Workbook and slide-deck readers on packages zipped by the tests.
#include "convert/ooxml.h"

#include <gtest/gtest.h>

#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;

// A cell's s attribute is a zero-based position in cellXfs, not a format id: s="1" reaches the
// built-in date format 14, s="2" the custom date and time format 164, and s="3" format 165. The d
// in format 165 is quoted, so it is literal text and must not turn the number into a date.
// Reordering the xf entries changes the meaning of the s values used in the tests below.
const std::string kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"0.00&quot;d&quot;\"/></numFmts>"
    "<cellXfs count=\"4\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
    "</cellXfs></styleSheet>";

// The cells go in as raw XML, and r is the row number counted from one; it has to agree with the
// numbers inside the cell references.
std::string row(int r, const std::string& cells) { return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>"; }
// Builds a column A cell with its text inline, so a label needs no entry in the shared string
// table. The text is not escaped, so it must already be valid XML.
std::string label(int r, const std::string& text) {
  return "<c r=\"A" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// Builds the column B cell beside a label. The attrs text is placed directly after the closing
// quote of the reference, so a non-empty one must begin with a space, as in " s=\"1\"".
std::string value(int r, const std::string& attrs, const std::string& inner) {
  return "<c r=\"B" + std::to_string(r) + "\"" + attrs + ">" + inner + "</c>";
}

// One workbook carries all the cases, and the single comparison at the end also fixes the sheet
// order, the blank lines between blocks and which sheets are left out.
TEST(ConvertXlsx, StoredValuesDatesAndStrings) {
  TempDir dir;
  // Row 1 becomes the table header and the rows after it hold one case each. A t="s" cell stores
  // an index into the shared strings, so 0 gives "value". For serial 45356.573032407405 the whole
  // part is 2024-03-05 and the fraction times 86400 is 49510 seconds, or 13:45:10, shown without
  // its seconds. Serials 1 and 61 stand on either side of 60, the 29 February 1900 that
  // spreadsheets count though it did not exist. A formula without a stored value gives an empty
  // cell, as nothing is calculated.
  std::string values = kb::test::sheet_xml(
      row(1, label(1, "kind") + value(1, " t=\"s\"", "<v>0</v>")) +
      row(2, label(2, "whole") + value(2, "", "<v>3.0</v>")) +
      row(3, label(3, "half") + value(3, "", "<v>2.5</v>")) +
      row(4, label(4, "big") + value(4, "", "<v>1234567.5</v>")) +
      row(5, label(5, "int") + value(5, "", "<v>42</v>")) +
      row(6, label(6, "midnight") + value(6, " s=\"1\"", "<v>45356</v>")) +
      row(7, label(7, "afternoon") + value(7, " s=\"2\"", "<v>45356.573032407405</v>")) +
      row(8, label(8, "time") + value(8, " s=\"1\"", "<v>0.5</v>")) +
      row(9, label(9, "flag") + value(9, " t=\"b\"", "<v>1</v>")) +
      row(10, label(10, "formula") + value(10, "", "<f>B5/7</f><v>6</v>")) +
      row(11, label(11, "stale") + value(11, "", "<f>B5/7</f>")) +
      row(12, label(12, "error") + value(12, " t=\"e\"", "<v>#DIV/0!</v>")) +
      row(13, label(13, "quoted d") + value(13, " s=\"3\"", "<v>7</v>")) +
      row(14, label(14, "iso") + value(14, " t=\"d\"", "<v>2024-03-05T13:45:10</v>")) +
      row(15, label(15, "escaped") + value(15, " t=\"s\"", "<v>1</v>")) +
      row(16, label(16, "first day") + value(16, " s=\"1\"", "<v>1</v>")) +
      row(17, label(17, "after leap") + value(17, " s=\"1\"", "<v>61</v>")));
  // The first row has one filled cell above a wider table, so it comes out as a bold line and the
  // next row becomes the header. Its text is joined from two runs, while the phonetic run (rPh) is
  // left out. The bar in "Tea|Milk" must be escaped or it would split the table cell.
  std::string prices = kb::test::sheet_xml(
      row(1, "<c r=\"A1\" t=\"inlineStr\"><is><r><t>Price </t></r><r><t>list</t></r><rPh><t>ignored</t></rPh></is></c>") +
      row(2, "<c r=\"A2\" t=\"inlineStr\"><is><t>Item</t></is></c><c r=\"B2\" t=\"inlineStr\"><is><t>Price</t></is></c>") +
      row(3, "<c r=\"A3\" t=\"inlineStr\"><is><t>Tea|Milk</t></is></c><c r=\"B3\"><v>3</v></c>"));
  // A cell that exists but holds no value does not make a sheet worth showing, so the expected
  // text has no heading for this one.
  std::string empty = kb::test::sheet_xml("<row r=\"1\"><c r=\"A1\"/></row>");
  // Cells placed by reference: the empty column A stays, the gap column C is padded.
  std::string sparse = kb::test::sheet_xml(row(2, "<c r=\"B2\"><v>1</v></c><c r=\"D2\"><v>2</v></c>") +
                                           row(5, "<c r=\"B5\"><v>3</v></c><c r=\"C5\"><v>4</v></c>"));
  // Any prefix may name the main namespace; the default namespace here is another one.
  std::string prefixed =
      "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns=\"urn:other\">"
      "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>10</x:v></x:c><x:c r=\"B1\"><x:v>20</x:v></x:c></x:row>"
      "<row><c><v>99</v></c></row></x:sheetData></x:worksheet>";
  // The strict conformance class names the same vocabulary with another URI.
  std::string strict =
      "<worksheet xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><sheetData><row r=\"1\">"
      "<c r=\"A1\" t=\"inlineStr\"><is><t>strict</t></is></c><c r=\"B1\"><v>1</v></c></row></sheetData></worksheet>";
  // The list after the sheets is the shared string table. Its second entry holds _x000D_, the
  // workbook escape for a carriage return, which has to come out as a space because a line break
  // would end the table row.
  kb::test::make_xlsx(dir / "book.xlsx",
                      {{"Values", values}, {"Prices", prices}, {"Empty", empty}, {"Sparse", sparse},
                       {"Prefixed", prefixed}, {"Strict", strict}},
                      {"value", "a_x000D_b"}, kStyles);

  // In Sparse, rows 2 and 5 become neighbours because the missing rows between them are dropped,
  // and both are padded to four columns by the reference D2. In Prefixed, the 99 is absent because
  // its unprefixed row belongs to the other namespace.
  EXPECT_EQ(convert_xlsx(dir / "book.xlsx"),
            "## Values\n\n"
            "| kind | value |\n| --- | --- |\n"
            "| whole | 3 |\n| half | 2.5 |\n| big | 1.23457e+06 |\n| int | 42 |\n"
            "| midnight | 2024-03-05 |\n| afternoon | 2024-03-05 13:45 |\n| time | 12:00:00 |\n"
            "| flag | TRUE |\n| formula | 6 |\n| stale |  |\n| error | #DIV/0! |\n| quoted d | 7 |\n"
            "| iso | 2024-03-05 13:45 |\n| escaped | a b |\n| first day | 1900-01-01 |\n"
            "| after leap | 1900-03-01 |\n\n"
            "## Prices\n\n**Price list**\n\n| Item | Price |\n| --- | --- |\n| Tea\\|Milk | 3 |\n\n"
            "## Sparse\n\n|  | 1 |  | 2 |\n| --- | --- | --- | --- |\n|  | 3 | 4 |  |\n\n"
            "## Prefixed\n\n| 10 | 20 |\n| --- | --- |\n\n"
            "## Strict\n\n| strict | 1 |\n| --- | --- |");
}

// The last argument of make_xlsx selects the 1904 date system, whose day zero is 1904-01-01.
TEST(ConvertXlsx, DateSystem1904) {
  TempDir dir;
  // The two date systems lie 1462 days apart, so 43894 here is the same day as 45356 in the test
  // above: 45356 - 1462 = 43894. Serial 1 is the day after day zero, hence 1904-01-02.
  kb::test::make_xlsx(dir / "mac.xlsx",
                      {{"S", kb::test::sheet_xml(row(1, label(1, "d") + value(1, " s=\"1\"", "<v>43894</v>")) +
                                                 row(2, label(2, "e") + value(2, " s=\"1\"", "<v>1</v>")))}},
                      {}, kStyles, true);
  EXPECT_EQ(convert_xlsx(dir / "mac.xlsx"), "## S\n\n| d | 2024-03-05 |\n| --- | --- |\n| e | 1904-01-02 |");
}

// Tells two outcomes apart that both yield no text: a workbook that was read and has nothing in
// it, and one that could not be read. The console output shows which road was taken.
TEST(ConvertXlsx, AnEmptyWorkbookIsEmptyTextAndABrokenOneGoesToTheOfficeConverter) {
  TempDir dir;
  // Two sheets without rows, so the empty result must also be free of headings and of separators
  // between sheets.
  kb::test::make_xlsx(dir / "blank.xlsx", {{"A", kb::test::sheet_xml("")}, {"B", kb::test::sheet_xml("")}});
  kb::test::write_file(dir / "broken.xlsx", "PK not really");
  // Without LibreOffice the fallback's own failure is the conversion's failure; an empty
  // workbook never gets there.
  EnvGuard path("PATH", dir.path().string());
  // The notice about changing to the general converter goes to standard output, so a silent
  // capture proves that the blank workbook stayed with the reader.
  testing::internal::CaptureStdout();
  EXPECT_EQ(convert_xlsx(dir / "blank.xlsx"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  try {
    convert_xlsx(dir / "broken.xlsx");
    // Reaching this line means that no exception came; without it a silent success on the broken
    // file would pass the test.
    FAIL() << "expected the office converter's error";
  } catch (const std::runtime_error& e) {
    // This wording says that reading failed as well as that LibreOffice is missing, unlike the
    // messages for the legacy formats, which also name a second tool.
    EXPECT_EQ(std::string(e.what()), "無法轉換 .xlsx 檔:讀取失敗,且沒有安裝 LibreOffice(soffice)");
  }
  std::string console = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 makes rfind a prefix test. The reader's own reason follows
  // the colon and is left open here.
  EXPECT_EQ(console.rfind("  [xlsx] 讀取失敗,改用通用轉換:", 0), 0u) << console;
}

// PATH is left as it is here, so the empty result has to hold on a machine where soffice can be
// found as well.
TEST(ConvertXlsx, EmptyWorkbookThroughLibreOfficeGivesEmptyText) {
  TempDir dir;
  kb::test::make_xlsx(dir / "blank.xlsx", {{"A", kb::test::sheet_xml("")}});
  EXPECT_EQ(convert_xlsx(dir / "blank.xlsx"), "");
}

// Builds a text shape. The ph argument is a raw placeholder element that can mark the shape as a
// title; an empty one makes an ordinary shape, whose paragraphs become list items.
std::string sp(const std::string& ph, const std::string& paragraphs) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + ph + "</p:nvPr></p:nvSpPr>"
         "<p:spPr/><p:txBody><a:bodyPr/>" + paragraphs + "</p:txBody></p:sp>";
}
// Level 0 writes no lvl attribute, so the reader's default is exercised; each further level should
// indent the list item by two more spaces.
std::string para(const std::string& text, int level = 0) {
  return std::string("<a:p>") + (level ? "<a:pPr lvl=\"" + std::to_string(level) + "\"/>" : "") +
         "<a:r><a:t>" + text + "</a:t></a:r></a:p>";
}
// Text in a table cell sits in an a:txBody, not the p:txBody of a shape, so sp cannot be used for
// it.
std::string cell(const std::string& text) { return "<a:tc><a:txBody><a:bodyPr/>" + para(text) + "</a:txBody></a:tc>"; }

// Covers the order of a slide's parts, the dropping of empty ones and the slide numbers, which
// follow the position in the deck.
TEST(ConvertPptx, SlidesTitlesListsAndTables) {
  TempDir dir;
  // The title shape is stored after the body on purpose: it must still come out first as the
  // heading. The paragraph holding just blanks must not leave an empty list item.
  std::string s1 = kb::test::slide_xml(
      sp("", para("Revenue up") + para("Overseas", 1) + "<a:p><a:r><a:t>  </a:t></a:r></a:p>") +
      sp("<p:ph type=\"title\"/>", para("Quarterly review")));
  // A slide with a picture and no text gets no block, yet it keeps its number: the next block is
  // headed 3, not 2.
  std::string s2 = kb::test::slide_xml(
      "<p:pic><p:nvPicPr><p:cNvPr id=\"3\" name=\"pic\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr></p:pic>");
  // The blank centred title gives no heading line. The backslash before the underscore is removed
  // from the text, and the cell " 1 " is trimmed. The text in the group shape is missing from the
  // expected result, and since this deck has other text the conversion still succeeds.
  std::string s3 = kb::test::slide_xml(
      sp("<p:ph type=\"ctrTitle\"/>", para(" ")) + sp("", para("Note first, snake\\_case") + para("deep", 2)) +
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"4\" name=\"t\"/><p:cNvGraphicFramePr/><p:nvPr/>"
      "</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">"
      "<a:tbl><a:tr>" + cell("A") + cell("B") + "</a:tr><a:tr>" + cell(" 1 ") + cell("2") + "</a:tr></a:tbl>"
      "</a:graphicData></a:graphic></p:graphicFrame>"
      "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"5\" name=\"g\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" +
      sp("", para("inside a group")) + "</p:grpSp>");
  kb::test::make_pptx(dir / "deck.pptx", {s1, s2, s3});
  EXPECT_EQ(convert_pptx(dir / "deck.pptx"),
            "## 投影片 1\n### Quarterly review\n- Revenue up\n  - Overseas\n\n"
            "## 投影片 3\n- Note first, snake_case\n    - deep\n| A | B |\n| --- | --- |\n| 1 | 2 |");
}

// Makes cached chart points with indexes from zero. Names and numbers share this form, so the
// reader has to tell them apart by the element around them.
std::string pts(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i)
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  return out;
}

// A chart's title, axis titles, series and category names (never its values) and a SmartArt
// diagram's point texts in the diagram's own order are text of their slide.
TEST(ConvertPptx, ChartAndSmartArtTextsAreTextOfTheirSlide) {
  TempDir dir;
  // Series names come from two bar series and one line series, by way of a cached reference or a
  // direct value, and are gathered in one list. Q1 and Q2 occur in both bar series but are listed
  // once, and the second category level adds 2024. The value axis has no title and so adds
  // nothing.
  const std::string chart =
      "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><c:chart><c:title><c:tx><c:rich><a:bodyPr/>"
      "<a:p><a:r><a:t>Pump </a:t></a:r><a:r><a:t>sales</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea>"
      "<c:layout/><c:barChart><c:ser><c:idx val=\"0\"/><c:tx><c:strRef><c:f>S!$B$1</c:f><c:strCache>" + pts({"North"}) +
      "</c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:strCache>" + pts({"Q1", "Q2"}) + "</c:strCache></c:strRef>"
      "</c:cat><c:val><c:numRef><c:numCache>" + pts({"1234", "5678"}) + "</c:numCache></c:numRef></c:val></c:ser>"
      "<c:ser><c:tx><c:v>South</c:v></c:tx><c:cat><c:multiLvlStrRef><c:multiLvlStrCache><c:lvl>" + pts({"Q1", "Q2"}) +
      "</c:lvl><c:lvl>" + pts({"2024"}) + "</c:lvl></c:multiLvlStrCache></c:multiLvlStrRef></c:cat></c:ser>"
      "</c:barChart><c:lineChart><c:ser><c:tx><c:strRef><c:strCache>" + pts({"Target"}) + "</c:strCache></c:strRef>"
      "</c:tx></c:ser></c:lineChart><c:catAx><c:title><c:tx><c:rich><a:p><a:r><a:t>Quarter</a:t></a:r></a:p></c:rich>"
      "</c:tx></c:title></c:catAx><c:valAx/></c:plotArea></c:chart></c:chartSpace>";
  // Without a title the chart's line has no colon or name, and without a series name the series
  // line is left out. The years come from a number cache but are still shown, because they stand
  // under the categories.
  const std::string untitled =
      "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart><c:plotArea>"
      "<c:pieChart><c:ser><c:cat><c:numRef><c:numCache>" + pts({"2023", "2024"}) + "</c:numCache></c:numRef></c:cat>"
      "</c:ser></c:pieChart></c:plotArea></c:chart></c:chartSpace>";
  // An empty type leaves the attribute out, which the format reads as an ordinary node. An empty
  // text still writes a paragraph, with no run in it, as the document root has.
  auto point = [](const std::string& id, const std::string& type, const std::string& text) {
    return "<dgm:pt modelId=\"" + id + "\"" + (type.empty() ? "" : " type=\"" + type + "\"") + "><dgm:t><a:bodyPr/>" +
           (text.empty() ? "<a:p><a:endParaRPr/></a:p>" : "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>") + "</dgm:t></dgm:pt>";
  };
  // The ord argument places the child among its siblings: point 1 has 0 and point 2 has 1 under
  // the root, so Plan comes before Install although Install is stored first. An empty type means
  // the default parent and child connection.
  auto cxn = [](const std::string& src, const std::string& dest, int ord, const std::string& type = "") {
    return "<dgm:cxn modelId=\"c" + src + dest + "\"" + (type.empty() ? "" : " type=\"" + type + "\"") + " srcId=\"" +
           src + "\" destId=\"" + dest + "\" srcOrd=\"" + std::to_string(ord) + "\"/>";
  };
  // Stored in another order than shown; a transition's and a presentation point's text are
  // not the diagram's; a connection back up the tree is not followed again.
  const std::string diagram =
      "<dgm:dataModel xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><dgm:ptLst>" + point("0", "doc", "") +
      point("2", "", "Install") + point("1", "node", "Plan") + point("3", "", "Survey site") +
      point("9", "parTrans", "transition") + point("7", "pres", "shape text") + point("8", "asst", "Loose note") +
      "</dgm:ptLst><dgm:cxnLst>" + cxn("0", "2", 1) + cxn("0", "1", 0) + cxn("1", "3", 0) + cxn("1", "7", 0, "presOf") +
      cxn("3", "1", 0) + "</dgm:cxnLst></dgm:dataModel>";
  // The frames are in the order the texts should appear. No relationship is given for rId40, and
  // rId9 names a part that is not in the package; both must be passed over without failing the
  // deck.
  const std::string slide = kb::test::slide_xml(
      sp("<p:ph type=\"title\"/>", para("Results")) + kb::test::chart_frame("rId2") +
      kb::test::diagram_frame("rId3") + kb::test::chart_frame("rId8") + kb::test::chart_frame("rId40") +
      kb::test::chart_frame("rId9"));
  const auto rel = kb::test::slide_rel;
  kb::test::make_pptx(dir / "charts.pptx", {slide},
                      {rel("rId2", "chart", "../charts/chart1.xml") + rel("rId3", "diagramData", "../diagrams/data1.xml") +
                       rel("rId8", "chart", "../charts/chart2.xml") + rel("rId9", "chart", "../charts/absent.xml")},
                      {{"ppt/charts/chart1.xml", chart}, {"ppt/charts/chart2.xml", untitled},
                       {"ppt/diagrams/data1.xml", diagram}});
  const std::string md = convert_pptx(dir / "charts.pptx");
  // Loose note has no connection to the root, so it follows the connected points at the top level.
  EXPECT_EQ(md,
            "## 投影片 1\n### Results\n- 圖表：Pump sales\n  - 座標軸：Quarter\n  - 數列：North, South, Target\n"
            "  - 類別：Q1, Q2, 2024\n- Plan\n  - Survey site\n- Install\n- Loose note\n- 圖表\n  - 類別：2023, 2024");
  EXPECT_EQ(md.find("1234"), std::string::npos);
}

// The fallback is judged for the deck as a whole: empty output is accepted if the deck has no
// text, and otherwise the general converter is tried.
TEST(ConvertPptx, OnlyADeckWithTextItCannotReadGoesToTheOfficeConverter) {
  TempDir dir;
  kb::test::make_pptx(dir / "pics.pptx", {kb::test::slide_xml(""), kb::test::slide_xml("")});
  // Text inside a group shape is not read by the deck reader, but it is text.
  kb::test::make_pptx(dir / "grouped.pptx",
                      {kb::test::slide_xml("<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"5\" name=\"g\"/><p:cNvGrpSpPr/><p:nvPr/>"
                                           "</p:nvGrpSpPr><p:grpSpPr/>" +
                                           sp("", para("藏在群組裡")) + "</p:grpSp>")});
  kb::test::write_file(dir / "broken.pptx", "nope");
  // With no programs to be found the general converter must fail, so an exception below shows that
  // it was reached and an empty result shows that it was not.
  EnvGuard path("PATH", dir.path().string());
  EXPECT_EQ(convert_pptx(dir / "pics.pptx"), "");
  EXPECT_THROW(convert_pptx(dir / "grouped.pptx"), std::runtime_error);
  testing::internal::CaptureStdout();
  EXPECT_THROW(convert_pptx(dir / "broken.pptx"), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("  [pptx] 讀取失敗,改用通用轉換:", 0), 0u);
}

}  // namespace
}  // namespace kb::convert

namespace kb::convert {
namespace {

// The expected table equals the one the office converter's tests want for sample.xls, so the
// direct reader and the LibreOffice road are held to the same text.
TEST(OoxmlReaders, LibreOfficePackages) {
  // A real producer: its own prefixes, shared strings, escaped date formats, placeholders.
  EXPECT_EQ(convert_xlsx(kb::test::source_path("tests/fixtures/convert/sample.xlsx")),
            "## sample\n\n| 型號 | 價格 | 日期 |\n| --- | --- | --- |\n| A-100 | 1200 | 2024-03-05 |\n"
            "| B-200 | 2.5 | 2024-03-06 |");
  EXPECT_EQ(convert_pptx(kb::test::source_path("tests/fixtures/convert/sample.pptx")),
            "## 投影片 1\n### 年度報告\n- 營收成長 12%\n- 海外市場\n\n## 投影片 2\n### 下一步\n- 擴大產線");
}

}  // namespace
}  // namespace kb::convert

namespace kb::convert {
namespace {

// Shows how a position is worked out when some cells name their column and others do not, and how
// a time is shown under a plain date style.
TEST(ConvertXlsx, UnreferencedCellsFollowTheirNeighbourAndTimesOfDay) {
  TempDir dir;
  // Cells without a reference take the column after the previous one; a date-styled
  // serial below one day is a time of day, zero included.
  std::string s = kb::test::sheet_xml(
      row(1, "<c t=\"inlineStr\"><is><t>x</t></is></c><c><v>5</v></c><c r=\"E1\"><v>6</v></c><c><v>7</v></c>") +
      row(2, label(2, "t") + value(2, " s=\"1\"", "<v>0.573032407405</v>")) +
      row(3, label(3, "zero") + value(3, " s=\"1\"", "<v>0</v>")) +
      row(4, label(4, "off") + value(4, " t=\"b\"", "<v>0</v>")));
  // The cells of row 1 land in A, B, E and F: the explicit E1 moves the position on, and the last
  // cell continues from there. This makes the table six columns wide.
  kb::test::make_xlsx(dir / "p.xlsx", {{"S", s}}, {}, kStyles);
  // C and D are padded in the header and the shorter rows are filled up to six columns. The
  // fraction 0.573032407405 is 49510 seconds, and a time standing alone keeps its seconds:
  // 13:45:10.
  EXPECT_EQ(convert_xlsx(dir / "p.xlsx"),
            "## S\n\n| x | 5 |  |  | 6 | 7 |\n| --- | --- | --- | --- | --- | --- |\n"
            "| t | 13:45:10 |  |  |  |  |\n| zero | 00:00:00 |  |  |  |  |\n| off | FALSE |  |  |  |  |");
}

}  // namespace
}  // namespace kb::convert
