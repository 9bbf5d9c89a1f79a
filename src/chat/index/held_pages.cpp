#include "chat/index/held_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "chat/index/segment.h"

namespace kb::chat {
namespace {

using Clock = std::chrono::steady_clock;

// How much more of mapped files the process may hold than right after the last let-go: a
// quarter of the segments' mapped bytes, at least kLeastHeld. A chat's lists are a few
// percent of a large index; the questions of a busy hour touch more, and past this much the
// pages the searches touch are let go (their next touch reads them from the page cache).
constexpr size_t kLeastHeld = size_t{32} << 20;
constexpr auto kQuiet = std::chrono::seconds(1);

// Bytes of mapped files (and shared memory) the process holds now, from /proc/self/statm;
// 0 when it cannot be read.
size_t file_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%lu %lu %lu", &size, &resident, &shared) != 3) return 0;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return shared * page;
}

class Holder {
 public:
  void searched(const std::vector<std::shared_ptr<const Segment>>& segments) {
    const size_t held = file_bytes();
    size_t mapped = 0;
    for (const auto& s : segments) mapped += s->viewed_bytes();
    const size_t bound = std::max(kLeastHeld, mapped / 4);
    std::vector<std::shared_ptr<const Segment>> release;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!watching_) {
        std::thread([this] { watch(); }).detach();
        watching_ = true;
        baseline_ = held;
      }
      if (!same(segments)) {
        // Segments no longer searched (a newer index) are let go of now.
        for (const auto& old : segments_)
          if (auto s = old.lock()) release.push_back(std::move(s));
        segments_.assign(segments.begin(), segments.end());
      }
      last_ = Clock::now();
      if (held <= baseline_ + bound) {
        pending_ = true;
        quiet_.notify_one();
      } else {
        pending_ = false;
        release.insert(release.end(), segments.begin(), segments.end());
      }
    }
    if (!release.empty()) let_go(release);
  }

 private:
  // Guarded by lock_ (the caller holds it): whether these are the segments of the last search.
  bool same(const std::vector<std::shared_ptr<const Segment>>& segments) const {
    if (segments.size() != segments_.size()) return false;
    for (size_t k = 0; k < segments.size(); ++k)
      if (segments_[k].owner_before(segments[k]) || segments[k].owner_before(segments_[k])) return false;
    return true;
  }

  void let_go(const std::vector<std::shared_ptr<const Segment>>& segments) {
    for (const auto& s : segments) s->let_go();
    const size_t held = file_bytes();
    std::lock_guard<std::mutex> guard(lock_);
    baseline_ = held;
  }

  void watch() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      quiet_.wait(guard, [&] { return pending_; });
      while (pending_ && Clock::now() < last_ + kQuiet) quiet_.wait_until(guard, last_ + kQuiet);
      if (!pending_) continue;
      pending_ = false;
      std::vector<std::shared_ptr<const Segment>> segments;
      for (const auto& old : segments_)
        if (auto s = old.lock()) segments.push_back(std::move(s));
      guard.unlock();
      let_go(segments);
      segments.clear();  // the last owner may be this thread: let go of it unlocked
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable quiet_;
  // Guarded by lock_.
  bool watching_ = false;
  bool pending_ = false;  // a search ended since the pages were last let go
  Clock::time_point last_;  // when the last search ended
  size_t baseline_ = 0;     // file_bytes() right after the last let-go
  std::vector<std::weak_ptr<const Segment>> segments_;  // those of the last search
};

}  // namespace

void searched(const std::vector<std::shared_ptr<const Segment>>& segments) {
  // Never destroyed: its thread and request threads may still use it while the process exits.
  static Holder& holder = *new Holder;
  holder.searched(segments);
}

}  // namespace kb::chat
