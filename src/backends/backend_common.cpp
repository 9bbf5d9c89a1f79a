/*
 * Gathers the small helpers a backend manager calls around the life of a server child: resolve
 * folders, point the child's output at a log, poll its health against a deadline, then stop it or
 * note its exit. Most failures of files and probes turn into an empty result here, while a URL
 * without a port and a settings file that cannot be written throw. State lives with the caller,
 * whose mutex guards the child and its flags; HealthCache alone carries a lock of its own.
 */
#include "backends/backend_common.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/links.h"
#include "core/http_client.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::backends {

// Works on a copy, so the caller's empty members stay empty. The program folder must be filled
// before the log folder, because the default log folder is built from it.
ManagerPaths ManagerPaths::resolved() const {
  ManagerPaths out = *this;
  if (out.program_dir.empty() || out.model_dir.empty() || out.config_dir.empty()) {
    const auto s = settings::current();
    if (out.program_dir.empty()) out.program_dir = s->project_root;
    if (out.model_dir.empty()) out.model_dir = s->model_dir;
    if (out.config_dir.empty()) out.config_dir = s->config_dir;
  }
  if (out.log_dir.empty()) {
    const std::string env = settings::env_text("KB_LOG_DIR", "");
    out.log_dir = env.empty() ? out.program_dir / "logs" : fs::path(env);
  }
  return out;
}

std::string _read_tail(const fs::path& file, size_t lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in || lines == 0) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return "";
  // Read blocks backwards until enough line feeds are held (one more than the lines
  // wanted, so the first kept line is whole) or the start is reached.
  constexpr std::streamoff kBlock = 16384;
  std::string data;
  std::streamoff pos = size;
  while (pos > 0) {
    // The last block read is the short one. A file of 40000 bytes is read as 16384 bytes at 23616,
    // 16384 at 7232, then 7232 at 0.
    const std::streamoff step = std::min(kBlock, pos);
    pos -= step;
    std::string block(static_cast<size_t>(step), '\0');
    in.seekg(pos);
    if (!in.read(block.data(), step)) return "";
    data.insert(0, block);
    size_t feeds = 0;
    for (char c : data) feeds += c == '\n';
    // With 12 lines wanted this needs 13 line feeds: the text before the first feed may be cut and
    // is dropped, and 12 whole lines can follow it.
    if (feeds > lines) break;
  }
  std::vector<std::string> all = core::split_lines(core::to_valid_utf8(data));
  // A UTF-8 character split by the block boundary goes away with this line too.
  if (pos > 0 && !all.empty()) all.erase(all.begin());  // the cut first line
  for (auto& l : all) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  while (!all.empty() && all.back().empty()) all.pop_back();
  // Counted after the empty lines at the end are gone, so these use up none of the wanted lines.
  const size_t from = all.size() > lines ? all.size() - lines : 0;
  return core::trim(core::join(std::vector<std::string>(all.begin() + from, all.end()), "\n"));
}

json _role_flags(const std::string& kind) {
  // Both flags come from one settings snapshot, so a change made meanwhile cannot mix old and new.
  // One backend may hold both roles; with neither, the role text is empty.
  const auto s = settings::current();
  const bool build = s->llm_build_backend == kind;
  const bool chat = s->llm_chat_backend == kind;
  std::vector<std::string> roles;
  if (build) roles.push_back("建立知識庫");
  if (chat) roles.push_back("詢問助手");
  return json{{"use_for_build", build}, {"use_for_chat", chat}, {"assigned_role", core::join(roles, "、")}};
}

