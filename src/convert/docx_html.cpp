// The Word preview: our own DOCX-to-HTML converter on the shared package parsing and the
// preview emitter. Headings from styles and outline levels, bold and italic runs, nested
// bulleted and numbered lists, tables (rows marked as header rows in thead), hyperlinks
// with allowed targets, pictures inline, text boxes after the paragraph that anchors them;
// tracked insertions kept and deletions dropped.
#include <string>
#include <vector>

#include "convert/docx_package.h"
#include "convert/preview.h"
#include "convert/xml.h"
#include "core/text.h"

namespace kb::convert {

namespace {

using docx::Depth;
using docx::MC_NS;
using docx::W_NS;
constexpr const char* kDrawNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kVmlNs = "urn:schemas-microsoft-com:vml";

// A run property of a run: its own setting, else its character style's.
bool on(const docx::Styles& styles, const pugi::xml_node& rpr, const char* name) {
  // An explicit off counts as an answer: a run whose b has the value "0" gives own == 0 and
  // returns false even when its character style is bold. Only -1, meaning the run has no such
  // element, leads on to the style.
  const int own = docx::toggle(xml::child(rpr, W_NS, name));
  if (own >= 0) return own == 1;
  const char* style = docx::w_val(xml::child(rpr, W_NS, "rStyle"));
  return style != nullptr && styles.run_style_flag(style, name) == 1;
}

// Holds the state of one conversion. Body children must arrive in document order, because a list
// stays open from one paragraph to the next, and finish comes last, since it closes the lists
// still open and takes the markup out of the writer.
class HtmlReader {
 public:
  explicit HtmlReader(const docx::Parts& pkg) : pkg_(pkg) {}

  // One child of the document body, in document order.
  void body_child(const pugi::xml_node& el) {
    Depth guard(depth_);
    element(el, out_);
  }

  std::string finish() {
    close_lists(out_);
    return out_.take();
  }

 private:
  // One entry per list element open in the output, outermost first. While item_open is set, its li
  // is still unclosed, so a deeper list lands inside that item.
  struct OpenList {
    bool ordered;
    bool item_open;
  };

  void walk_body(const pugi::xml_node& parent, HtmlWriter& w) {
    Depth guard(depth_);
    // A null parent, such as the missing content of an sdt, has no first child, so the walk does
    // nothing.
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) element(el, w);
  }

  void element(const pugi::xml_node& el, HtmlWriter& w) {
    if (el.type() != pugi::node_element) return;
    if (xml::is(el, W_NS, "p")) {
      paragraph(el, w);
    } else if (xml::is(el, W_NS, "tbl")) {
      // An li may still be open from the paragraph before, and without this the table would end up
      // inside that item.
      close_lists(w);
      table(el, w);
    } else if (xml::is(el, W_NS, "sdt")) {
      // Content controls leave no markup; their children are treated as if they stood directly in
      // the parent, so a list can run on through one.
      walk_body(xml::child(el, W_NS, "sdtContent"), w);
    } else if (xml::is(el, MC_NS, "AlternateContent")) {
      walk_body(docx::alternate_branch(el), w);
    } else if (xml::is(el, W_NS, "customXml") || xml::is(el, W_NS, "ins") || xml::is(el, W_NS, "moveTo")) {
      // Elements that no branch names, such as sectPr, del or moveFrom, produce nothing.
      walk_body(el, w);
    }
  }

  void paragraph(const pugi::xml_node& p, HtmlWriter& w) {
    // Content goes into a writer of its own before any tag is opened. A paragraph without content
    // thus emits no tags and leaves the open lists alone, so a blank line between two items does
    // not restart the numbering.
    HtmlWriter content;
    std::vector<pugi::xml_node> boxes;
    inline_content(p, content, boxes, false, false);
    if (content.has_content()) {
      const int level = pkg_.styles.heading_level(p);
      auto [num_id, ilvl] = pkg_.styles.numbering_of(p);
      // A heading level is tested before numbering, so a numbered heading becomes an h element and
      // not a list item.
      if (level > 0) {
        close_lists(w);
        w.open("h" + std::to_string(level));
        w.append(std::move(content));
        w.close();
      } else if (!num_id.empty()) {
        const std::string fmt = pkg_.styles.format(num_id, ilvl);
        // Formats other than "bullet" and "none" count as ordered: "decimal" and "lowerLetter"
        // both give ol, while "none" gives ul.
        list_item(w, fmt != "bullet" && fmt != "none", ilvl);
        // The li stays open here, since the next paragraph may be a deeper item that belongs
        // inside it. A later list_item or close_lists ends it.
        w.append(std::move(content));
      } else {
        close_lists(w);
        w.open("p");
        w.append(std::move(content));
        w.close();
      }
    }
    // The boxes are handles into the tree being walked, not copies, so they must be used before
    // the caller lets that tree go. Coming after the paragraph's own markup, their block content
    // never sits inside its p or heading.
    for (const pugi::xml_node& box : boxes) walk_body(box, w);
  }

