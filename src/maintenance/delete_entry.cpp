#include "maintenance/delete_entry.h"

#include "core/console.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "ingest/intake.h"
#include "maintenance/body_fields.h"
#include "ingest/loops.h"
#include "settings/config.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/page_files.h"
#include "wiki/wiki_lock.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

namespace {

void say_failed(const fs::path& path, const std::error_code& ec) {
  core::say("  [wiki-delete] 移除失敗 " + path.string() + ":" + ec.message());
}

// Removes a file (or link) and says so when that fails; whether it was removed.
bool remove_file(const fs::path& path) {
  std::error_code ec;
  if (wiki::remove_page(path, ec)) return true;
  if (ec) say_failed(path, ec);
  return false;
}

bool remove_folder(const fs::path& path) {
  std::error_code ec;
  const bool removed = core::remove_tree(path, ec) > 0;
  if (ec) say_failed(path, ec);
  return removed && !ec;
}

struct Deleted {
  json removed = json::array();
  json orphans = json::array();
};

// Removes the entry of summaries/<file> under the wiki folder's lock, then rebuilds the
// index and logs the deletion.
Deleted delete_entry(const settings::WorkspacePaths& paths, const std::string& file) {
  const fs::path page = paths.wiki / wiki::SUMMARIES / file;
  wiki::WikiLock held(paths.wiki);
  const std::string slug = page.stem().string();
  const std::string source = core::last_component_or_empty(wiki::read_front(page).get("source"));
  const std::string stem = source.empty() ? slug : ingest::file_stem(source);

  // Removed in the kill-safe order; listed in the answer's order (page first).
  json rest = json::array();
  const std::string staged = stem + ".md";
  if (remove_file(paths.staging / staged)) rest.push_back(staged);
  const fs::path retry = core::side_file(paths.staging / staged, ".retry");
  if (remove_file(retry)) rest.push_back(retry.filename().string());
  // A chunked build's cached results go with the staging copy.
  remove_file(core::side_file(paths.staging / staged, ".chunks"));
  for (const auto& sub : wiki::entry_enrichment_pages(paths.wiki, slug))
    if (remove_file(sub)) rest.push_back(sub.filename().string());
  if (!source.empty()) {
    if (remove_file(paths.sources / source)) rest.push_back(source);
    const std::string images = ingest::file_stem(source);
    if (wiki::is_page_slug(images) && remove_folder(paths.sources / "images" / images)) rest.push_back(images + "/");
  }

  Deleted out;
  const std::vector<std::string> orphans =
      ingest::_strip_backlinks(held, slug, "wiki-delete", wiki::pages_linking(paths.wiki, slug));
  for (const auto& orphan : orphans) {
    // An orphan's node sub-pages would only dangle under a page that is gone.
    const fs::path rel(orphan);
    const std::string folder = rel.parent_path().string(), node = rel.stem().string();
    std::error_code ec;
    wiki::remove_node_subpages(paths.wiki, folder, node, ec);
    if (ec) say_failed(wiki::node_subpage_dir(paths.wiki, folder, node), ec);
    out.orphans.push_back(orphan);
    rest.push_back(orphan);
  }

  if (remove_file(page)) out.removed.push_back(file);
  for (auto& name : rest) out.removed.push_back(std::move(name));

  wiki::rebuild_index(held);
  std::string note = "永久刪除(硬刪,不可復原)";
  if (!orphans.empty()) note += ";連帶刪除孤兒實體/概念 " + std::to_string(orphans.size()) + " 個";
  wiki::append_log(held, source.empty() ? slug : source, slug, {}, {}, note);
  return out;
}

}  // namespace

void handle_wiki_delete(http::Handler& h) {
  const json body = h._json_body();
  const auto paths = settings::paths_for();
  const std::string file = core::last_component_or_empty(field_text(body, "file"));
  if (file.empty() || !core::is_file(paths.wiki / wiki::SUMMARIES / file)) {
    h._send_error(404, "頁面不存在", "Page not found");
    return;
  }
  const Deleted deleted = delete_entry(paths, file);
  // Sources that were merged into the entry are entries of their own again.
  ingest::wake_build_loop();
  h._send(200, json{{"ok", true}, {"file", file}, {"removed", deleted.removed}, {"orphans", deleted.orphans}});
}

}  // namespace kb::maintenance
