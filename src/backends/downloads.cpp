/*
 * Runs one model download at a time, either a whole PyTorch repository into a folder of its own or
 * GGUF files into one common folder. A start call does its checks and the hub listing on the
 * caller's thread, so refusals reach the caller as exceptions; then it marks the shared state as
 * downloading and hands the transfer to a detached thread. Beside that thread a second one
 * measures the folder and writes progress. Failures after the start show up in the status instead.
 * The progress thread must be stopped before the final state is written.
 */
#include "backends/downloads.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backends/backend_common.h"
#include "backends/hub_client.h"
#include "backends/model_store.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

constexpr const char* kRepoRecord = "repo_id";  // under <dest>/.cache/: the repository it holds

// An empty optional becomes JSON null, so the status keeps the same keys whether or not a value is
// known.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
template <typename T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string cut(const std::string& text, size_t n) { return core::cp_prefix(text, n); }

core::BiValueError repo_id_error() {
  return core::BiValueError("請填 Hugging Face 的 repo id,格式像 Qwen/Qwen2.5-7B-Instruct",
                            "Enter a Hugging Face repo id, e.g. Qwen/Qwen2.5-7B-Instruct");
}

core::BiValueError gguf_repo_id_error() {
  return core::BiValueError("請填 Hugging Face repo id,格式像 org/name", "Enter a Hugging Face repo id, e.g. org/name");
}

core::BiRuntimeError no_gguf_error() { return core::BiRuntimeError("這個 repo 找不到 .gguf 檔", "No .gguf file found in this repo"); }

// The starts call this on the listed paths before the state switches to downloading, so one bad
// path refuses the download before any file is fetched.
void refuse_unsafe_path(const std::string& path) {
  if (!is_safe_hub_path(path)) {
    throw core::BiValueError("模型庫列出不安全的檔案路徑:" + path, "The model hub listed an unsafe file path: " + path);
  }
}

// A download needs this many times its size free before it starts.
constexpr double kSpaceFactor = 1.1;

std::optional<uint64_t> volume_free(const fs::path& dir) {
  const auto info = volume_space(dir);
  if (!info) return std::nullopt;
  // Takes `available`, the space an ordinary process may use, rather than `free`, which can
  // include blocks reserved for the superuser.
  return static_cast<uint64_t>(info->available);
}

// The room a download's files without a listed size may take. The size test before the
// start keeps a tenth of the free space over the listed total; the unlisted bytes get what
// is left of the rest, and stop once they pass it or once the disk itself (written by
// others as well) comes down to that tenth. Without a readable free space nothing is
// checked, as the size test is skipped.
class UnlistedRoom {
 public:
  using FreeSpace = std::function<std::optional<uint64_t>(const fs::path&)>;
  // With 110 GB free and 60 GB listed, about 100 GB is usable: the unlisted files may take 40 GB
  // and the margin on the disk is 10 GB.
  UnlistedRoom(FreeSpace free_space, fs::path dir, uint64_t listed_total)
      : free_space_(std::move(free_space)), dir_(std::move(dir)) {
    const std::optional<uint64_t> free = free_space_(dir_);
    // Leaving cap_ empty is what switches the check off for the whole download.
    if (!free) return;
    const auto usable = static_cast<uint64_t>(static_cast<double>(*free) / kSpaceFactor);
    // The subtraction is unsigned, so a listed total above the usable space must give 0 here and
    // not wrap to a huge allowance.
    cap_ = usable > listed_total ? usable - listed_total : 0;
    margin_ = *free - std::min(*free, usable);
  }

