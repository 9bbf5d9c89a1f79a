/*
 * Runs one llama-server child process and keeps the model and options it was last started with. A
 * start finds the program and the GGUF file, ends the previous child, launches a new one with a
 * command line built from the options, and polls until it answers, exits or runs out of time.
 * start_lock_ makes starts and stops take turns and is taken before state_mutex_, which guards the
 * child and the fields status reports. Slow work, such as waiting for a child to end, is kept
 * outside state_mutex_ so that status can still answer.
 */
#include "backends/llamacpp_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

#ifdef _WIN32
const char* const kBinName = "llama-server.exe";
#else
const char* const kBinName = "llama-server";
#endif

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A numeric option's value as written, or nothing when the option is left out.
std::optional<std::string> option_value(const json& params, const char* key) {
  if (!params.contains(key)) return std::nullopt;
  const json& v = params[key];
  // Zero, false, null and empty text all mean "leave the option out", so the server's own default
  // applies: a ctx of 0 adds no -c. True becomes "1".
  if (v.is_null() || v.is_boolean()) {
    if (v.is_boolean() && v.get<bool>()) return "1";
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    if (v.get<int64_t>() == 0) return std::nullopt;
    return std::to_string(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == 0) return std::nullopt;
    // A whole number that arrives as a float is written without its fraction, so 4096.0 gives
    // "4096" while 0.5 stays "0.5". Below 1e15 the conversion to int64_t is exact.
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return core::dump_compact(v);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty() || s == "0") return std::nullopt;
    return s;
  }
  return std::nullopt;
}

std::string lower_text(const json& params, const char* key, const std::string& fallback) {
  const std::string v = core::ascii_lower(core::get_string(params, key));
  return v.empty() ? fallback : v;
}

// A key that is present decides even when its value is false: jinja set to false gives --no-jinja
// although the fallback is true.
bool flag_or(const json& params, const char* key, bool fallback) {
  if (!params.contains(key)) return fallback;
  return core::truthy(params[key]);
}

// The log lines read for the reason of a failed start.
constexpr size_t kReasonTailLines = 40;

bool is_executable_file(const fs::path& p) {
  // The file type is tested too, because a directory usually passes the X_OK test.
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// Two passes: the first line from the top that looks like an error wins, as later errors are often
// only its consequences; failing that, the last line with any text. " E " is looked for after
// trimming, so it must stand inside the line. Empty text means the log had nothing to say.
std::string failure_line(const std::string& tail) {
  const auto lines = core::split_lines(tail);
  for (const auto& raw : lines) {
    const std::string line = core::trim(raw);
    if (core::contains(line, " E ") || core::contains(core::ascii_lower(line), "error:")) return line;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::string line = core::trim(*it); !line.empty()) return line;
  }
  return "";
}

// Only flash_attn "off" together with a kv_type other than f16 is refused. A missing flash_attn
// reads as "auto" and passes, and so does "off" with no kv_type, which reads as f16.
std::optional<std::pair<std::string, std::string>> params_refusal(const json& params) {
  const std::string fa = lower_text(params, "flash_attn", "auto");
  const std::string kv = lower_text(params, "kv_type", "f16");
  if (fa != "off" || kv == "f16") return std::nullopt;
  return std::pair{"V 快取量化(kv_type " + kv + ")需要 flash attention:請把 flash_attn 設為 on 或 auto,或把 kv_type 改回 f16。",
                   "A quantised V cache (kv_type " + kv +
                       ") needs flash attention: set flash_attn to on or auto, or kv_type back to f16."};
}

// The base that the saved options are laid over. llama_command_line does not look here: a key
// missing from its params follows that function's own fallbacks, so leaving out ngl adds no -ngl
// rather than 99.
const json& _LLAMA_DEFAULTS() {
  static const json defaults = {{"ctx", 0},          {"ngl", 99},         {"threads", 0},   {"batch", 0},
                                {"parallel", 0},     {"flash_attn", "auto"}, {"jinja", true}, {"kv_type", "f16"},
                                {"no_mmap", false},  {"mmproj", ""},      {"mmproj_offload", true}};
  return defaults;
}

