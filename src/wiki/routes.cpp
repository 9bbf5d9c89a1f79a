/*
 * Answers the HTTP requests that read wiki pages, listings and images, mostly as JSON. A page
 * request turns the tag into a wiki folder, cuts the file name to its last path component, asks
 * the reader whether that file may be opened, and only then looks for it on disk and parses it. A
 * refused read and a missing page end in the same 404 reply, so the order of those tests never
 * shows outside. The image route works differently: it decodes the request path itself and checks
 * the result against the images folder. Nothing is kept between requests except a link pattern and
 * a content type table, both constant once built.
 */
#include "wiki/routes.h"

#include <map>

#include "core/files.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "http/gate.h"
#include "http/route_table.h"
#include "http/server.h"
#include "settings/config.h"
#include "wiki/catalogue.h"
#include "wiki/enrichments.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/node_page.h"
#include "wiki/summary_page.h"
#include "wiki/views.h"

namespace kb::wiki {
namespace {

namespace fs = std::filesystem;

// Shared by the page and node handlers for an unknown tag, an empty name, a refused read and a
// missing file, so the reply does not tell a viewer which of them happened.
void page_not_found(http::Handler& h) { h._send_error(404, "頁面不存在", "Page not found"); }

// The page file `f` names inside folder, when it is an existing ".md" file there.
std::optional<fs::path> page_in(const fs::path& folder, const std::string& name) {
  // The suffix test is case-sensitive and comes before any disk access: "notes.MD" is not a page.
  if (name.empty() || !name.ends_with(".md")) return std::nullopt;
  const fs::path page = folder / name;
  std::error_code ec;
  // With ec passed, a failed status check yields false instead of throwing. An absolute name would
  // replace folder in the join above, and the is_inside test is what refuses such a result.
  if (!fs::is_regular_file(page, ec) || !core::is_inside(folder, page)) return std::nullopt;
  return page;
}

// A read error of any kind becomes empty text, so a page deleted between page_in and the read
// gives empty fields instead of failing the request.
std::string read_or_empty(const fs::path& p) {
  try {
    return read_page(p);
  } catch (...) {
    return {};
  }
}

// Every wiki link [[kind/slug]] or [[kind/slug|label]] of the texts and every listed entity
// and concept, by its key "kind/slug": the title a person reads (the node's name; the
// summary's display title for a viewer who may open it, else the slug) and whether this
// viewer may open it. A link the viewer may not follow is shown as plain text, so a page
// never leads to a "page not found".
json page_links(const fs::path& wiki_dir, const http::ReadDecision& decision, const std::vector<std::string>& texts,
               const ParsedSummaryPage& parsed) {
  // Group 1 is the kind and group 2 the slug; the label is matched but not captured.
  // "[[entities/motor|Motor]]" gives "entities" and "motor", hence the key "entities/motor". A
  // slug part longer than 200 is not taken as a link.
  static const core::Regex link(R"(\[\[(summaries|entities|concepts)/([^\]|\n]{1,200})(?:\|[^\]\n]{1,200})?\]\])");
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& text : texts)
    for (const auto& m : link.find_all(text)) targets.emplace_back(m.str(1), core::trim(m.str(2)));
  // Listed nodes are added even when no text links to them. A node that is both listed and linked
  // has the same key, and the contains test below keeps one entry and saves a second file lookup.
  for (const auto& slug : parsed.entities) targets.emplace_back(ENTITIES, slug);
  for (const auto& slug : parsed.concepts) targets.emplace_back(CONCEPTS, slug);
  json out = json::object();
  for (const auto& [kind, slug] : targets) {
    const std::string key = kind + "/" + slug;
    if (out.contains(key)) continue;
    std::optional<fs::path> page;
    // The slug comes from page text, so it has to pass is_page_slug before it becomes part of a
    // path. One that fails leaves page empty and is returned with the slug as its title and
    // readable false.
    if (is_page_slug(slug)) page = page_in(wiki_dir / kind, slug + ".md");
    const bool readable = page.has_value() && decision.can_read(key + ".md");
    // A node's name is on the page already (its entity and concept lists); a summary's
    // title is told only to a viewer who may open it.
    std::string title = slug;
    if (page && kind != SUMMARIES) title = resolve_names(wiki_dir, kind, {slug}).front().name;
    if (readable && kind == SUMMARIES) title = page_title(read_or_empty(*page), slug);
    out[key] = json{{"title", title}, {"readable", readable}};
  }
  return out;
}

}  // namespace

