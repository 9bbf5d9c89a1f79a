#include "wiki/page_changes.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>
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
#include "core/paths.h"
#include "core/threads.h"
#include "settings/config.h"
#include "wiki/folders.h"

namespace kb::wiki {
namespace {

using Stamp = PageStamp;

using Stamps = std::map<std::string, Stamp, std::less<>>;  // by file name: the listing's order

bool is_page_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".md") && name.front() != '.';
}

// What a feed follows: its pages, or every file but the temporary ones.
bool takes(Entries entries, std::string_view name) {
  if (entries == Entries::pages) return is_page_name(name);
  return !name.empty() && name != "." && name != ".." && !core::is_temp_name(name);
}

// A link is a page only when it resolves inside its folder (as in the folder's listing).
std::optional<Stamp> stamp_of(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) &&
      (::stat(file.c_str(), &st) != 0 || !core::entry_stays_inside(file.parent_path(), file)))
    return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_ino)};
}

// The stamp of the entry `name` of the folder open at dfd, when it is a page (d_type as
// the listing gave it).
std::optional<Stamp> entry_stamp(int dfd, const fs::path& folder, const char* name, unsigned char d_type) {
  struct stat st;
  if (::fstatat(dfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (d_type != DT_REG && !core::entry_stays_inside(folder, folder / name)) return std::nullopt;
  return Stamp{static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_ino)};
}

// Entries past which a look stats them on several threads: a large folder's first look
// is most of a restart's wait, and each stat is a call into the kernel of its own.
constexpr size_t kSplitLook = 8192;

// The pages of a folder as they stand; a missing folder has none.
Stamps look_at(const fs::path& folder, Entries entries) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  const int dfd = ::dirfd(dir);
  std::vector<std::pair<std::string, unsigned char>> listed;
  while (dirent* e = ::readdir(dir))
    if (takes(entries, e->d_name)) listed.emplace_back(e->d_name, e->d_type);
  std::sort(listed.begin(), listed.end());
  std::vector<std::optional<Stamp>> stamps(listed.size());
  core::split_over_cores(listed.size(), kSplitLook, 8, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      stamps[i] = entry_stamp(dfd, folder, listed[i].first.c_str(), listed[i].second);
  });
  ::closedir(dir);
  Stamps out;
  for (size_t i = 0; i < listed.size(); ++i)
    if (stamps[i]) out.emplace_hint(out.end(), std::move(listed[i].first), *stamps[i]);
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
  Feed(fs::path folder, Entries entries) : folder_(std::move(folder)), entries_(entries) {}

  const fs::path& folder() const { return folder_; }
  bool takes(std::string_view name) const { return wiki::takes(entries_, name); }
  uint64_t generation() const { return generation_.load(); }

  // The first look, made once the folder's watch is set (so that no change falls between
  // the look and the watch); events that arrive meanwhile wait for it.
  void first_look() {
    std::lock_guard lock(mutex_);
    stamps_ = look_at(folder_, entries_);
    generation_ = 1;
  }

  // Compares the folder with the last look and records what differs.
  void check() {
    Stamps now = look_at(folder_, entries_);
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

  // An event named the page: compared with the last look or note, recorded when it differs.
  void seen(const std::string& name) {
    const std::optional<Stamp> stamp = stamp_of(folder_ / name);
    std::lock_guard lock(mutex_);
    auto it = stamps_.find(name);
    if (stamp) {
      if (it != stamps_.end() && it->second == *stamp) return;
      stamps_[name] = *stamp;
    } else {
      if (it == stamps_.end()) return;
      stamps_.erase(it);
    }
    step({name});
  }

  void noted(const std::string& name) {
    const std::optional<Stamp> stamp = stamp_of(folder_ / name);
    std::lock_guard lock(mutex_);
    if (stamp) stamps_[name] = *stamp;
    else stamps_.erase(name);
    step({name});
  }

  std::vector<std::string> names(const std::string& after, size_t most) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    auto it = after.empty() ? stamps_.begin() : stamps_.upper_bound(after);
    if (most == SIZE_MAX) out.reserve(stamps_.size());
    for (; it != stamps_.end() && out.size() < most; ++it) out.push_back(it->first);
    return out;
  }

  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return stamps_.count(name) > 0;
  }

  std::optional<Stamp> stamp(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = stamps_.find(name);
    if (it == stamps_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::pair<std::string, Stamp>> all_stamps() {
    std::lock_guard lock(mutex_);
    return {stamps_.begin(), stamps_.end()};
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

  // The watch on the folder, kept by the watcher under its mutex: the watch descriptor
  // (-1: none), the folder's device and inode when it was set, and the parent folder's
  // watch while the folder does not exist.
  int wd = -1;
  int parent_wd = -1;
  dev_t watched_dev = 0;
  ino_t watched_ino = 0;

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
  const Entries entries_;
  std::atomic<uint64_t> generation_{0};
  std::mutex mutex_;
  // Guarded by mutex_: the pages at the last look or note, and the steps since floor_
  // (a consumer at a generation below floor_ has missed some).
  Stamps stamps_;
  std::deque<std::pair<uint64_t, std::string>> log_;
  uint64_t floor_ = 1;
};

int64_t check_period_ms() {
  try {
    return settings::env_int("KB_WIKI_CHECK_MS", 30000);
  } catch (...) {
    return 30000;
  }
}

bool events_wanted() {
  try {
    return settings::env_flag("KB_WIKI_EVENTS", true) && check_period_ms() > 0;
  } catch (...) {
    return true;
  }
}

// What a watch listens for: pages created, written and closed, renamed in or out, removed,
// their mode or links changed; the folder itself removed or renamed.
constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The kernel's change events for the folders in use: one inotify descriptor, one watch per
// folder, read by one thread that blocks until something happens. A folder that does not
// exist yet has a watch on its parent instead, which tells when it is made. Never
// destroyed.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher& watcher = *new Watcher;
    return watcher;
  }

  enum class Watch { kept, set, none };

  // Sets the feed's watch when there is none: `kept` when the watch set before still holds,
  // `set` when it was set now, `none` when none could be. A folder that moved away from its
  // path since its watch was set is watched again at the path.
  Watch watch(const std::shared_ptr<Feed>& feed) {
    if (fd_ < 0) return Watch::none;
    std::lock_guard lock(mutex_);
    struct stat st;
    bool present = is_folder(feed->folder(), st);
    if (feed->wd >= 0) {
      if (present && st.st_dev == feed->watched_dev && st.st_ino == feed->watched_ino) return Watch::kept;
      drop(feed, feed->wd, &Watched::feeds);
      feed->wd = -1;
    }
    if (!present) {
      // Watched for its making first, then looked for again: made in between, it is found.
      if (feed->parent_wd < 0) {
        const int pwd = ::inotify_add_watch(fd_, feed->folder().parent_path().c_str(), kWatchMask);
        if (pwd >= 0) {
          feed->parent_wd = pwd;
          add(by_wd_[pwd].waiting, feed);
        }
      }
      present = is_folder(feed->folder(), st);
      if (!present) return Watch::none;
    }
    const int wd = ::inotify_add_watch(fd_, feed->folder().c_str(), kWatchMask);
    if (wd < 0) return Watch::none;
    if (feed->parent_wd >= 0) {
      drop(feed, feed->parent_wd, &Watched::waiting);
      feed->parent_wd = -1;
    }
    feed->wd = wd;
    feed->watched_dev = st.st_dev;
    feed->watched_ino = st.st_ino;
    add(by_wd_[wd].feeds, feed);
    return Watch::set;
  }

  bool watched(const Feed& feed) {
    std::lock_guard lock(mutex_);
    return feed.wd >= 0;
  }

  // Waits until the thread has handled every event the kernel queued before the call: the
  // bytes waiting to be read now, and those of a read whose events are being handled.
  bool catch_up(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    std::unique_lock lock(sync_mutex_);
    if (stopped_) return false;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return false;
    const uint64_t target = read_bytes_ + static_cast<uint64_t>(waiting);
    return sync_cv_.wait_for(lock, limit, [&] { return stopped_ || handled_bytes_ >= target; }) && !stopped_;
  }

 private:
  using Feeds = std::vector<std::shared_ptr<Feed>>;
  // What one watch descriptor serves: the feeds of its folder (two paths may name one
  // folder), and the feeds of its sub-folders that do not exist yet.
  struct Watched {
    Feeds feeds;
    Feeds waiting;
  };

  Watcher() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) std::thread([this] { run(); }).detach();
  }

  static bool is_folder(const fs::path& folder, struct stat& st) {
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  static void add(Feeds& feeds, const std::shared_ptr<Feed>& feed) {
    if (std::find(feeds.begin(), feeds.end(), feed) == feeds.end()) feeds.push_back(feed);
  }

  // Caller holds mutex_. The feed leaves the descriptor's list; the descriptor is removed
  // when it serves nothing more.
  void drop(const std::shared_ptr<Feed>& feed, int wd, Feeds Watched::*list) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    Feeds& feeds = it->second.*list;
    feeds.erase(std::remove(feeds.begin(), feeds.end(), feed), feeds.end());
    if (it->second.feeds.empty() && it->second.waiting.empty()) {
      ::inotify_rm_watch(fd_, wd);
      by_wd_.erase(it);
    }
  }

  // The descriptor's watch ended (its folder removed or moved): every feed it served is
  // watched again when it can be and looked at whole, so what happened meanwhile is not
  // missed.
  void lost(int wd) {
    Watched gone;
    {
      std::lock_guard lock(mutex_);
      auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) return;
      gone = std::move(it->second);
      by_wd_.erase(it);
      ::inotify_rm_watch(fd_, wd);
      for (const auto& f : gone.feeds) f->wd = -1;
      for (const auto& f : gone.waiting) f->parent_wd = -1;
    }
    for (const auto* feeds : {&gone.feeds, &gone.waiting})
      for (const auto& f : *feeds) {
        watch(f);
        f->check();
      }
  }

  // A sub-folder was made or moved in: the feeds waiting for it are watched and looked at.
  void made(int wd, const std::string& name) {
    Feeds waiting;
    {
      std::lock_guard lock(mutex_);
      auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) return;
      for (const auto& f : it->second.waiting)
        if (f->folder().filename() == name) waiting.push_back(f);
    }
    for (const auto& f : waiting)
      if (watch(f) == Watch::set) f->check();
  }

  Feeds feeds_of(int wd) {
    std::lock_guard lock(mutex_);
    auto it = by_wd_.find(wd);
    return it == by_wd_.end() ? Feeds{} : it->second.feeds;
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      check_all_folders();
      return;
    }
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      lost(ev.wd);
      return;
    }
    if (ev.len == 0) return;
    const std::string name = ev.name;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) made(ev.wd, name);
    for (const auto& feed : feeds_of(ev.wd))
      if (feed->takes(name)) feed->seen(name);
  }

  // Waits for events, then reads what is queued and handles it. The read is counted under
  // sync_mutex_ and the handled bytes after the events are handled, so that catch_up can
  // tell when every event queued before it has reached its feed.
  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        stop();
        return;  // the periodic look still serves
      }
      ssize_t n = 0;
      uint64_t through = 0;
      {
        std::lock_guard lock(sync_mutex_);
        n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          stopped_ = true;
          sync_cv_.notify_all();
          return;  // the descriptor failed: the periodic look still serves
        }
        if (n > 0) read_bytes_ += static_cast<uint64_t>(n);
        through = read_bytes_;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        try {
          handle(*ev);
        } catch (...) {
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      {
        std::lock_guard lock(sync_mutex_);
        handled_bytes_ = through;
      }
      sync_cv_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(sync_mutex_);
      stopped_ = true;
    }
    sync_cv_.notify_all();
  }

  const int fd_;
  std::mutex mutex_;
  // Guarded by mutex_ (with each feed's wd, parent_wd, watched_dev and watched_ino): what
  // each watch descriptor serves.
  std::unordered_map<int, Watched> by_wd_;
  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  // Guarded by sync_mutex_: the bytes of events read from the descriptor so far, those of
  // them handled, and whether the thread has stopped reading.
  uint64_t read_bytes_ = 0;
  uint64_t handled_bytes_ = 0;
  bool stopped_ = false;
};

