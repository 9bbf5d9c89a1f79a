// ReportDoc: the one intermediate structure of a report. The Word and the PDF renderers
// both draw from it, and its JSON form is stored beside them for the preview.
//
// Construction fills the defaults (the default title in the report's language, the time
// of making to the minute) and, unless the language is exactly "en", converts the texts
// to Traditional characters, sections and sources in depth with their keys. A ReportDoc
// is not changed once made; it may be read from several threads.
//
// Sections are kept as the model returned them (other keys included); the renderers read
// them through read_section, one reader for both so the two files hold the same content.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::report {

struct ReportFields {
  std::string title;
  std::string topic;
  std::string author;
  std::string summary;
  json sections = json::array();
  json sources = json::array();
  std::string lang;
  // The time of making; nothing means now ("%Y-%m-%d %H:%M").
  std::optional<std::string> generated_at;
};

class ReportDoc {
 public:
  explicit ReportDoc(ReportFields fields);

  // A stored JSON form read back (the keys of to_dict; missing or non-text fields read as
  // empty, a stored generated_at is kept). Throws core::ValueError for a value that is not
  // an object.
  static ReportDoc from_json(const json& stored);

  const std::string& title() const { return title_; }
  const std::string& topic() const { return topic_; }
  const std::string& author() const { return author_; }
  const std::string& summary() const { return summary_; }
  const json& sections() const { return sections_; }
  const json& sources() const { return sources_; }
  const std::string& generated_at() const { return generated_at_; }
  const std::string& lang() const { return lang_; }

  // title, topic, author, summary, sections, sources, generated_at, lang, in that order.
  json to_dict() const;

 private:
  std::string title_, topic_, author_, summary_;
  json sections_, sources_;
  std::string generated_at_, lang_;
};

// Whether a report language counts as English: it begins with "en".
bool is_english(const std::string& lang);
// The language the report's labels are chosen in: "en" for an English report, "zh" for
// any other non-empty language, the knowledge-base language when empty.
std::string label_lang(const std::string& lang);

struct SectionTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // each as given: shorter or longer than headers
};

// A model section as both renderers read it.
struct SectionView {
  std::string heading;
  std::string body;
  std::vector<std::string> bullets;  // a text is one bullet; non-text items dropped
  std::optional<SectionTable> table; // only when headers and rows are lists
};

SectionView read_section(const json& section);

// A cell or other loose value as text: a text as it is, null as empty, anything else in
// its JSON form.
std::string value_text(const json& value);

// Text the renderers can put into XML: bad UTF-8 decoded with replacement, and every
// character XML 1.0 cannot carry dropped (controls other than tab, line feed and carriage
// return, surrogates, U+FFFE and U+FFFF).
std::string renderable_text(std::string_view text);

}  // namespace kb::report
