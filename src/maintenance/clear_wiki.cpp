#include "maintenance/clear_wiki.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/files.h"
#include "core/json.h"
#include "ingest/loops.h"
#include "settings/config.h"
#include "wiki/page_changes.h"
#include "wiki/wiki_lock.h"

namespace kb::maintenance {

namespace fs = std::filesystem;

namespace {

// The prefix of a wiki folder moved aside before its deletion.
constexpr std::string_view CLEARING_PREFIX = ".clearing.";

bool is_wiki_name(const std::string& name) { return name == "wiki" || name.starts_with("wiki_"); }

// A folder, or a symbolic link to one.
bool is_folder_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status own = entry.symlink_status(ec);
  if (ec) return false;
  if (fs::is_directory(own)) return true;
  return fs::is_symlink(own) && fs::is_directory(entry.status(ec)) && !ec;
}

fs::path aside_name(const fs::path& base, const std::string& name) {
  static std::atomic<unsigned long> counter{0};
  return base / (std::string(CLEARING_PREFIX) + name + "." + std::to_string(::getpid()) + "." +
                 std::to_string(++counter));
}

}  // namespace

void handle_clear_wiki(http::Handler& h) {
  const auto paths = settings::paths_for();
  std::vector<std::string> wiki_names;
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(paths.base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(CLEARING_PREFIX)) leftovers.push_back(it->path());
    else if (is_wiki_name(name) && is_folder_entry(*it)) wiki_names.push_back(name);
  }
  std::sort(wiki_names.begin(), wiki_names.end());

  json removed_dirs = json::array();
  for (const auto& name : wiki_names) {
    const fs::path folder = paths.base / name;
    fs::path doomed = folder;
    {
      wiki::WikiLock lock(folder);
      const fs::path aside = aside_name(paths.base, name);
      std::error_code rec;
      fs::rename(folder, aside, rec);
      if (!rec) {
        doomed = aside;
      } else {
        // Not movable: delete it in place while no build writes into it.
        std::error_code dec;
        core::remove_tree(folder, dec);
        doomed.clear();
      }
    }
    if (!doomed.empty()) {
      std::error_code dec;  // failures inside are ignored
      core::remove_tree(doomed, dec);
    }
    removed_dirs.push_back(name);
  }
  for (const auto& leftover : leftovers) {
    std::error_code dec;
    core::remove_tree(leftover, dec);
  }

  fs::create_directories(paths.wiki);
  // The pages went behind the change feeds' back: the lists answered next must not wait
  // for the kernel's events (or the next periodic look) to learn it.
  for (const auto& name : wiki_names) wiki::look_at_wiki_folder(paths.base / name);
  ingest::wake_build_loop();
  h._send(200, json{{"cleared", true}, {"removed_dirs", removed_dirs}});
}

}  // namespace kb::maintenance
