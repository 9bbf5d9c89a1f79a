/*
 * Runs one PyTorch language-model server as a child process and reports on it. switch_model()
 * checks the request, then launch_once() replaces the old child and polls its health until it
 * answers, exits or runs out of time. start_lock_ serialises switching, stopping and idle
 * unloading for their whole length; state_mutex_ guards the fields for short moments, so status()
 * can answer during a long load. Where both are needed, start_lock_ is taken first. The child's
 * pid is recorded on disk so that a later run can end a leftover.
 */
#include "backends/pytorch_manager.h"

#include "backends/child_record.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/clock.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "ingest/progress.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

const char* const kQuantDefault = "4bit";

// Surrounding quotes are trimmed too, so a path pasted in quotes still names the file.
std::string python_bin() {
  return core::trim_chars(core::trim(settings::env_text("KB_PYTHON_BIN", "")), "\"");
}

std::string whole_seconds(double v) { return core::format_fixed(v, 0); }

// Walks backwards to the last line that is not blank; gives an empty string when there is none.
std::string last_line(const std::string& text) {
  const auto lines = core::split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string t = core::trim(*it);
    if (!t.empty()) return t;
  }
  return "";
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Tells just that the configured interpreter is an existing file. Whether PyTorch is installed in
// it shows up at launch.
bool pytorch_available() {
  const std::string bin = python_bin();
  if (bin.empty()) return false;
  std::error_code ec;
  return fs::exists(bin, ec) && !fs::is_directory(bin, ec);
}

std::string pytorch_unavailable_reason() {
  if (pytorch_available()) return "";
  return "這個版本沒有內建 PyTorch 執行環境;在目標平台(AMD)上沒有 PyTorch 的 GPU 版本,llama.cpp 後端也比較快。"
         "若仍要使用這個後端,請自行準備已安裝 PyTorch 的 Python 直譯器,並在 KB_PYTHON_BIN 指定它的路徑。";
}

std::string pytorch_unavailable_reason_en() {
  if (pytorch_available()) return "";
  return "This build carries no PyTorch runtime; on the target platform (AMD) there is no GPU build of PyTorch, and "
         "the llama.cpp backend is faster. To use this backend anyway, provide a Python interpreter with PyTorch "
         "installed and name it in KB_PYTHON_BIN.";
}

// A launch whose child exited after starting; the switch retries it once in bf16.
struct PytorchServerManager::Crash : core::BiRuntimeError {
  using core::BiRuntimeError::BiRuntimeError;
};

// Members are initialised in the order of their declaration, and the lambda for port_ reads url_,
// so url_ has to stay declared before port_.
PytorchServerManager::PytorchServerManager(PytorchOptions options)
    : options_(std::move(options)),
      paths_(options_.paths.resolved()),
      url_(options_.url ? *options_.url : settings::current()->pytorch_llm_url),
      port_([this]() -> std::optional<int> {
        // A URL without a usable port must not stop construction, so port_ stays empty here.
        // switch_model() parses the URL again and lets the error out there.
        try {
          return port_of_url(url_);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }()),
      health_([this]() -> std::optional<json> {
        if (!port_) return std::nullopt;
        auto r = probe_health(base_url(), true);
        // An answer that is not a JSON object is treated as no answer, so some other service on
        // the port doesn't pass for the model server.
        if (r && !r->is_object()) return std::nullopt;
        return r;
      }) {
  // A negative setting becomes 0, which the idle loop takes as "do not unload".
  idle_limit_.store(std::max<double>(0, static_cast<double>(settings::current()->pytorch_idle_unload_sec)));
  if (auto saved = read_settings_file(paths_.config_dir / "pytorch_config.json")) {
    if ((*saved)["model"].is_string()) saved_model_ = (*saved)["model"].get<std::string>();
    const std::string q = core::get_string(*saved, "quant");
    saved_quant_ = q.empty() ? kQuantDefault : q;
    saved_force_ = core::truthy(saved->value("force", json(false)));
  }
  // A server left by an earlier run would still hold the port, and switch_model() would then
  // refuse to launch because it looks like someone else's.
  if (auto pid = end_leftover(record_path(), options_.stop_wait)) {
    core::say("  [pytorch] 結束上次執行留下的 PyTorch 伺服器(pid " + std::to_string(*pid) + ")");
  }
}

// Does not take start_lock_ here, as a launch in progress can hold that lock for its whole
// timeout.
void PytorchServerManager::shutdown() {
  end_child_now(state_mutex_, proc_, std::chrono::milliseconds(5000));
  forget_child(record_path());
}

// Wakes the idle loop first, then kills the child outright instead of going through the stop_wait
// path of stop_child().
PytorchServerManager::~PytorchServerManager() {
  request_stop();
  std::lock_guard lock(state_mutex_);
  if (proc_) proc_->kill();
  forget_child(record_path());
}

std::string PytorchServerManager::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_.value_or(0));
}

