/*
 * Matches elements and attributes of a pugixml tree by namespace URI and local name. The tree
 * keeps names as written, prefix included, so a match splits the name at the colon, searches the
 * node and its ancestors for the declaration of that prefix, and maps a strict OOXML URI to its
 * transitional form. Only the document's side is mapped, so callers must pass transitional URIs.
 */
#include "convert/xml.h"

#include <cstring>
#include <utility>

namespace kb::convert::xml {

NestedTooDeeply::NestedTooDeeply()
    : core::BiError("文件的巢狀層次太深,無法轉換", "The document is nested too deeply to convert") {}

namespace {

std::string_view prefix_of(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

// The URI bound to a prefix ("" = default namespace) in scope at the node.
std::string_view lookup(pugi::xml_node node, std::string_view prefix) {
  // This prefix is bound by the XML standard and needs no declaration, so the walk upwards could
  // find nothing.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  for (; node; node = node.parent()) {
    if (node.type() != pugi::node_element) continue;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      std::string_view name = a.name();
      // The walk starts at the node itself, so the nearest declaration wins. The 6 is the length
      // of "xmlns:": prefix "r" matches the 7 characters of "xmlns:r".
      if (prefix.empty() ? name == "xmlns" : (name.size() == prefix.size() + 6 && name.substr(0, 6) == "xmlns:" &&
                                              name.substr(6) == prefix)) {
        return a.value();
      }
    }
  }
  return {};
}

// OOXML's strict conformance class names the same vocabularies with other URIs; readers
// ask for the transitional URI and meet both.
std::string_view canonical(std::string_view uri) {
  static constexpr std::pair<std::string_view, std::string_view> kStrict[] = {
      {"http://purl.oclc.org/ooxml/spreadsheetml/main", "http://schemas.openxmlformats.org/spreadsheetml/2006/main"},
      {"http://purl.oclc.org/ooxml/presentationml/main", "http://schemas.openxmlformats.org/presentationml/2006/main"},
      {"http://purl.oclc.org/ooxml/wordprocessingml/main", "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
      {"http://purl.oclc.org/ooxml/drawingml/main", "http://schemas.openxmlformats.org/drawingml/2006/main"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships",
       "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
  };
  // Other URIs skip the table; a strict URI that is not listed comes back unchanged.
  if (uri.rfind("http://purl.oclc.org/", 0) == 0) {
    for (const auto& [strict, transitional] : kStrict) {
      if (uri == strict) return transitional;
    }
  }
  return uri;
}

}  // namespace

void parse(pugi::xml_document& doc, const std::string& data, const std::string& part) {
  // parse_default without DOCTYPE handling: entity declarations are never read.
  unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol |
                     pugi::parse_ws_pcdata;
  // load_buffer parses a copy, so the data need not outlive the call. Keeping whitespace-only text
  // preserves a space that stands alone between two elements.
  pugi::xml_parse_result r = doc.load_buffer(data.data(), data.size(), options, pugi::encoding_auto);
  if (!r) throw XmlError(std::string("bad XML in ") + part + ": " + r.description());
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The view may point into the document, so it must not be used after the document is changed or
// destroyed.
std::string_view ns_uri(const pugi::xml_node& node) { return canonical(lookup(node, prefix_of(node.name()))); }

bool is(const pugi::xml_node& node, std::string_view uri, std::string_view local) {
  // The local name is compared first because finding the URI may climb to the root.
  return node.type() == pugi::node_element && local_name(node) == local && ns_uri(node) == uri;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view uri, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (is(c, uri, local)) return c;
  }
  return {};
}

std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view uri, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (is(c, uri, local)) out.push_back(c);
  }
  return out;
}

const char* attr(const pugi::xml_node& node, std::string_view uri, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
      // The default namespace does not apply to attributes, so one without a prefix matches only
      // an empty URI.
      if (uri.empty() && name == local) return a.value();
      continue;
    }
    if (name.substr(colon + 1) != local) continue;
    std::string_view prefix = name.substr(0, colon);
    if (prefix == "xmlns") continue;
    if (!uri.empty() && canonical(lookup(node, prefix)) == uri) return a.value();
  }
  return nullptr;
}

std::string all_text(const pugi::xml_node& node) {
  std::string out;
  // Walks by links instead of recursion, so deep nesting uses no extra stack.
  for (pugi::xml_node n = node.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node && !n.next_sibling()) n = n.parent();
    // Climbing stops at the starting node, so text of its own siblings stays out. With two child
    // elements holding "a" and "b", the walk climbs from "a" to the first, steps to the second and
    // gives "ab".
    if (!n || n == node) break;
    n = n.next_sibling();
  }
  return out;
}

}  // namespace kb::convert::xml
