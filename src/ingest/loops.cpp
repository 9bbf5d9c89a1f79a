#include "ingest/loops.h"

#include <set>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "convert/cancel.h"
#include "convert/dispatcher.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "ingest/chunk_cache.h"
#include "ingest/ingested.h"
#include "ingest/intake.h"
#include "ingest/orchestrator.h"
#include "ingest/progress.h"
#include "llm/health.h"
#include "settings/config.h"

namespace kb::ingest {
namespace {

using core::say;

const char* const NO_TEXT_ZH = "沒有讀到任何文字(可能加密、只有圖片或格式不支援)";
const char* const NO_TEXT_EN = "No text found (encrypted, images only, or unsupported content)";

std::mutex wake_mutex;
std::condition_variable wake_cv;
uint64_t wake_generation = 0;  // guarded by wake_mutex

std::mutex listener_mutex;
std::vector<std::function<void()>> wake_listeners;  // guarded by listener_mutex

std::mutex image_mutex;
ImageExtractFn image_extractor;  // guarded by image_mutex

uint64_t wake_seen() {
  std::lock_guard<std::mutex> lock(wake_mutex);
  return wake_generation;
}

// Sleeps for `seconds` or until stopped, or (when wakeable) until a wake-up after the
// generation `seen`: taken before the pass that found nothing to do, so a wake-up that
// came while that pass ran ends the pause at once instead of being missed.
void pause_for(double seconds, bool wakeable, const std::atomic<bool>* stop, std::optional<uint64_t> since = {}) {
  std::unique_lock<std::mutex> lock(wake_mutex);
  const uint64_t seen = since.value_or(wake_generation);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  while (std::chrono::steady_clock::now() < until) {
    if (stop && stop->load()) return;
    if (wakeable && wake_generation != seen) return;
    wake_cv.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  }
}

fs::path pause_flag() { return settings::paths_for().base / ".pause"; }

// What tells one version of an inbox file from the next: uploads land by rename, so a new
// version is a new inode (and usually a new time and size).
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

void set_image_extractor(ImageExtractFn fn) {
  std::lock_guard<std::mutex> lock(image_mutex);
  image_extractor = std::move(fn);
}

void wake_build_loop() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    ++wake_generation;
  }
  wake_cv.notify_all();
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(listener_mutex);
    listeners = wake_listeners;
  }
  for (const auto& listener : listeners) listener();
}

namespace {
std::mutex convert_wake_mutex;
std::condition_variable convert_wake_cv;
uint64_t convert_wake_generation = 0;  // guarded by convert_wake_mutex

// Waits `seconds` for the convert loop's next pass, less when woken or stopped.
void convert_pause(double seconds, const std::atomic<bool>* stop, uint64_t seen) {
  std::unique_lock<std::mutex> lock(convert_wake_mutex);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  while (convert_wake_generation == seen && !(stop && stop->load()) && std::chrono::steady_clock::now() < until) {
    convert_wake_cv.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(
                                         until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  }
}
}  // namespace

void wake_convert_loop() {
  {
    std::lock_guard<std::mutex> lock(convert_wake_mutex);
    ++convert_wake_generation;
  }
  convert_wake_cv.notify_all();
}

void on_build_loop_wake(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex);
  wake_listeners.push_back(std::move(listener));
}

int convert_pass() {
  const auto paths = settings::paths_for();
  int handled = 0;
  const std::vector<std::string> names = list_names(paths.inbox);
  std::vector<fs::path> due;
  for (const auto& name : names)
    if (core::is_file(paths.inbox / name) && is_allowed_name(name)) due.push_back(paths.inbox / name);
  convert::prepare_conversions(due, paths.staging);
  for (const auto& name : names) {
    const fs::path file = paths.inbox / name;
    if (!core::is_file(file) || !is_allowed_name(name)) continue;
    convert_started(name);
    const double start = core::monotonic_seconds();
    const std::optional<FileIdentity> before = identity_of(file);
    try {
      // Once the file leaves the inbox (the queue cleared, the item deleted) or a new
      // version replaces it, its conversion stops at the next page.
      const convert::CancelScope scope([&] { return identity_of(file) != before; });
      auto staged = convert::convert_file(file, paths.staging);
      if (!staged) {
        convert_finished(false, 0);
        continue;
      }
      if (convert::is_empty_staging(core::read_file_if_exists(*staged).value_or(""))) {
        // Nothing to build from: an entry made of the header alone would pass for a
        // document in the wiki.
        std::error_code ec;
        fs::remove(*staged, ec);
        throw core::BiError(NO_TEXT_ZH, NO_TEXT_EN);
      }
      try {
        fs::create_directories(paths.sources);
        core::copy_keeping_times(file, paths.sources / name);
      } catch (const std::exception&) {
      }
      ImageExtractFn extract;
      {
        std::lock_guard<std::mutex> lock(image_mutex);
        extract = image_extractor;
      }
      if (extract) {
        try {
          extract(file, paths.sources / "images" / fs::path(name).stem());
        } catch (const std::exception&) {
        }
      }
      if (identity_of(file) != before) {
        // A new version landed while the old one was converted: the staging text is of
        // the old bytes. Dropping it and keeping the inbox file converts the new version
        // on the next pass, instead of deleting it unconverted.
        std::error_code ec;
        fs::remove(*staged, ec);
        convert_finished(false, 0);
        continue;
      }
      std::error_code ec;
      fs::remove(file, ec);
      convert_finished(true, core::monotonic_seconds() - start);
      wake_build_loop();
    } catch (const convert::Cancelled&) {
      // Not a failure: nothing was written, and a new version still in the inbox is
      // converted on the next pass.
      convert_finished(false, 0);
      say("  [auto-convert 取消] " + name + ":已不在佇列中或已被新版本取代");
      continue;
    } catch (const std::exception& e) {
      convert_finished(false, 0);
      const std::string record = core::failure_record(e);
      say(std::string("  [auto-convert 失敗] ") + name + "：" + record);
      try {
        fs::create_directories(paths.failed);
        fs::rename(file, paths.failed / name);
        core::atomic_write(core::side_file(paths.failed / name, ".error"), record);
      } catch (const std::exception&) {
      }
    }
    ++handled;
  }
  return handled;
}

