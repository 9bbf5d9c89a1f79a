/*
 * Reads spreadsheet and presentation packages into rows and shapes, then renders those as
 * markdown. For a workbook, the relationships lead to shared strings and styles, which are loaded
 * before the sheets because cells refer to both by index. For a deck, each slide's shape tree is
 * walked in stored order, and charts and diagrams are followed through the slide's own
 * relationships. Text is passed to count_output while it is gathered, and exceeding a size limit
 * ends the conversion. Other read errors, or an empty result from a package that does hold text,
 * send the file to convert_office.
 */
#include "convert/ooxml.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>

#include "convert/console.h"
#include "convert/dispatcher.h"
#include "convert/drawing_text.h"
#include "convert/office.h"
#include "convert/opc.h"
#include "convert/output_limit.h"
#include "convert/tables.h"
#include "convert/xml.h"
#include "convert/xml_stream.h"
#include "convert/zip.h"
#include "core/errors.h"
#include "core/text.h"

namespace kb::convert {

namespace {

constexpr const char* kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kPresNs = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr const char* kDrawNs = "http://schemas.openxmlformats.org/drawingml/2006/main";

// A sheet padded to its widest row must stay a sane size: beyond this many cells the sheet
// is refused rather than exhausting memory on a few far-away cells.
constexpr size_t kMaxSheetCells = 20u * 1000 * 1000;
// Worksheets nest a few levels deep; a part nested beyond this is refused.
constexpr int kMaxSheetDepth = 256;

// Whether any XML part under the prefix has an element of one of the local names with
// text that is not blank: a package without any holds no text for LibreOffice to find
// either. A part that cannot be read counts as holding text.
bool parts_hold_text(const std::filesystem::path& src, const std::string& prefix,
                     std::initializer_list<std::string_view> names) {
  ZipReader zip(src);
  for (const std::string& part : zip.names()) {
    // Relationship parts under the prefix end in .rels, so this test passes them over.
    if (part.rfind(prefix, 0) != 0 || !std::string_view(part).ends_with(".xml")) continue;
    pugi::xml_document doc;
    try {
      xml::parse(doc, zip.read_required(part), part);
    } catch (const TooLarge&) {
      // A size limit must reach the caller; the handler below would turn it into a mere "holds
      // text".
      throw;
    } catch (const std::exception&) {
      return true;
    }
    bool found = false;
    struct Walker : pugi::xml_tree_walker {
      std::initializer_list<std::string_view> names;
      bool* found;
      bool for_each(pugi::xml_node& node) override {
        if (node.type() != pugi::node_element) return true;
        for (std::string_view n : names) {
          if (xml::local_name(node) == n && !core::trim(node.child_value()).empty()) {
            *found = true;
            // Returning false ends the traversal at the first hit.
            return false;
          }
        }
        return true;
      }
    } walker;
    walker.names = names;
    walker.found = &found;
    doc.traverse(walker);
    if (found) return true;
  }
  return false;
}

// ---- workbook ----

struct NumberFormats {
  std::vector<bool> xf_is_date;  // per cell style index
};

// Decides for format ids that the styles part does not define itself. Both ends of each range
// count: 22 is a date format, 23 is not.
bool builtin_date_format(int id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Whether a format code shows a date or a time: a d, m, y, h or s outside quoted text,
// escapes, fill and padding characters, and bracketed colour or locale sections.
bool custom_date_format(std::string_view code) {
  if (core::ascii_lower(code) == "general") return false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      // Quoted text is skipped whole, so the d and y in 0" days" do not make a number a date. A
      // quote left open makes the code count as no date.
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Steps over the character that follows as well: in 0\d the d is literal.
      ++i;
    } else if (c == '[') {
      size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) return false;
      // The content decides: [Red] is skipped although it holds a d, while [hh] consists only of
      // time letters and settles the answer.
      std::string inner = core::ascii_lower(code.substr(i + 1, end - i - 1));
      // [h], [mm], [ss]: elapsed time
      if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) return true;
      i = end;
    } else {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

// Without a styles part the list stays empty, and cell_value then reads every numeric cell as a
// plain number.
NumberFormats read_styles(const ZipReader& zip, const std::string& part) {
  NumberFormats nf;
  if (part.empty()) return nf;
  auto data = zip.read(part);
  if (!data) return nf;
  pugi::xml_document doc;
  xml::parse(doc, *data, part);
  pugi::xml_node root = doc.document_element();
  std::map<int, bool> custom;
  for (const pugi::xml_node& f : xml::children(xml::child(root, kSheetNs, "numFmts"), kSheetNs, "numFmt")) {
    // A format without an id is filed under -1, apart from the ids that cells normally use.
    custom[f.attribute("numFmtId").as_int(-1)] = custom_date_format(f.attribute("formatCode").value());
  }
  for (const pugi::xml_node& xf : xml::children(xml::child(root, kSheetNs, "cellXfs"), kSheetNs, "xf")) {
    int id = xf.attribute("numFmtId").as_int(0);
    auto it = custom.find(id);
    // One entry is pushed for each xf, since a cell's s attribute is the position in this list. A
    // format defined in the file wins over the built-in ranges for the same id.
    nf.xf_is_date.push_back(it != custom.end() ? it->second : builtin_date_format(id));
  }
  return nf;
}

std::string string_item_text(const pugi::xml_node& si) {
  // Text runs, without the phonetic guide (rPh) that East-Asian producers add.
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    if (xml::is(c, kSheetNs, "t")) {
      // A plain string has its t directly under the item; a formatted one is split into r runs,
      // joined here without a separator.
      out += c.text().get();
    } else if (xml::is(c, kSheetNs, "r")) {
      for (const pugi::xml_node& t : xml::children(c, kSheetNs, "t")) out += t.text().get();
    }
  }
  // Escapes are decoded once, on the joined text.
  return opc::unescape_ooxml(out);
}

// Streamed one string item at a time, as the sheets are.
std::vector<std::string> read_shared_strings(const ZipReader& zip, const std::string& part) {
  std::vector<std::string> out;
  if (part.empty()) return out;
  std::unique_ptr<ZipEntryStream> in = zip.open(part);
  // A workbook need not have this part; cells that point into it then come out empty, because no
  // index is in range.
  if (!in) return out;
  xml::StreamHandlers handlers;
  handlers.child = [&](const pugi::xml_node& si) {
    // Empty strings are pushed too: cells name an item by its position, and a skipped one would
    // shift all later texts.
    if (xml::is(si, kSheetNs, "si")) out.push_back(string_item_text(si));
  };
  xml::stream_children([&](char* buf, size_t n) { return in->read(buf, n); }, part, {{kSheetNs, "sst"}},
                       kMaxSheetDepth, handlers);
  return out;
}

// Days from 1970-01-01, negative before it. The year is taken to start in March, which puts the
// leap day last, and is counted within an era of 400 years or 146097 days. For 1970-01-01 the year
// becomes 1969, era 4 and day 135080 of the era: 584388 + 135080 - 719468 = 0.
int days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  // Integer division cuts towards zero, so negative years are shifted first to land in the era
  // below.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based year.
void civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March = 0, so 10 and 11 are January and February; those belong to the
  // next calendar year, which the last line adds.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::string hms(long long seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  return buf;
}

