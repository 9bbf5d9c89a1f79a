// Cell formatting and the pipe-table writer.
#include "convert/tables.h"

#include <gtest/gtest.h>

namespace kb::convert {
namespace {

TEST(FmtCell, ValuesAsTheyAreShown) {
  struct Case {
    CellValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::monostate{}, ""},
      {3.0, "3"},
      {2.5, "2.5"},
      {1234567.5, "1.23457e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {123456.0, "123456"},
      {1e20, "100000000000000000000"},
      {-0.0, "0"},
      {1.0 / 3, "0.333333"},
      {DateTime{2024, 3, 5, 0, 0, 0}, "2024-03-05"},
      {DateTime{2024, 3, 5, 13, 45, 10}, "2024-03-05 13:45"},
      {DateTime{2024, 3, 5, 0, 0, 1}, "2024-03-05 00:00"},
      {Date{1999, 12, 31}, "1999-12-31"},
      {PlainText{"  text  "}, "text"},
      {PlainText{"42"}, "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_cell(c.value), c.text);
}

TEST(RowsToMdTable, CaptionHeaderAndCleaning) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string md;
  };
  const std::vector<Case> cases = {
      {"title row above two column names becomes the caption",
       {{"Price list", "", ""}, {"Item", "Price"}, {"Tea", "3"}},
       "**Price list**\n\n| Item | Price |\n| --- | --- |\n| Tea | 3 |"},
      {"one row gives header and separator only", {{"a", "b"}}, "| a | b |\n| --- | --- |"},
      {"bar escaped, line breaks become blanks, cells trimmed",
       {{"x|y", " two\nlines "}, {"a\r\nb", "c"}},
       "| x\\|y | two lines |\n| --- | --- |\n| a b | c |"},
      {"empty trailing column dropped, empty leading column kept",
       {{"", "a", "x", ""}, {"", "b", "", ""}},
       "|  | a | x |\n| --- | --- | --- |\n|  | b |  |"},
      {"empty rows dropped, short rows padded", {{"", ""}, {"a", "b", "c"}, {}, {"d"}},
       "| a | b | c |\n| --- | --- | --- |\n| d |  |  |"},
      {"a single-cell first row over a single-cell row is a header", {{"t"}, {"u"}}, "| t |\n| --- |\n| u |"},
      {"all empty gives empty text", {{"", " "}, {}}, ""},
      {"nothing gives empty text", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_to_md_table(c.rows), c.md) << c.name;
}

}  // namespace
}  // namespace kb::convert
