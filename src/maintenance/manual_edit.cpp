/*
 * Writes entries from fields a person edited, in three handlers of the same shape. Each validates
 * the request first and answers errors before touching anything, then takes the wiki lock, builds
 * the whole page, writes it and rebuilds the index under that same lock. The two saves read the
 * old page inside the lock, so what they carry over is the state they replace. The answer is sent
 * after the lock is released.
 */
#include "maintenance/manual_edit.h"

#include <algorithm>

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/store.h"
#include "maintenance/body_fields.h"
#include "maintenance/entry_rewrite.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"
#include "wiki/page_files.h"
#include "wiki/summary_page.h"
#include "wiki/wiki_lock.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

namespace {

// Stands as the source of an entry with no document behind it, both in the page and in the log.
constexpr const char* MANUAL_SOURCE = "(手動建立)";

// The sent extra sections without any back-link section: back-links are data the page
// keeps, and a second such section would shadow the kept one.
std::string without_backlink_sections(const std::string& extra) {
  std::vector<std::string> kept;
  bool skipping = false;
  for (const auto& line : wiki::page_lines(extra)) {
    // Only a "## " line changes the state, so a back-link section goes with its subheadings, and
    // text before the first heading stays.
    if (line.starts_with("## ")) skipping = core::contains(line.substr(3), wiki::BACKLINKS_HEADING);
    if (!skipping) kept.push_back(line);
  }
  return core::join(kept, "\n");
}

void send_not_found(http::Handler& h) { h._send_error(404, "頁面不存在", "Page not found"); }

// The slugs of the named pages of a folder, each found or created with a back-link to
// the entry; in the order given, each once.
std::vector<std::string> ensure_nodes(const wiki::WikiLock& held, const char* folder,
                                      const std::vector<std::string>& names, const std::string& slug,
                                      const std::string& source) {
  std::vector<std::string> slugs;
  for (const auto& name : names) {
    const std::string s = wiki::ensure_page(held, folder, name, "", "", slug, source, "");
    // Compared by slug rather than name, since two spellings of a name can lead to the same page.
    if (std::find(slugs.begin(), slugs.end(), s) == slugs.end()) slugs.push_back(s);
  }
  return slugs;
}

}  // namespace

// The file and its slug stay as they are even when the name changes, so links to the page keep
// working.
void handle_node_save(http::Handler& h) {
  const json body = h._json_body();
  const std::string kind = field_text(body, "kind");
  // The kind is used as a folder name below, so nothing but the two node folders may pass.
  if (kind != wiki::ENTITIES && kind != wiki::CONCEPTS) {
    h._send_error(400, "kind 必須是 entities 或 concepts", "kind must be entities or concepts");
    return;
  }
  const fs::path wiki = settings::paths_for().wiki;
  const std::string file = core::last_component_or_empty(field_text(body, "file"));
  const fs::path page = wiki / kind / file;
  if (file.empty() || !file.ends_with(".md") || !wiki::is_page_slug(page.stem().string()) || !core::is_file(page)) {
    send_not_found(h);
    return;
  }

  const std::string slug = page.stem().string();
  json aliases_out = json::array();
  bool renamed = false;
  {
    // Held from the read to the index rebuild; a writer that got in between would have its change
    // overwritten.
    wiki::WikiLock held(wiki);
    const std::string old_text = wiki::read_page(page);
    const wiki::ParsedNodePage old = wiki::parse_node_page(old_text);
    const wiki::FrontMatter front = wiki::read_front_text(old_text);

    const std::string old_name = core::trim(old.name);
    std::string name = core::trim(field_text(body, "name"));
    // A page is never left nameless: the sent name comes first, then the old one, then the slug.
    if (name.empty()) name = old_name.empty() ? slug : old_name;
    const std::string node_kind = core::trim(field_text(body, "node_kind"));
    const std::string note = core::trim(field_text(body, "note"));

    // A renamed page keeps being found under its old name.
    std::vector<std::string> aliases = field_items(body, "aliases");
    if (!old_name.empty() && old_name != name && std::find(aliases.begin(), aliases.end(), old_name) == aliases.end())
      aliases.push_back(old_name);
    // Runs after the old name is added, so a page never lists its own name. Renaming "Foo", alias
    // "Bar", to "Bar" leaves "Foo" as its alias.
    std::erase(aliases, name);

    std::vector<std::string> backlinks;
    // Taken from the old page alone; nothing the client sends can change them.
    for (const auto& line : wiki::kept_backlink_lines(old_text)) backlinks.push_back(core::trim_right(line));

    const auto extra_it = body.find("extra");
    // A missing or non-string value keeps the old sections, while an empty string clears them. The
    // deep points below follow the same rule with an array.
    const std::string extra = extra_it != body.end() && extra_it->is_string() ? without_backlink_sections(extra_it->get<std::string>())
                                                         : old.extra;
    const auto deep_it = body.find("deep_points");
    const std::vector<std::string> deep =
        deep_it != body.end() && deep_it->is_array() ? doctypes::text_items(*deep_it) : old.deep_points;

    // The page's own type is kept; the folder decides only when the page has none.
    std::string page_type = front.get("type");
    if (page_type.empty()) page_type = kind == wiki::ENTITIES ? "entity" : "concept";
    wiki::write_node_page(held, kind, slug,
                          wiki::render_node_page(name, page_type, node_kind, aliases, note, deep, backlinks, extra));
    wiki::rebuild_index(held);
    aliases_out = aliases;
    // Compared with the name the page went by before, which is its slug if it had no name.
    renamed = name != (old_name.empty() ? slug : old_name);
  }
  h._send(200, json{{"ok", true}, {"slug", slug}, {"aliases", aliases_out}, {"renamed", renamed}});
}