  // Opens an item at the level, opening and closing lists so that a deeper item's list
  // sits inside the item above it.
  void list_item(HtmlWriter& w, bool ordered, int level) {
    // Level 0 needs one open list, level 2 needs three. Going from an item at level 0 to one at
    // level 2 opens a list in the current li, then an li with no text, then a third list. A
    // following item at level 0 pops two lists and starts a new li in the first.
    const size_t depth = static_cast<size_t>(level) + 1;
    while (lists_.size() > depth) pop_list(w);
    // One element cannot be both ol and ul, so a change of kind at the same level ends the list
    // and the loop below opens another. The li around it stays open, so the new list remains in
    // the same parent item.
    if (lists_.size() == depth && lists_.back().ordered != ordered) pop_list(w);
    if (lists_.size() == depth && lists_.back().item_open) {
      w.close();  // li
      lists_.back().item_open = false;
    }
    while (lists_.size() < depth) {
      // A list may hold only li elements directly, so a skipped level gets an li to carry the next
      // list.
      if (!lists_.empty() && !lists_.back().item_open) {
        w.open("li");
        lists_.back().item_open = true;
      }
      w.open(ordered ? "ol" : "ul");
      lists_.push_back({ordered, false});
    }
    w.open("li");
    lists_.back().item_open = true;
  }

  // Needs a non-empty lists_. The writer's close names no element, so the li has to be closed
  // before the list around it.
  void pop_list(HtmlWriter& w) {
    if (lists_.back().item_open) w.close();  // li
    w.close();                               // ul or ol
    lists_.pop_back();
  }

  void close_lists(HtmlWriter& w) {
    while (!lists_.empty()) pop_list(w);
  }