// A serial date of the workbook's date system. The 1900 system counts the non-existent
// 1900-02-29 as day 60, so serials below it are one day later than a plain count.
CellValue from_serial(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return serial;  // outside year 9999: as a number
  double day = std::floor(serial);
  // Rounding to milliseconds absorbs the binary error of the fraction, which could otherwise cut a
  // time to the second before it.
  long long ms = std::llround((serial - day) * 86400000.0);
  // A value below one day is shown as a time alone: 0.5 is 43200 seconds, "12:00:00". A fraction
  // that rounds up to a full day goes on below and carries into the next date.
  if (serial < 1 && ms < 86400000) return PlainText{hms(ms / 1000)};
  // Serial 1 becomes day 2 after 1899-12-30, which is 1900-01-01. Serial 61 needs no shift and
  // gives 1900-03-01.
  if (!date1904 && serial > 0 && serial < 60) day += 1;
  long long base = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  // Serial 25569.5 in the 1900 system: the base is -25569, so the sum is day 0 plus 43200 seconds,
  // 1970-01-01 12:00:00.
  long long total_seconds = (static_cast<long long>(day) + base) * 86400 + ms / 1000;
  // Rounds down for moments before 1970, so that secs stays within 0 to 86399: a total of -1 gives
  // day -1 and 23:59:59.
  long long days = total_seconds >= 0 ? total_seconds / 86400 : (total_seconds - 86399) / 86400;
  long long secs = total_seconds - days * 86400;
  DateTime dt;
  civil_from_days(days, dt.year, dt.month, dt.day);
  dt.hour = static_cast<int>(secs / 3600);
  dt.minute = static_cast<int>((secs / 60) % 60);
  dt.second = static_cast<int>(secs % 60);
  return dt;
}