std::mutex& FEEDS_LOCK = *new std::mutex;
// Guarded by FEEDS_LOCK: one feed per folder and kind of entries, by its core::folder_key
// (with a trailing "\n*" for a feed of files).
std::map<std::string, std::shared_ptr<Feed>>& FEEDS = *new std::map<std::string, std::shared_ptr<Feed>>;
// Held while a folder's feed makes its first look.
std::mutex& FEED_MAKE_LOCK = *new std::mutex;

std::vector<std::shared_ptr<Feed>> all_feeds() {
  std::vector<std::shared_ptr<Feed>> feeds;
  std::lock_guard lock(FEEDS_LOCK);
  for (const auto& [key, feed] : FEEDS) feeds.push_back(feed);
  return feeds;
}

// Once a period: the folders without a watch looked at whole (and watched when they can
// be again), the watched ones only checked to still be the folder at their path.
void periodic_look() {
  const bool events = events_wanted();
  for (const auto& feed : all_feeds()) {
    if (events && Watcher::get().watch(feed) == Watcher::Watch::kept) continue;
    feed->check();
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
          periodic_look();
        } catch (...) {
        }
      }
    }).detach();
  });
}

std::shared_ptr<Feed> feed_of(const fs::path& folder, Entries entries = Entries::pages) {
  const std::string path = core::folder_key(folder);
  const std::string key = entries == Entries::pages ? path : path + "\n*";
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
  auto feed = std::make_shared<Feed>(fs::path(path), entries);
  if (events_wanted()) Watcher::get().watch(feed);
  feed->first_look();
  std::lock_guard lock(FEEDS_LOCK);
  FEEDS.emplace(key, feed);
  return feed;
}

