// What the two local backend managers share: where their folders are, the child's log
// tail, the role flags of a backend kind, the port of a backend URL, the cached health
// probe, the saved-settings file, and the start, wait and stop of a server child.
//
// HealthCache is safe from any thread (its own mutex); the free functions keep no state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/process.h"

namespace kb::backends {

namespace fs = std::filesystem;

// The folders a manager works with; empty members take the program's defaults
// (settings::current() and KB_LOG_DIR, read when the manager is created).
struct ManagerPaths {
  fs::path program_dir;  // the program's folder (scripts, llama/, Model/, logs/)
  fs::path model_dir;    // MODEL_DIR
  fs::path config_dir;   // CONFIG_DIR
  fs::path log_dir;      // KB_LOG_DIR, else <program_dir>/logs
  // The members left empty filled from the settings.
  ManagerPaths resolved() const;
};

// The last `lines` lines of a text file (UTF-8, bad bytes replaced), joined by line feeds
// and trimmed; the empty text when it cannot be read. Reads from the end of the file.
std::string _read_tail(const fs::path& file, size_t lines = 12);

// {use_for_build, use_for_chat, assigned_role} of a backend kind, read live.
json _role_flags(const std::string& kind);

// The value rounded to `digits` decimals, halves away from zero.
double round_to(double v, int digits);

// The space of the volume that holds a folder, or of its nearest existing parent.
std::optional<fs::space_info> volume_space(const fs::path& dir);

// The number after the last colon of a URL (trailing slashes ignored). Throws
// core::BiRuntimeError "<URL> 結尾沒有 port 號碼,無法啟動" when there is none.
int port_of_url(const std::string& url);

// The latest health probe of one backend and its time. A probe within 1.5 s of the
// stored one answers the stored result; clear() forgets it.
class HealthCache {
 public:
  // probe: one request; the record on success, nothing when unhealthy.
  explicit HealthCache(std::function<std::optional<json>()> probe) : probe_(std::move(probe)) {}
  // The cached or a new result; `fresh` always asks.
  std::optional<json> get(bool fresh = false);
  // The stored result without asking (nothing when none or unhealthy).
  std::optional<json> peek() const;
  void clear();

 private:
  std::function<std::optional<json>()> probe_;
  mutable std::mutex mutex_;  // guards the two below
  double at_ = -1.0;          // monotonic seconds of the stored probe, -1 for none
  std::optional<json> result_;
};

// GET <base_url>/health with a 0.5 s limit: status 200 answers the body (parsed JSON when
// want_json, else an empty object), anything else nothing.
std::optional<json> probe_health(const std::string& base_url, bool want_json);

// A backend settings file: the JSON object, or nothing when it is missing or does not
// parse (or is not an object).
std::optional<json> read_settings_file(const fs::path& file);
// Writes the keys of `values` over what the file holds (other keys kept), whole, through
// the atomic replace, indented by two, its folder created. A file that does not parse is
// renamed "<file>.unreadable" first. Throws when the file cannot be written (the caller's
// values in memory stay as they are).
void write_settings_file(const fs::path& file, const json& values);

// Points a server child's output at `log`, emptied first (its folder created). When the
// log cannot be opened the child's output is left where it was.
void log_child_to(core::ProcessOptions& options, const fs::path& log);

// Asks a child to end and kills it when it has not ended within `wait`.
void end_child(core::ChildProcess& child, std::chrono::milliseconds wait);
// Ends a held child now, while the program stops: terminate, then kill once `wait` has
// passed. `mutex` guards `child`, and is only held briefly, so a start that waits on the
// same child goes on and sees it gone.
void end_child_now(std::mutex& mutex, const std::unique_ptr<core::ChildProcess>& child,
                   std::chrono::milliseconds wait);
// The exit code of a held child that became ready (`ready`) and has since ended by itself,
// the first time it is asked for (`noted` remembers it); nothing otherwise. `mutex` guards
// the child and both flags.
std::optional<int> exit_after_ready(std::mutex& mutex, const std::unique_ptr<core::ChildProcess>& child,
                                    const bool& ready, bool& noted);

// One polling step of a start-up wait: false when `deadline` (monotonic seconds) has
// passed, else sleeps `step`, never past the deadline, and answers true.
bool sleep_toward(double deadline, std::chrono::milliseconds step);

}  // namespace kb::backends
