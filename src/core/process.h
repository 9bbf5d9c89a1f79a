// Child processes. Every program the server starts goes through here: an argv (never a
// shell), every descriptor above 2 closed, its own process group (so a time-out ends its
// children too), and an environment without the server's secrets (KB_ADMIN_PASSWORD,
// KB_CLOUD_API_KEY, KB_HF_TOKEN).
//
// run_process waits for the program while draining its output pipes, with a time limit
// and an optional cancel check.
// ChildProcess keeps a program running (servers, workers) and lets the caller poll,
// read its standard output line by line, terminate and kill it. A ChildProcess object is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::core {

namespace fs = std::filesystem;

// The cores of this process's CPU affinity (a container or taskset may allow fewer than
// the machine has), else the machine's count; at least 1.
size_t usable_cores();
// The "field: number kB" lines of a meminfo file (/proc/meminfo, or a copy of it), by
// field name, in kB; empty when it cannot be read.
std::map<std::string, double> read_meminfo(const fs::path& file = "/proc/meminfo");
// The memory the system can give without swapping (MemAvailable), in bytes; nothing where
// it does not say.
std::optional<size_t> available_memory();

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  std::optional<fs::path> cwd;
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_unset;          // removed besides the secrets
  std::string stdin_data;                      // written to standard input, which is then closed
  std::optional<std::chrono::milliseconds> timeout;
  // Asked about every 200 ms while the program runs; true ends it like a time-out does
  // (run_process only).
  std::function<bool()> cancelled;
  // Where output goes when not captured: a log file (emptied at start when truncate_log)
  // for both streams, else the server's own streams.
  std::optional<fs::path> log_file;
  bool truncate_log = true;
  bool capture_stdout = true;
  bool capture_stderr = true;
  size_t max_capture = 64 * 1024 * 1024;  // bytes kept of each captured stream
  // Called on the calling thread with each piece of standard error as it is read, while
  // the program runs (run_process with capture_stderr only); the piece is captured too.
  std::function<void(std::string_view)> on_stderr;
  // The most address space the program may map (RLIMIT_AS); an allocation past it fails.
  std::optional<size_t> memory_limit_bytes;
  // The program is killed when this process ends, however that ends (a crash, SIGKILL):
  // for helpers and servers that must never outlive the server. It is forked from a thread
  // that lives as long as the process, whichever thread asks.
  bool end_with_parent = false;
};

struct ProcessResult {
  int exit_code = -1;     // the exit status, or -1 when ended by a signal
  int signal = 0;         // the signal that ended it, if any
  bool timed_out = false; // killed because the time limit passed
  bool cancelled = false; // killed because options.cancelled said so
  std::string out;
  std::string err;
};

// Runs a program to its end. Throws std::runtime_error when it cannot be started
// (for example a program that does not exist).
ProcessResult run_process(const ProcessOptions& options);

// Whether a program can be found (a path with '/' that is executable, or a name in PATH).
std::optional<fs::path> find_program(const std::string& name);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a process still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  // Starts the program. With capture_stdout its standard output is a pipe read by
  // read_line; capture_stderr is ignored (standard error goes to the log file or is
  // inherited). The time-out option is ignored. Throws std::runtime_error on failure.
  void start(const ProcessOptions& options);

  int pid() const { return pid_; }
  bool running();
  // The exit code once ended (-1 for a signal), else nothing.
  std::optional<int> poll();
  // One line of standard output without its line feed, waiting at most `wait`; nothing
  // on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);
  // Sends SIGTERM to the process group.
  void terminate();
  // Sends SIGKILL to the process group and reaps it.
  void kill();
  // Waits for the end, at most `wait`; the exit code or nothing.
  std::optional<int> wait(std::chrono::milliseconds wait);
  // Once ended: the exit code, or the negative number of the signal that ended it
  // (-9 for SIGKILL); nothing while it runs.
  std::optional<int> returncode();
  // The signal that ended it, 0 when it exited (or runs).
  int end_signal() const { return signal_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
  int signal_ = 0;
};

}  // namespace kb::core