  // Answers nothing while the download may go on, else the error to stop with. The counters belong
  // to the whole download, not to one file, so several unlisted files share one allowance.
  std::optional<core::BiRuntimeError> operator()(const std::string& path, uint64_t bytes) {
    if (!cap_) return std::nullopt;
    arrived_ += bytes;
    since_look_ += bytes;
    bool full = arrived_ > *cap_;
    // The allowance is tested on every call, but asking the file system waits until 4 MiB have
    // arrived since the last look.
    if (!full && since_look_ >= kLookEvery) {
      since_look_ = 0;
      const std::optional<uint64_t> free = free_space_(dir_);
      // A look that fails does not stop the download; the allowance still applies.
      full = free && *free < margin_ + bytes;
    }
    if (!full) return std::nullopt;
    // The bytes that were just refused are taken off again, so the message gives the amount
    // accepted before them.
    const std::string got = format_gb(arrived_ - bytes);
    return core::BiRuntimeError(
        "磁碟空間不足:" + path + " 沒有列出大小,下載到 " + got + " GB 時已用到可用空間的上限,已停止並移除未完成的檔案",
        "Not enough disk space: " + path + " has no listed size and reached the free-space limit at " + got +
            " GB; the download was stopped and its partial file removed");
  }

 private:
  static constexpr uint64_t kLookEvery = 4u << 20;  // bytes between two looks at the disk
  static std::string format_gb(uint64_t bytes) { return core::format_fixed(static_cast<double>(bytes) / 1e9, 2); }
  FreeSpace free_space_;
  fs::path dir_;
  std::optional<uint64_t> cap_;
  uint64_t margin_ = 0;
  uint64_t arrived_ = 0;
  uint64_t since_look_ = 0;
};

// The token a request uses: its own, else the saved one.
std::string effective_token(const std::string& given) {
  return given.empty() ? settings::current()->hf_token : given;
}

