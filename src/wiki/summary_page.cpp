/*
 * Turns a summary record into page text and page text back into a record. Rendering writes the
 * machine-read values into the front matter and then a body of headed sections. Parsing takes the
 * document type, source, language, attributes, entities and concepts from the front matter, and
 * the title, summary, outline, key points and relations from the body. The two directions are tied
 * by literal words and marks: the headings, the type line, the "- " bullet and the arrow must be
 * changed on both sides together, or content no longer reads back. Writing to disk is a separate
 * last step that the renderers leave to the caller.
 */
#include "wiki/summary_page.h"

#include <span>

#include "core/errors.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "settings/labels.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"

namespace kb::wiki {

namespace {

// One body section that parsing recognises, with its heading in both label languages.
struct Heading {
  const char* key;
  const char* zh;
  const char* en;
};
// Rendering takes its heading words from settings::L, parsing from this table. The two have to
// agree for each key: a heading not found here makes its section Other, and the lines under it are
// dropped.
const Heading HEADINGS[] = {
    {"key_points", "關鍵知識點", "Key points"},
    {"outline", "大綱", "Outline"},
    {"relations", "實體關係", "Entity relations"},
};

// Also spelled out in the relation pattern and in may_be_relation; all three must stay the same
// character.
const char* const kArrow = "→";

// A model may answer a number where text was asked; containers and null count as empty.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return "";
}

// Line ends as blanks: a CR LF pair counts as one line end.
std::string line_ends_as_blanks(std::string_view text) {
  // The pair is reduced first, so "a\r\nb" becomes "a b" with one blank, not two.
  return core::one_line(core::replace_all(text, "\r\n", "\n"));
}

std::string label_lang_of(const std::string& label_lang) {
  return label_lang.empty() ? settings::lang() : label_lang;
}

std::string strip_trailing_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

OutlineChapter OutlineChapter::from_json(const json& value) {
  // value() throws on anything but an object, so other input returns an empty chapter here. A
  // missing key yields null, which text_of turns into empty text.
  if (!value.is_object()) return {};
  return {text_of(value.value("title", json())), text_of(value.value("summary", json()))};
}

json OutlineChapter::to_json() const { return {{"title", title}, {"summary", summary}}; }

EntityRelation EntityRelation::from_json(const json& value) {
  // Same guard as for chapters: a reply that is not an object gives a relation of three empty
  // texts.
  if (!value.is_object()) return {};
  return {text_of(value.value("subject", json())), text_of(value.value("predicate", json())),
          text_of(value.value("object", json()))};
}

json EntityRelation::to_json() const { return {{"subject", subject}, {"predicate", predicate}, {"object", object}}; }

json ParsedSummaryPage::to_json() const {
  json out = json::object();
  out["title"] = title;
  out["doc_type"] = doc_type;
  out["lang"] = lang;
  out["attributes"] = attributes;
  // Plain slugs; the page route later replaces both lists with named records.
  out["entities"] = entities;
  out["concepts"] = concepts;
  out["source"] = source;
  out["summary"] = summary;
  json chapters = json::array();
  for (const auto& c : outline) chapters.push_back(c.to_json());
  out["outline"] = chapters;
  out["key_points"] = key_points;
  json rels = json::array();
  for (const auto& r : relations) rels.push_back(r.to_json());
  out["relations"] = rels;
  return out;
}

// Recurses through lists and maps with one pair of separators at every depth, so nesting is not
// visible in the result: {"size": [10, 20]} in English gives "size: 10, 20".
std::string stringify_attr(const json& value, std::string_view lang) {
  // Only the beginning counts, in any case, so "en-US" and "EN" are English too.
  const bool en = core::starts_with_ci(lang, "en");
  const char* sep = en ? ", " : "、";
  const char* kv_sep = en ? ": " : ":";
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : value) {
      if (item.is_null() || (item.is_string() && item.get<std::string>().empty())) continue;
      std::string flat = stringify_attr(item, lang);
      // Tested again after flattening, because an item of blanks only, or a list of nulls, becomes
      // empty just now: ["24 V", null, " ", 5] in English gives "24 V, 5".
      if (!flat.empty()) parts.push_back(std::move(flat));
    }
    return core::join(parts, sep);
  }
  if (value.is_object()) {
    std::vector<std::string> parts;
    // Unlike list items, an entry with an empty value is kept, with its key and separator.
    for (const auto& [k, v] : value.items()) parts.push_back(line_ends_as_blanks(k) + kv_sep + stringify_attr(v, lang));
    return core::join(parts, sep);
  }
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return core::trim(line_ends_as_blanks(value.get<std::string>()));
  return core::trim(line_ends_as_blanks(value.dump()));
}

