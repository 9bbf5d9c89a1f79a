#include "wiki/page_changes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "settings/config.h"

namespace kb::wiki {
namespace {

struct Stamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

using Stamps = std::unordered_map<std::string, Stamp>;

bool is_page_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".md") && name.front() != '.';
}

std::optional<Stamp> stamp_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_ino)};
}

// The pages of a folder as they stand; a missing folder has none.
Stamps look_at(const fs::path& folder) {
  Stamps out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (!is_page_name(e->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace(e->d_name, Stamp{static_cast<int64_t>(st.st_size),
                                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                                 static_cast<uint64_t>(st.st_ino)});
  }
  ::closedir(dir);
  return out;
}

// Steps kept per folder; a consumer further behind reads the folder whole.
constexpr size_t kLogMax = 8192;

// The tables below are never destroyed: the background thread may still use them while
// the process exits.
std::mutex& CHANGE_LOCK = *new std::mutex;
std::condition_variable& CHANGE_CV = *new std::condition_variable;
std::atomic<uint64_t> CHANGE_COUNT{0};

void announce() {
  {
    std::lock_guard lock(CHANGE_LOCK);
    CHANGE_COUNT.fetch_add(1);
  }
  CHANGE_CV.notify_all();
}

class Feed {
 public:
  explicit Feed(fs::path folder) : folder_(std::move(folder)) {
    stamps_ = look_at(folder_);
    generation_ = 1;
  }

  const fs::path& folder() const { return folder_; }
  uint64_t generation() const { return generation_.load(); }

  // Compares the folder with the last look and records what differs.
  void check() {
    Stamps now = look_at(folder_);
    std::vector<std::string> changed;
    std::lock_guard lock(mutex_);
    for (const auto& [name, stamp] : now) {
      auto it = stamps_.find(name);
      if (it == stamps_.end() || !(it->second == stamp)) changed.push_back(name);
    }
    for (const auto& [name, unused] : stamps_)
      if (!now.count(name)) changed.push_back(name);
    if (changed.empty()) return;
    stamps_ = std::move(now);
    step(changed);
  }

  void noted(const std::string& name) {
    const std::optional<Stamp> stamp = stamp_of(folder_ / name);
    std::lock_guard lock(mutex_);
    if (stamp) stamps_[name] = *stamp;
    else stamps_.erase(name);
    step({name});
  }

  FolderChanges since(uint64_t gen) {
    FolderChanges out;
    std::lock_guard lock(mutex_);
    out.generation = generation_.load();
    if (gen == 0 || gen < floor_ || gen > out.generation) {
      out.whole = true;
      return out;
    }
    for (auto it = log_.rbegin(); it != log_.rend() && it->first > gen; ++it) out.names.push_back(it->second);
    std::sort(out.names.begin(), out.names.end());
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    return out;
  }

 private:
  // Caller holds mutex_.
  void step(const std::vector<std::string>& names) {
    const uint64_t next = generation_.load() + 1;
    for (const auto& n : names) log_.emplace_back(next, n);
    while (log_.size() > kLogMax) {
      floor_ = log_.front().first;
      log_.pop_front();
    }
    generation_.store(next);
    announce();
  }

  const fs::path folder_;
  std::atomic<uint64_t> generation_{0};
  std::mutex mutex_;
  // Guarded by mutex_: the pages at the last look or note, and the steps since floor_
  // (a consumer at a generation below floor_ has missed some).
  Stamps stamps_;
  std::deque<std::pair<uint64_t, std::string>> log_;
  uint64_t floor_ = 1;
};

std::mutex& FEEDS_LOCK = *new std::mutex;
// Guarded by FEEDS_LOCK: one feed per folder, by its core::folder_key.
std::map<std::string, std::shared_ptr<Feed>>& FEEDS = *new std::map<std::string, std::shared_ptr<Feed>>;
// Held while a folder's feed makes its first look.
std::mutex& FEED_MAKE_LOCK = *new std::mutex;

int64_t check_period_ms() {
  try {
    return settings::env_int("KB_WIKI_CHECK_MS", 1000);
  } catch (...) {
    return 1000;
  }
}

void start_watcher() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        const int64_t period = check_period_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(period > 0 ? period : 1000));
        try {
          check_all_folders();
        } catch (...) {
        }
      }
    }).detach();
  });
}

std::shared_ptr<Feed> feed_of(const fs::path& folder) {
  const std::string key = core::folder_key(folder);
  {
    std::lock_guard lock(FEEDS_LOCK);
    auto it = FEEDS.find(key);
    if (it != FEEDS.end()) return it->second;
  }
  // The first look happens outside the table's lock, one at a time: a concurrent first use
  // of the same folder (a chat and the start's index build) waits for it rather than
  // listing the folder a second time.
  std::lock_guard first(FEED_MAKE_LOCK);
  {
    std::lock_guard lock(FEEDS_LOCK);
    auto it = FEEDS.find(key);
    if (it != FEEDS.end()) return it->second;
  }
  auto feed = std::make_shared<Feed>(fs::path(key));
  std::lock_guard lock(FEEDS_LOCK);
  FEEDS.emplace(key, feed);
  return feed;
}

// The feed, looked at now when there is no background thread.
std::shared_ptr<Feed> current_feed(const fs::path& folder) {
  auto feed = feed_of(folder);
  if (check_period_ms() <= 0) feed->check();
  else start_watcher();
  return feed;
}

}  // namespace

uint64_t folder_generation(const fs::path& folder) { return current_feed(folder)->generation(); }

FolderChanges changes_since(const fs::path& folder, uint64_t since) { return feed_of(folder)->since(since); }

void note_page_changed(const fs::path& page) {
  const std::string name = page.filename().string();
  if (!is_page_name(name)) return;
  feed_of(page.parent_path())->noted(name);
}

void write_page(const fs::path& page, std::string_view text) {
  core::atomic_write(page, text);
  note_page_changed(page);
}

bool create_page(const fs::path& page, std::string_view text) {
  if (!core::create_new_file(page, text)) return false;
  note_page_changed(page);
  return true;
}

bool remove_page(const fs::path& page, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (::lstat(page.c_str(), &st) != 0) {
    if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (S_ISDIR(st.st_mode)) return false;  // a folder is never removed as a page
  const bool removed = fs::remove(page, ec) && !ec;
  note_page_changed(page);
  return removed;
}

uint64_t change_count() { return CHANGE_COUNT.load(); }

bool wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(CHANGE_LOCK);
  return CHANGE_CV.wait_for(lock, timeout, [&] { return CHANGE_COUNT.load() != seen; });
}

void check_all_folders() {
  std::vector<std::shared_ptr<Feed>> feeds;
  {
    std::lock_guard lock(FEEDS_LOCK);
    for (const auto& [key, feed] : FEEDS) feeds.push_back(feed);
  }
  for (const auto& feed : feeds) feed->check();
}

}  // namespace kb::wiki
