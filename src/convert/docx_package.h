// The parsing shared by the readers of Word documents (the markdown reader and the HTML
// preview): the opened package with its main part and relationships, the styles and
// numbering definitions, and the rules that make a paragraph a heading or a list item.
//
// Thread-safety: a Parts is used by one thread at a time; Styles is immutable once read.
#pragma once

#include <pugixml.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "convert/opc.h"
#include "convert/zip.h"

namespace kb::convert::docx {

inline constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006";
inline constexpr const char* MATH_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// The w:val attribute of an element, or nullptr.
const char* w_val(const pugi::xml_node& node);
// Whether a run property element switches its property on: present, and its value (if
// any) not a false form. -1 when the element is absent.
int toggle(const pugi::xml_node& property);
// The branch of alternate content we read: the first choice, else the fallback.
pugi::xml_node alternate_branch(const pugi::xml_node& ac);

// Nesting beyond this depth is refused: a crafted document must not exhaust the stack.
inline constexpr int MAX_NESTING = 256;

// Counts the nesting of a walk for one scope; throws past MAX_NESTING.
class Depth {
 public:
  explicit Depth(int& depth);
  ~Depth() { --depth_; }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

 private:
  int& depth_;
};

class Styles {
 public:
  // The styles and numbering parts the main part's relationships name (none when absent).
  static Styles read(const ZipReader& zip, const std::vector<opc::Relationship>& rels);

  // 1..6 for a heading (outline level of the paragraph, else of its style chain, or a
  // "title"/"heading N" style name), 0 otherwise.
  int heading_level(const pugi::xml_node& p) const;
  // The paragraph's numbering (numId, level 0..8); numId empty when it has none.
  std::pair<std::string, int> numbering_of(const pugi::xml_node& p) const;
  // The numFmt of a list level ("bullet" when not defined).
  std::string format(const std::string& num_id, int level) const;
  // A run property ("b", "i") as a character style and the styles it is based on set it:
  // 1 on, 0 off, -1 not set.
  int run_style_flag(const std::string& style_id, const char* property) const;

 private:
  struct Style {
    std::string name;  // lower case
    std::string based_on;
    int outline = -1;  // 0-based outline level, -1 none
    std::string num_id;
    int ilvl = -1;
    int bold = -1;  // run properties of the style: 1 on, 0 off, -1 not set
    int italic = -1;
  };
  const Style* style_of(const pugi::xml_node& p) const;

  std::map<std::string, Style> styles_;  // by id; the default paragraph style also under ""
  std::map<std::string, std::string> num_to_abstract_;
  std::map<std::string, std::map<int, std::string>> abstract_formats_;  // abstract id -> level -> numFmt
};

// An opened Word document without its main part parsed (stream_body walks it): the package,
// the main part's name and relationships, the styles. Throws on a broken package.
struct Parts {
  explicit Parts(const std::filesystem::path& src);
  ZipReader zip;
  std::string main;  // the main part's name
  std::vector<opc::Relationship> rels;  // of the main part
  Styles styles;
};

// Streams the main part: `child` gets each child element of the body in document order,
// as a small DOM of its own (xml_stream.h), so a document is never held whole. Throws on
// bad XML, a missing main part, a main part that is not a Word document, or nesting
// deeper than MAX_NESTING.
void stream_body(const Parts& parts, const std::function<void(const pugi::xml_node&)>& child);

}  // namespace kb::convert::docx
