/*
 * Opens a Word package and answers what its paragraphs and runs leave unsaid. Constructing a Parts
 * locates the main part, then its relationships, then loads the style and numbering definitions
 * they name into lookup tables. Later queries only read those tables, following a style's based-on
 * chain until a value turns up. stream_body opens the main part separately and passes on the
 * children of its body, so the definitions are complete before the first paragraph arrives.
 */
#include "convert/docx_package.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "convert/xml.h"
#include "convert/xml_stream.h"
#include "core/text.h"

namespace kb::convert::docx {

namespace {

// Bounds each walk along based-on links, which would never end if two styles named each other as
// their base.
constexpr int kMaxStyleDepth = 32;

}  // namespace

const char* w_val(const pugi::xml_node& node) { return xml::attr(node, W_NS, "val"); }

// Three answers: an absent element gives -1, so callers can go on to a style; a bare element gives
// 1; a value such as "OFF" gives 0, as case is ignored.
int toggle(const pugi::xml_node& property) {
  if (!property) return -1;
  const char* v = w_val(property);
  if (v == nullptr) return 1;
  const std::string s = core::ascii_lower(v);
  return s == "0" || s == "false" || s == "off" || s == "none" ? 0 : 1;
}

pugi::xml_node alternate_branch(const pugi::xml_node& ac) {
  pugi::xml_node choice = xml::child(ac, MC_NS, "Choice");
  return choice ? choice : xml::child(ac, MC_NS, "Fallback");
}

Depth::Depth(int& depth) : depth_(depth) {
  if (++depth_ > MAX_NESTING) {
    // The destructor does not run when a constructor throws, so the count is taken back here.
    // Depth 256 is still accepted and 257 throws.
    --depth_;
    throw xml::NestedTooDeeply();
  }
}

Styles Styles::read(const ZipReader& zip, const std::vector<opc::Relationship>& rels) {
  Styles out;
  const std::string styles_part = opc::find_target(rels, "styles");
  if (!styles_part.empty()) {
    if (auto data = zip.read(styles_part)) {
      pugi::xml_document doc;
      xml::parse(doc, *data, styles_part);
      for (const pugi::xml_node& s : xml::children(doc.document_element(), W_NS, "style")) {
        const char* id = xml::attr(s, W_NS, "styleId");
        if (id == nullptr) continue;
        Style st;
        if (const char* v = w_val(xml::child(s, W_NS, "name"))) st.name = core::ascii_lower(v);
        if (const char* v = w_val(xml::child(s, W_NS, "basedOn"))) st.based_on = v;
        pugi::xml_node ppr = xml::child(s, W_NS, "pPr");
        if (const char* v = w_val(xml::child(ppr, W_NS, "outlineLvl"))) st.outline = std::atoi(v);
        pugi::xml_node num = xml::child(ppr, W_NS, "numPr");
        if (const char* v = w_val(xml::child(num, W_NS, "numId"))) st.num_id = v;
        if (const char* v = w_val(xml::child(num, W_NS, "ilvl"))) st.ilvl = std::atoi(v);
        pugi::xml_node rpr = xml::child(s, W_NS, "rPr");
        st.bold = toggle(xml::child(rpr, W_NS, "b"));
        st.italic = toggle(xml::child(rpr, W_NS, "i"));
        const char* def = xml::attr(s, W_NS, "default");
        const char* type = xml::attr(s, W_NS, "type");
        if (def != nullptr && (std::string_view(def) == "1" || std::string_view(def) == "true") && type != nullptr &&
            std::string_view(type) == "paragraph" && *id != '\0') {
          // The empty key is what style_of looks up for a paragraph that names no style. The copy
          // has to be made before st is moved from below.
          out.styles_[""] = st;
        }
        // A repeated style id replaces the earlier definition.
        out.styles_[id] = std::move(st);
      }
    }
  }
  const std::string numbering_part = opc::find_target(rels, "numbering");
  if (!numbering_part.empty()) {
    if (auto data = zip.read(numbering_part)) {
      pugi::xml_document doc;
      xml::parse(doc, *data, numbering_part);
      pugi::xml_node root = doc.document_element();
      for (const pugi::xml_node& a : xml::children(root, W_NS, "abstractNum")) {
        const char* id = xml::attr(a, W_NS, "abstractNumId");
        if (id == nullptr) continue;
        auto& levels = out.abstract_formats_[id];
        for (const pugi::xml_node& lvl : xml::children(a, W_NS, "lvl")) {
          const char* il = xml::attr(lvl, W_NS, "ilvl");
          const char* fmt = w_val(xml::child(lvl, W_NS, "numFmt"));
          if (il != nullptr) levels[std::atoi(il)] = fmt != nullptr ? fmt : "bullet";
        }
      }
      for (const pugi::xml_node& n : xml::children(root, W_NS, "num")) {
        const char* id = xml::attr(n, W_NS, "numId");
        const char* abs = w_val(xml::child(n, W_NS, "abstractNumId"));
        // Paragraphs name a num, while formats belong to the abstractNum behind it, so a lookup
        // takes two steps.
        if (id != nullptr && abs != nullptr) out.num_to_abstract_[id] = abs;
      }
    }
  }
  return out;
}

// With num "5" pointing to abstract "2", level 1 yields whatever format abstract "2" stores for
// level 1. A gap at either step or at the level gives "bullet".
std::string Styles::format(const std::string& num_id, int level) const {
  auto n = num_to_abstract_.find(num_id);
  if (n == num_to_abstract_.end()) return "bullet";
  auto a = abstract_formats_.find(n->second);
  if (a == abstract_formats_.end()) return "bullet";
  auto f = a->second.find(level);
  return f == a->second.end() ? "bullet" : f->second;
}

int Styles::run_style_flag(const std::string& style_id, const char* property) const {
  const bool bold = std::string_view(property) == "b";
  auto it = styles_.find(style_id);
  // An empty id is refused because that key holds the default paragraph style, which is no
  // character style. The nearest style with a setting decides, so an off there hides an on further
  // down the chain.
  for (int depth = 0; !style_id.empty() && it != styles_.end() && depth < kMaxStyleDepth; ++depth) {
    const int flag = bold ? it->second.bold : it->second.italic;
    if (flag >= 0) return flag;
    if (it->second.based_on.empty()) break;
    it = styles_.find(it->second.based_on);
  }
  return -1;
}

const Styles::Style* Styles::style_of(const pugi::xml_node& p) const {
  const char* id = w_val(xml::child(xml::child(p, W_NS, "pPr"), W_NS, "pStyle"));
  auto it = styles_.find(id != nullptr ? id : "");
  // An id that is named but not defined gives nullptr; it does not fall back to the default style.
  return it == styles_.end() ? nullptr : &it->second;
}

int Styles::heading_level(const pugi::xml_node& p) const {
  if (const char* v = w_val(xml::child(xml::child(p, W_NS, "pPr"), W_NS, "outlineLvl"))) {
    int lvl = std::atoi(v);
    // Outline levels count from 0 and HTML headings stop at 6: 1 gives 2, and 7 gives min(8, 6) =
    // 6.
    if (lvl >= 0 && lvl < 9) return std::min(lvl + 1, 6);
  }
  const Style* s = style_of(p);
  for (int depth = 0; s != nullptr && depth < kMaxStyleDepth; ++depth) {
    if (s->name == "title") return 1;
    if (s->name.rfind("heading ", 0) == 0) {
      // Skips the eight characters of "heading ", so "heading 2" gives 2. A name without a number
      // there gives 0 and leaves the decision to the outline level.
      int lvl = std::atoi(s->name.c_str() + 8);
      if (lvl >= 1) return std::min(lvl, 6);
    }
    if (s->outline >= 0 && s->outline < 9) return std::min(s->outline + 1, 6);
    auto it = styles_.find(s->based_on);
    // An empty base must end the chain, since looking it up would find the default paragraph
    // style.
    s = (s->based_on.empty() || it == styles_.end()) ? nullptr : &it->second;
  }
  return 0;
}

std::pair<std::string, int> Styles::numbering_of(const pugi::xml_node& p) const {
  pugi::xml_node num = xml::child(xml::child(p, W_NS, "pPr"), W_NS, "numPr");
  std::string num_id;
  int ilvl = -1;
  if (const char* v = w_val(xml::child(num, W_NS, "numId"))) num_id = v;
  if (const char* v = w_val(xml::child(num, W_NS, "ilvl"))) ilvl = std::atoi(v);
  const Style* s = style_of(p);
  // The number and the level are filled in separately, so a paragraph can set its own level and
  // take the number from its style, or the reverse.
  for (int depth = 0; s != nullptr && depth < kMaxStyleDepth && (num_id.empty() || ilvl < 0); ++depth) {
    if (num_id.empty()) num_id = s->num_id;
    if (ilvl < 0) ilvl = s->ilvl;
    auto it = styles_.find(s->based_on);
    s = (s->based_on.empty() || it == styles_.end()) ? nullptr : &it->second;
  }
  // A numId of "0" switches numbering off. It is not empty, so it stops the search above and hides
  // a style's number before becoming "none" here. A level still at -1 becomes 0, and 12 becomes 8.
  return {num_id == "0" ? std::string() : num_id, std::clamp(ilvl, 0, 8)};
}

// Members are initialised in the order the struct declares them, and each step uses the ones
// before it, so that declaration order must be kept.
Parts::Parts(const std::filesystem::path& src)
    : zip(src), main(opc::main_part(zip, "word/document.xml")), rels(opc::read_rels(zip, main)),
      styles(Styles::read(zip, rels)) {}

void stream_body(const Parts& parts, const std::function<void(const pugi::xml_node&)>& child) {
  std::unique_ptr<ZipEntryStream> in = parts.zip.open(parts.main);
  if (!in) throw ZipError("missing zip entry: " + parts.main);
  xml::StreamHandlers handlers;
  handlers.root = [&](const pugi::xml_node& root) {
    if (!xml::is(root, W_NS, "document")) throw std::runtime_error("not a Word document: " + parts.main);
  };
  handlers.child = child;
  xml::stream_children([&](char* buf, size_t n) { return in->read(buf, n); }, parts.main,
                       {{W_NS, "document"}, {W_NS, "body"}}, MAX_NESTING, handlers);
}

}  // namespace kb::convert::docx
