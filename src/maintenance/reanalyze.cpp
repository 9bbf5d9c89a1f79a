/*
 * Puts summary entries back in line for extraction. A request is first turned into a list of file
 * names, each name is then reset through the ingest code, and the outcome is sorted into queued
 * and skipped. Steps that concern the whole wiki, such as rebuilding the index and waking the
 * build loop, run once after the last reset.
 */
#include "maintenance/reanalyze.h"

#include <optional>

#include "core/console.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "ingest/intake.h"
#include "maintenance/body_fields.h"
#include "ingest/loops.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/index_log.h"
#include "wiki/page_files.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

void handle_reanalyze(http::Handler& h) {
  const json body = h._json_body();
  // Only the JSON value false drops the type; absent, 0 or anything else keeps it.
  const auto keep_it = body.find("keep_doctype");
  const bool keep_doctype = !(keep_it != body.end() && keep_it->is_boolean() && !keep_it->get<bool>());
  // When both are given, "all" wins and "file" is ignored.
  const bool all = http::Handler::_strict_flag(body, "all");
  const std::string file = field_text(body, "file");
  if (!all && file.empty()) {
    h._send_error(400, "要指定 file 或 all", "Provide file or all");
    return;
  }

  const fs::path wiki = settings::paths_for().wiki;
  std::vector<std::string> targets;
  if (all) {
    for (const auto& page : wiki::list_pages(wiki / wiki::SUMMARIES)) targets.push_back(page.filename().string());
  } else {
    // Only the last path component counts, so "x/y.md" is looked up as "y.md" directly in the
    // summaries folder.
    const std::string name = core::last_component_or_empty(file);
    if (name.empty() || !core::is_file(wiki / wiki::SUMMARIES / name)) {
      h._send_error(404, "頁面不存在", "Page not found");
      return;
    }
    targets.push_back(name);
  }
  if (targets.empty()) {
    h._send_error(400, "知識庫裡沒有條目可以重新分析", "There are no entries to re-analyse");
    return;
  }

  const fs::path backup = ingest::new_backup_dir("reanalyze");
  // One reading of every node page serves all resets of the run,
  // and the remembered types and languages are stored in one write.
  std::optional<wiki::BacklinkIndex> index;
  // A single target skips the shared work: the loop then passes a null index and false. With two
  // or more, the index must be built and the resets remembered before the loop, because each call
  // is told through its last two arguments that this is done.
  if (targets.size() > 1) {
    index.emplace(wiki);
    ingest::_remember_resets(targets, keep_doctype);
  }

  json queued = json::array();
  json skipped = json::array();
  bool converting = false;
  for (const auto& target : targets) {
    const json r = ingest::_reanalyze_prepare(target, keep_doctype, backup, false, index ? &*index : nullptr,
                                                index.has_value());
    // A result without "ok" counts as a failure, so the entry lands in skipped with its reason and
    // the loop goes on with the next one.
    if (r.value("ok", false)) {
      queued.push_back(target);
      // One entry at the convert stage is enough to set the flag for the whole answer.
      if (r.value("stage", "") == "convert") converting = true;
    } else {
      skipped.push_back(json{{"file", target}, {"reason", r.value("reason", "")}, {"source", r.value("source", "")}});
    }
  }

  std::string backup_name;
  if (!queued.empty()) {
    backup_name = backup.filename().string();
    // Runs after all resets, so the rebuilt index reflects every one of them.
    wiki::rebuild_index(wiki);
    std::string line = "  [reanalyze] 已排入 " + std::to_string(queued.size()) + " 筆重新分析(舊頁備份於 deleted/" +
                       backup_name + "/)";
    if (!skipped.empty()) line += ",跳過 " + std::to_string(skipped.size()) + " 筆";
    core::say(line);
  } else {
    // Nothing was reset: whatever a failed backup left is a copy of an untouched entry.
    std::error_code ec;
    core::remove_tree(backup, ec);
  }
  ingest::wake_build_loop();

  json answer = json::object();
  // True even when every entry was skipped; a client has to read queued_count and skipped to learn
  // what happened. "backup" is then an empty string.
  answer["ok"] = true;
  answer["queued"] = queued;
  answer["queued_count"] = queued.size();
  answer["skipped"] = skipped;
  answer["backup"] = backup_name;
  answer["converting"] = converting;
  h._send(200, answer);
}

}  // namespace kb::maintenance
