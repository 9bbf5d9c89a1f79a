#include "convert/docx.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "convert/opc.h"
#include "convert/tables.h"
#include "convert/xml.h"
#include "convert/zip.h"
#include "core/text.h"

namespace kb::convert {

namespace {

constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kMc = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* kMath = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr int kMaxStyleDepth = 32;

struct Style {
  std::string name;     // lower case
  std::string based_on;
  int outline = -1;     // 0-based outline level, -1 none
  std::string num_id;   // numbering given by the style
  int ilvl = -1;
};

struct Numbering {
  std::map<std::string, std::string> num_to_abstract;
  std::map<std::string, std::map<int, std::string>> abstract_formats;  // abstract id -> level -> numFmt

  std::string format(const std::string& num_id, int level) const {
    auto n = num_to_abstract.find(num_id);
    if (n == num_to_abstract.end()) return "bullet";
    auto a = abstract_formats.find(n->second);
    if (a == abstract_formats.end()) return "bullet";
    auto f = a->second.find(level);
    return f == a->second.end() ? "bullet" : f->second;
  }
};

const char* w_val(const pugi::xml_node& node) { return xml::attr(node, kW, "val"); }

// Styles by id; the default paragraph style is also stored under the empty id, which is
// what a paragraph without a style reference uses.
std::map<std::string, Style> read_styles(const ZipReader& zip, const std::string& part) {
  std::map<std::string, Style> styles;
  if (part.empty()) return styles;
  auto data = zip.read(part);
  if (!data) return styles;
  pugi::xml_document doc;
  xml::parse(doc, *data, part);
  for (const pugi::xml_node& s : xml::children(doc.document_element(), kW, "style")) {
    const char* id = xml::attr(s, kW, "styleId");
    if (id == nullptr) continue;
    Style st;
    if (const char* v = w_val(xml::child(s, kW, "name"))) st.name = core::ascii_lower(v);
    if (const char* v = w_val(xml::child(s, kW, "basedOn"))) st.based_on = v;
    pugi::xml_node ppr = xml::child(s, kW, "pPr");
    if (const char* v = w_val(xml::child(ppr, kW, "outlineLvl"))) st.outline = std::atoi(v);
    pugi::xml_node num = xml::child(ppr, kW, "numPr");
    if (const char* v = w_val(xml::child(num, kW, "numId"))) st.num_id = v;
    if (const char* v = w_val(xml::child(num, kW, "ilvl"))) st.ilvl = std::atoi(v);
    const char* def = xml::attr(s, kW, "default");
    const char* type = xml::attr(s, kW, "type");
    if (def != nullptr && (std::string_view(def) == "1" || std::string_view(def) == "true") && type != nullptr &&
        std::string_view(type) == "paragraph" && *id != '\0') {
      styles[""] = st;
    }
    styles[id] = std::move(st);
  }
  return styles;
}

Numbering read_numbering(const ZipReader& zip, const std::string& part) {
  Numbering nb;
  if (part.empty()) return nb;
  auto data = zip.read(part);
  if (!data) return nb;
  pugi::xml_document doc;
  xml::parse(doc, *data, part);
  pugi::xml_node root = doc.document_element();
  for (const pugi::xml_node& a : xml::children(root, kW, "abstractNum")) {
    const char* id = xml::attr(a, kW, "abstractNumId");
    if (id == nullptr) continue;
    auto& levels = nb.abstract_formats[id];
    for (const pugi::xml_node& lvl : xml::children(a, kW, "lvl")) {
      const char* il = xml::attr(lvl, kW, "ilvl");
      const char* fmt = w_val(xml::child(lvl, kW, "numFmt"));
      if (il != nullptr) levels[std::atoi(il)] = fmt != nullptr ? fmt : "bullet";
    }
  }
  for (const pugi::xml_node& n : xml::children(root, kW, "num")) {
    const char* id = xml::attr(n, kW, "numId");
    const char* abs = w_val(xml::child(n, kW, "abstractNumId"));
    if (id != nullptr && abs != nullptr) nb.num_to_abstract[id] = abs;
  }
  return nb;
}

// The branch of alternate content we read: the first choice, else the fallback.
pugi::xml_node alternate_branch(const pugi::xml_node& ac) {
  pugi::xml_node choice = xml::child(ac, kMc, "Choice");
  return choice ? choice : xml::child(ac, kMc, "Fallback");
}

// Nesting beyond this depth is refused: a crafted document must not exhaust the stack.
constexpr int kMaxNesting = 256;

class Reader {
 public:
  Reader(std::map<std::string, Style> styles, Numbering numbering)
      : styles_(std::move(styles)), numbering_(std::move(numbering)) {}