void handle_wiki_save(http::Handler& h) {
  const json body = h._json_body();
  const auto data_it = body.find("data");
  if (data_it == body.end() || !data_it->is_object()) {
    // Without an object the save would empty the entry.
    h._send(400, json{{"error", "invalid json"}});
    return;
  }
  const json& data = *data_it;
  const fs::path wiki = settings::paths_for().wiki;
  const std::string file = core::last_component_or_empty(field_text(body, "file"));
  const fs::path page_path = wiki / wiki::SUMMARIES / file;
  if (file.empty() || !wiki::is_page_slug(page_path.stem().string()) || !core::is_file(page_path)) {
    send_not_found(h);
    return;
  }

  {
    wiki::WikiLock held(wiki);
    const std::string old_text = wiki::read_page(page_path);
    const wiki::FrontMatter front = wiki::read_front_text(old_text);
    const wiki::ParsedSummaryPage old = wiki::parse_summary_page(old_text);
    // A page without a source line goes by its file name, in the page, the back-links and the log
    // alike.
    const std::string source = front.get("source", file);
    const std::string slug = page_path.stem().string();

    wiki::SummaryPage page;
    page.source = source;
    page.title = core::trim(field_text(data, "title"));
    // A cleared title falls back to the old page's heading, then to the file name.
    if (page.title.empty()) page.title = wiki::first_heading_text(old_text, "");
    if (page.title.empty()) page.title = file;
    page.doc_type = core::trim(field_text(data, "doc_type"));
    page.summary = core::trim(field_text(data, "summary"));
    const auto attrs = data.find("attributes");
    // The sent object replaces the old attributes whole; anything but an object leaves the entry
    // with none.
    page.attributes = attrs != data.end() && attrs->is_object() ? *attrs : json::object();
    // The node pages are made before the summary is written, so its links have pages to point to.
    // The slugs returned, not the names sent, go into the entry.
    page.entities = ensure_nodes(held, wiki::ENTITIES, field_items(data, "entities"), slug, source);
    page.concepts = ensure_nodes(held, wiki::CONCEPTS, field_items(data, "concepts"), slug, source);
    page.ingested = front.get("ingested");
    // The first date survives edits; only a page without one gets the current time, while the edit
    // time is renewed on each save.
    if (page.ingested.empty()) page.ingested = core::now_iso();
    page.edited = core::now_iso();
    page.outline = old.outline;
    page.key_points = old.key_points;
    page.relations = old.relations;
    // Read from the old text, so a change of the language setting does not relabel existing pages;
    // the setting serves only when no label language is detected.
    page.label_lang = settings::detect_label_lang(old_text).value_or(settings::lang());

    // kept_parts reads the text taken under this lock, before the page is overwritten.
    wiki::write_summary_page(wiki, slug, render_keeping(page, kept_parts(old_text)));
    wiki::rebuild_index(held);
    wiki::append_log(held, source, slug, page.entities, page.concepts, "manual edit");
  }
  h._send(200, json{{"ok", true}, {"file", file}});
}

void handle_wiki_create(http::Handler& h) {
  const json body = h._json_body();
  const std::string title = core::trim(field_text(body, "title"));
  if (title.empty()) {
    h._send_error(400, "缺少標題", "Missing title");
    return;
  }
  const std::string ui_lang = h._ui_lang();
  const std::string doc_type = doctypes::normalize_doctype(field_text(body, "doc_type"), ui_lang);

  wiki::SummaryPage page;
  page.source = MANUAL_SOURCE;
  page.title = title;
  page.doc_type = doc_type;
  page.summary = core::trim(field_text(body, "body"));
  page.ingested = core::now_iso();
  page.label_lang = ui_lang;

  const fs::path wiki = settings::paths_for().wiki;
  std::string slug;
  {
    wiki::WikiLock held(wiki);
    wiki::ensure_schema(wiki);
    // The slug that comes back is the one used from here on, in the log and the answer, rather
    // than the one derived from the title.
    slug = wiki::create_summary_page(wiki, core::safe_file_name_text(wiki::slugify(title)),
                                     wiki::render_summary_page(page));
    wiki::rebuild_index(held);
    wiki::append_log(held, MANUAL_SOURCE, slug, {}, {}, "manual create");
  }
  json answer = json::object();
  answer["ok"] = true;
  answer["file"] = slug + ".md";
  answer["title"] = title;
  answer["doc_type"] = doc_type;
  // A new entry starts without attributes or links, so these are sent empty.
  answer["attributes"] = json::object();
  answer["entities"] = json::array();
  answer["concepts"] = json::array();
  h._send(200, answer);
}

}  // namespace kb::maintenance
