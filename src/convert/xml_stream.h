// Reading an XML part too large to hold whole. libxml2's pull reader walks the bytes as they
// arrive, and each child element of one container element (a Word body's paragraphs and
// tables) is handed over as a small DOM of its own, so the DOM readers stay as they are and
// memory is bounded by the largest such child. Each child hangs under copies of its
// ancestors' start tags, attributes included, so namespace lookups by URI (xml.h) see every
// declaration in scope. Like xml::parse it reads no DTD and substitutes no entity of one.
//
// Thread-safety: a pure function of its source.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::convert::xml {

// Supplies the part's bytes: fills up to n bytes and gives how many, 0 at the end. An
// exception it throws ends the walk and comes out of stream_children unchanged.
using ByteSource = std::function<size_t(char* buf, size_t n)>;

struct Name {
  std::string_view uri;
  std::string_view local;
};

struct StreamHandlers {
  // Called once with the root element (its attributes, no children); may throw to refuse it.
  std::function<void(const pugi::xml_node& root)> root;
  // Called for each child element of the container, in document order.
  std::function<void(const pugi::xml_node& child)> child;
};

// Walks the part; the container is the first element matching each name of `path` in turn,
// the root first. Throws XmlError (with the part's name) on bad XML and std::runtime_error
// "document nested too deeply" for an element deeper than max_depth below the root.
void stream_children(const ByteSource& source, const std::string& part, const std::vector<Name>& path,
                     int max_depth, const StreamHandlers& handlers);

}  // namespace kb::convert::xml