void save_token(const std::string& given) {
  // An empty token means "use the saved one", so it must not overwrite that one.
  if (given.empty()) return;
  try {
    settings::save_cloud_settings(json{{"hf_token", given}});
  } catch (...) {
    // A failed save leaves the token in force for this download only.
  }
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. It applies to PyTorch downloads; the GGUF path picks its files by name instead.
const std::vector<std::string>& SKIP_PATTERNS() {
  static const std::vector<std::string> p = {"*.gguf", "*.onnx", "*.msgpack", "*.h5",
                                             "*.tflite", "*flax*", "*tf_model*", "consolidated*.safetensors"};
  return p;
}

// Held through a shared_ptr by the Downloads object and by the worker threads, so a detached
// download can still write its result after the object is gone. A start takes start_lock first and
// mutex inside it; keep that order. start_lock stays held during the hub listing, while status
// readers need only mutex and are not held up by it.
struct Downloads::Shared {
  std::mutex start_lock;  // the busy test and the switch to "downloading"

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  std::string status = "idle";
  std::optional<std::string> repo, name, error, error_en;
  std::optional<int> percent;
  std::optional<double> total_gb, downloaded_gb, speed_mb_s;
  std::optional<uint64_t> downloaded_bytes, total_bytes;
  std::string kind;                     // "pytorch" or "gguf" while one runs
  std::string pytorch_folder;           // the folder a PyTorch download writes
  std::vector<std::string> gguf_names;  // the names a GGUF download places

  // Clears what the previous download left, its error included. A total of 0 means that no size is
  // known, so percent and total become null rather than 0. The folder or file names are filled in
  // by the caller afterwards.
  void begin(const std::string& k, const std::string& r, const std::string& n, uint64_t total) {
    std::lock_guard lock(mutex);
    status = "downloading";
    kind = k;
    repo = r;
    name = n;
    percent = total > 0 ? std::optional<int>(0) : std::nullopt;
    total_gb = total > 0 ? std::optional<double>(round_to(total / 1e9, 2)) : std::nullopt;
    total_bytes = total > 0 ? std::optional<uint64_t>(total) : std::nullopt;
    downloaded_gb = 0.0;
    downloaded_bytes = 0;
    speed_mb_s = 0.0;
    error.reset();
    error_en.reset();
  }

  void progress(uint64_t bytes, double speed) {
    std::lock_guard lock(mutex);
    downloaded_bytes = bytes;
    downloaded_gb = round_to(bytes / 1e9, 2);
    speed_mb_s = round_to(speed, 1);
    if (total_bytes && *total_bytes > 0) {
      const double pct = std::floor(static_cast<double>(bytes) * 100.0 / static_cast<double>(*total_bytes));
      // Rounded down and held at 99, so that 100 appears only through finish(): 5 of 8 GB is 62.5
      // and shows 62, and a folder larger than the listed total still shows 99.
      percent = static_cast<int>(std::min(99.0, pct));
    }
  }

  // Sets 100 percent even when the total was unknown. The byte count is the caller's last
  // measurement, which replaces the last polled one.
  void finish(uint64_t bytes) {
    std::lock_guard lock(mutex);
    status = "done";
    percent = 100;
    downloaded_bytes = bytes;
    downloaded_gb = round_to(bytes / 1e9, 2);
    speed_mb_s.reset();
    kind.clear();
    gguf_names.clear();
    pytorch_folder.clear();
    changed.notify_all();
  }

  // Repository, name, percent and bytes are left as they were, so the status still tells what
  // failed and how far it got.
  void fail(const std::string& zh, const std::string& en) {
    std::lock_guard lock(mutex);
    status = "error";
    error = cut(zh, 300);
    error_en = cut(en, 300);
    speed_mb_s.reset();
    kind.clear();
    gguf_names.clear();
    pytorch_folder.clear();
    changed.notify_all();
  }

  bool running() const {
    std::lock_guard lock(mutex);
    return status == "downloading";
  }
};

namespace {

// The 2 s progress poll beside a download: measures, writes the state, until stopped.
class ProgressThread {
 public:
  ProgressThread(std::shared_ptr<Downloads::Shared> shared, std::chrono::milliseconds period,
                 std::function<uint64_t()> measure)
      : shared_(std::move(shared)), period_(period), measure_(std::move(measure)) {
    // Started in the constructor's body, when the mutex, condition variable and flag that run()
    // uses have been set up.
    thread_ = std::thread([this] { run(); });
  }
  // Destroying a std::thread that is still joinable ends the program, so each way out has to pass
  // through the join.
  ~ProgressThread() { stop(); }
  // After this returns no further progress() call can come, which is why the workers call it
  // before finish() or fail(). A second call, such as the destructor's, finds nothing to join and
  // does no harm.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // The first measurement is the starting point for speed, so bytes already in the folder do not
    // show up as a burst in the first period.
    uint64_t last = measure_();
    double last_at = core::monotonic_seconds();
    std::unique_lock lock(mutex_);
    while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
      // Measuring runs without the lock, so stop() can set its flag meanwhile; the wait tests the
      // flag before it sleeps again, so the signal is not lost.
      lock.unlock();
      const uint64_t now = measure_();
      const double at = core::monotonic_seconds();
      const double dt = at - last_at;
      // Going from 100 MB to 150 MB in 2 s gives 25 MB/s. When the folder shrank the speed is 0,
      // since the unsigned difference would wrap.
      const double speed = dt > 0 && now > last ? static_cast<double>(now - last) / dt / 1e6 : 0.0;
      shared_->progress(now, speed);
      last = now;
      last_at = at;
      lock.lock();
    }
  }

  std::shared_ptr<Downloads::Shared> shared_;
  std::chrono::milliseconds period_;
  std::function<uint64_t()> measure_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The failure's texts: a bilingual error's pair, any other error's message in both.
std::pair<std::string, std::string> texts_of(const std::exception& e) {
  if (const auto* bi = dynamic_cast<const core::BiError*>(&e)) return {bi->zh(), bi->en()};
  return {e.what(), e.what()};
}

// Removes every subfolder of `folder` (other than .cache) below which no file is left.
void remove_emptied_subfolders(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // Each entry has its own error code, so trouble with one subfolder does not end the walk over
    // the others.
    std::error_code e2;
    if (!e.is_directory(e2) || e.is_symlink(e2) || e.path().filename() == ".cache") continue;
    bool has_file = false;
    for (fs::recursive_directory_iterator it(e.path(), e2), end; !e2 && it != end; it.increment(e2)) {
      if (!it->is_directory(e2)) {
        has_file = true;
        break;
      }
    }
    // An error during the walk also ends the loop with no file found, so the folder is removed
    // only when the walk came through without one.
    if (!has_file && !e2) fs::remove_all(e.path(), e2);
  }
}

}  // namespace

