#include "ingest/loops.h"

#include <sys/stat.h>

#include <set>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "convert/cancel.h"
#include "convert/dispatcher.h"
#include "convert/ocr_hook.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/links.h"
#include "core/text.h"
#include "ingest/chunk_cache.h"
#include "ingest/chunked.h"
#include "ingest/ingested.h"
#include "ingest/intake.h"
#include "ingest/orchestrator.h"
#include "ingest/progress.h"
#include "ingest/version.h"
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

// Seconds between tries while the build server refuses this client for want of a key.
constexpr double KEY_HOLD_POLL = 5.0;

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

namespace {

// A full disk holds conversion: the file stays queued and the loop waits until the staging
// volume has more room than when the write failed, or a minute has passed.
struct DiskHold {
  bool on = false;
  uintmax_t free_then = 0;
  double since = 0.0;
};
std::mutex disk_hold_mutex;
DiskHold disk_hold;  // guarded by disk_hold_mutex

// The room left where the folder lies; the largest value when it cannot be told.
uintmax_t free_space(const fs::path& folder) {
  std::error_code ec;
  const auto info = fs::space(folder, ec);
  return ec ? std::numeric_limits<uintmax_t>::max() : info.available;
}

// Whether the disk was full when a conversion failed: the failure says so, or almost
// nothing is left where its output goes (a failure record could not be written either).
bool failed_for_space(const std::exception& e, const fs::path& staging) {
  return core::is_disk_full(e) || free_space(staging) < (uintmax_t{1} << 20);
}

void hold_for_space(const fs::path& staging, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(disk_hold_mutex);
    disk_hold = DiskHold{true, free_space(staging), core::monotonic_seconds()};
  }
  convert_held(disk_full_hold(name));
  say("  [auto-convert 暫停] 磁碟已滿:" + name + " 留在 inbox,騰出空間後會自動繼續");
}

// Whether conversion may go on: not held, or the hold is over (and then cleared).
bool space_for_conversion(const fs::path& staging) {
  std::lock_guard<std::mutex> lock(disk_hold_mutex);
  if (!disk_hold.on) return true;
  const uintmax_t now_free = free_space(staging);
  const bool grown = now_free > disk_hold.free_then && now_free - disk_hold.free_then > (uintmax_t{64} << 10);
  if (!grown && core::monotonic_seconds() - disk_hold.since < 60) return false;
  disk_hold.on = false;
  convert_held(nullptr);
  say("  [auto-convert] 磁碟有空間了,繼續轉檔");
  return true;
}

// A plain text's characters are at least a quarter of its bytes: one that would take
// more chunks than a build may is refused before it is read.
void refuse_long_plain_text(const fs::path& file) {
  const std::string ext = core::ascii_lower(file.extension().string());
  if (ext != ".txt" && ext != ".md") return;
  std::error_code ec;
  const auto bytes = fs::file_size(file, ec);
  if (!ec) refuse_too_many_chunks(static_cast<int64_t>(bytes / 4));
}

// A file with other hard links can be any file of the same disk the server may read (the
// account store, a key): it is not taken as a document.
void refuse_hard_linked(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && st.st_nlink > 1)
    throw core::BiError("這個檔案還有其他硬連結(可能是工作區外的檔案),不予轉檔",
                        "The file has other hard links (it may be a file from outside the workspace); not converted");
}

}  // namespace

