// The product page: the summary page variant of a product datasheet. Its front matter
// carries the typed values twice, as the machine-readable `product:` block (all schema
// keys, always) that the chat's product filter and comparison read, and as display
// attributes; its lead text is the overview section and its outline the product sections.
// parse_summary_page reads it like any summary page.
//
// Rendering is pure and safe from any thread; the page is written with
// write_summary_page.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace kb::wiki {

struct ProductPage {
  std::string source;       // the uploaded file's name
  json typed;               // typed values by schema key
  json sections = json::object();  // section name -> text
  std::string ingested;
  std::string edited;       // empty: not written
  std::vector<std::string> entities;
  std::vector<std::string> concepts;
  std::string lang;         // page language; empty: the knowledge-base language
};

// One line of the `product:` block for a typed value of the kind.
std::string product_block_value(const json& value, const std::string& kind);

// The page text; writes nothing.
std::string render_product_page(const ProductPage& page);

}  // namespace kb::wiki