// Passes the same port that base_url() probes, and binds to the loopback address, so child and
// health check meet at one place.
std::vector<std::string> PytorchServerManager::command_line(const fs::path& model_dir, const std::string& quant,
                                                            bool force) const {
  std::vector<std::string> argv = {python_bin(),    (paths_.program_dir / "pytorch_llm_server").string(),
                                   "--model",       model_dir.string(),
                                   "--host",        "127.0.0.1",
                                   "--port",        std::to_string(port_.value_or(0)),
                                   "--quant",       quant};
  if (force) argv.push_back("--force");
  return argv;
}

// Both languages change under one lock, so status() can't pair a new text with an old translation.
void PytorchServerManager::set_error(const std::string& zh, const std::string& en) {
  std::lock_guard lock(state_mutex_);
  error_ = zh;
  error_en_ = en;
}

void PytorchServerManager::touch() { last_activity_.store(core::now_seconds()); }

// While the count is above zero, idle_unload_if_needed() leaves the child alone. An end without a
// matching begin is ignored at zero, so it can't cancel out a later chat.
void PytorchServerManager::chat_in_flight(bool begins) {
  if (begins) in_flight_.fetch_add(1);
  else if (in_flight_.load() > 0) in_flight_.fetch_sub(1);
}

json PytorchServerManager::switch_model(const std::string& model, const std::string& quant, double timeout_sec,
                                        bool force) {
  // Just the last path component is used: "a/b" looks for the folder pytorch/b.
  const std::string name = core::last_component_or_empty(model);
  const fs::path dir = paths_.model_dir / "pytorch" / name;
  std::error_code ec;
  if (name.empty() || !fs::is_directory(dir, ec)) {
    const std::string shown = name.empty() ? model : name;
    throw core::BiFileNotFoundError("找不到模型:" + shown, "Model not found: " + shown);
  }
  // What would make the launch fail is refused before anything is stopped or started.
  if (!pytorch_available()) throw core::BiRuntimeError(pytorch_unavailable_reason(), pytorch_unavailable_reason_en());
  const fs::path script = paths_.program_dir / "pytorch_llm_server";
  if (!fs::is_regular_file(script, ec)) {
    const std::string detail = script.string() + ": " + std::strerror(ENOENT);
    throw core::BiRuntimeError("找不到 Python 直譯器或 pytorch_llm_server 腳本:" + detail,
                               "Python interpreter or pytorch_llm_server script not found: " + detail);
  }
  // Called for its exception; the result is dropped. Once it passes, port_ is known to hold a
  // value, which the dereference below relies on.
  port_of_url(url_);

  // Held across both attempts, so no stop, idle unload or second switch can slip in between the
  // crash and the retry.
  std::lock_guard start(start_lock_);
  set_error("", "");
  bool held_running;
  {
    std::lock_guard lock(state_mutex_);
    held_running = proc_ && proc_->running();
  }
  // An answer while our own child runs is expected, as launch_once() will replace that child. An
  // answer without one means a foreign server holds the port, and a launch would end up talking to
  // it.
  if (!held_running && health_.get(true)) {
    const std::string p = std::to_string(*port_);
    const std::string zh = "port " + p + " 已經有伺服器在跑,但不是這支程式啟動的。請先手動關閉它,再透過這裡切換模型。";
    const std::string en = "Port " + p +
                           " already has a server running that this program did not start. Please close it manually, "
                           "then switch models from here.";
    set_error(zh, en);
    throw core::BiRuntimeError(zh, en);
  }
  try {
    return launch_once(name, quant, timeout_sec, force);
  } catch (const Crash&) {
    if (quant == "bf16") throw;
    core::say("  [pytorch] " + quant + " 啟動崩潰,自動改用 bf16 原精度重試");
  }
  return launch_once(name, "bf16", timeout_sec, force);
}

