#include "convert/odf.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "convert/console.h"
#include "convert/dispatcher.h"
#include "convert/notes.h"
#include "convert/output_limit.h"
#include "convert/xml.h"
#include "convert/zip.h"
#include "core/errors.h"
#include "core/text.h"

namespace kb::convert {

namespace {

// The widest table written, after long empty runs are collapsed: a sheet's own limit is
// 16384 columns. Filled cells beyond it are counted and reported, never dropped unsaid.
constexpr int64_t kMaxColumns = 1024;
// A run of columns empty in every row that is longer than this stands as one empty column.
constexpr int64_t kLongEmptyRun = 64;
// Repeat counts are read up to this; positions beyond any sheet's width need no exact count.
constexpr int64_t kMaxRepeat = int64_t{1} << 20;
// Nesting beyond this depth is refused: a crafted document must not exhaust the stack.
constexpr int kMaxNesting = 256;

void check_depth(int depth) {
  if (depth > kMaxNesting) throw xml::NestedTooDeeply();
}

pugi::xml_node body_part(const pugi::xml_document& doc, const char* local) {
  pugi::xml_node root = doc.document_element();
  pugi::xml_node body = xml::child(root, ODF_OFFICE_NS, "body");
  return xml::child(body, ODF_OFFICE_NS, local);
}

int64_t repeat_count(const pugi::xml_node& cell) {
  const char* v = xml::attr(cell, ODF_TABLE_NS, "number-columns-repeated");
  if (v == nullptr || *v == '\0') return 1;
  try {
    return std::clamp<int64_t>(core::parse_int(v), 1, kMaxRepeat);
  } catch (const std::exception&) {
    return 1;
  }
}

// The notes (text:note, footnotes and endnotes alike) met while reading a document, in
// order: each stands in the text as its reference, and its body is written at the end.
using NoteBodies = std::vector<pugi::xml_node>;

// A table as written, and the filled cells that did not fit into it.
struct OdfTable {
  std::vector<Row> rows;
  int64_t cut_cells = 0;
};

std::string text_with_notes(const pugi::xml_node& node, NoteBodies* notes);
OdfTable table_rows(const pugi::xml_node& table, NoteBodies* notes);

// The table with, when filled cells were cut, a line under it that says how many.
std::string table_block(const OdfTable& table, const std::string& where) {
  std::string md = rows_to_md_table(table.rows);
  if (table.cut_cells == 0 || md.empty()) return md;
  const std::string n = std::to_string(table.cut_cells), cap = std::to_string(kMaxColumns);
  say("  [warn] " + core::one_line(where) + ":表格超過 " + cap + " 欄,第 " + cap + " 欄之後的 " + n +
      " 個有值的儲存格未寫入");
  return md + "\n\n(此表格超過 " + cap + " 欄,第 " + cap + " 欄之後的 " + n + " 個有值的儲存格未列出)";
}

void walk_text(const pugi::xml_node& parent, std::vector<std::string>& blocks, NoteBodies* notes, int depth = 0) {
  check_depth(depth);
  for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    std::string_view tag = xml::local_name(el);
    if (tag == "h") {
      int level = 1;
      const char* lv = xml::attr(el, ODF_TEXT_NS, "outline-level");
      if (lv != nullptr && *lv != '\0') {
        try {
          level = static_cast<int>(std::clamp<int64_t>(core::parse_int(lv), 1, 6));
        } catch (const std::exception&) {
          level = 1;
        }
      }
      std::string text = text_with_notes(el, notes);
      if (!text.empty()) blocks.push_back(std::string(level, '#') + " " + core::one_line(text));
    } else if (tag == "p") {
      std::string text = text_with_notes(el, notes);
      if (!text.empty()) blocks.push_back(text);
    } else if (tag == "list") {
      std::vector<std::string> items;
      for (const pugi::xml_node& item : xml::children(el, ODF_TEXT_NS, "list-item")) {
        std::string text = text_with_notes(item, notes);
        if (!text.empty()) items.push_back("- " + text);
      }
      if (!items.empty()) blocks.push_back(core::join(items, "\n"));
    } else if (tag == "table") {
      const char* name = xml::attr(el, ODF_TABLE_NS, "name");
      std::string table = table_block(table_rows(el, notes), name != nullptr && *name != '\0' ? name : "表格");
      if (!table.empty()) blocks.push_back(table);
    } else if (tag == "section" || tag == "text-box" || tag == "frame") {
      walk_text(el, blocks, notes, depth + 1);
    }
  }
}

}  // namespace