std::string quote_attr_value(std::string_view flat) {
  // The value 5" pipe becomes "5' pipe" with outer double quotes: inner ones are turned into
  // apostrophes so that they cannot end the quoting early. The original marks cannot be recovered
  // when the page is read.
  if (flat.find_first_of(":#\"'") == std::string_view::npos) return std::string(flat);
  return "\"" + core::replace_all(flat, "\"", "'") + "\"";
}

std::string render_summary_page(const SummaryPage& page) {
  const std::string ll = label_lang_of(page.label_lang);

  std::vector<std::string> fm = {"type: summary"};
  // Leaves out empty values, so an absent key and an empty text look the same on the page.
  auto add = [&fm](const char* key, const std::string& value) {
    if (!value.empty()) fm.push_back(std::string(key) + ": " + fm_value(value));
  };
  add("source", page.source);
  add("ingested", page.ingested);
  add("lang", page.lang);
  add("edited", page.edited);
  add("doc_type", page.doc_type);
  const bool has_attrs = page.attributes.is_object() && !page.attributes.empty();
  if (has_attrs) {
    fm.push_back("attributes:");
    // The separators are fixed to the "zh" ones here, whatever the label language, so the stored
    // value does not change with the language of the headings. The table in the body uses the
    // label language instead.
    for (const auto& [k, v] : page.attributes.items())
      fm.push_back("  " + core::one_line(k) + ": " + quote_attr_value(stringify_attr(v, "zh")));
  }
  if (!page.entities.empty()) fm.push_back("entities: " + fm_list(page.entities));
  if (!page.concepts.empty()) fm.push_back("concepts: " + fm_list(page.concepts));

  std::vector<std::string> body = {"# " + core::one_line(page.title), ""};
  if (!page.doc_type.empty()) {
    body.push_back("*" + settings::L("type", ll) + settings::colon(ll) + core::one_line(page.doc_type) + "*");
    body.push_back("");
  }
  // Written as given, because a summary may span lines; single-line fields go through one_line so
  // that a line end in them cannot start a new Markdown block.
  body.push_back(page.summary);
  body.push_back("");
  auto heading = [&](const char* key) {
    body.push_back("## " + settings::L(key, ll));
    body.push_back("");
  };
  auto bullets = [&](const std::vector<std::string>& items, const std::string& prefix = "") {
    for (const auto& item : items) body.push_back("- " + prefix + core::one_line(item));
  };
  if (!page.outline.empty()) {
    heading("outline");
    for (const auto& chapter : page.outline) {
      body.push_back("### " + core::one_line(chapter.title));
      body.push_back("");
      body.push_back(chapter.summary);
      body.push_back("");
    }
  }
  if (!page.key_points.empty()) {
    heading("key_points");
    bullets(page.key_points);
    body.push_back("");
  }
  // This table is for people: parsing treats the section as Other and takes the attributes from
  // the front matter. The same holds for the entity and concept links below.
  if (has_attrs) {
    heading("attributes");
    body.push_back("| " + settings::L("attr_key", ll) + " | " + settings::L("attr_value", ll) + " |");
    body.push_back("| --- | --- |");
    for (const auto& [k, v] : page.attributes.items())
      body.push_back("| " + core::one_line(k) + " | " + stringify_attr(v, ll) + " |");
    body.push_back("");
  }
  auto links = [&](const char* key, const char* folder, const std::vector<std::string>& slugs) {
    if (slugs.empty()) return;
    heading(key);
    for (const auto& slug : slugs) body.push_back("- " + wiki_link(folder, core::one_line(slug)));
    body.push_back("");
  };
  links("entities", ENTITIES, page.entities);
  links("concepts", CONCEPTS, page.concepts);
  if (!page.relations.empty()) {
    heading("relations");
    for (const auto& r : page.relations)
      body.push_back("- " + core::one_line(r.subject) + " " + kArrow + " " + core::one_line(r.predicate) + " " +
                     kArrow + " " + core::one_line(r.object));
    body.push_back("");
  }
  // Related topics exist in the body only and ParsedSummaryPage has no field for them, so a caller
  // that renders a parsed page again has to supply them itself.
  if (!page.related.empty()) {
    heading("related");
    bullets(page.related);
    body.push_back("");
  }

  std::string text = "---\n" + core::join(fm, "\n") + "\n---\n\n" + core::join(body, "\n");
  // Most sections end with an empty line, which would leave a varying number of line feeds at the
  // end; all are removed and exactly one is put back.
  return strip_trailing_line_feeds(std::move(text)) + "\n";
}