std::vector<std::string> llama_command_line(const fs::path& bin, const fs::path& model_file, int port,
                                            const json& params,
                                            const std::function<std::optional<fs::path>(const std::string&)>& find_gguf) {
  // Each element is one argument, so paths with spaces need no quoting. The loopback address keeps
  // the server reachable from this machine only, and base_url relies on it.
  std::vector<std::string> argv = {bin.string(), "-m", model_file.string(), "--host", "127.0.0.1",
                                   "--port", std::to_string(port)};
  const std::pair<const char*, const char*> numeric[] = {
      {"ctx", "-c"}, {"ngl", "-ngl"}, {"threads", "-t"}, {"batch", "-b"}, {"parallel", "-np"}};
  for (const auto& [key, opt] : numeric) {
    std::optional<std::string> v = option_value(params, key);
    // Left to itself the server picks four slots sharing one cache, so a build call and a
    // chat at once can overflow what each fits alone: the slots are always named.
    if (!v && std::string_view(key) == "parallel") v = std::to_string(kDefaultSlots);
    if (v) {
      argv.push_back(opt);
      argv.push_back(*v);
    }
  }
  const std::string fa = lower_text(params, "flash_attn", "auto");
  // Any other text leaves -fa out, so the server chooses for itself.
  if (fa == "on" || fa == "off" || fa == "auto") {
    argv.push_back("-fa");
    argv.push_back(fa);
  }
  const std::string kv = lower_text(params, "kv_type", "f16");
  // For {"ctx": 8192, "kv_type": "q8_0"} the options after the port are -c 8192, -np with
  // kDefaultSlots, -fa auto, -ctk q8_0 -ctv q8_0 and --jinja. The keys and the values of the cache
  // share one type.
  if (kv != "f16") {
    argv.insert(argv.end(), {"-ctk", kv, "-ctv", kv});
  }
  if (flag_or(params, "no_mmap", false)) argv.push_back("--no-mmap");
  const std::string mmproj = core::trim(core::get_string(params, "mmproj"));
  if (!mmproj.empty()) {
    // A projector that cannot be found does not stop the start: the text model still loads. The
    // offload switch has a meaning only beside --mmproj, so it is added only here.
    if (auto found = find_gguf(mmproj)) {
      argv.push_back("--mmproj");
      argv.push_back(found->string());
      if (!flag_or(params, "mmproj_offload", true)) argv.push_back("--no-mmproj-offload");
    } else {
      core::say("  [llama] 找不到投影器 " + mmproj + ",這次不載入(圖片不會被分析)");
    }
  }
  argv.push_back(flag_or(params, "jinja", true) ? "--jinja" : "--no-jinja");
  return argv;
}

// A URL without a usable port leaves port_ empty instead of throwing, so the manager can still be
// built and report its status; the health probe then finds nothing, and start raises the error.
// Saved options are laid over the defaults key by key, so an older settings file that lacks a key
// keeps that default.
LlamaCppManager::LlamaCppManager(LlamaOptions options)
    : options_(std::move(options)),
      paths_(options_.paths.resolved()),
      url_(options_.url ? *options_.url : settings::current()->llm_server_url),
      port_([this]() -> std::optional<int> {
        try {
          return port_of_url(url_);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }()),
      health_([this]() -> std::optional<json> {
        if (!port_) return std::nullopt;
        return probe_health(base_url(), false);
      }),
      saved_params_(_LLAMA_DEFAULTS()) {
  if (auto saved = read_settings_file(paths_.config_dir / "llamacpp_config.json")) {
    if ((*saved)["model"].is_string()) saved_model_ = (*saved)["model"].get<std::string>();
    if (saved->contains("params") && (*saved)["params"].is_object()) {
      for (const auto& [k, v] : (*saved)["params"].items()) saved_params_[k] = v;
    }
  }
}

LlamaCppManager::~LlamaCppManager() {
  std::lock_guard lock(state_mutex_);
  // A server left running would be met by a later start as one this system did not start, and
  // would block it.
  if (proc_) proc_->kill();
}

// Takes only the port from the configured URL; the host is fixed because the child listens on
// loopback. Without a port the result ends in ":0".
std::string LlamaCppManager::base_url() const { return "http://127.0.0.1:" + std::to_string(port_.value_or(0)); }

// The order is the order of preference. Paths are compared normalised and in lower case, so a
// model_dir of /app/./Model and a program_dir of /app give /app/Model once instead of two walks
// over the same tree.
std::vector<fs::path> LlamaCppManager::_llama_search_roots() const {
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const fs::path& p : {paths_.model_dir, paths_.program_dir / "llama", paths_.program_dir / "Model"}) {
    const std::string key = core::ascii_lower(p.lexically_normal().string());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(p);
  }
  return out;
}

