#include "convert/docx.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "convert/docx_package.h"
#include "convert/notes.h"
#include "convert/output_limit.h"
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
constexpr const char* kWp = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char* kDrawing = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A paragraph that is a drop cap: the enlarged first letters of the paragraph after it.
bool is_drop_cap(const pugi::xml_node& p) {
  const char* v = xml::attr(xml::child(xml::child(p, kW, "pPr"), kW, "framePr"), kW, "dropCap");
  return v != nullptr && (std::string_view(v) == "drop" || std::string_view(v) == "margin");
}

// Markdown text of an image's description or title: one line, brackets and quotes escaped.
std::string image_text(std::string_view text, std::string_view escaped) {
  std::string out;
  for (char c : core::one_line(core::trim(std::string(text)))) {
    if (c == '\\' || escaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The first element below `node` (depth first) with the namespace and local name.
pugi::xml_node descendant(const pugi::xml_node& node, const char* ns, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (xml::is(c, ns, name.data())) return c;
    if (pugi::xml_node d = descendant(c, ns, name)) return d;
  }
  return {};
}

// The footnotes and endnotes parts the main part's relationships name, each note by id.
class Notes {
 public:
  explicit Notes(const docx::Parts& parts) {
    read(parts, "footnotes", "footnote", footnotes_doc_, footnotes_);
    read(parts, "endnotes", "endnote", endnotes_doc_, endnotes_);
  }
  // The note of a reference element (w:footnoteReference or w:endnoteReference), or an
  // empty node.
  pugi::xml_node of(const pugi::xml_node& reference, bool endnote) const {
    const char* id = xml::attr(reference, kW, "id");
    const auto& notes = endnote ? endnotes_ : footnotes_;
    auto it = id != nullptr ? notes.find(id) : notes.end();
    return it == notes.end() ? pugi::xml_node() : it->second;
  }

 private:
  static void read(const docx::Parts& parts, const char* rel_type, const char* element, pugi::xml_document& doc,
                   std::map<std::string, pugi::xml_node>& out) {
    const std::string part = opc::find_target(parts.rels, rel_type);
    if (part.empty()) return;
    auto data = parts.zip.read(part);
    if (!data) return;
    xml::parse(doc, *data, part);
    for (const pugi::xml_node& note : xml::children(doc.document_element(), kW, element)) {
      if (const char* id = xml::attr(note, kW, "id")) out.emplace(id, note);
    }
  }
  pugi::xml_document footnotes_doc_, endnotes_doc_;
  std::map<std::string, pugi::xml_node> footnotes_, endnotes_;
};

class Reader {
 public:
  // Without notes, note references give nothing (as inside a note's own text).
  Reader(const docx::Styles& styles, const Notes* notes, const std::vector<opc::Relationship>* rels = nullptr)
      : styles_(styles), notes_(notes), rels_(rels) {}

  // One child of the document body, in document order.
  void body_child(const pugi::xml_node& el) {
    Depth guard(depth_);
    element(el);
  }

  // The markdown of the children so far, then the notes they cite as "[^n]: text" blocks
  // in the order of their first reference, a note's further lines indented by four blanks.
  std::string finish() {
    flush_drop_cap();
    flush_list();
    for (size_t i = 0; i < cited_.size(); ++i) {
      Reader note(styles_, nullptr);
      for (pugi::xml_node el = cited_[i].first_child(); el; el = el.next_sibling()) note.body_child(el);
      emit(note_definition(i + 1, note.finish()));
    }
    return std::move(out_);
  }

 private:
  void walk_body(const pugi::xml_node& parent) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) element(el);
  }

  void element(const pugi::xml_node& el) {
    if (el.type() != pugi::node_element) return;
    if (xml::is(el, kW, "p")) {
      paragraph(el);
    } else if (xml::is(el, kW, "tbl")) {
      flush_drop_cap();
      flush_list();
      std::string t = table(el);
      if (!t.empty()) emit(std::move(t));
    } else if (xml::is(el, kW, "sdt")) {
      walk_body(xml::child(el, kW, "sdtContent"));
    } else if (xml::is(el, kMc, "AlternateContent")) {
      walk_body(alternate_branch(el));
    } else if (xml::is(el, kW, "customXml") || xml::is(el, kW, "ins") || xml::is(el, kW, "moveTo")) {
      walk_body(el);
    }
  }

  // Blocks are joined by one empty line as they come, so the text is held once.
  void emit(std::string block) {
    // A note's reader counts nothing: its text is counted once, as the main reader emits
    // the note's definition.
    if (notes_ != nullptr) count_output(block);
    if (any_) out_ += "\n\n";
    out_ += block;
    any_ = true;
  }

  // "[^n]" for a reference to a note; a note cited again keeps its first number.
  std::string note_mark(const pugi::xml_node& reference, bool endnote) {
    if (notes_ == nullptr) return "";
    pugi::xml_node note = notes_->of(reference, endnote);
    if (!note) return "";
    auto [it, added] = numbers_.emplace(note.internal_object(), cited_.size() + 1);
    if (added) cited_.push_back(note);
    return note_reference(it->second);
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
        } else if (tag == "footnoteReference" || tag == "endnoteReference") {
          out += note_mark(el, tag == "endnoteReference");
        } else if (tag == "txbxContent") {
          boxes.push_back(el);
        } else if (tag == "drawing") {
          out += picture(el);
          inline_text(el, out, boxes);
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

  // A picture as markdown, its description (`descr`) as the alternative text and its title
  // as the title; nothing for a picture without either, or a drawing that is no picture.
  std::string picture(const pugi::xml_node& drawing) {
    pugi::xml_node frame;
    for (pugi::xml_node c = drawing.first_child(); c && !frame; c = c.next_sibling())
      if (xml::is(c, kWp, "inline") || xml::is(c, kWp, "anchor")) frame = c;
    const pugi::xml_node doc_pr = xml::child(frame, kWp, "docPr");
    const pugi::xml_node blip = descendant(frame, kDrawing, "blip");
    if (!doc_pr || !blip) return "";
    const std::string alt = image_text(doc_pr.attribute("descr").value(), "[]");
    const std::string title = image_text(doc_pr.attribute("title").value(), "\"");
    if (alt.empty() && title.empty()) return "";
    std::string target;
    if (const char* id = xml::attr(blip, kRel, "embed"); id != nullptr && rels_ != nullptr) {
      for (const auto& r : *rels_)
        if (r.id == id && !r.external) target = r.target.rfind("word/", 0) == 0 ? r.target.substr(5) : r.target;
    }
    std::string link;  // the part's name relative to the main part's folder, as a link
    for (char c : target) {
      if (c == ' ') link += "%20";
      else if (c == '(') link += "%28";
      else if (c == ')') link += "%29";
      else link.push_back(c);
    }
    std::string out = "![" + alt + "](" + link;
    if (!title.empty()) {
      if (!link.empty()) out += ' ';
      out += '"' + title + '"';
    }
    return out + ")";
  }

  void flush_drop_cap() {
    if (drop_cap_.empty()) return;
    flush_list();
    emit(std::move(drop_cap_));
    drop_cap_.clear();
  }

  void paragraph(const pugi::xml_node& p) {
    std::string text;
    std::vector<pugi::xml_node> boxes;
    inline_text(p, text, boxes);
    if (is_drop_cap(p)) {
      // Held for the paragraph it begins.
      drop_cap_ += core::trim(text);
      for (const pugi::xml_node& box : boxes) walk_body(box);
      return;
    }
    text = core::trim(drop_cap_ + text);
    drop_cap_.clear();
    if (!text.empty()) {
      int level = styles_.heading_level(p);
      auto [num_id, ilvl] = styles_.numbering_of(p);
      if (level > 0) {
        flush_list();
        emit(std::string(level, '#') + " " + core::one_line(text));
      } else if (!num_id.empty()) {
        list_item(num_id, ilvl, text);
      } else {
        flush_list();
        emit(std::move(text));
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
    emit(core::join(list_, "\n"));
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
  const Notes* notes_;
  const std::vector<opc::Relationship>* rels_;  // of the main part, for pictures' names
  std::string drop_cap_;  // a drop cap's letters, waiting for their paragraph
  std::map<std::string, std::vector<int>> counters_;
  std::vector<std::string> list_;
  std::string out_;
  bool any_ = false;
  std::vector<pugi::xml_node> cited_;  // notes in the order of their first reference
  std::map<const void*, size_t> numbers_;
  int depth_ = 0;
};

}  // namespace

std::string read_docx(const std::filesystem::path& src) {
  docx::Parts parts(src);
  const Notes notes(parts);
  Reader reader(parts.styles, &notes, &parts.rels);
  docx::stream_body(parts, [&](const pugi::xml_node& el) { reader.body_child(el); });
  return reader.finish();
}

}  // namespace kb::convert
