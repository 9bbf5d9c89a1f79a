/*
 * Turns typed spreadsheet values into text and lists of rows into Markdown pipe tables. fmt_cell
 * stands alone and makes the text of one value, while rows_to_md_table hands its rows to
 * normalize_rows, which cleans, squares and splits them, and then joins the parts into lines. A
 * writer that wants the parts without Markdown escaping can call normalize_rows directly. Rows are
 * moved along rather than copied, and no state is kept between calls.
 */
#include "convert/tables.h"

#include <cmath>
#include <algorithm>
#include <cstdio>

#include "core/text.h"

namespace kb::convert {

namespace {

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string ymd(int y, int m, int d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string fmt_float(double v) {
  // Whole values keep all their digits: 1234567 stays 1234567, where the general format below
  // would give 1.23457e+06. The largest double has 309 digits, which the 512-byte buffer holds.
  // Infinity and NaN take the general format.
  if (std::isfinite(v) && v == std::trunc(v)) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    std::string s = buf;
    return s == "-0" ? "0" : s;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string clean_cell(std::string_view cell, bool escape_bars) {
  std::string s = escape_bars ? core::replace_all(cell, "|", "\\|") : std::string(cell);
  // The pair goes first so that a CR LF break becomes one blank, not two.
  s = core::replace_all(s, "\r\n", " ");
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return core::trim(s);
}

bool row_empty(const Row& row) {
  for (const std::string& c : row) {
    if (!c.empty()) return false;
  }
  return true;
}

size_t filled(const Row& row) {
  size_t n = 0;
  for (const std::string& c : row) n += !c.empty();
  return n;
}

std::string md_row(const Row& row) { return "| " + core::join(row, " | ") + " |"; }

}  // namespace

std::string fmt_cell(const CellValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "";
  if (const auto* dt = std::get_if<DateTime>(&v)) {
    std::string s = ymd(dt->year, dt->month, dt->day);
    if (dt->hour == 0 && dt->minute == 0 && dt->second == 0) return s;
    return s + " " + two(dt->hour) + ":" + two(dt->minute);
  }
  if (const auto* d = std::get_if<Date>(&v)) return ymd(d->year, d->month, d->day);
  if (const auto* f = std::get_if<double>(&v)) return fmt_float(*f);
  return core::trim(std::get<PlainText>(v).text);
}

std::optional<TableParts> normalize_rows(std::vector<Row> rows, bool escape_bars) {
  std::vector<Row> kept;
  for (Row& row : rows) {
    for (std::string& c : row) c = clean_cell(c, escape_bars);
    if (!row_empty(row)) kept.push_back(std::move(row));
  }
  if (kept.empty()) return std::nullopt;
  size_t width = 0;
  for (const Row& row : kept) width = std::max(width, row.size());
  // Padding to the widest row first lets the loop below read row[width - 1] in every row. Each
  // kept row has a filled cell, so the loop stops before width reaches 0.
  for (Row& row : kept) row.resize(width);
  while (width > 0) {
    bool empty = true;
    for (const Row& row : kept) {
      if (!row[width - 1].empty()) {
        empty = false;
        break;
      }
    }
    if (!empty) break;
    --width;
    for (Row& row : kept) row.pop_back();
  }

  TableParts parts;
  size_t header = 0;
  // Empty rows are gone, so the first row has exactly one filled cell here: Sales above Month and
  // Total becomes the caption, and the second row the header. A lone row stays the header.
  if (kept.size() >= 2 && filled(kept[0]) <= 1 && filled(kept[1]) >= 2) {
    std::string caption;
    for (const std::string& c : kept[0]) {
      if (!c.empty()) caption = c;
    }
    parts.caption = std::move(caption);
    header = 1;
  }
  parts.header = std::move(kept[header]);
  for (size_t i = header + 1; i < kept.size(); ++i) parts.body.push_back(std::move(kept[i]));
  return parts;
}

std::string rows_to_md_table(std::vector<Row> rows) {
  std::optional<TableParts> parts = normalize_rows(std::move(rows), true);
  if (!parts) return "";
  std::vector<std::string> lines;
  if (parts->caption) {
    lines.push_back("**" + *parts->caption + "**");
    lines.push_back("");
  }
  lines.push_back(md_row(parts->header));
  lines.push_back(md_row(Row(parts->header.size(), "---")));
  for (const Row& row : parts->body) lines.push_back(md_row(row));
  return core::join(lines, "\n");
}

}  // namespace kb::convert