std::optional<fs::path> LlamaCppManager::_find_llama_bin() const {
  for (const auto& root : _llama_search_roots()) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> hits;
    // Folder links are not followed, and the model folders and caches are skipped:
    // nothing downloaded is ever run.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // An error while walking ends this root's search but keeps the hits found so far.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string leaf = p.filename().string();
      std::error_code e2;
      if (it->is_directory(e2) && !it->is_symlink(e2)) {
        if (leaf == "pytorch" || leaf == "gguf" || leaf == ".cache") it.disable_recursion_pending();
        continue;
      }
      if (leaf == kBinName && is_executable_file(p)) hits.push_back(p);
    }
    if (!hits.empty()) {
      // Directory order is not defined, so sorting makes the choice repeatable when a root holds
      // several builds. The first root with a hit ends the search.
      std::sort(hits.begin(), hits.end());
      return hits.front();
    }
  }
  const std::string configured = settings::current()->llama_server_bin;
  if (!configured.empty()) {
    std::error_code ec;
    if (fs::exists(configured, ec) && is_executable_file(configured)) return fs::path(configured);
    // Only a bare name is looked up as a program. A setting with a slash is a path, and has
    // already failed the test above.
    if (configured.find('/') == std::string::npos) {
      if (auto found = core::find_program(configured)) return found;
    }
  }
  return std::nullopt;
}

fs::path LlamaCppManager::_gguf_dir() const { return paths_.model_dir / "gguf"; }

std::optional<fs::path> LlamaCppManager::_bundled_gguf_dir() const {
  const fs::path p = paths_.program_dir / "Model" / "gguf";
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

std::vector<fs::path> LlamaCppManager::_gguf_roots() const {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(_gguf_dir(), ec)) out.push_back(_gguf_dir());
  if (auto bundled = _bundled_gguf_dir()) {
    // fs::equivalent compares the folders themselves, so one folder reached under two names or
    // through a link is listed once.
    if (out.empty() || !fs::equivalent(out.front(), *bundled, ec)) out.push_back(*bundled);
  }
  return out;
}

// Only the last component of the name counts, so a folder part has no effect, and the file must
// lie directly in one of the gguf folders. The model folder comes first, so its copy wins over a
// bundled one of the same name.
std::optional<fs::path> LlamaCppManager::_find_gguf(const std::string& name) const {
  const std::string leaf = core::last_component_or_empty(name);
  if (leaf.empty()) return std::nullopt;
  for (const auto& root : _gguf_roots()) {
    std::error_code ec;
    if (fs::is_regular_file(root / leaf, ec)) return root / leaf;
  }
  return std::nullopt;
}

void LlamaCppManager::set_error(const std::string& zh, const std::string& en) {
  // Takes the lock itself, so it is called with state_mutex_ free. Both languages change together,
  // and two empty texts clear the error.
  std::lock_guard lock(state_mutex_);
  error_ = zh;
  error_en_ = en;
}