std::string render_parse_error_page(const std::string& source, const std::string& ingested,
                                    std::string_view raw_reply) {
  std::vector<std::string> fm = {"type: summary"};
  if (!source.empty()) fm.push_back("source: " + fm_value(source));
  if (!ingested.empty()) fm.push_back("ingested: " + fm_value(ingested));
  fm.push_back("parse_error: true");
  // The reply is kept as it came except for its trailing line feeds, which are reduced to one.
  return render_front(fm) + "\n" + strip_trailing_line_feeds(std::string(raw_reply)) + "\n";
}

// Compares the trimmed text exactly, case included, so "Key Points" does not match "Key points".
// An unknown key gives false.
bool is_heading(std::string_view heading, std::string_view key) {
  const std::string h = core::trim(heading);
  for (const auto& row : HEADINGS)
    if (key == row.key) return h == row.zh || h == row.en;
  return false;
}

namespace {

// Returns empty text for a line that is not a bullet, so callers ask is_bullet first. A lone "- "
// is trimmed to "-" and fails that test, which is why no empty key point is collected.
std::string bullet_text(std::string_view line) {
  const std::string t = core::trim(line);
  if (!t.starts_with("- ")) return {};
  return core::trim(std::string_view(t).substr(2));
}

bool is_bullet(std::string_view line) { return core::trim(line).starts_with("- "); }

// Whether the relation pattern can match at all: some text, an arrow, some text, a later
// arrow, some text. The pattern's failure on a long line with one arrow and long blank
// runs takes time cubic in the line's length, so only lines that can match are tried.
bool may_be_relation(std::string_view s) {
  static constexpr std::string_view kArrow = "→";
  // Searching from 1 leaves at least one byte before the first arrow, and the extra 1 below leaves
  // at least one between the arrows. In "a→b→c" the arrow takes three bytes, so they sit at 1 and
  // 5, and the size 9 exceeds 8. "a→→b" is refused, as no arrow starts at 5 or later.
  const size_t first = s.find(kArrow, 1);
  if (first == std::string_view::npos) return false;
  const size_t second = s.find(kArrow, first + kArrow.size() + 1);
  return second != std::string_view::npos && s.size() > second + kArrow.size();
}

// Matches the italic type line that rendering puts between title and summary, in either script and
// with either colon. It is kept out of the summary, while the document type itself comes from the
// front matter.
bool is_type_line(std::string_view line) {
  return line.starts_with("*類型:") || line.starts_with("*类型:") || line.starts_with("*Type:") ||
         line.starts_with("*Type：");
}

}  // namespace