// The caller must hold start_lock_. The old child is ended first, since the new one needs its port
// and the memory it occupies.
json PytorchServerManager::launch_once(const std::string& name, const std::string& quant, double timeout_sec,
                                       bool force) {
  stop_child();
  {
    std::lock_guard lock(state_mutex_);
    loading_ = true;
  }
  // Clears loading_ on every way out, the throws included; otherwise status() would report a load
  // that has long ended.
  struct LoadingEnd {
    PytorchServerManager* m;
    ~LoadingEnd() {
      std::lock_guard lock(m->state_mutex_);
      m->loading_ = false;
    }
  } loading_end{this};
  // Drops the old child's last health answer, so it can't be taken for the new child's.
  health_.clear();
  touch();  // a launch counts as activity, so the idle loop never unloads a fresh start

  core::ProcessOptions o;
  o.argv = command_line(paths_.model_dir / "pytorch" / name, quant, force);
  std::error_code ec;
  o.cwd = fs::current_path(ec);
  // If the current folder can't be determined, no working folder is passed on.
  if (ec) o.cwd.reset();
  // Nothing reads pipes from this child; its output goes to the log file, from which
  // load_progress() and the exit messages take their text.
  o.capture_stdout = false;
  o.capture_stderr = false;
  o.end_with_parent = true;
  const fs::path log = log_path();
  log_child_to(o, log);

  // The child stays local until it has started and its pid is recorded, so a failed start leaves
  // proc_ empty.
  auto child = std::make_unique<core::ChildProcess>();
  try {
    child->start(o);
    record_child(record_path(), child->pid());
  } catch (const std::exception& e) {
    const std::string zh = std::string("找不到 Python 直譯器或 pytorch_llm_server 腳本:") + e.what();
    const std::string en = std::string("Python interpreter or pytorch_llm_server script not found: ") + e.what();
    set_error(zh, en);
    throw core::BiRuntimeError(zh, en);
  }
  {
    std::lock_guard lock(state_mutex_);
    // Set together under the lock, so status() sees child and model name as a pair. Resetting the
    // two flags lets note_exit() treat this child's exit as a new event.
    proc_ = std::move(child);
    current_model_ = name;
    current_quant_ = quant;
    ready_ = false;
    exit_noted_ = false;
  }
  // The monotonic clock keeps a change of the system time from shortening or stretching the wait.
  const double deadline = core::monotonic_seconds() + timeout_sec;
  while (core::monotonic_seconds() < deadline) {
    std::optional<int> rc;
    {
      std::lock_guard lock(state_mutex_);
      // The exit is checked before health, so a child that has died is not reported as ready
      // because something else answers on the port.
      rc = proc_->returncode();
      if (rc) current_model_.reset();
    }
    if (rc) {
      forget_child(record_path());
      const std::string tail = o.log_file ? _read_tail(log, 12) : "";
      // Exit code 3 with log output is taken as a refusal by the server: its last log line becomes
      // the message, and the plain error type avoids the bf16 retry. Code 3 without any log text
      // is handled as a crash.
      if (*rc == 3 && !tail.empty()) {
        const std::string reason = last_line(tail);
        set_error(reason, reason);
        throw core::BiRuntimeError(reason, reason);
      }
      const std::string code = std::to_string(*rc);
      std::string zh = "伺服器啟動後結束(exit code " + code + ")";
      std::string en = "The server exited after starting (exit code " + code + ")";
      if (!tail.empty()) {
        zh += "\n" + tail;
        en += "\n" + tail;
      }
      set_error(zh, en);
      throw Crash(zh, en);
    }
    if (health_.get(true)) {
      {
        std::lock_guard lock(state_mutex_);
        ready_ = true;
      }
      // Idle time is counted from here, so a slow load does not use up part of the limit.
      touch();
      return json{{"model", name}, {"quant", quant}, {"backend", "pytorch"}, {"status", "ready"}};
    }
    if (!sleep_toward(deadline, options_.wait_step)) break;
  }
  // The child is not stopped on a timeout. It stays in proc_ and may still finish loading; until
  // it answers, status() shows it as loading.
  const std::string limit = whole_seconds(timeout_sec);
  const std::string zh = "伺服器在 " + limit + " 秒內沒有就緒";
  const std::string en = "The server was not ready within " + limit + " s";
  set_error(zh, en);
  throw core::BiTimeoutError(zh, en);
}