Downloads::Downloads(DownloadOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // A free-space function given in the options is kept; the real volume is asked only when none
  // was set.
  if (!options_.free_space) options_.free_space = volume_free;
}

// Looked up anew on each call, so a changed setting counts for the next start. A running download
// keeps the paths it was given.
fs::path Downloads::model_dir() const { return options_.model_dir ? options_.model_dir() : settings::current()->model_dir; }

json Downloads::download_status() const {
  const Shared& s = *shared_;
  // One lock covers all the fields, so the percent, bytes and status in an answer belong to the
  // same moment.
  std::lock_guard lock(s.mutex);
  return json{{"status", s.status},
              {"repo", opt(s.repo)},
              {"name", opt(s.name)},
              {"percent", opt(s.percent)},
              {"total_gb", opt(s.total_gb)},
              {"downloaded_gb", opt(s.downloaded_gb)},
              {"error", opt(s.error)},
              {"downloaded_bytes", opt(s.downloaded_bytes)},
              {"total_bytes", opt(s.total_bytes)},
              {"speed_mb_s", s.status == "downloading" ? opt(s.speed_mb_s) : json(nullptr)},
              {"error_en", opt(s.error_en)}};
}

std::optional<std::string> Downloads::downloading_pytorch() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->status != "downloading" || shared_->kind != "pytorch") return std::nullopt;
  // This is the bare folder name below "pytorch", not a path.
  return shared_->pytorch_folder;
}

std::vector<std::string> Downloads::downloading_gguf() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->status != "downloading" || shared_->kind != "gguf") return {};
  // These are plain file names without the repository's subfolders, matching where the files lie
  // once they are moved up.
  return shared_->gguf_names;
}

bool Downloads::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // Returns true at once when nothing runs and false when the limit passes first. finish() and
  // fail() do the waking; the worker may still be printing its closing console line at that point.
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->status != "downloading"; });
}

namespace {

// The starts call this with start_lock held, so no other start can switch the state to downloading
// between this test and begin().
void refuse_busy(const Downloads::Shared& s) {
  std::lock_guard lock(s.mutex);
  if (s.status == "downloading") {
    const std::string r = s.repo.value_or("");
    throw core::BiRuntimeError("已有下載進行中:" + r + "(請等它完成或失敗)",
                               "A download is already in progress: " + r + " (wait for it to finish or fail)");
  }
}

void refuse_space(uint64_t total, const std::optional<uint64_t>& free) {
  if (total == 0 || !free) return;
  // A listed total of 10 GB needs 11 GB free. A total of 0 or an unreadable free space skips the
  // test.
  if (static_cast<double>(*free) < kSpaceFactor * static_cast<double>(total)) {
    const std::string need = core::format_fixed(total / 1e9, 1), have = core::format_fixed(*free / 1e9, 1);
    throw core::BiRuntimeError("磁碟空間不足:需約 " + need + " GB,可用 " + have + " GB",
                               "Not enough disk space: need ~" + need + " GB, " + have + " GB available");
  }
}

}  // namespace