  void inline_content(const pugi::xml_node& parent, HtmlWriter& w, std::vector<pugi::xml_node>& boxes, bool bold,
                      bool italic) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (el.type() != pugi::node_element) continue;
      const std::string_view uri = xml::ns_uri(el);
      const std::string_view tag = xml::local_name(el);
      if (uri == W_NS) {
        if (tag == "r") {
          run(el, w, boxes, bold, italic);
        } else if (tag == "hyperlink") {
          hyperlink(el, w, boxes, bold, italic);
        } else if (tag == "del" || tag == "moveFrom" || tag == "pPr" || tag == "rPr" || tag == "sdtPr" ||
                   tag == "sdtEndPr") {
          // deleted text and properties are not content
        } else {
          // Other wrappers, such as ins, smartTag or an inline sdt, are walked through for the
          // runs inside them.
          inline_content(el, w, boxes, bold, italic);
        }
      } else if (uri == MC_NS && tag == "AlternateContent") {
        // The branches hold alternative forms of the same content, so reading more than one would
        // repeat it.
        inline_content(docx::alternate_branch(el), w, boxes, bold, italic);
      } else if (uri == docx::MATH_NS) {
        math_text(el, w);
      }
    }
  }

  // Keeps the text of a formula in stored order and drops its layout: a fraction of a over b comes
  // out as "ab".
  void math_text(const pugi::xml_node& el, HtmlWriter& w) {
    Depth guard(depth_);
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
      if (xml::is(c, docx::MATH_NS, "t")) {
        w.text(c.text().get());
      } else if (c.type() == pugi::node_element) {
        math_text(c, w);
      }
    }
  }

  void hyperlink(const pugi::xml_node& link, HtmlWriter& w, std::vector<pugi::xml_node>& boxes, bool bold,
                 bool italic) {
    std::string href;
    if (const char* rid = xml::attr(link, opc::REL_NS, "id")) {
      for (const auto& r : pkg_.rels) {
        if (r.id == rid && r.external) href = r.target;
      }
    }
    if (href.empty()) {
      // Without an external target the link may point inside the document: an anchor "part2"
      // becomes "#part2".
      if (const char* anchor = xml::attr(link, W_NS, "anchor")) href = std::string("#") + anchor;
    }
    // A target we do not link to keeps its text alone.
    const bool linked = !href.empty() && w.open_link(href);
    inline_content(link, w, boxes, bold, italic);
    if (linked) w.close_through("a");
  }

  void run(const pugi::xml_node& r, HtmlWriter& w, std::vector<pugi::xml_node>& boxes, bool bold, bool italic) {
    pugi::xml_node rpr = xml::child(r, W_NS, "rPr");
    const bool b = !bold && on(pkg_.styles, rpr, "b");
    const bool i = !italic && on(pkg_.styles, rpr, "i");
    // Run content is collected first, so a run holding nothing but a text box or a field
    // instruction leaves no empty strong or em behind. Its boxes are already recorded when the
    // early return is taken.
    HtmlWriter inner;
    run_content(r, inner, boxes);
    if (inner.empty()) return;
    if (b) w.open("strong");
    if (i) w.open("em");
    w.append(std::move(inner));
    // Closed in reverse order of opening, em before strong, to keep the nesting valid.
    if (i) w.close();
    if (b) w.close();
  }

  void run_content(const pugi::xml_node& parent, HtmlWriter& w, std::vector<pugi::xml_node>& boxes) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (el.type() != pugi::node_element) continue;
      const std::string_view uri = xml::ns_uri(el);
      const std::string_view tag = xml::local_name(el);
      if (uri == W_NS) {
        if (tag == "t") {
          w.text(el.text().get());
        } else if (tag == "tab" || tag == "ptab") {
          w.text("\t");
        } else if (tag == "br" || tag == "cr") {
          // The type attribute is not read, so page and column breaks become line breaks too.
          w.br();
        } else if (tag == "noBreakHyphen") {
          w.text("-");
        } else if (tag == "txbxContent") {
          // A text box holds whole paragraphs, which cannot stand inside a run. It is set aside
          // for paragraph to walk later and is not descended into here, so its text comes out
          // once.
          boxes.push_back(el);
        } else if (tag == "rPr" || tag == "instrText" || tag == "delText" || tag == "delInstrText") {
        } else {
          run_content(el, w, boxes);
        }
      } else if (uri == MC_NS && tag == "AlternateContent") {
        run_content(docx::alternate_branch(el), w, boxes);
      } else if (uri == kDrawNs && tag == "blip") {
        picture(xml::attr(el, opc::REL_NS, "embed"), w);
      } else if (uri == kVmlNs && tag == "imagedata") {
        picture(xml::attr(el, opc::REL_NS, "id"), w);
      } else {
        run_content(el, w, boxes);  // drawings and shapes: their pictures and text boxes
      }
    }
  }

  // A picture of the package, inlined when its bytes are a raster picture; any other
  // (a metafile, a missing or unreadable part) is passed over.
  void picture(const char* rid, HtmlWriter& w) {
    if (rid == nullptr) return;
    for (const auto& r : pkg_.rels) {
      // External relationships are skipped, so a linked picture is not fetched from outside the
      // package.
      if (r.id != rid || r.external) continue;
      try {
        // A failed read costs this one picture; the exception stops here and the rest of the
        // document still converts.
        if (auto data = pkg_.zip.read(r.target)) w.img(*data);
      } catch (const std::exception&) {
      }
      return;
    }
  }

  void table(const pugi::xml_node& tbl, HtmlWriter& w) {
    std::vector<pugi::xml_node> head, body;
    // Rows are sorted before any tag is written, so a table without rows leaves no markup.
    collect_rows(tbl, head, body);
    if (head.empty() && body.empty()) return;
    w.open("table");
    if (!head.empty()) {
      w.open("thead");
      for (const auto& tr : head) row(tr, w, "th");
      w.close();
    }
    w.open("tbody");
    for (const auto& tr : body) row(tr, w, "td");
    w.close();
    w.close();
  }

  // Both vectors are shared through the recursion, so body.empty() also sees rows found in outer
  // wrappers. Rows marked header, header, plain, header give two head rows and two body rows.
  void collect_rows(const pugi::xml_node& parent, std::vector<pugi::xml_node>& head, std::vector<pugi::xml_node>& body) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (xml::is(el, W_NS, "tr")) {
        // Header rows repeat at the top of each page; only a leading run of them is a head.
        const bool header = xml::child(xml::child(el, W_NS, "trPr"), W_NS, "tblHeader") && body.empty();
        (header ? head : body).push_back(el);
      } else if (xml::is(el, W_NS, "sdt")) {
        collect_rows(xml::child(el, W_NS, "sdtContent"), head, body);
      } else if (xml::is(el, W_NS, "customXml") || xml::is(el, W_NS, "ins")) {
        collect_rows(el, head, body);
      }
    }
  }

  void row(const pugi::xml_node& tr, HtmlWriter& w, const char* cell_tag) {
    w.open("tr");
    cells(tr, w, cell_tag);
    w.close();
  }

  void cells(const pugi::xml_node& parent, HtmlWriter& w, const char* cell_tag) {
    Depth guard(depth_);
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
      if (xml::is(el, W_NS, "tc")) {
        w.open(cell_tag);
        // The lists of the body stay apart from those of a cell.
        std::vector<OpenList> outer;
        outer.swap(lists_);
        walk_body(el, w);
        // Must come before the cell is closed: with a list still open, the next close would end an
        // li and not the cell.
        close_lists(w);
        lists_.swap(outer);
        w.close();
      } else if (xml::is(el, W_NS, "sdt")) {
        cells(xml::child(el, W_NS, "sdtContent"), w, cell_tag);
      } else if (xml::is(el, W_NS, "customXml")) {
        cells(el, w, cell_tag);
      }
    }
  }

  const docx::Parts& pkg_;
  HtmlWriter out_;
  std::vector<OpenList> lists_;
  // One counter serves block, run, formula and table walks alike, so the limit applies to their
  // combined nesting and not to each walk separately.
  int depth_ = 0;
};

}  // namespace

std::string docx_html(const std::filesystem::path& src) {
  // The reader keeps a reference to the package, so pkg is declared first and outlives it. The
  // script stripping runs last, over the complete markup.
  docx::Parts pkg(src);
  HtmlReader reader(pkg);
  docx::stream_body(pkg, [&](const pugi::xml_node& el) { reader.body_child(el); });
  return strip_scripts(reader.finish());
}

}  // namespace kb::convert
