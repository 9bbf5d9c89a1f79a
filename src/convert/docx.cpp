#include "convert/docx.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "convert/docx_package.h"
#include "convert/tables.h"
#include "convert/xml.h"
#include "core/text.h"

namespace kb::convert {

namespace {

using docx::Depth;
using docx::alternate_branch;
using docx::w_val;
constexpr const char* kW = docx::W_NS;
constexpr const char* kMc = docx::MC_NS;
constexpr const char* kMath = docx::MATH_NS;

class Reader {
 public:
  explicit Reader(const docx::Styles& styles) : styles_(styles) {}

  std::string read(const pugi::xml_node& body) {
    walk_body(body);
    flush_list();
    return core::join(blocks_, "\n\n");
  }

 private:
  void walk_body(const pugi::xml_node& parent) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (el.type() != pugi::node_element) continue;
      if (xml::is(el, kW, "p")) {
        paragraph(el);
      } else if (xml::is(el, kW, "tbl")) {
        flush_list();
        std::string t = table(el);
        if (!t.empty()) blocks_.push_back(t);
      } else if (xml::is(el, kW, "sdt")) {
        walk_body(xml::child(el, kW, "sdtContent"));
      } else if (xml::is(el, kMc, "AlternateContent")) {
        walk_body(alternate_branch(el));
      } else if (xml::is(el, kW, "customXml") || xml::is(el, kW, "ins") || xml::is(el, kW, "moveTo")) {
        walk_body(el);
      }
    }
  }

  // Text of a paragraph's content; text boxes met on the way are collected for later.
  void inline_text(const pugi::xml_node& parent, std::string& out, std::vector<pugi::xml_node>& boxes) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (el.type() != pugi::node_element) continue;
      std::string_view uri = xml::ns_uri(el);
      std::string_view tag = xml::local_name(el);
      if (uri == kW) {
        if (tag == "t") {
          out += el.text().get();
        } else if (tag == "tab" || tag == "ptab") {
          out += "\t";
        } else if (tag == "br") {
          // Page and column breaks inside a paragraph separate its words as a line break does.
          out += "\n";
        } else if (tag == "cr") {
          out += "\n";
        } else if (tag == "noBreakHyphen") {
          out += "-";
        } else if (tag == "txbxContent") {
          boxes.push_back(el);
        } else if (tag == "del" || tag == "moveFrom" || tag == "pPr" || tag == "rPr" || tag == "instrText" ||
                   tag == "delText" || tag == "delInstrText" || tag == "sdtPr" || tag == "sdtEndPr") {
          // deleted text, properties and field instructions are not content
        } else {
          inline_text(el, out, boxes);
        }
      } else if (uri == kMc && tag == "AlternateContent") {
        inline_text(alternate_branch(el), out, boxes);
      } else if (uri == kMath && tag == "t") {
        out += el.text().get();
      } else {
        inline_text(el, out, boxes);  // drawings, math, shapes: their text boxes and runs
      }
    }
  }

  void paragraph(const pugi::xml_node& p) {
    std::string text;
    std::vector<pugi::xml_node> boxes;
    inline_text(p, text, boxes);
    text = core::trim(text);
    if (!text.empty()) {
      int level = styles_.heading_level(p);
      auto [num_id, ilvl] = styles_.numbering_of(p);
      if (level > 0) {
        flush_list();
        blocks_.push_back(std::string(level, '#') + " " + core::one_line(text));
      } else if (!num_id.empty()) {
        list_item(num_id, ilvl, text);
      } else {
        flush_list();
        blocks_.push_back(text);
      }
    }
    for (const pugi::xml_node& box : boxes) walk_body(box);
  }

  void list_item(const std::string& num_id, int ilvl, const std::string& text) {
    auto& counters = counters_[num_id];
    counters.resize(9, 0);
    ++counters[ilvl];
    for (int deeper = ilvl + 1; deeper < 9; ++deeper) counters[deeper] = 0;
    std::string fmt = styles_.format(num_id, ilvl);
    std::string marker = (fmt == "bullet" || fmt == "none") ? "- " : std::to_string(counters[ilvl]) + ". ";
    list_.push_back(std::string(2 * ilvl, ' ') + marker + core::one_line(text));
  }

  void flush_list() {
    if (list_.empty()) return;
    blocks_.push_back(core::join(list_, "\n"));
    list_.clear();
  }

  std::string cell_text(const pugi::xml_node& tc) {
    std::vector<std::string> parts;
    collect_cell(tc, parts);
    return core::join(parts, "\n");
  }

  void collect_cell(const pugi::xml_node& parent, std::vector<std::string>& parts) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (xml::is(el, kW, "p")) {
        std::string text;
        std::vector<pugi::xml_node> boxes;
        inline_text(el, text, boxes);
        text = core::trim(text);
        if (!text.empty()) parts.push_back(text);
      } else if (xml::is(el, kW, "tbl") || xml::is(el, kW, "tr") || xml::is(el, kW, "tc") ||
                 xml::is(el, kW, "sdt") || xml::is(el, kW, "sdtContent") || xml::is(el, kW, "customXml") ||
                 xml::is(el, kW, "ins")) {
        collect_cell(el, parts);
      } else if (xml::is(el, kMc, "AlternateContent")) {
        collect_cell(alternate_branch(el), parts);
      }
    }
  }

  void table_rows(const pugi::xml_node& parent, std::vector<Row>& rows) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (xml::is(el, kW, "tr")) {
        Row row;
        cells(el, row);
        rows.push_back(std::move(row));
      } else if (xml::is(el, kW, "sdt")) {
        table_rows(xml::child(el, kW, "sdtContent"), rows);
      } else if (xml::is(el, kW, "customXml") || xml::is(el, kW, "ins")) {
        table_rows(el, rows);
      }
    }
  }

  void cells(const pugi::xml_node& parent, Row& row) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (xml::is(el, kW, "tc")) {
        row.push_back(cell_text(el));
        // A cell spanning several grid columns keeps the columns after it aligned.
        int span = 1;
        if (const char* v = w_val(xml::child(xml::child(el, kW, "tcPr"), kW, "gridSpan"))) span = std::atoi(v);
        for (int i = 1; i < std::clamp(span, 1, 64); ++i) row.emplace_back();
      } else if (xml::is(el, kW, "sdt")) {
        cells(xml::child(el, kW, "sdtContent"), row);
      } else if (xml::is(el, kW, "customXml")) {
        cells(el, row);
      }
    }
  }

  std::string table(const pugi::xml_node& tbl) {
    std::vector<Row> rows;
    table_rows(tbl, rows);
    return rows_to_md_table(std::move(rows));
  }

  const docx::Styles& styles_;
  std::map<std::string, std::vector<int>> counters_;
  std::vector<std::string> list_;
  std::vector<std::string> blocks_;
  int depth_ = 0;
};

}  // namespace

std::string read_docx(const std::filesystem::path& src) {
  docx::Package pkg(src);
  Reader reader(pkg.styles);
  return reader.read(pkg.body);
}

}  // namespace kb::convert