void odf_content(const std::filesystem::path& src, pugi::xml_document& doc) {
  ZipReader zip(src);
  xml::parse(doc, zip.read_required("content.xml"), "content.xml");
}

namespace {

// Text of an element in document order. The elements that stand for characters (a run of
// blanks, a tab, a line break) give those characters, so words on either side stay apart.
// With a note list, a note gives its reference and joins the list; without, its citation
// and body stay in the text.
void gather_text(const pugi::xml_node& node, std::string& out, NoteBodies* notes, int depth = 0) {
  check_depth(depth);
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      count_output(n.value());
      out += n.value();
    } else if (n.type() == pugi::node_element) {
      if (xml::is(n, ODF_TEXT_NS, "s")) {
        const char* c = xml::attr(n, ODF_TEXT_NS, "c");
        const long count = std::clamp(c != nullptr ? std::strtol(c, nullptr, 10) : 1L, 1L, 1000L);
        count_output_chars(count);
        out.append(static_cast<size_t>(count), ' ');
      } else if (xml::is(n, ODF_TEXT_NS, "tab")) {
        out += '\t';
      } else if (xml::is(n, ODF_TEXT_NS, "line-break")) {
        out += '\n';
      } else if (notes != nullptr && xml::is(n, ODF_TEXT_NS, "note")) {
        notes->push_back(xml::child(n, ODF_TEXT_NS, "note-body"));
        out += note_reference(notes->size());
      } else {
        gather_text(n, out, notes, depth + 1);
      }
    }
  }
}

std::string text_with_notes(const pugi::xml_node& node, NoteBodies* notes) {
  std::string out;
  gather_text(node, out, notes);
  return core::trim(out);
}

}  // namespace

std::string odf_text(const pugi::xml_node& node) { return text_with_notes(node, nullptr); }

std::vector<Row> odf_table_rows(const pugi::xml_node& table) { return table_rows(table, nullptr).rows; }

