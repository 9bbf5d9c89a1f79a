#include "convert/xml_stream.h"

#include <libxml/xmlreader.h>

#include <exception>
#include <memory>
#include <stdexcept>

#include "convert/xml.h"

namespace kb::convert::xml {

namespace {

struct Input {
  const ByteSource* source;
  std::exception_ptr failure;  // the source's own exception, thrown again once libxml2 is left
};

int read_input(void* context, char* buf, int len) {
  auto* in = static_cast<Input*>(context);
  try {
    return static_cast<int>((*in->source)(buf, static_cast<size_t>(len)));
  } catch (...) {
    in->failure = std::current_exception();
    return -1;
  }
}

#if LIBXML_VERSION >= 21200
void keep_error(void* context, const xmlError* error) {
#else
void keep_error(void* context, xmlErrorPtr error) {
#endif
  // Only fatal errors count: a namespace the document forgot to declare is no reason to
  // refuse what the DOM parser reads.
  auto* message = static_cast<std::string*>(context);
  if (message->empty() && error != nullptr && error->level == XML_ERR_FATAL && error->message != nullptr) {
    *message = error->message;
    while (!message->empty() && (message->back() == '\n' || message->back() == ' ')) message->pop_back();
  }
}

const char* text_of(const xmlChar* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

// A copy of the reader's current element, its attributes and namespace declarations
// included, appended under `parent`. Leaves the reader on the element.
pugi::xml_node copy_element(xmlTextReaderPtr r, pugi::xml_node parent) {
  pugi::xml_node node = parent.append_child(text_of(xmlTextReaderConstName(r)));
  if (xmlTextReaderHasAttributes(r) == 1) {
    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
      node.append_attribute(text_of(xmlTextReaderConstName(r))).set_value(text_of(xmlTextReaderConstValue(r)));
    }
    xmlTextReaderMoveToElement(r);
  }
  return node;
}

void append_text(xmlTextReaderPtr r, pugi::xml_node parent, int type) {
  if (type == XML_READER_TYPE_CDATA) {
    parent.append_child(pugi::node_cdata).set_value(text_of(xmlTextReaderConstValue(r)));
  } else if (type == XML_READER_TYPE_ENTITY_REFERENCE) {
    // An entity the document declares itself is left as written, as xml::parse leaves it.
    std::string ref = "&";
    ref += text_of(xmlTextReaderConstName(r));
    ref += ';';
    parent.append_child(pugi::node_pcdata).set_value(ref.c_str());
  } else {
    parent.append_child(pugi::node_pcdata).set_value(text_of(xmlTextReaderConstValue(r)));
  }
}

bool is_text(int type) {
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA || type == XML_READER_TYPE_WHITESPACE ||
         type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_ENTITY_REFERENCE;
}

}  // namespace

void stream_children(const ByteSource& source, const std::string& part, const std::vector<Name>& path,
                     int max_depth, const StreamHandlers& handlers) {
  Input input{&source, nullptr};
  std::string error;
  // HUGE lifts libxml2's own depth and text-size limits, which the DOM parser does not
  // have either; depth is capped here instead.
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForIO(read_input, nullptr, &input, part.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE),
      xmlFreeTextReader);
  // The reader reads the first bytes while it is made, so the source may have failed already.
  if (!reader && input.failure) std::rethrow_exception(input.failure);
  if (!reader) throw XmlError("bad XML in " + part + ": cannot start the reader");
  xmlTextReaderPtr r = reader.get();
  xmlTextReaderSetStructuredErrorHandler(r, keep_error, &error);

  pugi::xml_document chain;     // copies of the start tags from the root to the container
  pugi::xml_node top = chain;   // the deepest copy so far
  int matched = 0;              // how many names of the path the chain matches
  bool container_done = false;  // the container has ended (or never will be entered)
  pugi::xml_node piece;         // the child being copied, and where its copy has got to
  pugi::xml_node at;
  int skip_below = -1;          // elements deeper than this are outside the path: passed over

  int ret;
  while ((ret = xmlTextReaderRead(r)) == 1) {
    const int type = xmlTextReaderNodeType(r);
    const int depth = xmlTextReaderDepth(r);
    if (type == XML_READER_TYPE_ELEMENT && depth > max_depth) throw xml::NestedTooDeeply();
    if (piece) {
      if (type == XML_READER_TYPE_ELEMENT) {
        const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
        pugi::xml_node node = copy_element(r, at);
        if (!empty) at = node;
      } else if (type == XML_READER_TYPE_END_ELEMENT) {
        if (at == piece) {
          handlers.child(piece);
          top.remove_child(piece);
          piece = pugi::xml_node();
        } else {
          at = at.parent();
        }
      } else if (is_text(type)) {
        append_text(r, at, type);
      }
      continue;
    }
    if (skip_below >= 0) {
      if (depth > skip_below) continue;
      skip_below = -1;
    }
    const int levels = static_cast<int>(path.size());
    if (type == XML_READER_TYPE_END_ELEMENT && depth == levels - 1 && matched == levels) {
      container_done = true;
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT || container_done) continue;
    const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
    if (matched == levels && depth == matched) {
      piece = copy_element(r, top);
      at = piece;
      if (empty) {
        handlers.child(piece);
        top.remove_child(piece);
        piece = pugi::xml_node();
      }
      continue;
    }
    if (depth != matched || matched == levels) continue;
    pugi::xml_node node = copy_element(r, top);
    if (depth == 0 && handlers.root) handlers.root(node);
    if (!xml::is(node, path[depth].uri, path[depth].local)) {
      top.remove_child(node);
      if (depth == 0) container_done = true;
      else if (!empty) skip_below = depth;
      continue;
    }
    top = node;
    ++matched;
    if (empty) container_done = true;
  }
  if (input.failure) std::rethrow_exception(input.failure);
  if (ret < 0 || !error.empty()) throw XmlError("bad XML in " + part + ": " + (error.empty() ? "unreadable" : error));
}

}  // namespace kb::convert::xml