void LlamaCppManager::write_settings() {
  // Does not lock: start and save_settings both call it with state_mutex_ held, which keeps the
  // model and its options consistent in the file.
  write_settings_file(paths_.config_dir / "llamacpp_config.json",
                      json{{"model", opt_json(saved_model_)}, {"params", saved_params_}});
}

// The program, the model, the URL and the options are checked before anything is stopped, so a
// request that fails these checks leaves a running server alone. From the lock onwards the old
// server is given up, whether or not the new one comes up.
json LlamaCppManager::start(const std::string& model, const json& params, double timeout_sec) {
  const auto bin = _find_llama_bin();
  if (!bin) {
    std::string list;
    for (const auto& r : _llama_search_roots()) list += "    " + r.string() + "\n";
    throw core::BiRuntimeError(
        "找不到 llama-server 執行檔。已經找過這些位置:\n" + list +
            "\n請把 llama.cpp 的 bin 資料夾(裡面要有 llama-server.exe)放到上面任何一個位置底下。",
        "llama-server executable not found. Looked in:\n" + list +
            "\nPut the llama.cpp bin folder (the one containing llama-server.exe) under any of the paths above.");
  }
  const auto file = _find_gguf(model);
  if (!file) throw core::BiFileNotFoundError("找不到 GGUF 模型:" + model, "GGUF model not found: " + model);
  // Called for its exception: the constructor turned the same failure into an empty port_, which
  // is dereferenced further down.
  port_of_url(url_);
  if (auto refusal = params_refusal(params)) {
    set_error(refusal->first, refusal->second);
    throw core::BiRuntimeError(refusal->first, refusal->second);
  }

  // Held until the start has succeeded or failed, so a second start waits here and then replaces
  // the first one's server.
  std::lock_guard start(start_lock_);
  set_error("", "");
  bool held_running;
  {
    std::lock_guard lock(state_mutex_);
    held_running = proc_ && proc_->running();
  }
  // A healthy answer while no child of ours is running comes from some other process, and the new
  // server could not bind the same port.
  if (!held_running && health_.get(true)) {
    const std::string p = std::to_string(*port_);
    const std::string zh = "port " + p + " 已經有 llama.cpp 在跑,但不是本系統啟動的。請先手動關閉它,再從這裡啟動。";
    const std::string en = "Port " + p +
                           " already has a llama.cpp running that this system did not start. Please close it "
                           "manually, then start from here.";
    set_error(zh, en);
    throw core::BiRuntimeError(zh, en);
  }
  // stop_child and not stop, because start_lock_ is already held here. It also clears loading_, so
  // loading_ can be set only afterwards.
  stop_child();
  {
    std::lock_guard lock(state_mutex_);
    loading_ = true;
  }
  health_.clear();
  auto end_loading = [this] {
    std::lock_guard lock(state_mutex_);
    loading_ = false;
  };

  core::ProcessOptions o;
  o.argv = llama_command_line(*bin, *file, *port_, params, [this](const std::string& n) { return _find_gguf(n); });
  o.cwd = bin->parent_path();
  o.capture_stdout = false;
  o.capture_stderr = false;
  const fs::path log = log_path();
  log_child_to(o, log);
  auto child = std::make_unique<core::ChildProcess>();
  try {
    child->start(o);
  } catch (const std::exception& e) {
    end_loading();
    const std::string zh = std::string("啟動失敗:") + e.what();
    const std::string en = std::string("Failed to start: ") + e.what();
    set_error(zh, en);
    throw core::BiRuntimeError(zh, en);
  }
  {
    std::lock_guard lock(state_mutex_);
    proc_ = std::move(child);
    current_model_ = model;
    current_params_ = params;
    // Cleared along with the change of child, so an exit during loading is not taken for one after
    // readiness: the loop below reports the former, note_exit the latter.
    ready_ = false;
    exit_noted_ = false;
  }
  const double deadline = core::monotonic_seconds() + timeout_sec;
  for (;;) {
    std::optional<int> rc;
    {
      std::lock_guard lock(state_mutex_);
      // The exit is looked at before the health, so a child that dies at once is reported on that
      // turn instead of after the whole timeout.
      rc = proc_->returncode();
      if (rc) {
        loading_ = false;
        current_model_.reset();
        proc_.reset();  // this exit is the start's failure, reported below
      }
    }
    if (rc) {
      // Without a log opened for this child the file on disk could hold an earlier run's lines, so
      // the exit code is the reason then. It is also used when the log is empty.
      std::string reason = o.log_file ? failure_line(_read_tail(log, kReasonTailLines)) : "";
      if (reason.empty()) reason = "exit " + std::to_string(*rc);
      std::string zh = "llama-server 啟動失敗:" + reason;
      std::string en = "llama-server failed to start: " + reason;
      // The argument parser's own words for an option it does not know: a build older
      // than the command line needs.
      if (core::contains(reason, "invalid argument")) {
        zh += "(這個 llama.cpp 版本太舊,不認得這個選項;請換成 2025 年 9 月以後的版本)";
        en += " (this llama.cpp build is too old for this option; use a build from September 2025 or later)";
      }
      set_error(zh, en);
      throw core::BiRuntimeError(zh, en);
    }
    if (health_.get(true)) {
      std::lock_guard lock(state_mutex_);
      loading_ = false;
      ready_ = true;
      if (!model.empty()) saved_model_ = model;
      // Merged, not replaced: with ctx 0 and ngl 99 saved, a start with only ctx 8192 saves ctx
      // 8192 and keeps ngl 99. current_params_ holds just what was passed.
      for (const auto& [k, v] : params.items()) saved_params_[k] = v;
      try {
        write_settings();
      } catch (const std::exception& e) {
        // The server runs; only the one-click default is not kept for the next start.
        core::say("  [llama] 啟動設定無法寫入 llamacpp_config.json:" + core::console_text(e));
      }
      return json{{"model", model}, {"backend", "llamacpp"}, {"status", "ready"}, {"params", params}};
    }
    // The deadline is looked at only after the exit and health checks, so even a timeout of 0 gets
    // one look at the child.
    if (!sleep_toward(deadline, options_.wait_step)) break;
  }
  end_loading();
  // A server that may still be loading is ended too, so that it does not keep the port and memory
  // after the start was reported as failed.
  stop_child();
  const std::string limit = core::format_fixed(timeout_sec, 0);
  const std::string zh = "啟動逾時(" + limit + " 秒內未就緒)";
  const std::string en = "Startup timed out (not ready within " + limit + " s)";
  set_error(zh, en);
  throw core::BiTimeoutError(zh, en);
}

