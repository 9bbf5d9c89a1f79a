/*
 * Renders a product record as the Markdown text of a summary page and returns it; no file is
 * written here. The front matter and the body are gathered as two lists of lines and joined at the
 * end. The language is settled first, because the document type, attributes, headings and outline
 * depend on it. The typed values are used twice: raw under the product block of the front matter,
 * and as labelled attributes in both the front matter and a table in the body.
 */
#include "wiki/product_page.h"

#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/product.h"
#include "settings/labels.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/summary_page.h"

namespace kb::wiki {

namespace {

const char* const PRODUCT_TYPE_ZH = "產品規格";

// Dumping as a JSON string adds the quotes and escapes, and YAML reads such a string as it stands,
// so a colon, quote or # in the text cannot break the front matter.
std::string json_text(const std::string& text) { return core::dump_compact(json(core::one_line(text))); }

// An empty language takes the configured one; "en-US" gives "en", and any other non-empty value,
// "fr" for example, gives "zh".
std::string page_lang(const std::string& lang) {
  if (lang.empty()) return settings::lang();
  return core::starts_with_ci(lang, "en") ? "en" : "zh";
}

}  // namespace

// A value of the wrong type never fails; it falls back by kind: false for bool, [] for list, null
// for the rest. A missing bool therefore reads as false, not as unknown. For a list, ["A", 5]
// becomes ["A", "5"], since items that are not strings are dumped and quoted.
std::string product_block_value(const json& value, const std::string& kind) {
  if (kind == "bool") return value.is_boolean() && value.get<bool>() ? "true" : "false";
  if (kind == "int") return value.is_number() ? value.dump() : "null";
  if (kind == "list") {
    std::vector<std::string> items;
    if (value.is_array())
      for (const auto& item : value) items.push_back(json_text(item.is_string() ? item.get<std::string>() : item.dump()));
    return "[" + core::join(items, ", ") + "]";
  }
  if (value.is_string() && !core::trim(value.get<std::string>()).empty()) return json_text(value.get<std::string>());
  return "null";
}

std::string render_product_page(const ProductPage& page) {
  const std::string lg = page_lang(page.lang);
  // Anything but an object becomes an empty one, because value() below throws on other JSON types.
  const json typed = page.typed.is_object() ? page.typed : json::object();
  const std::string doc_type = doctypes::normalize_doctype(PRODUCT_TYPE_ZH, lg);
  const json attrs = doctypes::build_attributes(typed, lg);

  std::vector<std::string> fm = {"type: summary", "source: " + fm_value(page.source),
                                 "ingested: " + fm_value(page.ingested)};
  if (!page.edited.empty()) fm.push_back("edited: " + fm_value(page.edited));
  fm.push_back("doc_type: " + fm_value(doc_type));
  fm.push_back("product:");
  // Goes by the schema, not by the record: a key missing from typed is still written with its
  // fallback, and a key unknown to the schema is not written here.
  for (const auto& k : doctypes::PRODUCT_SCHEMA)
    fm.push_back(std::string("  ") + k.key + ": " + product_block_value(typed.value(k.key, json()), k.kind));
  if (!attrs.empty()) {
    fm.push_back("attributes:");
    // get<std::string> throws on any other type, so build_attributes has to give string values.
    for (const auto& [label, value] : attrs.items())
      fm.push_back("  " + core::one_line(label) + ": " + quote_attr_value(core::one_line(value.get<std::string>())));
  }
  if (!page.entities.empty()) fm.push_back("entities: " + fm_list(page.entities));
  if (!page.concepts.empty()) fm.push_back("concepts: " + fm_list(page.concepts));

  std::string title;
  if (auto it = typed.find("product_name"); it != typed.end() && it->is_string()) title = core::trim(it->get<std::string>());
  // The source stands in when the product name is missing, not a string or blank.
  if (title.empty()) title = page.source;

  std::vector<std::string> body = {"# " + core::one_line(title), ""};
  body.push_back("*" + settings::L("type", lg) + settings::colon(lg) + core::one_line(doc_type) + "*");
  body.push_back("");
  const std::string overview = doctypes::overview_text(page.sections, lg);
  if (!overview.empty()) {
    body.push_back(overview);
    body.push_back("");
  }
  std::vector<OutlineChapter> outline;
  for (const auto& c : doctypes::build_outline(page.sections, lg)) {
    const std::string t = c["title"].get<std::string>();
    // The overview already stands above the outline, so its chapter is skipped here. Both fixed
    // titles are compared whatever the page's language, as a chapter may carry the other
    // language's title.
    if (t == doctypes::overview_key(lg) || t == "產品概述" || t == "Overview") continue;
    outline.push_back(OutlineChapter::from_json(c));
  }
  auto heading = [&](const char* key) {
    body.push_back("## " + settings::L(key, lg));
    body.push_back("");
  };
  if (!outline.empty()) {
    heading("outline");
    for (const auto& c : outline) {
      body.push_back("### " + core::one_line(c.title));
      body.push_back("");
      body.push_back(c.summary);
      body.push_back("");
    }
  }
  if (!attrs.empty()) {
    heading("attributes");
    body.push_back("| " + settings::L("attr_key", lg) + " | " + settings::L("attr_value", lg) + " |");
    body.push_back("| --- | --- |");
    for (const auto& [label, value] : attrs.items())
      body.push_back("| " + core::one_line(label) + " | " + core::one_line(value.get<std::string>()) + " |");
    body.push_back("");
  }
  auto links = [&](const char* key, const char* folder, const std::vector<std::string>& slugs) {
    // Returns before the heading is written, so an empty list leaves no bare section.
    if (slugs.empty()) return;
    heading(key);
    for (const auto& slug : slugs) body.push_back("- " + wiki_link(folder, core::one_line(slug)));
    body.push_back("");
  };
  links("entities", ENTITIES, page.entities);
  links("concepts", CONCEPTS, page.concepts);

  // The body's last element is an empty string, so the join ends the text with one newline.
  return "---\n" + core::join(fm, "\n") + "\n---\n\n" + core::join(body, "\n");
}

}  // namespace kb::wiki