// Checks come in order of cost: the id's form, a running download, the target folder, then the hub
// listing and the free space. Up to begin() a throw leaves the status as it was. From there the
// worker owns the outcome and the caller gets its answer while the transfer runs.
json Downloads::start_download(const std::string& repo_id, const std::string& token) {
  const std::string trimmed = core::trim(repo_id);
  if (trimmed.find('/') == std::string::npos) throw repo_id_error();
  const auto repo = checked_repo_id(trimmed);
  if (!repo) throw repo_id_error();

  std::lock_guard start(shared_->start_lock);
  refuse_busy(*shared_);
  const std::string name = _safe_model_name(*repo);
  const fs::path dest = model_dir() / "pytorch" / name;
  const auto same_name = [&] {
    return core::BiRuntimeError("已經有同名模型「" + name + "」,不重覆下載(要重下請先移除該資料夾)",
                                "A model named “" + name + "” already exists; not re-downloading (remove its folder to re-download)");
  };
  std::error_code ec;
  // config.json is the mark of a model that is already there. A folder without it goes on to the
  // repository test below, so a broken-off download can be started again.
  if (fs::exists(dest / "config.json", ec)) throw same_name();
  // A folder that holds another repository's partial download is never mixed with this one.
  if (const auto recorded = core::read_file_if_exists(dest / ".cache" / kRepoRecord)) {
    // Compared without regard to ASCII case, so the same repository typed with other capitals may
    // go on in its own folder.
    if (core::ascii_lower(core::trim(*recorded)) != core::ascii_lower(*repo)) throw same_name();
  }

  std::vector<HubFile> files;
  try {
    files = list_files(*repo, effective_token(token));
  } catch (const std::exception& e) {
    const std::string why = e.what();
    throw core::BiRuntimeError("讀不到這個模型(可能不存在、需要授權,或 token 不對):" + why,
                               "Cannot access this model (it may not exist, need authorization, or the token is wrong): " + why);
  }
  uint64_t total = 0;
  std::vector<HubFile> wanted;
  for (const auto& f : files) {
    // A file without a listed size adds nothing to the total; UnlistedRoom limits such files while
    // they arrive.
    total += f.size.value_or(0);
    const bool skipped = std::any_of(SKIP_PATTERNS().begin(), SKIP_PATTERNS().end(),
                                     [&](const std::string& p) { return matches_pattern(f.path, p); });
    if (skipped) continue;
    refuse_unsafe_path(f.path);
    wanted.push_back(f);
  }
  // The model folder need not exist yet, because volume_space() climbs to the nearest parent that
  // does.
  refuse_space(total, options_.free_space(model_dir()));
  // Reached only after the hub listing worked with this token, so a token that made the listing
  // fail is not saved.
  save_token(token);
  shared_->begin("pytorch", *repo, name, total);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pytorch_folder = name;
  }

  const std::string use_token = effective_token(token);
  const auto period = options_.poll;
  // Shared by pointer because the check is copied as a function object; each copy must add to the
  // same counters.
  auto room = std::make_shared<UnlistedRoom>(options_.free_space, model_dir(), total);
  // Everything is captured by value and `this` is left out, since the thread is detached and may
  // outlive both this call and the Downloads object.
  std::thread([shared = shared_, repo = *repo, dest, wanted, use_token, period, room] {
    std::unique_ptr<ProgressThread> progress;
    try {
      fs::create_directories(dest / ".cache");
      // Written before the first file, so that a download broken off at any later point still
      // leaves the name of its repository for the next start to compare.
      core::atomic_write(dest / ".cache" / kRepoRecord, repo + "\n");
      progress = std::make_unique<ProgressThread>(shared, period, [dest] { return folder_bytes(dest); });
      const RoomCheck check = [room](const std::string& path, uint64_t bytes) { return (*room)(path, bytes); };
      for (const auto& f : wanted) download_file(repo, f.path, dest, use_token, f.size, check);
      progress->stop();
      std::error_code ec;
      // Without this file the folder would count as unfinished at the next start, so the download
      // is reported as failed although the files arrived.
      if (!fs::is_regular_file(dest / "config.json", ec)) {
        throw core::BiRuntimeError("下載完成,但資料夾裡沒有 config.json:這個 repo 可能不是 PyTorch 伺服器能載入的模型",
                                   "The download finished but config.json is missing: this repo may not hold a model "
                                   "the PyTorch server can load");
      }
      shared->finish(folder_bytes(dest));
      core::say("  [model-download] 完成:" + core::one_line(repo) + " → " + core::one_line(dest.string()));
    } catch (const std::exception& e) {
      // Still null when creating the folder or writing the record failed, as the progress thread
      // starts after them.
      if (progress) progress->stop();
      const auto [zh, en] = texts_of(e);
      shared->fail(zh, en);
      core::say("  [model-download] 失敗:" + core::one_line(repo) + ":" + core::one_line(cut(zh, 300)));
    }
  }).detach();

  return json{{"started", true}, {"name", name}, {"total_gb", total > 0 ? json(round_to(total / 1e9, 2)) : json(nullptr)}};
}