// Scales, rounds and scales back: 1.25 with one digit becomes 12.5, then 13, then 1.3.
double round_to(double v, int digits) {
  const double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

std::optional<fs::space_info> volume_space(const fs::path& dir) {
  std::error_code ec;
  fs::path p = dir;
  while (!p.empty() && !fs::exists(p, ec)) {
    // The root is its own parent, so without this stop the climb would never end. A relative path
    // with no existing part runs out to the empty path instead.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  if (p.empty()) return std::nullopt;
  const auto info = fs::space(p, ec);
  if (ec) return std::nullopt;
  return info;
}

int port_of_url(const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  const size_t colon = u.rfind(':');
  const std::string tail = colon == std::string::npos ? "" : u.substr(colon + 1);
  if (!core::is_ascii_digits(tail) || tail.size() > 5 || std::stoi(tail) > 65535) {
    throw core::BiRuntimeError(url + " 結尾沒有 port 號碼,無法啟動", url + " does not end in a port number; cannot start");
  }
  return std::stoi(tail);
}

std::optional<json> HealthCache::get(bool fresh) {
  {
    std::lock_guard lock(mutex_);
    // A failed probe is cached like a good one, so for 1.5 s the answer may be a stored "nothing".
    if (!fresh && at_ >= 0 && core::monotonic_seconds() - at_ < 1.5) return result_;
  }
  // The request runs outside the lock so that slow probes never queue behind each other.
  std::optional<json> r;
  try {
    r = probe_();
  } catch (...) {
    r.reset();
  }
  std::lock_guard lock(mutex_);
  // The time is taken after the probe, so a slow request does not use up the life of its own
  // result.
  at_ = core::monotonic_seconds();
  result_ = r;
  return r;
}

std::optional<json> HealthCache::peek() const {
  std::lock_guard lock(mutex_);
  return result_;
}

void HealthCache::clear() {
  std::lock_guard lock(mutex_);
  at_ = -1.0;
  result_.reset();
}

std::optional<json> probe_health(const std::string& base_url, bool want_json) {
  core::HttpRequest req;
  req.url = base_url + "/health";
  req.step_timeout = 0.5;
  try {
    const core::HttpResponse r = core::http_fetch(req, 1 << 20);
    if (r.head.status != 200) return std::nullopt;
    // Without want_json the body is not looked at; the empty object merely tells "healthy" apart
    // from nothing.
    if (!want_json) return json::object();
    auto parsed = core::try_parse_json(r.body);
    if (!parsed) return std::nullopt;
    return *parsed;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<json> read_settings_file(const fs::path& file) {
  const auto text = core::read_file_if_exists(file);
  if (!text) return std::nullopt;
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

void write_settings_file(const fs::path& file, const json& values) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  json whole = json::object();
  if (fs::exists(file, ec)) {
    if (auto old = read_settings_file(file)) {
      whole = *old;
    } else {
      // Moving the file aside keeps its content, which the write below would otherwise replace.
      fs::rename(file, fs::path(file.string() + ".unreadable"), ec);
    }
  }
  // The merge is one level deep: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, but a nested
  // object is replaced as a whole.
  for (const auto& [k, v] : values.items()) whole[k] = v;
  core::atomic_write(file, core::dump_pretty(whole, 2));
}

void log_child_to(core::ProcessOptions& options, const fs::path& log) {
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  try {
    ::close(core::open_for_write(log, core::WriteMode::truncate));
    // Set only after the open above succeeded, so a log that cannot be opened leaves the options
    // untouched.
    options.log_file = log;
  } catch (const std::exception&) {
  }
}

void end_child(core::ChildProcess& child, std::chrono::milliseconds wait) {
  if (!child.running()) return;
  child.terminate();
  if (!child.wait(wait)) child.kill();
}

void end_child_now(std::mutex& mutex, const std::unique_ptr<core::ChildProcess>& child,
                   std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mutex);
    if (!child || !child->running()) return;
    child->terminate();
  }
  const double until = core::monotonic_seconds() + static_cast<double>(wait.count()) / 1000.0;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Another thread may have reset the pointer while the lock was free, so it is tested again
      // in each round.
      if (!child || !child->running()) return;
      if (core::monotonic_seconds() >= until) {
        child->kill();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> exit_after_ready(std::mutex& mutex, const std::unique_ptr<core::ChildProcess>& child,
                                    const bool& ready, bool& noted) {
  std::lock_guard lock(mutex);
  // `ready` comes by reference so that it is read under the lock, not when the call is made.
  if (!child || !ready || noted) return std::nullopt;
  const std::optional<int> rc = child->returncode();
  // Marked only once there is an exit code; while the child still runs, later calls go on asking.
  if (rc) noted = true;
  return rc;
}

bool sleep_toward(double deadline, std::chrono::milliseconds step) {
  const double left = deadline - core::monotonic_seconds();
  if (left <= 0) return false;
  // The cast drops fractions of a millisecond. With 0.4 ms left it gives 0, and the added 1 keeps
  // the caller's loop from spinning without sleep.
  std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(static_cast<int64_t>(left * 1000) + 1)));
  return true;
}

}  // namespace kb::backends