ParsedSummaryPage parse_summary_page(std::string_view raw_text) {
  // Pages are read as valid text already: a copy is made only to replace bad bytes.
  const bool valid = core::is_valid_utf8(raw_text);
  const std::string replaced = valid ? std::string() : core::to_valid_utf8(raw_text);
  // The lines and the body below are views into this text, so replaced has to live until the
  // function returns; whatever goes into the result is copied.
  const std::string_view text = valid ? raw_text : std::string_view(replaced);
  ParsedSummaryPage out;
  const std::vector<std::string_view> lines = page_line_views(text);
  // Skips the front matter so that its lines are not taken for body text. subspan requires
  // body_start to return no more than the number of lines.
  const std::span<const std::string_view> body = std::span(lines).subspan(wiki::body_start(lines));

  // Keys that decide who may read the page come from the leading block only.
  const FrontMatter front = read_front_text(text);
  out.doc_type = front.get("doc_type");
  out.source = front.get("source");
  out.lang = front_val(text, "lang");
  out.attributes = front_attrs(lines);
  out.entities = front_list(text, "entities");
  out.concepts = front_list(text, "concepts");

  // The first "# " line gives the title. "## " does not match, as its second character is not a
  // blank; without such a line the title stays empty.
  for (const auto& line : body) {
    if (line.starts_with("# ")) {
      out.title = core::trim(line.substr(2));
      break;
    }
  }

  // The summary is what stands between the title and the first "## " heading. Lines before the
  // title are ignored, so a page without a title has an empty summary, and further "# " lines are
  // skipped, not kept.
  std::vector<std::string> kept;
  bool started = false;
  for (const auto& line : body) {
    if (line.starts_with("## ")) break;
    if (line.starts_with("# ")) {
      started = true;
      continue;
    }
    if (!started || is_type_line(line)) continue;
    kept.emplace_back(line);
  }
  out.summary = core::trim(core::join(kept, "\n"));

  // The first two groups are lazy and the last one is greedy, so extra arrows end up in the
  // object: "a → b → c → d" gives "a", "b" and "c → d".
  static const core::Regex relation_re("(.+?)\\s*→\\s*(.+?)\\s*→\\s*(.+)");
  enum class Section { None, Other, Outline, KeyPoints, Relations } section = Section::None;
  bool in_chapter = false;
  OutlineChapter chapter;
  std::vector<std::string> chapter_lines;
  // Runs at each new chapter, at each "## " heading and after the last line, since nothing else
  // marks the end of a chapter. A chapter with no text under its heading is dropped.
  auto close_chapter = [&] {
    if (!in_chapter) return;
    chapter.summary = core::trim(core::join(chapter_lines, "\n"));
    if (!chapter.summary.empty()) out.outline.push_back(chapter);
    in_chapter = false;
    chapter_lines.clear();
  };
  for (const auto& line : body) {
    // "### " does not match here because its third character is not a blank, so chapter headings
    // reach the switch.
    if (line.starts_with("## ")) {
      close_chapter();
      const std::string_view heading = line.substr(3);
      section = is_heading(heading, "outline")      ? Section::Outline
                : is_heading(heading, "key_points") ? Section::KeyPoints
                : is_heading(heading, "relations")  ? Section::Relations
                                                    : Section::Other;
      continue;
    }
    switch (section) {
      case Section::Outline:
        // Chapters are recognised inside the outline only; lines between its heading and the first
        // "### " belong to no chapter and are skipped.
        if (line.starts_with("### ")) {
          close_chapter();
          chapter = OutlineChapter{core::trim(line.substr(4)), ""};
          in_chapter = true;
        } else if (in_chapter) {
          chapter_lines.emplace_back(line);
        }
        break;
      case Section::KeyPoints:
        if (is_bullet(line)) out.key_points.push_back(bullet_text(line));
        break;
      case Section::Relations:
        if (is_bullet(line)) {
          const std::string bullet = bullet_text(line);  // the match points into it
          // A bullet that does not have the form of a relation is passed over without an error.
          if (auto m = may_be_relation(bullet) ? relation_re.full_match(bullet) : std::nullopt)
            out.relations.push_back({core::trim(m->str(1)), core::trim(m->str(2)), core::trim(m->str(3))});
        }
        break;
      default:
        break;
    }
  }
  // The last chapter has no following heading to close it when the outline ends the page; without
  // this call it would be lost.
  close_chapter();
  return out;
}

fs::path write_summary_page(const fs::path& wiki, const std::string& slug, std::string_view text) {
  // Tested before any folder is created, so a refused name leaves nothing behind on disk.
  if (!is_page_slug(slug)) throw core::ValueError("invalid page name: '" + slug + "'");
  const fs::path folder = wiki / SUMMARIES;
  // Does nothing when the folder exists and throws on failure, in which case no page is written.
  fs::create_directories(folder);
  const fs::path page = folder / (slug + ".md");
  write_page(page, text);
  return page;
}

}  // namespace kb::wiki