// Takes no lock and leaves the state alone, so files can be listed while a download runs. Hub
// errors reach the caller as they are, without the wrapping start_download() gives them.
json Downloads::list_gguf_repo_files(const std::string& repo_id, const std::string& token) {
  const std::string trimmed = core::trim(repo_id);
  if (trimmed.find('/') == std::string::npos) throw gguf_repo_id_error();
  const auto repo = checked_repo_id(trimmed);
  if (!repo) throw gguf_repo_id_error();
  std::vector<HubFile> files = list_files(*repo, effective_token(token));
  std::vector<HubFile> ggufs;
  for (auto& f : files) {
    if (is_gguf_name(f.path)) ggufs.push_back(f);
  }
  if (ggufs.empty()) throw no_gguf_error();
  // Sorted without regard to case; the stable sort leaves names that differ only in case in the
  // order the hub gave.
  std::stable_sort(ggufs.begin(), ggufs.end(),
                   [](const HubFile& a, const HubFile& b) { return core::lower(a.path) < core::lower(b.path); });
  json out = json::array();
  for (const auto& f : ggufs) {
    // A listed size of 0 is treated like a missing one and shown as null.
    const bool sized = f.size && *f.size > 0;
    out.push_back({{"file", f.path}, {"size_gb", sized ? json(round_to(*f.size / 1e9, 2)) : json(nullptr)}});
  }
  return out;
}