CellValue iso_date(const std::string& text) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  // The date alone is enough; "2024-03-05" fills three fields and leaves the time at midnight.
  // Text that yields fewer than three is kept as written.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) >= 3) return DateTime{y, mo, d, h, mi, s};
  return PlainText{text};
}

CellValue number_value(const std::string& v) {
  // A point or an exponent selects the floating-point route. Whole numbers stay out of it, so long
  // ones are not rounded to the precision of a double.
  if (v.find_first_of(".eE") != std::string::npos || v.find("inf") != std::string::npos ||
      v.find("nan") != std::string::npos) {
    try {
      return core::parse_float(v);
    } catch (const std::exception&) {
      return PlainText{v};
    }
  }
  try {
    return PlainText{std::to_string(core::parse_int(v))};
  } catch (const std::exception&) {
    return PlainText{v};  // digits beyond 64 bits stay as written
  }
}

// "BC12" -> column 54 (0-based), or -1.
int column_of(std::string_view ref) {
  long col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // "XFD" gives exactly 16384 and passes, "XFE" does not. Stopping inside the loop also keeps a
    // long run of letters from overflowing col.
    if (col > 16384) return -1;
  }
  return i == 0 ? -1 : static_cast<int>(col - 1);
}

CellValue cell_value(const pugi::xml_node& c, const std::vector<std::string>& shared, const NumberFormats& nf,
                     bool date1904) {
  std::string type = c.attribute("t").value();
  pugi::xml_node v = xml::child(c, kSheetNs, "v");
  // Handled before the test for v, because an inline string keeps its text in an is element and
  // has no need of a v.
  if (type == "inlineStr") {
    pugi::xml_node is = xml::child(c, kSheetNs, "is");
    return is ? CellValue(PlainText{string_item_text(is)}) : CellValue();
  }
  if (!v) return {};
  std::string text = v.text().get();
  if (type == "s") {
    try {
      // A negative index turns into a huge unsigned value, fails the range test and gives an empty
      // cell, like an index past the end.
      size_t idx = static_cast<size_t>(core::parse_int(text));
      return idx < shared.size() ? CellValue(PlainText{shared[idx]}) : CellValue();
    } catch (const std::exception&) {
      return {};
    }
  }
  // Text results of formulas and error values such as #N/A are stored as text in v, not as a
  // shared index.
  if (type == "str" || type == "e") return PlainText{opc::unescape_ooxml(text)};
  if (type == "b") return PlainText{core::trim(text) == "1" ? "TRUE" : "FALSE"};
  if (type == "d") return iso_date(core::trim(text));
  text = core::trim(text);
  if (text.empty()) return {};
  // Only cells with none of the types above get here, so a date style never touches text or
  // booleans. A missing s attribute means style 0.
  size_t style = c.attribute("s").as_uint(0);
  if (style < nf.xf_is_date.size() && nf.xf_is_date[style]) {
    try {
      return from_serial(core::parse_float(text), date1904);
    } catch (const std::exception&) {
      return PlainText{text};
    }
  }
  return number_value(text);
}