  std::string read(const pugi::xml_node& body) {
    walk_body(body);
    flush_list();
    return core::join(blocks_, "\n\n");
  }

 private:
  // Counts the nesting of the walk for one scope.
  class Depth {
   public:
    explicit Depth(int& depth) : depth_(depth) {
      if (++depth_ > kMaxNesting) {
        --depth_;
        throw std::runtime_error("document nested too deeply");
      }
    }
    ~Depth() { --depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

   private:
    int& depth_;
  };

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

  const Style* style_of(const pugi::xml_node& p) const {
    const char* id = w_val(xml::child(xml::child(p, kW, "pPr"), kW, "pStyle"));
    auto it = styles_.find(id != nullptr ? id : "");
    return it == styles_.end() ? nullptr : &it->second;
  }

  int heading_level(const pugi::xml_node& p) const {
    if (const char* v = w_val(xml::child(xml::child(p, kW, "pPr"), kW, "outlineLvl"))) {
      int lvl = std::atoi(v);
      if (lvl >= 0 && lvl < 9) return std::min(lvl + 1, 6);
    }
    const Style* s = style_of(p);
    for (int depth = 0; s != nullptr && depth < kMaxStyleDepth; ++depth) {
      if (s->name == "title") return 1;
      if (s->name.rfind("heading ", 0) == 0) {
        int lvl = std::atoi(s->name.c_str() + 8);
        if (lvl >= 1) return std::min(lvl, 6);
      }
      if (s->outline >= 0 && s->outline < 9) return std::min(s->outline + 1, 6);
      auto it = styles_.find(s->based_on);
      s = (s->based_on.empty() || it == styles_.end()) ? nullptr : &it->second;
    }
    return 0;
  }

  // The paragraph's numbering (numId, level); numId empty or "0" means none.
  std::pair<std::string, int> numbering_of(const pugi::xml_node& p) const {
    pugi::xml_node num = xml::child(xml::child(p, kW, "pPr"), kW, "numPr");
    std::string num_id;
    int ilvl = -1;
    if (const char* v = w_val(xml::child(num, kW, "numId"))) num_id = v;
    if (const char* v = w_val(xml::child(num, kW, "ilvl"))) ilvl = std::atoi(v);
    const Style* s = style_of(p);
    for (int depth = 0; s != nullptr && depth < kMaxStyleDepth && (num_id.empty() || ilvl < 0); ++depth) {
      if (num_id.empty()) num_id = s->num_id;
      if (ilvl < 0) ilvl = s->ilvl;
      auto it = styles_.find(s->based_on);
      s = (s->based_on.empty() || it == styles_.end()) ? nullptr : &it->second;
    }
    return {num_id == "0" ? std::string() : num_id, std::clamp(ilvl, 0, 8)};
  }

  void paragraph(const pugi::xml_node& p) {
    std::string text;
    std::vector<pugi::xml_node> boxes;
    inline_text(p, text, boxes);
    text = core::trim(text);
    if (!text.empty()) {
      int level = heading_level(p);
      auto [num_id, ilvl] = numbering_of(p);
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
    std::string fmt = numbering_.format(num_id, ilvl);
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

  std::map<std::string, Style> styles_;
  Numbering numbering_;
  std::map<std::string, std::vector<int>> counters_;
  std::vector<std::string> list_;
  std::vector<std::string> blocks_;
  int depth_ = 0;
};

}  // namespace

std::string read_docx(const std::filesystem::path& src) {
  ZipReader zip(src);
  const std::string main = opc::main_part(zip, "word/document.xml");
  pugi::xml_document doc;
  xml::parse(doc, zip.read_required(main), main);
  pugi::xml_node root = doc.document_element();
  if (!xml::is(root, kW, "document")) throw std::runtime_error("not a Word document: " + main);
  std::vector<opc::Relationship> rels = opc::read_rels(zip, main);
  Reader reader(read_styles(zip, opc::find_target(rels, "styles")),
                read_numbering(zip, opc::find_target(rels, "numbering")));
  return reader.read(xml::child(root, kW, "body"));
}

}  // namespace kb::convert