// Callers hold start_lock_. Returns true just when the child was still running; one that had
// already exited is cleaned up too, but gives false.
bool PytorchServerManager::stop_child() {
  std::unique_ptr<core::ChildProcess> p;
  {
    std::lock_guard lock(state_mutex_);
    // Moved out under the lock and ended outside it, so status() is not held up for the length of
    // stop_wait.
    p = std::move(proc_);
    current_model_.reset();
  }
  if (!p) return false;
  const bool was_running = p->running();
  end_child(*p, options_.stop_wait);
  forget_child(record_path());
  health_.clear();
  return was_running;
}

// Covers a child that dies after it was ready; exits during loading are reported by launch_once().
// The last log line is added to the message as the likeliest cause.
void PytorchServerManager::note_exit() {
  const std::optional<int> rc = exit_after_ready(state_mutex_, proc_, ready_, exit_noted_);
  if (!rc) return;
  forget_child(record_path());
  const std::string last = last_line(_read_tail(log_path(), 12));
  const std::string why = "exit code " + std::to_string(*rc) + (last.empty() ? "" : ", " + last);
  set_error("伺服器已結束(" + why + ")", "The server exited (" + why + ")");
  core::say("  [pytorch] 伺服器已結束(" + why + ")");
}

bool PytorchServerManager::stop() {
  // Waits for a launch in progress to finish or fail before the child is stopped.
  std::lock_guard start(start_lock_);
  return stop_child();
}

bool PytorchServerManager::is_healthy() { return health_.get().has_value(); }

json PytorchServerManager::load_progress() const {
  const std::string tail = _read_tail(log_path(), 40);
  std::string phase = "準備中";
  static const std::pair<const char*, const char*> kMarkers[] = {
      {"VRAM 預檢", "檢查記憶體"}, {"commit 預檢", "檢查記憶體"}, {"載入模型", "載入權重"}, {"模型載入完成", "即將就緒"}};
  // There is no early exit, so the last marker in the table that occurs in the log tail wins,
  // wherever it stands there. The table therefore has to keep the order of the loading stages.
  for (const auto& [marker, label] : kMarkers) {
    if (tail.find(marker) != std::string::npos) phase = label;
  }
  static const core::Regex kBar(R"((\d+)\s*/\s*(\d+))");
  json percent = nullptr;
  const auto found = kBar.find_all(tail);
  // The last "done/total" pair counts, being the newest progress: "2/3" gives 67. A total of 0 or
  // a number too large for stod leaves percent null.
  if (!found.empty()) {
    try {
      const double done = std::stod(found.back().str(1));
      const double total = std::stod(found.back().str(2));
      if (total > 0) percent = static_cast<int64_t>(std::nearbyint(done / total * 100.0));
    } catch (const std::exception&) {
      percent = nullptr;
    }
  }
  return json{{"phase", phase}, {"percent", percent}};
}

json PytorchServerManager::status() {
  // Runs first, so that a child that has just died shows its error in this very answer. The health
  // check follows before state_mutex_ is taken, as probing may be slow.
  note_exit();
  const std::optional<json> record = health_.get();
  const json flags = _role_flags("pytorch");
  const std::string role = flags["assigned_role"].get<std::string>();
  json out;
  bool show_loading;
  {
    std::lock_guard lock(state_mutex_);
    const bool managed = proc_ && proc_->running();
    std::optional<std::string> saved = saved_model_;
    if (saved) {
      const std::string leaf = core::last_component_or_empty(*saved);
      std::error_code ec;
      // A saved model whose folder is gone is reported as null; saved_model_ itself is kept, so it
      // shows again if the folder returns.
      if (leaf.empty() || !fs::is_directory(paths_.model_dir / "pytorch" / leaf, ec)) saved.reset();
    }
    json gpu = nullptr;
    if (record && record->is_object() && record->contains("gpu_memory_gb")) gpu = (*record)["gpu_memory_gb"];
    // error_en falls back to the text of error when no English one is set, so a reader of either
    // field sees that something failed.
    out = json{{"backend", "pytorch"},
               {"role", role.empty() ? "未指派" : role},
               {"use_for_build", flags["use_for_build"]},
               {"use_for_chat", flags["use_for_chat"]},
               {"enabled", settings::backend_enabled("pytorch")},
               {"current_model", opt_json(current_model_)},
               {"current_quant", current_quant_},
               {"managed", managed},
               {"healthy", record.has_value()},
               {"gpu_memory_gb", gpu},
               {"idle_unload_sec", idle_limit_.load()},
               {"error", error_.empty() ? json(nullptr) : json(error_)},
               {"error_en", error_en_.empty() ? (error_.empty() ? json(nullptr) : json(error_)) : json(error_en_)},
               {"saved_model", opt_json(saved)},
               {"saved_quant", saved_quant_},
               {"saved_force", saved_force_},
               {"available", pytorch_available()},
               {"unavailable_reason", pytorch_unavailable_reason()}};
    // A living child that does not answer also counts as loading, which covers one still busy
    // after a launch timed out.
    show_loading = loading_ || (managed && !record);
  }
  if (show_loading) out["loading"] = load_progress();
  return out;
}