// The feed, looked at now when there is no background thread.
std::shared_ptr<Feed> current_feed(const fs::path& folder, Entries entries = Entries::pages) {
  auto feed = feed_of(folder, entries);
  if (check_period_ms() <= 0) feed->check();
  else start_watcher();
  return feed;
}

}  // namespace

uint64_t folder_generation(const fs::path& folder, Entries entries) {
  return current_feed(folder, entries)->generation();
}

uint64_t folder_generation_now(const fs::path& folder, Entries entries) {
  const auto feed = current_feed(folder, entries);
  if (check_period_ms() <= 0) return feed->generation();  // looked at just now
  if (!(events_wanted() && Watcher::get().watched(*feed) && Watcher::get().catch_up(std::chrono::seconds(2))))
    feed->check();
  return feed->generation();
}

FolderChanges changes_since(const fs::path& folder, uint64_t since, Entries entries) {
  return feed_of(folder, entries)->since(since);
}

std::vector<std::string> folder_page_names(const fs::path& folder, const std::string& after, size_t most,
                                           Entries entries) {
  return current_feed(folder, entries)->names(after, most);
}

bool folder_has_page(const fs::path& folder, const std::string& name, Entries entries) {
  return feed_of(folder, entries)->has(name);
}

std::optional<PageStamp> folder_page_stamp(const fs::path& folder, const std::string& name, Entries entries) {
  return feed_of(folder, entries)->stamp(name);
}

std::vector<std::pair<std::string, PageStamp>> folder_page_stamps(const fs::path& folder, Entries entries) {
  return current_feed(folder, entries)->all_stamps();
}

void note_page_changed(const fs::path& page) {
  const std::string name = page.filename().string();
  if (!is_page_name(name)) return;
  const auto feed = feed_of(page.parent_path());
  feed->noted(name);
  // A folder made again after its watch ended (a cleared wiki) is watched from its first
  // page on, and looked at once for what came before the watch.
  if (events_wanted() && Watcher::get().watch(feed) == Watcher::Watch::set) feed->check();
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

void look_at_wiki_folder(const fs::path& wiki_folder) {
  for (const char* sub : {SUMMARIES, ENTITIES, CONCEPTS, ENRICHMENTS}) folder_generation_now(wiki_folder / sub);
}

void check_all_folders() {
  for (const auto& feed : all_feeds()) feed->check();
}

bool folder_is_watched(const fs::path& folder) { return events_wanted() && Watcher::get().watched(*feed_of(folder)); }

bool catch_up_with_events() { return events_wanted() && Watcher::get().catch_up(std::chrono::seconds(2)); }

}  // namespace kb::wiki