void handle_wiki_list(http::Handler& h) {
  const Reader reader = reader_of(h);
  const fs::path wiki_dir = settings::paths_for().wiki;
  const auto decision = reader.decision(wiki_dir);
  // Stays empty for a viewer who reads everything, so no per-file test is handed over. Otherwise
  // it captures decision by reference, which must therefore outlive the catalogue call. The
  // catalogue deals in bare file names, while can_read takes paths relative to the wiki folder,
  // hence the added folder name.
  std::function<bool(const std::string&)> keep;
  if (!decision->reads_all())
    keep = [&](const std::string& file) { return decision->can_read(std::string(SUMMARIES) + "/" + file); };
  h._send_bytes(200, *catalogue_list_json(wiki_dir / SUMMARIES, keep), "application/json");
}

void handle_wiki_page(http::Handler& h) {
  const auto wiki_dir = wiki_folder_for_tag(h._query_or("tag", ""));
  if (!wiki_dir) return page_not_found(h);
  // Only the last component is used: "a/b.md" is looked up as "b.md" in the summaries folder.
  const std::string name = core::last_component_or_empty(h._query_or("f", ""));
  if (name.empty()) return page_not_found(h);
  const Reader reader = reader_of(h);
  // Asked before the file is looked up. Both outcomes give the same reply, so a viewer cannot tell
  // a forbidden page from an absent one.
  if (!reader.can_read_file(*wiki_dir, std::string(SUMMARIES) + "/" + name)) return page_not_found(h);
  const auto page = page_in(*wiki_dir / SUMMARIES, name);
  if (!page) return page_not_found(h);

  const std::string text = read_or_empty(*page);
  const ParsedSummaryPage parsed = parse_summary_page(text);
  json out = json::object();
  out["file"] = name;
  out["content"] = text;
  // Kept in a named variable because items() refers to the object it is called on; before C++23 a
  // temporary in the loop header would be destroyed before the first pass.
  const json fields = parsed.to_json();
  for (const auto& [key, value] : fields.items()) out[key] = value;
  const auto decision = reader.decision(*wiki_dir);
  // Has to follow the copy loop: it replaces the bare slug lists from to_json with records that
  // also carry names.
  out["entities"] = to_json(resolve_names(*wiki_dir, ENTITIES, parsed.entities));
  out["concepts"] = to_json(resolve_names(*wiki_dir, CONCEPTS, parsed.concepts));
  // The pictures are served by a route of their own: a reader it would refuse is offered none.
  const auto gate = http::service().gate();
  // With no gate configured the pictures are offered to everyone who got this far.
  out["images"] = !gate || gate->allows(reader.viewer, "GET", http::IMAGES_PREFIX) ? page_images(parsed.source)
                                                                                   : json::array();
  out["source_file"] = source_file_ref(parsed.source);
  out["staging"] = staging_ref(parsed.source);
  const auto enrichments = load_enrichments(*wiki_dir, page->stem().string());
  // Enrichment summaries and key points are shown with the page and may hold wiki links too, so
  // their texts are scanned along with the page's own.
  std::vector<std::string> texts = {text};
  for (const auto& e : enrichments) {
    texts.push_back(e.summary);
    texts.insert(texts.end(), e.key_points.begin(), e.key_points.end());
  }
  out["enrichments"] = to_json(enrichments);
  out["links"] = page_links(*wiki_dir, *decision, texts, parsed);
  h._send(200, out);
}

void handle_wiki_node(http::Handler& h) {
  const std::string kind = h._query_or("kind", "");
  // Kind becomes a folder name below, so it is limited to the two node folders here; a request
  // without it gets 400 as well.
  if (kind != ENTITIES && kind != CONCEPTS)
    return h._send_error(400, "kind 必須是 entities 或 concepts", "kind must be entities or concepts");
  const auto wiki_dir = wiki_folder_for_tag(h._query_or("tag", ""));
  if (!wiki_dir) return page_not_found(h);
  const std::string name = core::last_component_or_empty(h._query_or("f", ""));
  if (name.empty()) return page_not_found(h);
  const Reader reader = reader_of(h);
  if (!reader.can_read_file(*wiki_dir, kind + "/" + name)) return page_not_found(h);
  const auto page = page_in(*wiki_dir / kind, name);
  if (!page) return page_not_found(h);

  const ParsedNodePage parsed = parse_node_page(read_or_empty(*page));
  json out = json::object();
  // The slug is the file name without its suffix: "motor.md" gives "motor".
  out["slug"] = page->stem().string();
  const json fields = parsed.to_json();
  for (const auto& [key, value] : fields.items()) out[key] = value;
  json backlinks = json::array();
  for (const auto& link : parsed.backlinks) {
    json record = link.to_json();
    std::optional<fs::path> summary;
    if (is_page_slug(link.slug)) summary = page_in(*wiki_dir / SUMMARIES, link.slug + ".md");
    if (summary) {
      const std::string text = read_or_empty(*summary);
      record["file"] = link.slug + ".md";
      record["title"] = page_title(text, link.slug);
      record["doc_type"] = read_front_text(text).get("doc_type");
    } else {
      record["file"] = link.slug + ".md";
      record["title"] = link.source;
      record["doc_type"] = "";
    }
    backlinks.push_back(std::move(record));
  }
  out["backlinks"] = std::move(backlinks);
  out["enrichments"] = to_json(load_node_enrichments(*wiki_dir, kind, page->stem().string()));
  h._send(200, out);
}

