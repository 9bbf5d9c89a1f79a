#include "backends/child_record.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::backends {

namespace {

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and
// parentheses, so the fields start after its last ')'): state first, start time 20th.
std::optional<std::vector<std::string>> stat_fields(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

std::optional<uint64_t> number_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return std::nullopt;
  const json& v = record[key];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

bool owner_runs(const json& record) {
  const auto owner = number_of(record, "owner_pid"), owner_start = number_of(record, "owner_start");
  return owner && owner_start && process_start_time(static_cast<int>(*owner)) == owner_start;
}

// SIGTERM or SIGKILL to the child and, when it leads a process group of its own (every
// server child is started so), to the group.
void signal_child(int pid, int sig) {
  if (::getpgid(pid) == pid) ::kill(-pid, sig);
  else ::kill(pid, sig);
}

// Waits until the process `pid` started at `start` has ended, at most `wait`.
bool ended_within(int pid, uint64_t start, std::chrono::milliseconds wait) {
  const double until = core::monotonic_seconds() + static_cast<double>(wait.count()) / 1000.0;
  while (process_start_time(pid) == start) {
    if (core::monotonic_seconds() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::optional<uint64_t> process_start_time(int pid) {
  const auto fields = stat_fields(pid);
  if (!fields || (*fields)[0] == "Z" || (*fields)[0] == "X") return std::nullopt;
  try {
    return std::stoull((*fields)[19]);
  } catch (...) {
    return std::nullopt;
  }
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return core::trim(id);
}

json child_record_of(int pid) {
  const int owner = static_cast<int>(::getpid());
  return json{{"pid", pid},
              {"start", process_start_time(pid).value_or(0)},
              {"owner_pid", owner},
              {"owner_start", process_start_time(owner).value_or(0)},
              {"boot", boot_id()}};
}

void record_child(const fs::path& file, int pid) {
  try {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    core::atomic_write(file, core::dump_compact(child_record_of(pid)) + "\n");
  } catch (...) {
  }
}

void forget_child(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

bool is_leftover(const json& record) {
  const auto pid = number_of(record, "pid"), start = number_of(record, "start");
  if (!pid || !start || *start == 0 || !number_of(record, "owner_pid")) return false;
  if (core::get_string(record, "boot") != boot_id()) return false;
  if (process_start_time(static_cast<int>(*pid)) != start) return false;
  return !owner_runs(record);
}

std::optional<int> end_leftover(const fs::path& file, std::chrono::milliseconds wait) {
  const auto text = core::read_file_if_exists(file);
  if (!text) return std::nullopt;
  const auto record = core::try_parse_json(*text);
  if (!record || !is_leftover(*record)) {
    // A record whose owner still runs is that program's; any other names nothing alive.
    if (!record || !owner_runs(*record)) forget_child(file);
    return std::nullopt;
  }
  const int pid = static_cast<int>(*number_of(*record, "pid"));
  const uint64_t start = *number_of(*record, "start");
  signal_child(pid, SIGTERM);
  if (!ended_within(pid, start, wait)) {
    signal_child(pid, SIGKILL);
    ended_within(pid, start, std::chrono::milliseconds(2000));
  }
  forget_child(file);
  return pid;
}

}  // namespace kb::backends