// The sheet's rows, streamed one row element at a time: a worksheet part of hundreds of
// megabytes is never held whole.
std::vector<Row> read_sheet(const ZipReader& zip, const std::string& part, const std::vector<std::string>& shared,
                            const NumberFormats& nf, bool date1904) {
  std::unique_ptr<ZipEntryStream> in = zip.open(part);
  // Unlike shared strings and styles, a listed worksheet must exist; the exception ends the
  // reading of the whole workbook.
  if (!in) throw ZipError("missing zip entry: " + part);
  std::vector<Row> rows;
  size_t width = 0;
  xml::StreamHandlers handlers;
  handlers.child = [&](const pugi::xml_node& r) {
    if (!xml::is(r, kSheetNs, "row")) return;
    Row row;
    int next = 0;
    for (const pugi::xml_node& c : xml::children(r, kSheetNs, "c")) {
      int col = column_of(c.attribute("r").value());
      // A cell without a usable reference takes the place right after the cell before it.
      if (col < 0) col = next;
      // Moved on before blank cells are skipped, so that they still hold their place for a
      // following cell without a reference.
      next = col + 1;
      std::string text = fmt_cell(cell_value(c, shared, nf, date1904));
      if (text.empty()) continue;
      // One shared string may stand in thousands of cells: the text is counted per cell.
      count_output(text);
      // The row grows only up to its last filled cell; gaps become empty texts.
      if (row.size() <= static_cast<size_t>(col)) row.resize(col + 1);
      row[col] = std::move(text);
    }
    if (row.empty()) return;
    width = std::max(width, row.size());
    rows.push_back(std::move(row));
    // rows times width is the size after padding, checked at each row so that reading stops early.
    // One cell in column XFD makes the width 16384, and the sheet is then refused at its 1221st
    // filled row.
    if (rows.size() * width > kMaxSheetCells) throw TooLarge("sheet too large: " + part);
  };
  // Only children of worksheet/sheetData reach the handler, one at a time.
  xml::stream_children([&](char* buf, size_t n) { return in->read(buf, n); }, part,
                       {{kSheetNs, "worksheet"}, {kSheetNs, "sheetData"}}, kMaxSheetDepth, handlers);
  return rows;
}

// ---- slide deck ----

std::string paragraph_text(const pugi::xml_node& p) {
  std::string out;
  for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
    // Fields such as a slide number carry their last shown text in a t, just as runs do.
    if (xml::is(c, kDrawNs, "r") || xml::is(c, kDrawNs, "fld")) {
      out += xml::child(c, kDrawNs, "t").text().get();
    } else if (xml::is(c, kDrawNs, "br")) {
      out += "\n";
    }
  }
  return out;
}

std::string text_body_text(const pugi::xml_node& body) {
  std::vector<std::string> paras;
  for (const pugi::xml_node& p : xml::children(body, kDrawNs, "p")) paras.push_back(paragraph_text(p));
  return core::join(paras, "\n");
}

// The role comes from the placeholder type, not from position or font; a shape without a ph
// element is never a title.
bool is_title_shape(const pugi::xml_node& sp) {
  pugi::xml_node ph = xml::child(xml::child(xml::child(sp, kPresNs, "nvSpPr"), kPresNs, "nvPr"), kPresNs, "ph");
  if (!ph) return false;
  std::string type = ph.attribute("type").value();
  return type == "title" || type == "ctrTitle";
}

constexpr const char* kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr const char* kDiagramNs = "http://schemas.openxmlformats.org/drawingml/2006/diagram";
// Walks the top level of a slide's shape tree in stored order; charts and SmartArt
// diagrams give their text through the parts the slide's relationships name.
class SlideWalker {
 public:
  // Keeps references to the package, the part name and the slide, so the walker must not outlive
  // them; slide_shapes uses it as a temporary.
  SlideWalker(const ZipReader& zip, const std::string& part, bool with_pictures, Slide& slide)
      : zip_(zip), part_(part), with_pictures_(with_pictures), slide_(slide) {}

  void walk(const pugi::xml_node& tree, const pugi::xml_node& skip) {
    for (pugi::xml_node shape = tree.first_child(); shape; shape = shape.next_sibling()) {
      // With no title found skip is a null node, which equals no child, and nothing is left out.
      if (shape == skip) continue;
      if (xml::is(shape, kPresNs, "sp")) {
        text_shape(shape);
      } else if (xml::is(shape, kPresNs, "graphicFrame")) {
        graphic_frame(shape);
      } else if (xml::is(shape, kPresNs, "pic") && with_pictures_) {
        picture(shape);
      }
    }
  }

