/*
 * Lists the matching names in the staging folder once, sorted, then either reports them or removes
 * them one by one. The listing is finished before the first deletion, so the folder is never
 * changed under a running iterator.
 */
#include "maintenance/staging_clean.h"

#include <algorithm>

#include "core/console.h"
#include "core/json.h"
#include "settings/config.h"
#include "wiki/page_files.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

namespace {

// Caps only the names in a reply; the counts beside them stay complete, so 250 files give 250 and
// 100 names.
constexpr size_t LISTED = 100;

struct StagingFiles {
  std::vector<std::string> markdown;
  std::vector<std::string> retries;
};

StagingFiles list_staging(const fs::path& staging) {
  StagingFiles out;
  std::error_code ec;
  // A missing or unreadable folder ends the loop without throwing, leaving whatever was gathered
  // so far, possibly nothing.
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Looks at the link itself, so a dangling link is still listed.
    const fs::file_status st = it->symlink_status(sec);
    if (sec || (!fs::is_regular_file(st) && !fs::is_symlink(st))) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".md.retry")) out.retries.push_back(name);
    else if (name.ends_with(".md")) out.markdown.push_back(name);
  }
  std::sort(out.markdown.begin(), out.markdown.end());
  std::sort(out.retries.begin(), out.retries.end());
  return out;
}

json first_names(const std::vector<std::string>& names) {
  json out = json::array();
  for (size_t i = 0; i < names.size() && i < LISTED; ++i) out.push_back(names[i]);
  return out;
}

}  // namespace

void handle_staging_clean(http::Handler& h) {
  const json body = h._json_body();
  const auto dry_it = body.find("dry");
  const bool dry = dry_it != body.end() && core::truthy(*dry_it);
  const fs::path staging = settings::paths_for().staging;
  const StagingFiles files = list_staging(staging);
  if (dry) {
    h._send(200, json{{"cleanable", files.markdown.size()}, {"files", first_names(files.markdown)}});
    return;
  }

  std::vector<std::string> removed;
  for (const auto* group : {&files.markdown, &files.retries}) {
    for (const auto& name : *group) {
      // A fresh error code per file lets one failure be logged while the rest are still tried.
      std::error_code ec;
      if (wiki::remove_page(staging / name, ec)) removed.push_back(name);
      else if (ec) core::say("  [staging-clean] 刪除失敗 " + name + ":" + ec.message());
    }
  }
  h._send(200, json{{"removed", removed.size()}, {"files", first_names(removed)}});
}

}  // namespace kb::maintenance
