// OpenDocument readers on packages zipped by the tests and on LibreOffice's own files.
#include "convert/odf.h"
#include "convert/xml.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::TempDir;
namespace fs = std::filesystem;

// Runs a reader with stdout captured, so the lines it prints can be compared and stay out of the
// test log. The plain function pointer fits both convert_odt and convert_ods. The text is returned
// and the printed lines go to `console` when it is not null. An exception from the reader passes
// through to the caller, which the EXPECT_THROW checks rely on.
std::string convert_quiet(std::string (*fn)(const std::filesystem::path&), const fs::path& path,
                          std::string* console = nullptr) {
  testing::internal::CaptureStdout();
  std::string out;
  try {
    out = fn(path);
  } catch (...) {
    // GoogleTest allows one stdout capture at a time, so the capture has to end before the
    // exception leaves; otherwise the next CaptureStdout would abort the run. The captured text is
    // dropped and `console` stays as it was.
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::string printed = testing::internal::GetCapturedStdout();
  if (console) *console = printed;
  return out;
}

// One body holds many edge cases, so the expected text also fixes the order of blocks and the
// single blank line between them. Outline level 9 is held to six hashes, and a missing or empty
// level counts as 1. The blank heading, the empty paragraph, the empty list item and the list with
// only a blank item leave no trace, not even an extra blank line.
TEST(ConvertOdt, WalkOfTheTextBody) {
  TempDir dir;
  std::string body =
      "<text:h text:outline-level=\"9\">Deep</text:h>"
      "<text:h>No level</text:h>"
      "<text:h text:outline-level=\"\">Empty level</text:h>"
      "<text:h text:outline-level=\"2\"> </text:h>"
      "<text:p>Styled <text:span>runs</text:span> join, snake\\_case</text:p>"
      "<text:p/>"
      "<text:list><text:list-item><text:p>one</text:p></text:list-item><text:list-item><text:p/></text:list-item>"
      "<text:list-item><text:p>two</text:p><text:list><text:list-item><text:p>nested</text:p></text:list-item>"
      "</text:list></text:list-item></text:list>"
      "<text:list><text:list-item><text:p> </text:p></text:list-item></text:list>"
      "<table:table><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
      "<table:table-cell><text:p>b</text:p></table:table-cell></table:table-row></table:table>"
      "<text:section><text:p>in a section</text:p><draw:frame><draw:text-box><text:p>in a box</text:p>"
      "</draw:text-box></draw:frame></text:section>"
      "<office:forms><text:p>not read</text:p></office:forms>"
      "<text:p>two<text:s text:c=\"2\"/>blanks<text:tab/>tab<text:line-break/>break<text:s/>end</text:p>"
      "<text:h text:outline-level=\"3\">head<text:line-break/>line</text:h>"
      "<text:p>last</text:p>";
  kb::test::make_odf(dir / "d.odt", "application/vnd.oasis.opendocument.text", kb::test::odt_content(body));
  // In the paragraph of blanks, text:s with a count of 2 gives two spaces and without a count
  // gives one. The tab stays a tab. A line break is a newline in a paragraph but a space in a
  // heading, since a Markdown heading must fit on one line. The text box becomes a paragraph of
  // its own after the section's text, and the content of office:forms is left out.
  EXPECT_EQ(convert_quiet(convert_odt, dir / "d.odt"),
            "###### Deep\n\n# No level\n\n# Empty level\n\nStyled runs join, snake_case\n\n- one\n- twonested\n\n"
            "| a | b |\n| --- | --- |\n\nin a section\n\nin a box\n\ntwo  blanks\ttab\nbreak end\n\n### head line\n\nlast");
}

// Builds one note element. `citation` serves both as the visible mark and as the end of the id, so
// notes in one document need different citations to keep their ids distinct. `body` goes in as raw
// XML, which lets a note hold paragraphs, a list or another note.
std::string odf_note(const char* note_class, const std::string& citation, const std::string& body) {
  return std::string("<text:note text:id=\"n") + citation + "\" text:note-class=\"" + note_class +
         "\"><text:note-citation>" + citation + "</text:note-citation><text:note-body>" + body +
         "</text:note-body></text:note>";
}

// Notes leave the sentence for a reference, wherever they stand, and are written at the end
// in the order met; a note inside a note stays in its text.
TEST(ConvertOdt, NotesInHeadingsListsAndTables) {
  TempDir dir;
  const std::string body =
      "<text:h text:outline-level=\"1\">Valves" + odf_note("endnote", "i", "<text:p>See annex.</text:p>") + "</text:h>"
      "<text:list><text:list-item><text:p>Close" +
      odf_note("footnote", "1", "<text:p>Clockwise.</text:p><text:list><text:list-item><text:p>by hand</text:p>"
                                "</text:list-item></text:list>") +
      "</text:p></text:list-item></text:list>"
      "<table:table><table:table-row><table:table-cell><text:p>40 Nm" +
      odf_note("footnote", "2", "<text:p>Dry thread" + odf_note("footnote", "3", "<text:p>inner</text:p>") + ".</text:p>") +
      "</text:p></table:table-cell></table:table-row></table:table>";
  kb::test::make_odf(dir / "n.odt", "application/vnd.oasis.opendocument.text", kb::test::odt_content(body));
  // Endnotes and footnotes share one count, and their own citations are not used for it: endnote
  // "i" becomes 1, footnote "1" becomes 2 and footnote "2" becomes 3. The inner note gets no
  // number; its citation and body run into the outer text, "Dry thread" + "3" + "inner" + ".". The
  // list inside the second note is indented by four spaces so that Markdown keeps it within that
  // note.
  EXPECT_EQ(convert_quiet(convert_odt, dir / "n.odt"),
            "# Valves[^1]\n\n- Close[^2]\n\n| 40 Nm[^3] |\n| --- |\n\n[^1]: See annex.\n\n"
            "[^2]: Clockwise.\n\n    - by hand\n\n[^3]: Dry thread3inner.");
}

TEST(ConvertOdt, FailuresGiveEmptyTextAndOneLine) {
  TempDir dir;
  kb::test::write_file(dir / "junk.odt", "not a zip");
  // A well-formed package with a spreadsheet body under an .odt name. The expected message is
  // about the missing office:text, although the mimetype entry is just "x", so the content decides
  // here and not the declared type.
  kb::test::make_odf(dir / "sheet.odt", "x", kb::test::ods_content(""));
  kb::test::make_odf(dir / "blank.odt", "x", kb::test::odt_content("<text:p> </text:p>"));
  kb::test::make_odf(dir / "bad.odt", "x", "<office:document-content");
  // Zipped directly because make_odf writes a content.xml, and this case needs a package that
  // lacks one.
  kb::test::make_zip(dir / "nocontent.odt", {{"mimetype", "x"}});
  std::string deep = "<text:p>";
  // The 5000 spans are closed again below, so the XML is well formed and depth is the one thing
  // that can make this file fail.
  for (int i = 0; i < 5000; ++i) deep += "<text:span>";
  deep += "x";
  for (int i = 0; i < 5000; ++i) deep += "</text:span>";
  kb::test::make_odf(dir / "deep.odt", "x", kb::test::odt_content(deep + "</text:p>"));
  struct Case {
    const char* file;
    std::string line;  // the console line, or its beginning when it ends in ':'
  };
  // Two entries end in a newline and are compared whole. The other three stop at the colon, so the
  // wording of the reason after it is left open.
  const Case cases[] = {
      {"junk.odt", "  [odt] 解析失敗:"},
      {"sheet.odt", "  [odt] 解析失敗:找不到 office:text(這份可能不是 .odt)\n"},
      {"blank.odt", "  [odt] 解析失敗:沒有抽到任何內容\n"},
      {"bad.odt", "  [odt] 解析失敗:"},
      {"nocontent.odt", "  [odt] 解析失敗:"},
  };
  for (const Case& c : cases) {
    std::string console;
    EXPECT_EQ(convert_quiet(convert_odt, dir / c.file, &console), "") << c.file;
    // The last character selects the comparison, which means `line` must not be empty. Without a
    // final newline, rfind with position 0 tests whether the console text starts with `line`.
    if (c.line.back() == '\n') EXPECT_EQ(console, c.line) << c.file;
    else EXPECT_EQ(console.rfind(c.line, 0), 0u) << console;
    // The prefix check alone would accept further output after the first line; counting newlines
    // rules that out.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << c.file;
  }
  // Nesting too deep is the file's failure with its reason, not an empty text.
  EXPECT_THROW(convert_quiet(convert_odt, dir / "deep.odt"), xml::NestedTooDeeply);
}

// Repeats are handled differently by direction. The bolt row, repeated three times, is expected
// once, while a filled cell repeated 100 times fills 100 columns. The 1000 empty cells after "qty"
// and the 1048570 empty rows add nothing. A table with no name or an empty one is headed 工作表, and
// the blank sheet gets no heading at all.
TEST(ConvertOds, SheetsRowsAndRepeats) {
  TempDir dir;
  std::string body =
      "<table:table table:name=\"Stock\">"
      "<table:table-header-rows><table:table-row><table:table-cell><text:p>stock list</text:p></table:table-cell>"
      "</table:table-row></table:table-header-rows>"
      "<table:table-row><table:table-cell><text:p>item</text:p></table:table-cell>"
      "<table:table-cell><text:p>qty</text:p></table:table-cell>"
      "<table:table-cell table:number-columns-repeated=\"1000\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"3\"><table:table-cell><text:p>bolt</text:p></table:table-cell>"
      "<table:covered-table-cell><text:p>covered</text:p></table:covered-table-cell>"
      "<table:table-cell><text:p>7</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell table:number-columns-repeated=\"1024\"/>"
      "</table:table-row></table:table>"
      "<table:table><table:table-row><table:table-cell table:number-columns-repeated=\"100\"><text:p>x</text:p>"
      "</table:table-cell></table:table-row></table:table>"
      "<table:table table:name=\"\"><table:table-row><table:table-cell><text:p>unnamed</text:p></table:table-cell>"
      "</table:table-row></table:table>"
      "<table:table table:name=\"Blank\"><table:table-row><table:table-cell/></table:table-row></table:table>";
  kb::test::make_odf(dir / "s.ods", "application/vnd.oasis.opendocument.spreadsheet", kb::test::ods_content(body));
  std::string md = convert_quiet(convert_ods, dir / "s.ods");
  // Header and separator for the sheet whose single cell is repeated 100 times. Its one row serves
  // as the header, so no body rows follow the separator.
  std::string row100 = "|";
  std::string sep100 = "|";
  for (int i = 0; i < 100; ++i) {
    row100 += " x |";
    sep100 += " --- |";
  }
  // The covered cell keeps its column, so 7 stays under the third heading.
  // The header row holds one filled cell: the sheet's caption.
  EXPECT_EQ(md, "## Stock\n\n**stock list**\n\n| item | qty |  |\n| --- | --- | --- |\n| bolt |  | 7 |\n\n## 工作表\n\n" +
                    row100 + "\n" +
                    sep100 + "\n\n## 工作表\n\n| unnamed |\n| --- |");
}

// A value far to the right of its neighbours stays under its heading; cells that would
// stand past the widest table are named in a [warn] line and under the table.
TEST(ConvertOds, FarCellsStayAndCutCellsAreReported) {
  TempDir dir;
  // Makes a cell, with the repeat attribute written only for counts above 1. Empty text gives an
  // element without a paragraph, which is how an empty position is stored.
  auto cell = [](const std::string& text, int repeat = 1) {
    const std::string r = repeat > 1 ? " table:number-columns-repeated=\"" + std::to_string(repeat) + "\"" : "";
    return text.empty() ? "<table:table-cell" + r + "/>"
                        : "<table:table-cell" + r + "><text:p>" + text + "</text:p></table:table-cell>";
  };
  auto row = [](const std::string& cells) { return "<table:table-row>" + cells + "</table:table-row>"; };
  // The 5000 empty positions lie between the same columns in both rows, so they shrink to one
  // empty column and "7" remains under "price".
  const std::string far = "<table:table table:name=\"Far\">" + row(cell("name") + cell("", 5000) + cell("price")) +
                          row(cell("bolt") + cell("", 5000) + cell("7")) + "</table:table>";
  // One "h" and 1030 "x" make 1031 columns. With the limit at 1024, 1031 - 1024 = 7 filled cells
  // are cut, the number expected in both messages.
  const std::string wide = "<table:table table:name=\"Wide\">" + row(cell("h") + cell("x", 1030)) + "</table:table>";
  kb::test::make_odf(dir / "s.ods", "application/vnd.oasis.opendocument.spreadsheet", kb::test::ods_content(far + wide));
  std::string console;
  const std::string md = convert_quiet(convert_ods, dir / "s.ods", &console);
  EXPECT_EQ(md.substr(0, md.find("## Wide")), "## Far\n\n| name |  | price |\n| --- | --- | --- |\n| bolt |  | 7 |\n\n");
  // Comparing the whole console text also shows that the Far sheet causes no warning: shrinking
  // its empty run loses no value.
  EXPECT_EQ(console, "  [warn] Wide:表格超過 1024 欄,第 1024 欄之後的 7 個有值的儲存格未寫入\n");
  EXPECT_TRUE(md.ends_with(" --- |\n\n(此表格超過 1024 欄,第 1024 欄之後的 7 個有值的儲存格未列出)")) << md.substr(md.size() - 200);
  // Cuts out the header line alone, from "| h |" to its newline, so the count covers that row and
  // nothing else. Of the 1024 columns kept, one is "h", which leaves 1023 "x".
  const std::string header = md.substr(md.find("| h |"), md.find('\n', md.find("| h |")) - md.find("| h |"));
  EXPECT_EQ(std::count(header.begin(), header.end(), 'x'), 1023);
}

// Rows marked to repeat on every page stand in table:table-header-rows, grouped rows in
// (nested) table:table-row-group: all are rows of the table, in document order, in a sheet
// and in a text document's table alike.
TEST(ConvertOds, HeaderRowsAndRowGroupsAreReadInDocumentOrder) {
  auto row = [](const std::string& a, const std::string& b) {
    return "<table:table-row><table:table-cell><text:p>" + a + "</text:p></table:table-cell><table:table-cell><text:p>" +
           b + "</text:p></table:table-cell></table:table-row>";
  };
  // B-100 follows the outer group and A-200 sits one group deeper than A-100, so a reader that
  // took direct rows first, or skipped inner groups, would give a different order or lose a row.
  // The table:table-column element carries a repeat count too, but adds no cells.
  const std::string table = "<table:table table:name=\"Parts\"><table:table-column table:number-columns-repeated=\"2\"/>"
                            "<table:table-header-rows>" + row("型號", "價格") + "</table:table-header-rows>"
                            "<table:table-row-group>" + row("A-100", "1200") +
                            "<table:table-row-group>" + row("A-200", "1300") + "</table:table-row-group>"
                            "</table:table-row-group>" + row("B-100", "900") + "</table:table>";
  // Shared by both formats: the spreadsheet puts the table's name above it as a heading, while the
  // text document shows the table without its name.
  const std::string want = "| 型號 | 價格 |\n| --- | --- |\n| A-100 | 1200 |\n| A-200 | 1300 |\n| B-100 | 900 |";
  TempDir dir;
  kb::test::make_odf(dir / "s.ods", "application/vnd.oasis.opendocument.spreadsheet", kb::test::ods_content(table));
  EXPECT_EQ(convert_quiet(convert_ods, dir / "s.ods"), "## Parts\n\n" + want);
  kb::test::make_odf(dir / "d.odt", "application/vnd.oasis.opendocument.text",
                     kb::test::odt_content("<text:p>before</text:p>" + table));
  EXPECT_EQ(convert_quiet(convert_odt, dir / "d.odt"), "before\n\n" + want);

  // Groups nested past any real sheet are refused, not followed down the stack.
  std::string deep = "<table:table table:name=\"Deep\">";
  // As with the deep spans in the .odt test, the groups are balanced, so the depth and not a parse
  // error causes the exception.
  for (int i = 0; i < 5000; ++i) deep += "<table:table-row-group>";
  deep += row("x", "y");
  for (int i = 0; i < 5000; ++i) deep += "</table:table-row-group>";
  kb::test::make_odf(dir / "deep.ods", "application/vnd.oasis.opendocument.spreadsheet",
                     kb::test::ods_content(deep + "</table:table>"));
  EXPECT_THROW(convert_quiet(convert_ods, dir / "deep.ods"), xml::NestedTooDeeply);
}

// Neither file is damaged, so both messages are known in full and compared whole. The first has an
// office:spreadsheet without any table, the second a text body in its place. `console` is assigned
// anew by each call, so the second check does not see the first line.
TEST(ConvertOds, FailuresGiveEmptyTextAndOneLine) {
  TempDir dir;
  kb::test::make_odf(dir / "nosheets.ods", "x", kb::test::ods_content(""));
  kb::test::make_odf(dir / "text.ods", "x", kb::test::odt_content("<text:p>hello</text:p>"));
  std::string console;
  EXPECT_EQ(convert_quiet(convert_ods, dir / "nosheets.ods", &console), "");
  EXPECT_EQ(console, "  [ods] 解析失敗:所有工作表都是空的\n");
  EXPECT_EQ(convert_quiet(convert_ods, dir / "text.ods", &console), "");
  EXPECT_EQ(console, "  [ods] 解析失敗:找不到 office:spreadsheet(這份可能不是 .ods)\n");
}

// The expected texts mirror the fixture files, so a changed fixture needs the same change here.
// Date cells are expected as 2024-03-05 and the decimal as 2.5.
TEST(ConvertOdf, LibreOfficeFiles) {
  EXPECT_EQ(convert_quiet(convert_odt, kb::test::source_path("tests/fixtures/convert/sample.odt")),
            "# 產品說明書\n\n這是第一段文字,含有 snake_case 名稱。\n\n## 規格\n\n- 重量 5 公斤\n- 電壓 220V\n\n"
            "| 型號 | 價格 |\n| --- | --- |\n| A-100 | 1200 |\n\n結尾段落。");
  EXPECT_EQ(convert_quiet(convert_ods, kb::test::source_path("tests/fixtures/convert/sample.ods")),
            "## sample\n\n| 型號 | 價格 | 日期 |\n| --- | --- | --- |\n| A-100 | 1200 | 2024-03-05 |\n"
            "| B-200 | 2.5 | 2024-03-06 |");
}

// A sheet saved by LibreOffice writes the two empty cells as one repeated cell.
TEST(ConvertOds, EmptyCellsKeepTheColumnsOfALibreOfficeSheet) {
  // In the Widget row the second 10 must land under Q4, which holds only if the repeated empty
  // cell counts as two columns. The Bolt row has no value after Q2 and is still filled up to the
  // header's five columns.
  EXPECT_EQ(convert_quiet(convert_ods, kb::test::source_path("tests/fixtures/convert/widget.ods")),
            "## widget\n\n| Item | Q1 | Q2 | Q3 | Q4 |\n| --- | --- | --- | --- | --- |\n| Widget | 10 |  |  | 10 |\n"
            "| Bolt |  | 5 |  |  |");
}

// Calls the row reader directly on a table element. The table namespace is bound to the prefix "t"
// instead of the usual "table", so matching on the literal prefix would find no rows. An empty
// repeat count stands for one cell: three "v", one "w", one column for the empty run and "z" make
// six.
TEST(OdfTableRows, RepeatCounts) {
  pugi::xml_document doc;
  std::string xml =
      "<t:table xmlns:t=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\">"
      "<t:table-row><t:table-cell t:number-columns-repeated=\"3\">v</t:table-cell>"
      "<t:table-cell t:number-columns-repeated=\"\">w</t:table-cell>"
      "<t:table-cell t:number-columns-repeated=\"1000\"/><t:table-cell>z</t:table-cell></t:table-row></t:table>";
  // An assertion rather than an expectation, because the rows of a document that failed to load
  // would say nothing about the reader.
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  std::vector<Row> rows = odf_table_rows(doc.document_element());
  // The 1,000 empty positions are a run empty in every row: one empty column.
  EXPECT_EQ(rows, (std::vector<Row>{{"v", "v", "v", "w", "", "z"}}));
}

// Empty and covered positions keep the columns of the cells after them; a trailing run of
// empties is not spelled out; a long empty run stands as one column.
TEST(OdfTableRows, EmptyAndCoveredPositions) {
  // Holds only the opening tag of the table; the loop below adds the row and the closing tag.
  const std::string ns = "<t:table xmlns:t=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\">";
  // The last two cases mark the limit for empty runs between values: 64 positions are kept, 65
  // become one column. The 16382 trailing empties vanish, while 5000 leading ones leave a single
  // empty column before "kept". In the spanned case the covered cell supplies the second position;
  // the span attribute adds none, or "B" would move further right.
  struct Case {
    std::string cells;
    Row want;
  } cases[] = {
      {"<t:table-cell>Widget</t:table-cell><t:table-cell>10</t:table-cell>"
       "<t:table-cell t:number-columns-repeated=\"2\"/><t:table-cell>10</t:table-cell>",
       {"Widget", "10", "", "", "10"}},
      {"<t:table-cell t:number-columns-spanned=\"2\">A</t:table-cell><t:covered-table-cell/>"
       "<t:table-cell>B</t:table-cell>",
       {"A", "", "B"}},
      {"<t:table-cell>a</t:table-cell><t:table-cell t:number-columns-repeated=\"16382\"/>", {"a"}},
      {"<t:table-cell t:number-columns-repeated=\"5000\"/><t:table-cell>kept</t:table-cell>", {"", "kept"}},
      {"<t:table-cell>a</t:table-cell><t:table-cell t:number-columns-repeated=\"64\"/><t:table-cell>b</t:table-cell>",
       [] {
         // 1 + 64 + 1 = 66 columns: "a", the 64 empty positions in full, then "b".
         Row r(66);
         r.front() = "a";
         r.back() = "b";
         return r;
       }()},
      {"<t:table-cell>a</t:table-cell><t:table-cell t:number-columns-repeated=\"65\"/><t:table-cell>b</t:table-cell>",
       {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    const std::string xml = ns + "<t:table-row>" + c.cells + "</t:table-row></t:table>";
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // The expected row is wrapped in a list of one, so an extra or missing row fails as well as a
    // wrong cell.
    EXPECT_EQ(odf_table_rows(doc.document_element()), (std::vector<Row>{c.want})) << c.cells;
  }
}

}  // namespace
}  // namespace kb::convert
