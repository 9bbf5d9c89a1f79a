/*
 * Prepares the state the entry tests start from and reads it back afterwards. State comes about in
 * two ways: build_doc() uploads a document to a running server and waits for its entry, which
 * relies on the replies from doc_rules(), while the write_ functions put pages and staging files
 * straight on disk without any request. The post functions turn the server's answers into
 * JsonReply. pages_under() gives a folder as a map of path to text, and broken_pages() works on
 * that map.
 */
#include "entry_ops_helpers.h"

#include <stdexcept>

#include "core/text.h"
#include "wiki/node_page.h"
#include "wiki/summary_page.h"

namespace kb::test {

// Both documents contain "Zorblax", so that word alone could not tell them apart. The selecting
// word here is "Zorblax 工廠", which beta's text does not hold, just as alpha's does not hold
// "Quuxville".
Doc alpha_doc() {
  return Doc{"alpha.txt",
             "Zorblax 安全規範\n\n本規範說明 Zorblax 工廠的門禁要求,所有員工進出須刷卡登記。\n",
             "Zorblax 工廠",
             extraction_json({.title = "Zorblax 安全規範",
                              .summary = "Zorblax 工廠的門禁要求。",
                              .doc_type = "手冊",
                              .entities = {{"Zorblax Corp", "組織", "工廠的經營者"}},
                              .concepts = {{"門禁管制", "", "進出須刷卡"}},
                              .key_points = {"進出須刷卡登記"}})};
}

Doc beta_doc() {
  return Doc{"beta.txt",
             "Zorblax 消防計畫\n\n本計畫說明 Quuxville 廠區的消防演練,每月舉行一次。\n",
             "Quuxville",
             extraction_json({.title = "Zorblax 消防計畫",
                              .summary = "Quuxville 廠區的消防演練。",
                              .doc_type = "計畫",
                              .entities = {{"Zorblax Corp", "組織", ""}},
                              .concepts = {{"消防演練", "", "每月一次"}},
                              .key_points = {"每月演練"}})};
}

json doc_rules(const std::vector<Doc>& docs) {
  json rules = json::array();
  for (const auto& d : docs) rules.push_back(reply_rule(d.word, d.reply));
  return rules;
}

void build_doc(IngestServer& server, const Doc& doc) {
  const HttpReply r = server.upload({{doc.name, doc.text}}, "", "zh");
  if (r.status != 200) throw std::runtime_error("upload answered " + r.body);
  // The wait looks for the file name without its extension, alpha.txt giving alpha, so a
  // document's name must be one the server turns into that same slug.
  const std::string slug = fs::path(doc.name).stem().string();
  if (!eventually([&] { return server.built(slug); }))
    throw std::runtime_error(doc.name + " was not built: " + server.log());
}

namespace {

JsonReply to_json_reply(const HttpReply& r) {
  JsonReply out;
  out.status = r.status;
  out.raw = r.body;
  out.body = core::try_parse_json(r.body).value_or(json());
  return out;
}

}  // namespace

JsonReply post_json(const IngestServer& server, const std::string& path, const json& body, const std::string& ui_lang) {
  return to_json_reply(server.post(path, core::dump_compact(body), ui_lang));
}

JsonReply post_raw(const IngestServer& server, const std::string& path, const std::string& body,
                   const std::string& ui_lang) {
  return to_json_reply(server.post(path, body, ui_lang));
}

std::string dead_llm() { return "http://127.0.0.1:" + std::to_string(free_port()); }

// Writes the summary page alone; a test that needs the staging copy calls write_staging() as well.
void write_summary(const fs::path& wiki, const std::string& slug, const std::string& source,
                   const std::vector<std::string>& entities, const std::vector<std::string>& concepts) {
  wiki::SummaryPage p;
  p.source = source;
  p.title = "Title of " + slug;
  p.doc_type = "手冊";
  p.summary = "Summary of " + slug + ".";
  p.entities = entities;
  p.concepts = concepts;
  // A fixed time keeps the page's text dependent on the arguments alone.
  p.ingested = "2026-01-01T00:00:00";
  p.key_points = {"point of " + slug};
  p.label_lang = "zh";
  write_file(wiki / "summaries" / (slug + ".md"), wiki::render_summary_page(p));
}

void write_node(const fs::path& wiki, const std::string& folder, const std::string& slug, const std::string& name,
                const std::vector<std::string>& summary_slugs) {
  // Any folder other than "entities" gives a page of type concept.
  std::string text = "---\ntype: " + std::string(folder == "entities" ? "entity" : "concept") + "\nname: " + name +
                     "\n---\n\n# " + name + "\n\nnote\n\n## 出現於\n";
  // Each link names its source as the slug plus ".txt", so the summaries should be written with
  // that source.
  for (const auto& s : summary_slugs) text += wiki::backlink_line(s, s + ".txt", "") + "\n";
  write_file(wiki / folder / (slug + ".md"), text);
}

void write_staging(const fs::path& ws, const std::string& stem, const std::string& source) {
  write_file(ws / "staging" / (stem + ".md"), "---\nsource: " + source + "\n---\n\n## 第 1 頁\n\ntext of " + stem + "\n");
}

std::map<std::string, std::string> pages_under(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  // An error during the walk ends it, and the pages gathered so far are returned.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".md") continue;
    // Keys are relative to the folder asked for: the same page is "entities/e_0.md" from the wiki
    // root but "e_0.md" from its entities folder.
    out[fs::relative(it->path(), folder).string()] = text_of(it->path());
  }
  return out;
}

std::vector<std::string> broken_pages(const fs::path& wiki) {
  std::vector<std::string> out;
  for (const auto& [rel, text] : pages_under(wiki)) {
    // The whole relative path is compared, so just the three files in the wiki root are exempt; an
    // entities/index.md would still be checked.
    if (rel == "index.md" || rel == "log.md" || rel == "CLAUDE.md") continue;
    // The search starts at the line feed that ends the opening marker, so an empty block,
    // "---\n---\n", counts as closed.
    const bool opens = text.starts_with("---\n") && text.find("\n---\n", 3) != std::string::npos;
    if (!opens || !text.ends_with("\n")) out.push_back(rel);
  }
  return out;
}

// Returns names, not paths, and every one that matches, so a caller that expects a single folder
// has to check the size.
std::vector<std::string> backup_folders(const IngestServer& server, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : names_in(server.ws() / "deleted"))
    if (n.starts_with(prefix)) out.push_back(n);
  return out;
}

}  // namespace kb::test
