/*
 * Brings loosely typed report data into one settled shape and reads its sections back for drawing.
 * Fields reach the constructor directly or from stored JSON through from_json, which ends in the
 * same constructor, so trimming, defaults and character conversion run on both paths. to_dict
 * writes the keys from_json takes in. read_section and value_text then turn raw section values
 * into plain strings, and renderable_text filters a string before it goes into XML.
 */
#include "report/report_doc.h"

#include <ctime>

#include "core/clock.h"
#include "core/errors.h"
#include "core/text.h"
#include "settings/labels.h"
#include "settings/traditional.h"

namespace kb::report {
namespace {

// Strict reading for stored top-level fields: a number here gives an empty text, whereas
// field_text below would give its digits.
std::string text_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json list_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return json::array();
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return json::array();
  return *it;
}

// A loose field read as text: a missing or null field is empty.
std::string field_text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return value_text(*it);
}

}  // namespace

// Case matters: "EN" does not match. The constructor lower-cases the language first, so lang() can
// be passed as it is.
bool is_english(const std::string& lang) { return lang.rfind("en", 0) == 0; }

std::string label_lang(const std::string& lang) {
  if (lang.empty()) return settings::lang();
  return is_english(lang) ? "en" : "zh";
}

ReportDoc::ReportDoc(ReportFields f) {
  lang_ = core::lower(f.lang);
  title_ = core::trim(f.title);
  // Runs after the trim, so a title of blanks gets the default too.
  if (title_.empty()) title_ = settings::L("rp_default_title", lang_.empty() ? "" : label_lang(lang_));
  topic_ = core::trim(f.topic);
  author_ = core::trim(f.author);
  summary_ = core::trim(f.summary);
  sections_ = f.sections.is_array() ? f.sections : json::array();
  sources_ = f.sources.is_array() ? f.sources : json::array();
  // Tests whether a value is present, not whether it is empty: an empty stored time stays empty
  // and is not replaced by the current one.
  generated_at_ = f.generated_at ? *f.generated_at : core::format_local(std::time(nullptr), "%Y-%m-%d %H:%M");
  // lang_ is already lower case, so "EN" skips this block, while "en-us" takes an English default
  // title and still passes through it. The author is left as given.
  if (lang_ != "en") {
    title_ = settings::to_traditional(title_);
    topic_ = settings::to_traditional(topic_);
    summary_ = settings::to_traditional(summary_);
    sections_ = settings::to_traditional_deep(sections_);
    sources_ = settings::to_traditional_deep(sources_);
  }
}

ReportDoc ReportDoc::from_json(const json& stored) {
  if (!stored.is_object()) throw core::ValueError("a report must be a JSON object");
  ReportFields f;
  f.title = text_or_empty(stored, "title");
  f.topic = text_or_empty(stored, "topic");
  f.author = text_or_empty(stored, "author");
  f.summary = text_or_empty(stored, "summary");
  f.sections = list_or_empty(stored, "sections");
  f.sources = list_or_empty(stored, "sources");
  f.lang = text_or_empty(stored, "lang");
  // Set only for a text, so reopening a report keeps its time; with any other value the
  // constructor stamps the present one.
  if (stored.contains("generated_at") && stored["generated_at"].is_string())
    f.generated_at = stored["generated_at"].get<std::string>();
  return ReportDoc(std::move(f));
}

json ReportDoc::to_dict() const {
  json out = json::object();
  out["title"] = title_;
  out["topic"] = topic_;
  out["author"] = author_;
  out["summary"] = summary_;
  out["sections"] = sections_;
  out["sources"] = sources_;
  out["generated_at"] = generated_at_;
  out["lang"] = lang_;
  return out;
}

std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // Numbers, booleans, lists and objects end here: 12 gives "12" and true gives "true".
  return core::dump_compact(value);
}

SectionView read_section(const json& section) {
  SectionView v;
  if (!section.is_object()) return v;
  v.heading = field_text(section, "heading");
  v.body = field_text(section, "body");
  if (auto it = section.find("bullets"); it != section.end()) {
    if (it->is_string()) {
      v.bullets.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      // Numbers and booleans stay as their JSON text; null, lists and objects are dropped: ["a",
      // 2, null] gives "a" and "2".
      for (const auto& item : *it)
        if (!item.is_null() && !item.is_object() && !item.is_array()) v.bullets.push_back(value_text(item));
    }
  }
  if (auto it = section.find("table"); it != section.end() && it->is_object()) {
    const json& t = *it;
    auto h = t.find("headers");
    auto r = t.find("rows");
    if (h != t.end() && h->is_array() && r != t.end() && r->is_array()) {
      SectionTable table;
      for (const auto& cell : *h) table.headers.push_back(value_text(cell));
      for (const auto& row : *r) {
        std::vector<std::string> cells;
        if (row.is_array()) {
          for (const auto& cell : row) cells.push_back(value_text(cell));
        } else {
          // A row that is not a list becomes a row of one cell, so no row is lost: ["x", ["y", 2]]
          // gives {"x"} and {"y", "2"}.
          cells.push_back(value_text(row));
        }
        table.rows.push_back(std::move(cells));
      }
      v.table = std::move(table);
    }
  }
  return v;
}

std::string renderable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on code points, not bytes, so a dropped character goes whole: "a", U+0001, "b" comes out
  // as "ab".
  for (char32_t cp : core::to_u32(text)) {
    const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                    (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (ok) core::append_utf8(out, cp);
  }
  return out;
}

}  // namespace kb::report