// Same course as start_download(), but with a choice of files first: a given name brings its
// shards with it, and no name is accepted only when the repository holds a single model. The files
// land in a folder shared with other models, so progress is counted as growth and not as folder
// size.
json Downloads::start_gguf_download(const std::string& repo_id, const std::string& file_name, const std::string& token) {
  const std::string trimmed = core::trim(repo_id);
  if (trimmed.find('/') == std::string::npos) throw gguf_repo_id_error();
  const auto repo = checked_repo_id(trimmed);
  if (!repo) throw gguf_repo_id_error();

  std::lock_guard start(shared_->start_lock);
  refuse_busy(*shared_);
  const std::vector<HubFile> files = list_files(*repo, effective_token(token));
  std::vector<std::string> candidates;
  std::map<std::string, std::optional<uint64_t>> sizes;  // as listed; nothing when the hub gave none
  for (const auto& f : files) {
    if (!is_gguf_name(f.path)) continue;
    candidates.push_back(f.path);
    sizes[f.path] = f.size;
  }
  if (candidates.empty()) throw no_gguf_error();
  // Sorted so that the choice offered in the error text and the download order do not depend on
  // the order of the hub's listing.
  std::sort(candidates.begin(), candidates.end());

  std::vector<std::string> targets;
  const std::string wanted = core::trim(file_name);
  if (!wanted.empty()) {
    if (std::find(candidates.begin(), candidates.end(), wanted) == candidates.end()) {
      throw core::BiRuntimeError("repo 裡沒有這個檔:" + wanted, "This file is not in the repo: " + wanted);
    }
    targets = _shard_siblings(wanted, candidates);
  } else {
    std::set<std::string> bases;
    // Shards of one model reduce to the same base. One base therefore means that all candidates
    // belong together and are fetched; with more, the caller has to pick.
    for (const auto& c : candidates) bases.insert(_shard_base(c));
    if (bases.size() > 1) {
      throw core::BiRuntimeError("這個 repo 有多個 GGUF 檔,請指定檔名(用「列出檔案」挑一個):\n" + core::join(candidates, "、"),
                                 "This repo has multiple GGUF files; specify a filename (use “List files” to pick one): " +
                                     core::join(candidates, ", "));
    }
    targets = candidates;
  }
  for (const auto& t : targets) refuse_unsafe_path(t);

  uint64_t total = 0;
  for (const auto& t : targets) total += sizes[t].value_or(0);
  save_token(token);
  const fs::path gguf = model_dir() / "gguf";
  refuse_space(total, options_.free_space(model_dir()));

  const std::string name = _shard_base(fs::path(targets.front()).filename().string());
  // Measured before the worker starts: with 20 GB there already, a folder of 23 GB later means 3
  // GB downloaded.
  const uint64_t baseline = folder_bytes(gguf);
  shared_->begin("gguf", *repo, name, total);
  {
    std::lock_guard lock(shared_->mutex);
    // Recorded without subfolders, the way the files are named after the move, so that
    // downloading_gguf() can be compared with names in the folder.
    for (const auto& t : targets) shared_->gguf_names.push_back(fs::path(t).filename().string());
  }

  const std::string use_token = effective_token(token);
  const auto period = options_.poll;
  auto room = std::make_shared<UnlistedRoom>(options_.free_space, model_dir(), total);
  std::thread([shared = shared_, repo = *repo, gguf, targets, sizes, use_token, period, baseline, room] {
    std::unique_ptr<ProgressThread> progress;
    const auto growth = [gguf, baseline] {
      const uint64_t now = folder_bytes(gguf);
      // If another model is deleted meanwhile the folder can fall below the baseline; the unsigned
      // difference would wrap, so 0 is reported.
      return now > baseline ? now - baseline : 0;
    };
    try {
      fs::create_directories(gguf);
      progress = std::make_unique<ProgressThread>(shared, period, growth);
      const RoomCheck check = [room](const std::string& path, uint64_t bytes) { return (*room)(path, bytes); };
      for (const auto& t : targets) {
        // The captured map is const inside the lambda, so at() is needed here; each target was
        // taken from the listing that filled the map.
        const fs::path landed = download_file(repo, t, gguf, use_token, sizes.at(t), check);
        // A file that landed at gguf/q4/m.gguf is moved to gguf/m.gguf; one already at the top is
        // left alone.
        const fs::path flat = gguf / landed.filename();
        if (landed != flat) {
          std::error_code ec;
          fs::rename(landed, flat, ec);  // a failed move leaves the file where it landed
        }
      }
      // Runs after the last move, when the subfolders have been emptied. A subfolder whose file
      // could not be moved still holds it and stays.
      remove_emptied_subfolders(gguf);
      progress->stop();
      // Measured once more after the progress thread has ended, so the final count does not lag
      // behind by a polling period.
      shared->finish(growth());
      core::say("  [gguf-download] 完成:" + core::one_line(repo) + " → " + core::one_line(gguf.string()) + "(" +
                std::to_string(targets.size()) + " 檔,已攤平)");
    } catch (const std::exception& e) {
      if (progress) progress->stop();
      const auto [zh, en] = texts_of(e);
      shared->fail(zh, en);
      core::say("  [gguf-download] 失敗:" + core::one_line(repo) + ":" + core::one_line(cut(zh, 300)));
    }
  }).detach();

  json listed = json::array();
  // The answer lists the paths as the repository has them, subfolders included, unlike the plain
  // names kept in the state.
  for (const auto& t : targets) listed.push_back(t);
  return json{{"started", true},
              {"name", name},
              {"files", listed},
              {"total_gb", total > 0 ? json(round_to(total / 1e9, 2)) : json(nullptr)}};
}

}  // namespace kb::backends