void LlamaCppManager::stop_child() {
  std::unique_ptr<core::ChildProcess> p;
  {
    std::lock_guard lock(state_mutex_);
    // The child is taken out under the lock and waited for outside it. From this moment status and
    // running_model see no server, even while the process is still ending.
    p = std::move(proc_);
    current_model_.reset();
    loading_ = false;
  }
  if (!p) return;
  end_child(*p, options_.stop_wait);
  health_.clear();
}

void LlamaCppManager::stop() {
  // Waits for a start in progress to finish before stopping its server; it does not cut the start
  // short.
  std::lock_guard start(start_lock_);
  stop_child();
}

// Gives an exit after readiness a reason, since no start is waiting to report it. The text reads
// "exit 1, <log line>", or just "exit 1" when the log is empty. status calls this before taking
// state_mutex_, which is locked in here.
void LlamaCppManager::note_exit() {
  const std::optional<int> rc = exit_after_ready(state_mutex_, proc_, ready_, exit_noted_);
  if (!rc) return;
  const std::string last = failure_line(_read_tail(log_path(), kReasonTailLines));
  const std::string code = "exit " + std::to_string(*rc);
  const std::string why = last.empty() ? code : code + ", " + last;
  set_error("llama-server 已結束(" + why + ")", "llama-server exited (" + why + ")");
  core::say("  [llama] llama-server 已結束(" + why + ")");
}