 private:
  void text_shape(const pugi::xml_node& shape) {
    SlideShape out;
    out.kind = SlideShape::Kind::text;
    pugi::xml_node body = xml::child(shape, kPresNs, "txBody");
    for (const pugi::xml_node& p : xml::children(body, kDrawNs, "p")) {
      std::string text = core::trim(paragraph_text(p));
      if (text.empty()) continue;
      int level = xml::child(p, kDrawNs, "pPr").attribute("lvl").as_int(0);
      // slide_lines uses the level as an indent width, where a negative value would ask for an
      // enormous string.
      out.paragraphs.emplace_back(std::clamp(level, 0, 8), std::move(text));
    }
    slide_.shapes.push_back(std::move(out));
  }

  void graphic_frame(const pugi::xml_node& shape) {
    pugi::xml_node data = xml::child(xml::child(shape, kDrawNs, "graphic"), kDrawNs, "graphicData");
    // A table has its cells in the slide itself, whereas charts and diagrams only give a
    // relationship id here.
    if (pugi::xml_node tbl = xml::child(data, kDrawNs, "tbl")) {
      SlideShape out;
      out.kind = SlideShape::Kind::table;
      for (const pugi::xml_node& tr : xml::children(tbl, kDrawNs, "tr")) {
        Row row;
        for (const pugi::xml_node& tc : xml::children(tr, kDrawNs, "tc")) {
          // Paragraphs of one cell are joined by newlines, and blank cells are kept so that the
          // columns stay aligned.
          row.push_back(core::trim(text_body_text(xml::child(tc, kDrawNs, "txBody"))));
        }
        out.rows.push_back(std::move(row));
      }
      slide_.shapes.push_back(std::move(out));
      return;
    }
    Paragraphs paragraphs;
    if (pugi::xml_node chart = xml::child(data, kChartNs, "chart")) {
      const std::string target = target_of(xml::attr(chart, opc::REL_NS, "id"));
      if (!target.empty()) paragraphs = chart_paragraphs(zip_, target);
    } else if (pugi::xml_node ids = xml::child(data, kDiagramNs, "relIds")) {
      const std::string target = target_of(xml::attr(ids, opc::REL_NS, "dm"));
      if (!target.empty()) paragraphs = diagram_paragraphs(zip_, target);
    }
    // Frames of other kinds, and charts or diagrams whose target is absent or external, leave no
    // shape behind.
    if (paragraphs.empty()) return;
    SlideShape out;
    // Stored as ordinary text, so slide_lines needs no case for charts and diagrams.
    out.kind = SlideShape::Kind::text;
    out.paragraphs = std::move(paragraphs);
    slide_.shapes.push_back(std::move(out));
  }

  // A picture that cannot be read is passed over; it never fails the slide.
  void picture(const pugi::xml_node& shape) {
    try {
      const std::string target =
          target_of(xml::attr(xml::child(xml::child(shape, kPresNs, "blipFill"), kDrawNs, "blip"), opc::REL_NS, "embed"));
      // A picture that is only linked has no embed id; target_of answers "" for the null and the
      // picture is skipped.
      if (target.empty()) return;
      if (auto data = zip_.read(target)) {
        SlideShape out;
        out.kind = SlideShape::Kind::picture;
        out.picture = std::move(*data);
        slide_.shapes.push_back(std::move(out));
      }
    } catch (const std::exception&) {
    }
  }

  // The part an internal relationship of the slide names ("" when none); the slide's
  // relationships are read on first use.
  std::string target_of(const char* rid) {
    if (rid == nullptr) return "";
    // A flag of its own, since an empty list may also mean that the slide has no relationships and
    // need not be read again.
    if (!rels_read_) {
      rels_ = opc::read_rels(zip_, part_);
      rels_read_ = true;
    }
    for (const auto& r : rels_) {
      if (r.id == rid) return r.external ? "" : r.target;
    }
    return "";
  }

