/*
 * Starts programs with fork and exec and follows them to their end, either in one call
 * (run_process) or step by step through ChildProcess. Both go through spawn, which returns once
 * the program is running or throws why it could not start. Each child leads a process group of its
 * own, so signals are sent to the negative pid and reach its descendants in that group too. A
 * child's status can be collected only once, so ChildProcess keeps it after the first successful
 * waitpid; it has no lock of its own.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/links.h"
#include "core/text.h"

extern char** environ;

namespace kb::core {

size_t usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the cores this thread may run on, which can be fewer than the
  // machine has. The fallback may report 0 when unknown, hence the floor of 1.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

std::map<std::string, double> read_meminfo(const fs::path& file) {
  std::map<std::string, double> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    double kb = 0;
    // "MemAvailable:  2048 kB" is stored as 2048 under "MemAvailable"; the unit is not read, and a
    // line without a number is skipped.
    if (rest >> kb) out[trim(line.substr(0, colon))] = kb;
  }
  return out;
}

std::optional<size_t> available_memory() {
  const auto m = read_meminfo();
  const auto a = m.find("MemAvailable");
  if (a == m.end() || a->second < 0) return std::nullopt;
  return static_cast<size_t>(a->second) * 1024;
}

namespace {

const char* const kSecretVariables[] = {"KB_ADMIN_PASSWORD", "KB_CLOUD_API_KEY", "KB_HF_TOKEN"};

std::vector<std::string> child_environment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first '=' only, so "A=b=c" keeps the value "b=c".
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before env_set, so a child sees one of these variables only when the caller sets
  // it by name; env_set likewise wins over env_unset.
  for (const char* s : kSecretVariables) env.erase(s);
  for (const auto& name : o.env_unset) env.erase(name);
  for (const auto& [k, v] : o.env_set) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The parent's side of a started child; -1 marks a stream without a pipe. It closes nothing by
// itself, so whoever receives it owns the descriptors and must reap the pid.
struct Spawned {
  int pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The parent-death signal follows the thread that forked, not the process: a child forked
// from a request thread would be killed as soon as that request ended. Children that must
// end with the process are therefore forked from this one thread, which lives as long as
// the process.
class LastingForker {
 public:
  static LastingForker& get() {
    static LastingForker* f = new LastingForker;  // never destroyed: children outlive main()
    return *f;
  }
  // Lets spawn fork directly when already on this thread; run called from here would wait for a
  // task that only this thread can execute.
  bool on_this_thread() const { return std::this_thread::get_id() == id_; }
  // Runs fn on the lasting thread and waits; its exception is rethrown here.
  template <typename Fn>
  auto run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // std::function needs something copyable and a packaged_task is not, so the queue holds a
      // reference. The local task stays alive because get() below blocks until its result is set.
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  LastingForker() {
    std::thread loop([this] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !tasks_.empty(); });
          next = std::move(tasks_.front());
          tasks_.pop_front();
        }
        // Called without the lock, so other threads can queue work meanwhile. Tasks run one after
        // another.
        next();
      }
    });
    id_ = loop.get_id();
    loop.detach();
  }

  std::thread::id id_;
  std::mutex mutex_;  // guards tasks_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

Spawned spawn_here(const ProcessOptions& o, bool want_in, bool want_out, bool want_err);

// Starts the program; pipes for the streams asked for. Failure to exec is reported back
// through a close-on-exec pipe, so a missing program throws here instead of exiting 127.
Spawned spawn(const ProcessOptions& o, bool want_in, bool want_out, bool want_err) {
  if (o.end_with_parent && !LastingForker::get().on_this_thread()) {
    return LastingForker::get().run([&] { return spawn_here(o, want_in, want_out, want_err); });
  }
  return spawn_here(o, want_in, want_out, want_err);
}

Spawned spawn_here(const ProcessOptions& o, bool want_in, bool want_out, bool want_err) {
  if (o.argv.empty()) throw std::runtime_error("no program given");
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, exec_p[2] = {-1, -1};
  auto make = [](int p[2]) {
    // Close-on-exec from creation: a child started by another thread at the same moment would
    // otherwise hold these ends past its exec, and end-of-file would not arrive.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  };
  make(exec_p);
  if (want_in) make(in_p);
  if (want_out) make(out_p);
  if (want_err) make(err_p);
  int log_fd = -1;
  if (o.log_file) {
    log_fd = open_for_write(*o.log_file, o.truncate_log ? WriteMode::truncate : WriteMode::append);
  }
  // Environment, argument arrays and folder text are built before the fork. In a child forked from
  // a threaded process an allocation could wait forever on a lock that another thread held. The
  // arrays point into env and o.argv, which must outlive the exec.
  const std::vector<std::string> env = child_environment(o);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = o.cwd ? o.cwd->string() : "";
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // The process group is set in both child and parent, so it exists whichever of them runs first.
  if (pid == 0) {
    ::setpgid(0, 0);
    // A parent that ended before prctl took effect would send no signal; comparing getppid with
    // the pid noted before the fork catches that case.
    if (o.end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);  // the parent already ended
    }
    // Caps address space, not resident memory, and stays in force across the exec.
    if (o.memory_limit_bytes) {
      const struct rlimit limit = {*o.memory_limit_bytes, *o.memory_limit_bytes};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    // Without input the program reads end-of-file at once instead of sharing the server's stdin.
    // An output with neither pipe nor log file stays the one inherited from the parent.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(want_in ? in_p[0] : devnull, 0);
    if (want_out) ::dup2(out_p[1], 1);
    else if (log_fd >= 0) ::dup2(log_fd, 1);
    if (want_err) ::dup2(err_p[1], 2);
    else if (log_fd >= 0) ::dup2(log_fd, 2);
    // With the report pipe at 9, descriptors 3 to 8 and 10 upwards are closed. At 3 there is
    // nothing below it to close, so the first range is skipped.
    const int report_fd = exec_p[1];
    // Keep only 0-2 and the exec report pipe (close-on-exec) open.
    if (report_fd > 3) ::close_range(3, report_fd - 1, 0);
    ::close_range(report_fd + 1, ~0U, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      const int e = errno;
      (void)!::write(report_fd, &e, sizeof e);
      _exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. _exit ends the child without running exit handlers or
    // flushing buffers copied from the parent.
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    _exit(127);
  }
  ::setpgid(pid, pid);
  // The parent's copy of the write end must go before the read below, or that read would never see
  // end-of-file after a successful exec.
  close_fd(exec_p[1]);
  if (log_fd >= 0) ::close(log_fd);
  Spawned s;
  s.pid = pid;
  if (want_in) { ::close(in_p[0]); s.in_fd = in_p[1]; }
  if (want_out) { ::close(out_p[1]); s.out_fd = out_p[0]; }
  if (want_err) { ::close(err_p[1]); s.err_fd = err_p[0]; }
  int child_errno = 0;
  ssize_t n;
  // A successful exec closes the pipe and the read gives 0 bytes; a failed chdir or exec delivers
  // its errno as one int.
  do n = ::read(exec_p[0], &child_errno, sizeof child_errno); while (n < 0 && errno == EINTR);
  close_fd(exec_p[0]);
  // The child has already given up, so it is reaped here and its pipes are closed before the error
  // is thrown.
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    close_fd(s.in_fd);
    close_fd(s.out_fd);
    close_fd(s.err_fd);
    throw std::runtime_error("cannot start " + o.argv[0] + ": " + std::strerror(child_errno));
  }
  return s;
}

// Exit with 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9. Any other
// status leaves both as the caller set them.
void decode_status(int status, int& code, int& sig) {
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    sig = 0;
  } else if (WIFSIGNALED(status)) {
    code = -1;
    sig = WTERMSIG(status);
  }
}

}  // namespace

// Serves all pipes from one poll loop, then waits for the exit. Input and output must be handled
// together: a child blocked on a full output pipe stops reading its input.
ProcessResult run_process(const ProcessOptions& o) {
  Spawned s = spawn(o, !o.stdin_data.empty(), o.capture_stdout, o.capture_stderr);
  ProcessResult r;
  size_t written = 0;
  // poll promises only some room in the pipe; a blocking write of the whole rest would stall while
  // the child waits for its output to be read.
  if (s.in_fd >= 0) ::fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
  const double deadline = o.timeout ? monotonic_seconds() + o.timeout->count() / 1000.0 : 0;
  char buf[65536];
  while (s.out_fd >= 0 || s.err_fd >= 0 || s.in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (s.in_fd >= 0) { idx_in = n; fds[n++] = {s.in_fd, POLLOUT, 0}; }
    if (s.out_fd >= 0) { idx_out = n; fds[n++] = {s.out_fd, POLLIN, 0}; }
    if (s.err_fd >= 0) { idx_err = n; fds[n++] = {s.err_fd, POLLIN, 0}; }
    // The upper bound on each wait, so that cancelled() is asked again even when the child is
    // silent.
    int wait_ms = 200;
    if (o.cancelled && o.cancelled()) {
      r.cancelled = true;
      break;
    }
    if (o.timeout) {
      const double left = deadline - monotonic_seconds();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      // The extra millisecond keeps a remainder such as 0.4 ms from being cut to 0, which would
      // make the loop spin.
      wait_ms = static_cast<int>(std::min(left * 1000.0 + 1, 200.0));
    }
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (idx_in >= 0 && fds[idx_in].revents) {
      const ssize_t w = ::write(s.in_fd, o.stdin_data.data() + written, o.stdin_data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Any other write error counts as all input sent: the pipe is closed and the child's output
      // is still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = o.stdin_data.size();
      if (written >= o.stdin_data.size()) close_fd(s.in_fd);
    }
    // Reading goes on past max_capture and drops the excess, so the child does not block on a full
    // pipe. With a cap of 10 and 8 bytes held, a piece of 5 adds 2, while tell still gets all 5.
    auto drain = [&](int idx, int& fd, std::string& into, const std::function<void(std::string_view)>& tell) {
      if (idx < 0 || !fds[idx].revents) return;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        if (tell) tell(std::string_view(buf, static_cast<size_t>(got)));
        if (into.size() < o.max_capture) into.append(buf, std::min<size_t>(got, o.max_capture - into.size()));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    drain(idx_out, s.out_fd, r.out, nullptr);
    drain(idx_err, s.err_fd, r.err, o.on_stderr);
  }
  close_fd(s.in_fd);
  close_fd(s.out_fd);
  close_fd(s.err_fd);
  int status = 0;
  // Output gathered before the time limit or the cancellation stays in the result. The kill comes
  // first because the waitpid after it blocks.
  if (r.timed_out || r.cancelled) {
    ::kill(-s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
    decode_status(status, r.exit_code, r.signal);
    return r;
  }
  // Output closed; wait for the exit, still bounded by the time limit.
  while (true) {
    // Blocks only when there is neither a time limit nor a cancel check to keep asking about.
    const pid_t w = ::waitpid(s.pid, &status, o.timeout || o.cancelled ? WNOHANG : 0);
    if (w == s.pid) break;
    if (w < 0 && errno != EINTR) break;
    const bool late = o.timeout && monotonic_seconds() > deadline;
    if (late || (o.cancelled && o.cancelled())) {
      (late ? r.timed_out : r.cancelled) = true;
      ::kill(-s.pid, SIGKILL);
      ::waitpid(s.pid, &status, 0);
      break;
    }
    if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  decode_status(status, r.exit_code, r.signal);
  return r;
}

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and not searched for in PATH.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && fs::is_regular_file(name)) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" also visits an empty last element: "/bin:" gives "/bin" and then "", which means the
  // current folder.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path cand = fs::path(p.substr(start, end - start)) / name;
    std::error_code ec;
    // X_OK also holds for folders that may be entered, hence the regular-file test.
    if (::access(cand.c_str(), X_OK) == 0 && fs::is_regular_file(cand, ec)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

// A child whose exit was not collected is killed and reaped here, so the destructor can block
// until it is gone.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) kill();
  if (out_fd_ >= 0) ::close(out_fd_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !exit_code_) kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    buffer_ = std::move(other.buffer_);
    exit_code_ = other.exit_code_;
    signal_ = other.signal_;
    // The source is emptied so that its destructor neither kills the child nor closes the pipe
    // that now belong here.
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.exit_code_.reset();
  }
  return *this;
}

// Overwrites the pid and descriptor without ending a previous child, so call it only on an object
// that holds none. Stderr gets no pipe here.
void ChildProcess::start(const ProcessOptions& options) {
  Spawned s = spawn(options, !options.stdin_data.empty(), options.capture_stdout, false);
  if (s.in_fd >= 0) {
    (void)!::write(s.in_fd, options.stdin_data.data(), options.stdin_data.size());
    ::close(s.in_fd);
  }
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  exit_code_.reset();
  signal_ = 0;
  buffer_.clear();
}

// Nothing means still running or never started. A child ended by a signal gives -1, with the
// signal kept in signal_.
std::optional<int> ChildProcess::poll() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    int code = -1, sig = 0;
    decode_status(status, code, sig);
    exit_code_ = code;
    signal_ = sig;
  }
  return exit_code_;
}

// Tests whether a code exists, not its value: an exit code of 0 also counts as ended.
bool ChildProcess::running() { return pid_ > 0 && !poll(); }

// Nothing means either that the time ran out or that the output ended. A partial line stays in
// buffer_ for the next call: after "a\r\nb" the first call gives "a", and "b" is returned once its
// newline or the end of the output arrives.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds wait) {
  const double deadline = monotonic_seconds() + wait.count() / 1000.0;
  while (true) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const double left = deadline - monotonic_seconds();
    // With a wait of 0 only lines already buffered are returned; the pipe is not read.
    if (left <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    const int rc = ::poll(&fd, 1, static_cast<int>(left * 1000) + 1);
    if (rc <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, n);
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd_);
      out_fd_ = -1;
      if (!buffer_.empty()) {
        std::string rest = std::move(buffer_);
        buffer_.clear();
        return rest;
      }
      return std::nullopt;
    }
  }
}

// Only asks the group to end and does not wait; wait() tells whether it did. Polling first avoids
// signalling a pid already reaped, which the system may have given to another process.
void ChildProcess::terminate() {
  if (pid_ > 0 && !poll()) ::kill(-pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || poll()) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) {
    int code = -1, sig = 0;
    decode_status(status, code, sig);
    exit_code_ = code;
    signal_ = sig;
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds wait) {
  const double deadline = monotonic_seconds() + wait.count() / 1000.0;
  // Polls before looking at the clock, so a wait of 0 still checks once.
  while (!poll()) {
    if (monotonic_seconds() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

std::optional<int> ChildProcess::returncode() {
  if (!poll()) return std::nullopt;
  // Death by SIGTERM gives -15, which sets it apart from an ordinary exit code.
  return signal_ ? -signal_ : *exit_code_;
}

}  // namespace kb::core