// Does not take start_lock_, so it need not wait for a start that is still polling.
void LlamaCppManager::shutdown() { end_child_now(state_mutex_, proc_, options_.shutdown_wait); }

bool LlamaCppManager::is_healthy() { return health_.get().has_value(); }

json LlamaCppManager::load_progress() const {
  const std::string tail = core::ascii_lower(_read_tail(log_path(), 40));
  // The tests run from the earliest phase to the latest and the last match stays, so a tail with
  // both the loading and the listening lines reports the later one. The log gives no usable share,
  // so percent is null.
  std::string phase = "啟動中";
  if (core::contains(tail, "load_tensors") || core::contains(tail, "loading model")) phase = "載入權重";
  // Only readiness counts: the server names its HTTP threads before the weights load.
  if (core::contains(tail, "server is listening")) phase = "即將就緒";
  return json{{"phase", phase}, {"percent", nullptr}};
}

json LlamaCppManager::saved_params() const {
  std::lock_guard lock(state_mutex_);
  return saved_params_;
}

json LlamaCppManager::status() {
  // The health probe and the search for the program may take time, so both are done before the
  // lock.
  const bool healthy = health_.get().has_value();
  const json flags = _role_flags("llamacpp");
  const std::string role = flags["assigned_role"].get<std::string>();
  const bool has_bin = _find_llama_bin().has_value();
  json out;
  bool show_loading;
  note_exit();
  {
    std::lock_guard lock(state_mutex_);
    const bool managed = proc_ && proc_->running();
    std::optional<std::string> saved = saved_model_;
    // A saved model whose file is gone is reported as null, but saved_model_ keeps the name, so it
    // shows again once the file is back.
    if (saved && !_find_gguf(*saved)) saved.reset();
    out = json{{"backend", "llamacpp"},
               {"role", role.empty() ? "未指派" : role},
               {"url", base_url()},
               {"use_for_build", flags["use_for_build"]},
               {"use_for_chat", flags["use_for_chat"]},
               {"enabled", settings::backend_enabled("llamacpp")},
               {"healthy", healthy},
               {"managed", managed},
               {"external", healthy && !managed},
               {"has_bin", has_bin},
               {"current_model", managed ? opt_json(current_model_) : json(nullptr)},
               {"params", saved_params_},
               {"running_params", managed ? current_params_ : json(nullptr)},
               {"saved_model", opt_json(saved)},
               {"error", error_.empty() ? json(nullptr) : json(error_)},
               {"error_en", error_en_.empty() ? (error_.empty() ? json(nullptr) : json(error_)) : json(error_en_)}};
    // Covers a start in progress and a child of ours that runs without answering. The log is read
    // after the lock is released.
    show_loading = loading_ || (managed && !healthy);
  }
  if (show_loading) out["loading"] = load_progress();
  return out;
}

json LlamaCppManager::save_settings(const std::string& model, const json& params) {
  std::lock_guard lock(state_mutex_);
  // An empty model clears the saved choice, while the options are merged key by key. The running
  // server is not touched. Unlike in start, a failed write reaches the caller, since saving is all
  // that was asked for.
  saved_model_ = model.empty() ? std::nullopt : std::optional<std::string>(model);
  for (const auto& [k, v] : params.items()) saved_params_[k] = v;
  write_settings();
  return json{{"saved_model", opt_json(saved_model_)}, {"params", saved_params_}};
}

std::optional<std::string> LlamaCppManager::running_model() const {
  std::lock_guard lock(state_mutex_);
  // A child that has exited may still be held in proc_, so its model counts only while the process
  // runs.
  if (!proc_ || !proc_->running()) return std::nullopt;
  return current_model_;
}

std::optional<std::string> LlamaCppManager::saved_model() const {
  std::lock_guard lock(state_mutex_);
  // The name as saved, without the check for the file that status makes.
  return saved_model_;
}

}  // namespace kb::backends
