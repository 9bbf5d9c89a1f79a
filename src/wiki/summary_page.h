// The summary page: the wiki's entry for one source document, `summaries/<slug>.md`.
//
// Every writer of a summary page (ingest, enrichment, manual edits and creation) renders
// it through render_summary_page, so every path gives the same layout; parse_summary_page
// reads it back, whichever label language wrote its headings, and also reads the product
// page variant and the parse-error page. Skeleton words come from settings::L in the
// page's label language (the knowledge-base language when none is given).
//
// Rendering and parsing are pure and safe from any thread; write_summary_page replaces
// the page atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::wiki {

namespace fs = std::filesystem;

struct OutlineChapter {
  std::string title;
  std::string summary;
  // From {"title", "summary"}: numbers and booleans as their text, other non-text values
  // as empty.
  static OutlineChapter from_json(const json& value);
  json to_json() const;
  bool operator==(const OutlineChapter&) const = default;
};

struct EntityRelation {
  std::string subject;
  std::string predicate;
  std::string object;
  static EntityRelation from_json(const json& value);
  json to_json() const;
  bool operator==(const EntityRelation&) const = default;
};

// What render_summary_page writes. Empty texts stand for "not given".
struct SummaryPage {
  std::string source;      // the uploaded file's name, suffix included
  std::string title;
  std::string doc_type;
  std::string summary;     // may span lines
  json attributes = json::object();  // name -> text, list or map (flattened when written)
  std::vector<std::string> entities;  // entity page slugs
  std::vector<std::string> concepts;  // concept page slugs
  std::vector<std::string> related;   // possibly related topics
  std::string ingested;    // local ISO 8601 to the second
  std::string edited;
  std::string lang;        // content language, recorded only
  std::vector<OutlineChapter> outline;
  std::vector<std::string> key_points;
  std::vector<EntityRelation> relations;
  std::string label_lang;  // skeleton words; empty: the knowledge-base language
};

struct ParsedSummaryPage {
  std::string title;
  std::string doc_type;
  std::string lang;
  std::string source;
  json attributes = json::object();  // name -> text
  std::vector<std::string> entities;
  std::vector<std::string> concepts;
  std::string summary;
  std::vector<OutlineChapter> outline;
  std::vector<std::string> key_points;
  std::vector<EntityRelation> relations;
  // title, doc_type, lang, attributes, entities, concepts, source, summary, outline,
  // key_points, relations.
  json to_json() const;
};

// One line of an attribute value: list items (null and empty ones dropped) and map
// entries (key, key-value separator, value) joined by the separator of the language:
// "、" and ":" unless it begins with "en", then ", " and ": ". Other values: their text
// with line ends as blanks, trimmed; null is empty, booleans are true and false.
std::string stringify_attr(const json& value, std::string_view lang = "");

// An attribute value as the `attributes:` block writes it: quoted, with its double
// quotes turned into apostrophes, when it holds `:`, `#`, `"` or `'`.
std::string quote_attr_value(std::string_view flat);

// The page text; writes nothing.
std::string render_summary_page(const SummaryPage& page);

// The page written when an extraction gave no usable record: the front matter with
// parse_error: true and the model's raw reply as the body.
std::string render_parse_error_page(const std::string& source, const std::string& ingested,
                                    std::string_view raw_reply);

// Never fails on malformed text. doc_type and source come from the leading block only.
ParsedSummaryPage parse_summary_page(std::string_view text);

// Whether the heading text (after `## `, trimmed) names the section key (key_points,
// outline, relations) in either language.
bool is_heading(std::string_view heading, std::string_view key);

// summaries/<slug>.md of the wiki folder, written atomically (the folder is created
// when missing). Throws core::ValueError for a slug that is not a page name, the empty
// slug included, so no hidden or misplaced page is ever written.
fs::path write_summary_page(const fs::path& wiki, const std::string& slug, std::string_view text);

}  // namespace kb::wiki