void handle_structure(http::Handler& h) {
  const std::string tag = h._query_or("tag", "");
  const auto wiki_dir = wiki_folder_for_tag(tag);
  std::error_code ec;
  // The directory is tested as well as the tag, since a known tag may have no folder on disk yet.
  // Without a tag the message names the main wiki folder, with tag "x" it names "wiki_x".
  if (!wiki_dir || !fs::is_directory(*wiki_dir, ec)) {
    const std::string folder = tag.empty() ? settings::paths_for().wiki.filename().string() : "wiki_" + tag;
    return h._send_error(404, "wiki 目錄不存在:" + folder, "Wiki directory not found: " + folder);
  }
  h._send(200, build_structure(*wiki_dir, reader_of(h)));
}

void handle_compare(http::Handler& h) { h._send(200, build_compare(reader_of(h))); }

std::string guess_content_type(std::string_view file_name) {
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},   {".webp", "image/webp"}, {".tif", "image/tiff"},
      {".tiff", "image/tiff"}, {".ico", "image/vnd.microsoft.icon"},             {".json", "application/json"},
      {".txt", "text/plain"},  {".md", "text/markdown"}};
  // Lower-casing makes "Scan.PNG" match ".png". A name such as ".png" has no extension for
  // std::filesystem and falls back to the unknown type.
  const std::string ext = core::ascii_lower(fs::path(std::string(file_name)).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> resolve_image_path(const fs::path& images_root, std::string_view request_path) {
  std::string_view rest = request_path;
  if (rest.starts_with(http::IMAGES_PREFIX)) rest.remove_prefix(std::string_view(http::IMAGES_PREFIX).size());
  // Decoding comes before the split so that an encoded slash counts as a separator:
  // "doc%2Fa%2Fb.png" becomes three parts and is refused.
  const std::string decoded = http::percent_decode(rest, false);
  const std::vector<std::string> parts = core::split(decoded, "/");
  if (parts.size() != 2) return std::nullopt;
  // A part that differs from its own last path component could change the folder when joined, so
  // it is refused before a path is built.
  for (const auto& part : parts)
    if (core::last_component_or_empty(part) != part) return std::nullopt;
  const fs::path file = images_root / parts[0] / parts[1];
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  // Checked on the joined path too, because plain names may still lead elsewhere through a link on
  // disk.
  if (!core::is_inside(images_root, file)) return std::nullopt;
  return file;
}

void handle_image(http::Handler& h) {
  const auto file = resolve_image_path(settings::paths_for().sources / "images", h.path());
  std::optional<std::string> bytes;
  // The file can disappear after it was resolved; bytes then stays empty and the answer is the
  // same 404 as for a bad path.
  if (file) bytes = core::read_file_if_exists(*file);
  if (!bytes) return h._send_error(404, "圖片不存在", "Image not found");
  h._send_bytes(200, *bytes, guess_content_type(file->filename().string()));
}

void register_view_routes(http::RouteTable& table) {
  table.set_handler("GET", "/api/wiki", handle_wiki_list);
  table.set_handler("GET", "/api/wiki/page", handle_wiki_page);
  table.set_handler("GET", "/api/wiki/node", handle_wiki_node);
  table.set_handler("GET", "/api/structure", handle_structure);
  table.set_handler("GET", "/api/compare", handle_compare);
  // Registered under the prefix, so the handler receives the whole request path and takes it apart
  // itself.
  table.set_handler("GET", http::IMAGES_PREFIX, handle_image);
}

}  // namespace kb::wiki