namespace {

struct FilledCell {
  int64_t column;  // position in the sheet, empty positions counted
  std::string text;
};

// The rows of a table in document order: its own rows and those inside its header-row and
// row-group wrappers, which nest (a group inside a group). Walked without recursion.
std::vector<pugi::xml_node> rows_in_order(const pugi::xml_node& table) {
  std::vector<pugi::xml_node> rows;
  std::vector<pugi::xml_node> next{table.first_child()};  // the next sibling to visit, per level
  while (!next.empty()) {
    pugi::xml_node n = next.back();
    if (!n) {
      next.pop_back();
      continue;
    }
    next.back() = n.next_sibling();
    if (xml::is(n, ODF_TABLE_NS, "table-row")) {
      rows.push_back(n);
    } else if (xml::is(n, ODF_TABLE_NS, "table-header-rows") || xml::is(n, ODF_TABLE_NS, "table-row-group") ||
               xml::is(n, ODF_TABLE_NS, "table-rows")) {
      check_depth(static_cast<int>(next.size()));
      next.push_back(n.first_child());
    }
  }
  return rows;
}

OdfTable table_rows(const pugi::xml_node& table, NoteBodies* notes) {
  // First every filled cell at its true position. Empty positions (repeated empty cells,
  // cells covered by a merged range) only move the position on, so a row's trailing run,
  // often thousands wide, is never spelled out.
  std::vector<std::vector<FilledCell>> sparse;
  std::vector<int64_t> used;  // columns holding a filled cell in some row
  int64_t repeats_cut = 0;
  for (const pugi::xml_node& tr : rows_in_order(table)) {
    std::vector<FilledCell> row;
    int64_t column = 0;
    for (pugi::xml_node td = tr.first_child(); td; td = td.next_sibling()) {
      if (!xml::is(td, ODF_TABLE_NS, "table-cell") && !xml::is(td, ODF_TABLE_NS, "covered-table-cell")) continue;
      const int64_t n = repeat_count(td);
      // What a covered cell may hold is hidden under the merged cell that spans it.
      const std::string text = xml::is(td, ODF_TABLE_NS, "covered-table-cell") ? "" : text_with_notes(td, notes);
      if (text.empty()) {
        column += n;
        continue;
      }
      // A filled cell repeated past the widest table cannot all be written. Its text was
      // counted once as it was read; every further copy is text written too.
      const int64_t kept = std::min(n, kMaxColumns);
      count_output_chars((kept - 1) * static_cast<int64_t>(core::cp_length(text)));
      for (int64_t i = 0; i < kept; ++i) {
        row.push_back({column + i, text});
        used.push_back(column + i);
      }
      repeats_cut += n - kept;
      column += n;
    }
    sparse.push_back(std::move(row));
  }
  // Then the columns: a run empty in every row longer than kLongEmptyRun becomes one empty
  // column, so a value far to the right stays in the table and under its heading.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::vector<int64_t> placed(used.size());
  int64_t next = 0, previous = -1;
  for (size_t i = 0; i < used.size(); ++i) {
    const int64_t gap = used[i] - previous - 1;
    next += gap > kLongEmptyRun ? 1 : gap;
    placed[i] = next++;
    previous = used[i];
  }
  OdfTable out;
  out.cut_cells = repeats_cut;
  for (const auto& cells : sparse) {
    Row row;
    for (const auto& cell : cells) {
      const auto at = std::lower_bound(used.begin(), used.end(), cell.column) - used.begin();
      const int64_t column = placed[static_cast<size_t>(at)];
      if (column >= kMaxColumns) {
        ++out.cut_cells;
        continue;
      }
      if (static_cast<int64_t>(row.size()) <= column) row.resize(static_cast<size_t>(column) + 1);
      row[static_cast<size_t>(column)] = cell.text;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Runs one reader of a package. Running out of memory or past the output limit, and a
// refusal with its own reason (nesting too deep, a conversion cancelled), are the file's
// failure; any other fault is a console line under the reader's tag and an empty text.
template <typename Read>
std::string read_or_empty(const char* tag, Read&& read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    throw memory_ran_out();
  } catch (const TooLarge&) {
    throw;
  } catch (const core::BiError&) {
    throw;
  } catch (const std::exception& e) {
    say(std::string("  [") + tag + "] 解析失敗:" + core::console_text(e));
    return "";
  }
}

}  // namespace

std::string convert_odt(const std::filesystem::path& src) {
  return read_or_empty("odt", [&] {
    pugi::xml_document doc;
    odf_content(src, doc);
    pugi::xml_node text = body_part(doc, "text");
    if (!text) throw std::runtime_error("找不到 office:text(這份可能不是 .odt)");
    std::vector<std::string> blocks;
    NoteBodies notes;
    walk_text(text, blocks, &notes);
    // A note's own notes stay in its text.
    for (size_t i = 0; i < notes.size(); ++i) {
      std::vector<std::string> body;
      walk_text(notes[i], body, nullptr);
      blocks.push_back(note_definition(i + 1, core::join(body, "\n\n")));
    }
    std::string out = core::trim(core::join(blocks, "\n\n"));
    if (out.empty()) throw std::runtime_error("沒有抽到任何內容");
    return tidy_md(out);
  });
}

std::string convert_ods(const std::filesystem::path& src) {
  return read_or_empty("ods", [&] {
    pugi::xml_document doc;
    odf_content(src, doc);
    pugi::xml_node sheet = body_part(doc, "spreadsheet");
    if (!sheet) throw std::runtime_error("找不到 office:spreadsheet(這份可能不是 .ods)");
    std::vector<std::string> blocks;
    for (const pugi::xml_node& tbl : xml::children(sheet, ODF_TABLE_NS, "table")) {
      const char* name = xml::attr(tbl, ODF_TABLE_NS, "name");
      std::string title = name != nullptr && *name != '\0' ? name : "工作表";
      std::string table = table_block(table_rows(tbl, nullptr), title);
      if (!table.empty()) blocks.push_back("## " + core::one_line(title) + "\n\n" + table);
    }
    if (blocks.empty()) throw std::runtime_error("所有工作表都是空的");
    return core::join(blocks, "\n\n");
  });
}

}  // namespace kb::convert
