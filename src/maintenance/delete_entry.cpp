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

}  // namespace

void handle_wiki_delete(http::Handler& h) {
  const json body = h._json_body();
  const auto paths = settings::paths_for();
  const std::string file = core::last_component_or_empty(field_text(body, "file"));
  const fs::path page = paths.wiki / wiki::SUMMARIES / file;
  if (file.empty() || !core::is_file(page)) {
    h._send_error(404, "頁面不存在", "Page not found");
    return;
  }

  json removed = json::array();
  json orphan_list = json::array();
  {
  wiki::WikiLock held(paths.wiki);
  const std::string slug = page.stem().string();
  const std::string source = core::last_component_or_empty(wiki::read_front(page).get("source"));
  const std::string stem = source.empty() ? slug : ingest::file_stem(source);

  // Removed in the kill-safe order; listed in the answer's order (page first).
  json removed_rest = json::array();
  const std::string staged = stem + ".md";
  if (remove_file(paths.staging / staged)) removed_rest.push_back(staged);
  if (remove_file(paths.staging / (staged + ".retry"))) removed_rest.push_back(staged + ".retry");
  for (const auto& sub : wiki::entry_enrichment_pages(paths.wiki, slug))
    if (remove_file(sub)) removed_rest.push_back(sub.filename().string());
  if (!source.empty()) {
    if (remove_file(paths.sources / source)) removed_rest.push_back(source);
    const std::string images = ingest::file_stem(source);
    if (wiki::is_page_slug(images) && remove_folder(paths.sources / "images" / images))
      removed_rest.push_back(images + "/");
  }

  const std::vector<std::string> orphans =
      ingest::_strip_backlinks(held, slug, "wiki-delete", wiki::pages_linking(paths.wiki, slug));
  for (const auto& orphan : orphans) {
    // An orphan's node sub-pages would only dangle under a page that is gone.
    const fs::path rel(orphan);
    std::error_code ec;
    wiki::remove_node_subpages(paths.wiki, rel.parent_path().string(), rel.stem().string(), ec);
    if (ec) say_failed(wiki::node_subpages_dir(paths.wiki, rel.parent_path().string(), rel.stem().string()), ec);
    orphan_list.push_back(orphan);
    removed_rest.push_back(orphan);
  }

  if (remove_file(page)) removed.push_back(file);
  for (auto& name : removed_rest) removed.push_back(std::move(name));

  wiki::rebuild_index(held);
  std::string note = "永久刪除(硬刪,不可復原)";
  if (!orphans.empty()) note += ";連帶刪除孤兒實體/概念 " + std::to_string(orphans.size()) + " 個";
  wiki::append_log(held, source.empty() ? slug : source, slug, {}, {}, note);
  }
  // Sources that were merged into the entry are entries of their own again.
  ingest::wake_build_loop();

  h._send(200, json{{"ok", true}, {"file", file}, {"removed", removed}, {"orphans", orphan_list}});
}

}  // namespace kb::maintenance