  const ZipReader& zip_;
  const std::string& part_;
  bool with_pictures_;
  Slide& slide_;
  std::vector<opc::Relationship> rels_;
  bool rels_read_ = false;
};

// The slide's shapes in stored order, the title shape left out; a picture's bytes are read
// only when asked for (the relationships of the slide part give its media part).
Slide slide_shapes(const pugi::xml_node& tree, const ZipReader& zip, const std::string& part, bool with_pictures) {
  Slide slide;
  pugi::xml_node title_shape;
  for (const pugi::xml_node& sp : xml::children(tree, kPresNs, "sp")) {
    if (!is_title_shape(sp)) continue;
    std::string title = core::trim(text_body_text(xml::child(sp, kPresNs, "txBody")));
    if (!title.empty()) {
      slide.title = std::move(title);
      title_shape = sp;
    }
    // Only the first title placeholder is looked at. If it is blank, title_shape stays null, and a
    // later title shape is listed with the ordinary ones.
    break;
  }
  SlideWalker(zip, part, with_pictures, slide).walk(tree, title_shape);
  return slide;
}

// Covers titles, paragraphs and table cells; the bytes of pictures are not text and are not
// counted.
void count_slide(const Slide& slide) {
  count_output(slide.title);
  for (const SlideShape& shape : slide.shapes) {
    for (const auto& paragraph : shape.paragraphs) count_output(paragraph.second);
    for (const Row& row : shape.rows)
      for (const std::string& cell : row) count_output(cell);
  }
}

std::vector<std::string> slide_lines(const Slide& slide) {
  std::vector<std::string> lines;
  if (!slide.title.empty()) lines.push_back("### " + core::one_line(slide.title));
  for (const SlideShape& shape : slide.shapes) {
    if (shape.kind == SlideShape::Kind::text) {
      for (const auto& [level, text] : shape.paragraphs) {
        // Two spaces for each level: level 2 gives four spaces before the dash. A paragraph may
        // hold newlines from br elements, which would break the list item.
        lines.push_back(std::string(2 * level, ' ') + "- " + core::one_line(text));
      }
    } else if (shape.kind == SlideShape::Kind::table) {
      std::string table = rows_to_md_table(shape.rows);
      if (!table.empty()) lines.push_back(table);
    }
  }
  return lines;
}

}  // namespace

std::vector<Sheet> read_xlsx_sheets(const std::filesystem::path& src) {
  ZipReader zip(src);
  const std::string wb_part = opc::main_part(zip, "xl/workbook.xml");
  pugi::xml_document wb;
  xml::parse(wb, zip.read_required(wb_part), wb_part);
  pugi::xml_node root = wb.document_element();
  if (!xml::is(root, kSheetNs, "workbook")) throw std::runtime_error("not a workbook: " + wb_part);
  const std::string pr = xml::child(root, kSheetNs, "workbookPr").attribute("date1904").value();
  // Both spellings of an XML boolean are accepted; without the attribute the 1900 system applies.
  const bool date1904 = pr == "1" || pr == "true";

  std::vector<opc::Relationship> rels = opc::read_rels(zip, wb_part);
  // Strings and styles must be complete before the first sheet, as read_sheet resolves each cell
  // at once.
  std::vector<std::string> shared = read_shared_strings(zip, opc::find_target(rels, "sharedStrings"));
  NumberFormats nf = read_styles(zip, opc::find_target(rels, "styles"));

  std::vector<Sheet> sheets;
  for (const pugi::xml_node& sheet : xml::children(xml::child(root, kSheetNs, "sheets"), kSheetNs, "sheet")) {
    const char* rid = xml::attr(sheet, opc::REL_NS, "id");
    // Sheets follow the order of the workbook's list, not of the part names; an entry without a
    // relationship id cannot be located.
    if (rid == nullptr) continue;
    const opc::Relationship* rel = nullptr;
    for (const auto& r : rels) {
      if (r.id == rid) rel = &r;
    }
    // Chart sheets and dialog sheets hold no cells.
    if (rel == nullptr || rel->external || !core::contains(rel->type, "/worksheet")) continue;
    sheets.push_back(Sheet{sheet.attribute("name").value(), read_sheet(zip, rel->target, shared, nf, date1904)});
  }
  return sheets;
}

