// XML of office packages, matched by namespace URI rather than by prefix: a producer may
// bind any prefix (or the default namespace) to a URI, and only the URI identifies an
// element. Parsing keeps no DOCTYPE and expands no entities beyond XML's own five, so a
// package cannot make the parser fetch or multiply anything.
//
// Thread-safety: pure functions over documents owned by the caller.
#pragma once

#include <pugixml.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace kb::convert::xml {

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document nested deeper than its reader follows (a crafted one would exhaust the
// stack): the file fails with this reason in both languages, whatever its format.
class NestedTooDeeply : public core::BiError {
 public:
  NestedTooDeeply();
};

// Parses a document; throws XmlError with the parser's description and the part's name.
void parse(pugi::xml_document& doc, const std::string& data, const std::string& part);

std::string_view local_name(const pugi::xml_node& node);
// The namespace URI of an element (by its prefix, or the default namespace), "" when none;
// OOXML strict URIs are given as their transitional twins.
std::string_view ns_uri(const pugi::xml_node& node);
// Whether the element has this namespace URI and local name.
bool is(const pugi::xml_node& node, std::string_view uri, std::string_view local);

// The first child element with that URI and local name (an empty node when none).
pugi::xml_node child(const pugi::xml_node& node, std::string_view uri, std::string_view local);
std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view uri, std::string_view local);
// The value of the attribute with that namespace URI and local name, or nullptr. An empty
// URI asks for an attribute without a prefix.
const char* attr(const pugi::xml_node& node, std::string_view uri, std::string_view local);

// All text inside the element (character data of every descendant, in document order).
std::string all_text(const pugi::xml_node& node);

}  // namespace kb::convert::xml