int _bump_retry(const fs::path& staging_file) {
  const fs::path retry = core::side_file(staging_file, ".retry");
  int count = 0;
  if (auto text = core::read_file_if_exists(retry)) {
    try {
      count = static_cast<int>(core::parse_int(*text));
    } catch (const std::exception&) {
      count = 0;
    }
  }
  ++count;
  try {
    core::atomic_write(retry, std::to_string(count));
  } catch (const std::exception&) {
    return 0;
  }
  return count;
}

void _move_to_failed(const fs::path& file, const std::string& error) {
  const fs::path failed = settings::paths_for().failed;
  const std::string name = file.filename().string();
  fs::create_directories(failed);
  fs::rename(file, failed / name);
  const fs::path retry = core::side_file(file, ".retry");
  std::error_code ec;
  if (core::is_file(retry)) fs::rename(retry, core::side_file(failed / name, ".retry"), ec);
  core::atomic_write(core::side_file(failed / name, ".error"), error);
  ChunkCache::remove_for(file);
  say("  [failed] " + name + " 已移入 failed/（" + core::cp_prefix(error, 60) + "）");
}

namespace {

// Staging files whose retry count could not be written: retrying them would call the
// model without end, so they wait for a restart (their files stay as they are).
std::mutex stalled_mutex;
std::set<std::string> stalled;  // guarded by stalled_mutex

bool is_stalled(const std::string& name) {
  std::lock_guard<std::mutex> lock(stalled_mutex);
  return stalled.count(name) > 0;
}

}  // namespace

bool ingest_pass(std::string* waiting) {
  auto set_waiting = [&](const char* why) {
    if (waiting) *waiting = why;
  };
  std::error_code ec;
  if (fs::exists(pause_flag(), ec)) {
    set_waiting("paused");
    return false;
  }
  const auto paths = settings::paths_for();
  std::optional<std::string> candidate;
  const WikiHoldings holdings(paths.wiki);
  for (const auto& name : list_names(paths.staging, ".md")) {
    if (!is_stalled(name) && !holdings.holds_staging(paths.staging / name)) {
      candidate = name;
      break;
    }
  }
  if (!candidate) {
    set_waiting("idle");
    return false;
  }
  if (!llm::healthcheck()) {
    say("  [wait] llama.cpp server 未回應，稍後再試");
    set_waiting("backend");
    return false;
  }
  const std::string name = *candidate;
  const fs::path file = paths.staging / name;
  const std::string stem = file_stem(name);
  ingest_started(name);
  const Remembered chosen = _take_doctype(stem);
  try {
    ingest_one(file, paths.wiki, [](int idx, int total) { ingest_chunk(idx, total); }, chosen.doc_type, chosen.lang);
    fs::remove(core::side_file(file, ".retry"), ec);
    _forget_doctype(stem);
  } catch (const std::exception& e) {
    const int n = _bump_retry(file);
    if (n == 0) {
      {
        std::lock_guard<std::mutex> lock(stalled_mutex);
        stalled.insert(name);
      }
      say("  [wait] 無法寫入重試次數(磁碟已滿?),停止重試 " + name + ":" + e.what());
      ingest_finished();
      return true;
    }
    say("  [retry " + std::to_string(n) + "/" + std::to_string(MAX_RETRY) + "] LLM 整理失敗：" + name + "：" + e.what());
    if (n >= MAX_RETRY) {
      try {
        _move_to_failed(file, core::failure_record(e));
      } catch (const std::exception& me) {
        say(std::string("  [failed] 無法移入 failed/：") + name + "：" + me.what());
      }
      _forget_doctype(stem);
    }
  }
  ingest_finished();
  return true;
}

void auto_convert_loop(const LoopPeriods& periods, const std::atomic<bool>* stop) {
  while (!(stop && stop->load())) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(convert_wake_mutex);
      seen = convert_wake_generation;
    }
    try {
      convert_pass();
    } catch (const std::exception&) {
      // A failure of the pass itself is ignored; the next pass tries again.
    }
    convert_pause(periods.convert_poll, stop, seen);
  }
}

void ingest_loop(const LoopPeriods& periods, const std::atomic<bool>* stop) {
  say("  [ingest] 整理迴圈啟動");
  while (!(stop && stop->load())) {
    try {
      std::string waiting;
      const uint64_t seen = wake_seen();
      if (ingest_pass(&waiting)) {
        pause_for(periods.after_build, false, stop);
      } else {
        pause_for(periods.ingest_poll, waiting != "backend", stop, seen);
      }
    } catch (const std::exception&) {
      pause_for(periods.ingest_poll, false, stop);
    }
  }
}

}  // namespace kb::ingest