std::string read_xlsx(const std::filesystem::path& src) {
  std::vector<std::string> blocks;
  for (Sheet& sheet : read_xlsx_sheets(src)) {
    std::string table = rows_to_md_table(std::move(sheet.rows));
    // Sheets without a table get no heading either.
    if (table.empty()) continue;
    blocks.push_back("## " + core::one_line(sheet.name) + "\n\n" + table);
  }
  return core::join(blocks, "\n\n");
}

std::string convert_xlsx(const std::filesystem::path& src) {
  try {
    std::string text = read_xlsx(src);
    if (!text.empty()) return text;
    // An empty workbook: nothing for LibreOffice to find either.
    if (!parts_hold_text(src, "xl/worksheets/", {"v", "t"})) return text;
  } catch (const TooLarge&) {
    throw;
  } catch (const std::bad_alloc&) {
    // bad_alloc is a std::exception, so this handler has to stand before the general one, which
    // would start a second conversion with memory already short.
    throw memory_ran_out();
  } catch (const std::exception& e) {
    say(std::string("  [xlsx] 讀取失敗,改用通用轉換:") + core::console_text(e));
  }
  // The office converter starts over: what the reader counted is not its text.
  OutputScope office;
  return convert_office(src);
}

std::vector<Slide> read_pptx_slides(const std::filesystem::path& src, bool with_pictures) {
  ZipReader zip(src);
  const std::string pres_part = opc::main_part(zip, "ppt/presentation.xml");
  pugi::xml_document pres;
  xml::parse(pres, zip.read_required(pres_part), pres_part);
  pugi::xml_node root = pres.document_element();
  if (!xml::is(root, kPresNs, "presentation")) throw std::runtime_error("not a presentation: " + pres_part);
  std::vector<opc::Relationship> rels = opc::read_rels(zip, pres_part);

  std::vector<Slide> slides;
  int n = 0;
  // This list gives the deck order; the numbers in slide part names need not follow it.
  for (const pugi::xml_node& sld : xml::children(xml::child(root, kPresNs, "sldIdLst"), kPresNs, "sldId")) {
    const char* rid = xml::attr(sld, opc::REL_NS, "id");
    std::string part;
    for (const auto& r : rels) {
      if (rid != nullptr && r.id == rid && !r.external) part = r.target;
    }
    // Entries that lead to no internal part are skipped before n moves on, so they take no slide
    // number.
    if (part.empty()) continue;
    ++n;
    pugi::xml_document slide;
    xml::parse(slide, zip.read_required(part), part);
    pugi::xml_node tree = xml::child(xml::child(slide.document_element(), kPresNs, "cSld"), kPresNs, "spTree");
    Slide s = slide_shapes(tree, zip, part, with_pictures);
    // Counted slide by slide, so a limit can stop the deck before the rest is parsed.
    count_slide(s);
    s.number = n;
    slides.push_back(std::move(s));
  }
  return slides;
}

std::string read_pptx(const std::filesystem::path& src) {
  std::vector<std::string> blocks;
  for (const Slide& slide : read_pptx_slides(src, false)) {
    std::vector<std::string> lines = slide_lines(slide);
    // The number is stored in the slide, so a deck with an empty second slide shows headings 1 and
    // 3.
    if (lines.empty()) continue;
    blocks.push_back("## 投影片 " + std::to_string(slide.number) + "\n" + core::join(lines, "\n"));
  }
  return core::join(blocks, "\n\n");
}

std::string convert_pptx(const std::filesystem::path& src) {
  try {
    std::string text = read_pptx(src);
    if (!text.empty()) return tidy_md(text);
    // A deck without any text: nothing for LibreOffice to find either.
    if (!parts_hold_text(src, "ppt/slides/", {"t"})) return text;
  } catch (const TooLarge&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw memory_ran_out();
  } catch (const std::exception& e) {
    say(std::string("  [pptx] 讀取失敗,改用通用轉換:") + core::console_text(e));
  }
  // Lives until the return, so the office converter's text is counted apart from what the failed
  // attempt counted.
  OutputScope office;
  return convert_office(src);
}

}  // namespace kb::convert
