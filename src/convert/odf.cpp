#include "convert/odf.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "convert/console.h"
#include "convert/dispatcher.h"
#include "convert/notes.h"
#include "convert/xml.h"
#include "convert/zip.h"
#include "core/text.h"

namespace kb::convert {

namespace {

// The widest row kept: a sheet's own limit is 16384 columns; what lies beyond this many is
// no table a reader could use.
constexpr int64_t kMaxColumns = 1024;
// Nesting beyond this depth is refused: a crafted document must not exhaust the stack.
constexpr int kMaxNesting = 256;

void check_depth(int depth) {
  if (depth > kMaxNesting) throw std::runtime_error("document nested too deeply");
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
    return std::clamp<int64_t>(core::parse_int(v), 1, kMaxColumns);
  } catch (const std::exception&) {
    return 1;
  }
}

// The notes (text:note, footnotes and endnotes alike) met while reading a document, in
// order: each stands in the text as its reference, and its body is written at the end.
using NoteBodies = std::vector<pugi::xml_node>;

std::string text_with_notes(const pugi::xml_node& node, NoteBodies* notes);
std::vector<Row> table_rows(const pugi::xml_node& table, NoteBodies* notes);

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
      std::string table = rows_to_md_table(table_rows(el, notes));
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
      out += n.value();
    } else if (n.type() == pugi::node_element) {
      if (xml::is(n, ODF_TEXT_NS, "s")) {
        const char* c = xml::attr(n, ODF_TEXT_NS, "c");
        long count = c != nullptr ? std::strtol(c, nullptr, 10) : 1;
        out.append(static_cast<size_t>(std::clamp(count, 1L, 1000L)), ' ');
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

std::vector<Row> odf_table_rows(const pugi::xml_node& table) { return table_rows(table, nullptr); }

namespace {

std::vector<Row> table_rows(const pugi::xml_node& table, NoteBodies* notes) {
  std::vector<Row> rows;
  for (const pugi::xml_node& tr : xml::children(table, ODF_TABLE_NS, "table-row")) {
    Row row;
    // Empty positions (repeated empty cells, cells covered by a merged range) are only
    // counted until a filled cell follows: a row's trailing run, often thousands wide,
    // is dropped without ever being spelled out.
    int64_t pending_empty = 0;
    for (pugi::xml_node td = tr.first_child(); td; td = td.next_sibling()) {
      if (!xml::is(td, ODF_TABLE_NS, "table-cell") && !xml::is(td, ODF_TABLE_NS, "covered-table-cell")) continue;
      const int64_t n = repeat_count(td);
      // What a covered cell may hold is hidden under the merged cell that spans it.
      const std::string text = xml::is(td, ODF_TABLE_NS, "covered-table-cell") ? "" : text_with_notes(td, notes);
      if (text.empty()) {
        pending_empty += n;
        continue;
      }
      if (static_cast<int64_t>(row.size()) + pending_empty >= kMaxColumns) break;
      row.resize(row.size() + static_cast<size_t>(pending_empty));
      pending_empty = 0;
      for (int64_t i = 0; i < n && static_cast<int64_t>(row.size()) < kMaxColumns; ++i) row.push_back(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::string convert_odt(const std::filesystem::path& src) {
  try {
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
  } catch (const std::exception& e) {
    say(std::string("  [odt] 解析失敗:") + e.what());
    return "";
  }
}

std::string convert_ods(const std::filesystem::path& src) {
  try {
    pugi::xml_document doc;
    odf_content(src, doc);
    pugi::xml_node sheet = body_part(doc, "spreadsheet");
    if (!sheet) throw std::runtime_error("找不到 office:spreadsheet(這份可能不是 .ods)");
    std::vector<std::string> blocks;
    for (const pugi::xml_node& tbl : xml::children(sheet, ODF_TABLE_NS, "table")) {
      const char* name = xml::attr(tbl, ODF_TABLE_NS, "name");
      std::string title = name != nullptr && *name != '\0' ? name : "工作表";
      std::string table = rows_to_md_table(odf_table_rows(tbl));
      if (!table.empty()) blocks.push_back("## " + core::one_line(title) + "\n\n" + table);
    }
    if (blocks.empty()) throw std::runtime_error("所有工作表都是空的");
    return core::join(blocks, "\n\n");
  } catch (const std::exception& e) {
    say(std::string("  [ods] 解析失敗:") + e.what());
    return "";
  }
}

}  // namespace kb::convert
