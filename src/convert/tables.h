// Spreadsheet cell values and the one pipe-table writer shared by every reader (XLSX,
// ODS, PPTX and DOCX tables) and by the HTML previews.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kb::convert {

struct Date {
  int year = 1970, month = 1, day = 1;
};
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
};
// A value already in its text form: integers as written, text, booleans, times of day.
struct PlainText {
  std::string text;
};

// One spreadsheet value; monostate is an absent (empty) cell.
using CellValue = std::variant<std::monostate, DateTime, Date, double, PlainText>;

// A cell's text: empty for absent; "YYYY-MM-DD" for a date and for a date-time at exactly
// midnight, else "YYYY-MM-DD HH:MM"; a whole float as its integer digits, other floats in
// the general format with 6 significant digits (1.23457e+06, 1e-05); anything else its text,
// trimmed.
std::string fmt_cell(const CellValue& v);

using Row = std::vector<std::string>;

// A pipe table of the rows, or the empty text when every row is empty. Cells are cleaned
// ("|" escaped, line breaks as blanks, trimmed); empty rows and empty trailing columns are
// dropped; a first row with at most one filled cell above a row with at least two becomes
// the caption "**<caption>**" above the table.
std::string rows_to_md_table(std::vector<Row> rows);

// The rows of a table after the cleaning and the caption rule of rows_to_md_table: cells
// with line breaks as blanks and trimmed ("|" escaped only when asked), empty rows and
// empty trailing columns dropped, every row as wide as the header. Nothing when no row is
// left.
struct TableParts {
  std::optional<std::string> caption;
  Row header;
  std::vector<Row> body;
};
std::optional<TableParts> normalize_rows(std::vector<Row> rows, bool escape_bars = false);

}  // namespace kb::convert