// Stores the choice for later and leaves a running server untouched. An empty model is saved as
// null and an empty quant as the default; whether the model exists is not checked here, but in
// status() and switch_model().
json PytorchServerManager::save_settings(const std::string& model, const std::string& quant, bool force) {
  {
    std::lock_guard lock(state_mutex_);
    saved_model_ = model.empty() ? std::nullopt : std::optional<std::string>(model);
    saved_quant_ = quant.empty() ? kQuantDefault : quant;
    saved_force_ = force;
  }
  // Built from the arguments, not from the members, so a second save running at the same time
  // can't mix its values into this file.
  const json values = {{"model", opt_json(model.empty() ? std::nullopt : std::optional<std::string>(model))},
                       {"quant", quant.empty() ? kQuantDefault : quant},
                       {"force", force}};
  write_settings_file(paths_.config_dir / "pytorch_config.json", values);
  return json{{"saved_model", values["model"]}, {"saved_quant", values["quant"]}, {"saved_force", force}};
}

bool PytorchServerManager::idle_unload_if_needed(double limit_sec) {
  // Waits out a launch, so a model can't be unloaded while it is still loading.
  std::lock_guard start(start_lock_);
  // A long answer may outlast the limit without any new activity, so open chats are tested
  // separately from the time.
  if (in_flight_.load() > 0) return false;
  bool running;
  {
    std::lock_guard lock(state_mutex_);
    running = proc_ && proc_->running();
  }
  const double last = last_activity_.load();
  // A time of 0 means no activity has been recorded yet. With a limit of 600 s and the last
  // activity 500 s ago, the model stays loaded.
  if (!running || last == 0 || core::now_seconds() - last < limit_sec) return false;
  core::say("  [pytorch] 閒置超過 " + whole_seconds(limit_sec) + " 秒,自動卸載模型釋放記憶體");
  stop_child();
  // Set after the stop, and shown through the error fields, so the user learns why the model is
  // gone.
  set_error("已閒置自動卸載(釋放記憶體);再啟動即可恢復",
            "Auto-unloaded after idling (memory released); start it again to resume");
  return true;
}

void PytorchServerManager::pytorch_idle_loop() {
  for (;;) {
    {
      std::unique_lock lock(loop_mutex_);
      // Sleeps one period, but returns at once on a stop request, also on one made before the wait
      // began.
      if (loop_cv_.wait_for(lock, options_.idle_period, [this] { return stop_requested_; })) return;
    }
    // An exception spoils just this round; leaving the thread's function, it would end the whole
    // program.
    try {
      const double limit = idle_limit_.load();
      if (limit <= 0) continue;
      // When knowledge building uses this backend, a running ingest or enrichment keeps the model
      // loaded, even if the gap between its calls exceeds the limit.
      if (settings::current()->llm_build_backend == "pytorch") {
        const ingest::ProgressRecord p = ingest::progress_snapshot();
        if (p.ingest.current || p.enrich.current) continue;
      }
      idle_unload_if_needed(limit);
    } catch (...) {
    }
  }
}

void PytorchServerManager::request_stop() {
  {
    // The flag changes under the mutex of the wait; otherwise the notice could fall between the
    // loop's check and its sleep and be missed for a whole period.
    std::lock_guard lock(loop_mutex_);
    stop_requested_ = true;
  }
  loop_cv_.notify_all();
}

std::optional<std::string> PytorchServerManager::running_model() const {
  std::lock_guard lock(state_mutex_);
  // Checks the process itself, because current_model_ can still hold a name after the child has
  // exited.
  if (!proc_ || !proc_->running()) return std::nullopt;
  return current_model_;
}

// Gives the name as saved, without the folder check that status() makes.
std::optional<std::string> PytorchServerManager::saved_model() const {
  std::lock_guard lock(state_mutex_);
  return saved_model_;
}

}  // namespace kb::backends