int convert_pass() {
  const auto paths = settings::paths_for();
  int handled = 0;
  if (!space_for_conversion(paths.staging)) return 0;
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
      const convert::PageProgressScope pages([](int page, int count) { convert_page(page, count); });
      refuse_hard_linked(file);
      refuse_long_plain_text(file);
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
      bool replaced = false;
      {
        // The look and the removal are one step against an intake landing a new version,
        // which would otherwise be removed unconverted in between.
        std::lock_guard<std::mutex> current(version_mutex());
        std::error_code ec;
        replaced = identity_of(file) != before;
        // A new version landed while the old one was converted: the staging text is of
        // the old bytes. Dropping it and keeping the inbox file converts the new version
        // on the next pass.
        if (replaced) fs::remove(*staged, ec);
        else fs::remove(file, ec);
      }
      if (replaced) {
        convert_finished(false, 0);
        continue;
      }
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
      if (failed_for_space(e, paths.staging)) {
        // Not the document's fault: it stays in the inbox and is converted once there is room.
        hold_for_space(paths.staging, name);
        return handled;
      }
      const std::string record = core::failure_record(e);
      say(std::string("  [auto-convert 失敗] ") + name + "：" + record);
      try {
        // The reason lands first: a status read between the two steps never lists the
        // file without it.
        fs::create_directories(paths.failed);
        core::atomic_write(core::side_file(paths.failed / name, ".error"), record);
        core::move_into_place(file, paths.failed / name);
      } catch (const std::exception&) {
      }
      forget_unqueued(name);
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
  // The reason lands before the file, so no status lists the file without it.
  core::atomic_write(core::side_file(failed / name, ".error"), error);
  core::move_into_place(file, failed / name);
  const fs::path retry = core::side_file(file, ".retry");
  std::error_code ec;
  if (core::is_file(retry)) fs::rename(retry, core::side_file(failed / name, ".retry"), ec);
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

// A staging file whose source has a newer upload waiting for conversion: its build would be
// thrown away (nothing of an older version is written), so it waits until the convert loop
// replaces it and the files behind it are built meanwhile.
bool superseded_in_inbox(const fs::path& staging_file) {
  const auto identity = identity_of(staging_file);
  return identity && newer_upload_waits(*identity, source_name_of(staging_file));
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
  std::optional<std::string> candidate, scanned;  // the first pending file; the first OCR'd one
  const WikiHoldings holdings(paths.wiki);
  for (const auto& name : list_names(paths.staging, ".md")) {
    if (!is_stalled(name) && !holdings.holds_staging(paths.staging / name) && !superseded_in_inbox(paths.staging / name)) {
      if (!is_ocr_staging(paths.staging / name)) {
        candidate = name;
        break;
      }
      if (!scanned) scanned = name;
    }
  }
  if (!candidate) candidate = scanned;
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
  // The version this attempt builds; what it leaves behind (the retry count, the choice
  // remembered at import, a move to failed/) belongs to that version only.
  const StagingVersion version = staging_version(file, source_name_of(file));
  const Remembered chosen = _take_doctype(stem);
  const char* const superseded = "  [ingest] 整理期間文件已被新版本取代或移除,不寫入:";
  try {
    ingest_one(file, paths.wiki, [](int idx, int total) { ingest_chunk(idx, total); }, chosen.doc_type, chosen.lang);
    ingest_held(nullptr);
    std::lock_guard<std::mutex> current(version_mutex());
    if (still_current(version)) {
      fs::remove(core::side_file(file, ".retry"), ec);
      _forget_doctype(stem);
    }
  } catch (const Superseded&) {
    // Not a failure: the newer version keeps its remembered choice and is built next.
    say(superseded + name);
  } catch (const ClientRefused& e) {
    // The server wants a key: no document is at fault. The queue holds, saying how to give
    // the key, and is tried again without counting a retry.
    ingest_held(json{{"zh", e.zh()}, {"en", e.en()}});
    say("  [wait] " + e.zh());
    set_waiting("key");
    ingest_finished();
    return false;
  } catch (const FailsAtOnce& e) {
    // Another attempt would meet the same length or refusal: straight to failed/, with the
    // reason.
    std::lock_guard<std::mutex> current(version_mutex());
    if (!still_current(version)) {
      say(superseded + name);
      ingest_finished();
      return true;
    }
    say("  [failed] " + name + ":" + e.zh());
    try {
      _move_to_failed(file, core::failure_record(e));
    } catch (const std::exception& me) {
      say(std::string("  [failed] 無法移入 failed/：") + name + "：" + core::console_text(me));
    }
    _forget_doctype(stem);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> current(version_mutex());
    if (!still_current(version)) {
      say(superseded + name);
      ingest_finished();
      return true;
    }
    const int n = _bump_retry(file);
    if (n == 0) {
      {
        std::lock_guard<std::mutex> lock(stalled_mutex);
        stalled.insert(name);
      }
      say("  [wait] 無法寫入重試次數(磁碟已滿?),停止重試 " + name + ":" + core::console_text(e));
      ingest_finished();
      return true;
    }
    say("  [retry " + std::to_string(n) + "/" + std::to_string(MAX_RETRY) + "] LLM 整理失敗：" + name + "：" + core::console_text(e));
    if (n >= MAX_RETRY) {
      try {
        _move_to_failed(file, core::failure_record(e));
      } catch (const std::exception& me) {
        say(std::string("  [failed] 無法移入 failed/：") + name + "：" + core::console_text(me));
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
  try {
    keep_title_keys();
  } catch (const std::exception&) {
    // The first lookup makes them instead.
  }
  while (!(stop && stop->load())) {
    try {
      std::string waiting;
      const uint64_t seen = wake_seen();
      if (ingest_pass(&waiting)) {
        pause_for(periods.after_build, false, stop);
      } else {
        // A server that wants a key is asked again soon: the key may be given at any time.
        pause_for(waiting == "key" ? std::min(periods.ingest_poll, KEY_HOLD_POLL) : periods.ingest_poll,
                  waiting != "backend", stop, seen);
      }
    } catch (const std::exception&) {
      pause_for(periods.ingest_poll, false, stop);
    }
  }
}

}  // namespace kb::ingest
