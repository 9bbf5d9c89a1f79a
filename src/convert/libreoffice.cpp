#include "convert/libreoffice.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::convert::libreoffice {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resident and the folder it works in. Never destroyed: the exit hook and the keeper
// thread use it to the end of the process.
struct State {
  std::mutex mutex;  // one conversion at a time; guards every field below
  fs::path root;     // the process's LibreOffice folder (profile, HOME, run folders); "" until first use
  unsigned long runs = 0;
  core::ChildProcess resident;
  bool running = false;  // resident started and not yet seen ended
  fs::path program;      // what the resident runs
  fs::path socket;       // its hand-over socket
  Clock::time_point last_used;
};

State& state() {
  static State* s = new State;
  return *s;
}

// A thread that lives as long as the process: it starts the resident (so that the resident
// dies with the process, whatever thread asked for it) and ends it once idle.
class Keeper {
 public:
  static Keeper& get() {
    static Keeper* k = new Keeper;
    return *k;
  }
  // Runs fn on the keeper's thread and waits for it; its exception is rethrown here.
  void run(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }
  // Looks at the idle time again (after a conversion).
  void wake() { cv_.notify_one(); }

 private:
  Keeper() { std::thread([this] { loop(); }).detach(); }
  void loop();

  std::mutex mutex_;  // guards tasks_
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> tasks_;
};

// The log without the Java runtime's start-up warnings ("failed to launch javaldx", "Could
// not find a Java Runtime Environment"), which every run on a machine without Java prints
// and which say nothing about why a file failed, and without LibreOffice's "convert ..."
// progress lines.
std::string tail_lines(const std::string& text, size_t n) {
  std::vector<std::string> kept;
  for (const auto& line : core::split(core::trim(core::to_valid_utf8(text)), "\n")) {
    if (core::ascii_lower(line).find("java") != std::string::npos || line.rfind("convert ", 0) == 0) continue;
    if (!core::trim(line).empty()) kept.push_back(line);
  }
  size_t from = kept.size() > n ? kept.size() - n : 0;
  return core::join(std::vector<std::string>(kept.begin() + from, kept.end()), "\n");
}

std::string read_log(const fs::path& file) {
  try {
    return core::read_file_if_exists(file).value_or("");
  } catch (...) {
    return "";
  }
}

std::string timeout_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit + 999ms).count();
  return "LibreOffice 轉換逾時(超過 " + std::to_string(seconds) + " 秒)";
}

std::optional<size_t> memory_limit() {
  const int64_t mb = settings::env_int("KB_OFFICE_MEMORY_MB", 3072);
  if (mb <= 0) return std::nullopt;
  return static_cast<size_t>(mb) * 1024 * 1024;
}

std::chrono::seconds idle_limit() { return std::chrono::seconds(std::max<int64_t>(1, settings::env_int("KB_OFFICE_IDLE_SEC", 300))); }

// The LibreOffice folder of this process, created owner-only on first use.
const fs::path& root_folder(State& s);

void remove_at_exit() {
  State& s = state();
  // A conversion still running at exit does not hold the exit up.
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (s.running) {
    s.resident.terminate();
    if (!s.resident.wait(3s)) s.resident.kill();
    std::error_code ec;
    fs::remove(s.socket, ec);
  }
  if (!s.root.empty()) {
    std::error_code ec;
    fs::remove_all(s.root, ec);
  }
}

const fs::path& root_folder(State& s) {
  if (s.root.empty()) {
    // The profile is named by a file URL: a temporary folder whose path would need escaping
    // there is passed over for /tmp.
    fs::path base = fs::temp_directory_path();
    if (base.string().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") !=
        std::string::npos)
      base = "/tmp";
    std::string tmpl = (base / "kb-office-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    s.root = tmpl;  // mkdtemp makes it 0700
    std::ofstream(s.root / "keep.txt") << "\n";
    std::atexit(remove_at_exit);
  }
  return s.root;
}

// The inode numbers of the sockets a process holds open.
std::set<std::string> socket_inodes(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = fs::read_symlink(e.path(), ec).string();
    if (!ec && link.rfind("socket:[", 0) == 0 && link.back() == ']') out.insert(link.substr(8, link.size() - 9));
  }
  return out;
}

// The single-instance socket LibreOffice listens on once it is the office of its profile,
// when the process (or one of its children, for a launcher that forks) holds it.
std::optional<fs::path> handover_socket(int pid) {
  std::set<std::string> inodes = socket_inodes(pid);
  const std::string children = read_log("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (const auto& child : core::split(core::trim(children), " "))
    if (!child.empty()) inodes.merge(socket_inodes(std::atoi(child.c_str())));
  if (inodes.empty()) return std::nullopt;
  std::istringstream table(read_log("/proc/net/unix"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, st, inode, path;
    if (!(fields >> num >> refs >> proto >> flags >> type >> st >> inode >> path)) continue;
    if (inodes.count(inode) && core::contains(path, "SingleOfficeIPC_")) return fs::path(path);
  }
  return std::nullopt;
}

void end_resident(State& s) {
  if (!s.running) return;
  s.running = false;
  s.resident.terminate();
  if (!s.resident.wait(5s)) s.resident.kill();
  std::error_code ec;
  if (!s.socket.empty()) fs::remove(s.socket, ec);
}

// The resident's program: soffice.bin beside the soffice that PATH names (the launcher in
// front of it only forks it), else the program itself.
fs::path resident_program(const fs::path& soffice) {
  std::error_code ec;
  const fs::path real = fs::canonical(soffice, ec);
  if (!ec) {
    const fs::path bin = real.parent_path() / "soffice.bin";
    if (fs::is_regular_file(bin, ec) && ::access(bin.c_str(), X_OK) == 0) return bin;
  }
  return soffice;
}

std::vector<std::string> common_args(State& s) {
  return {s.program.string(), "-env:UserInstallation=file://" + (root_folder(s) / "profile").string(), "--headless",
          "--invisible", "--norestore", "--nologo", "--nolockcheck"};
}

// Starts the resident and waits until it listens for hand-overs. A new profile is made
// first by a run that ends once LibreOffice is set up (a first start would otherwise end
// with LibreOffice's restart code, 81, after making it; that is started again too).
void start_resident(State& s, const fs::path& soffice, std::chrono::milliseconds limit) {
  s.program = resident_program(soffice);
  const fs::path log = root_folder(s) / "resident.log";
  std::error_code ec;
  if (!fs::exists(s.root / "profile", ec)) {
    core::ProcessOptions init;
    init.argv = common_args(s);
    init.argv.push_back("--nodefault");
    init.argv.push_back("--terminate_after_init");
    init.env_set = {{"HOME", s.root.string()}};
    init.timeout = limit;
    init.memory_limit_bytes = memory_limit();
    core::run_process(init);
  }
  // A resident that was killed leaves the kept document's lock file behind, and a document
  // that looks in use elsewhere is not opened: the resident would quit at once.
  fs::remove(s.root / ".~lock.keep.txt#", ec);
  core::ProcessOptions opt;
  opt.argv = common_args(s);
  opt.argv.push_back("--nodefault");
  opt.argv.push_back((s.root / "keep.txt").string());
  opt.env_set = {{"HOME", s.root.string()}};
  opt.log_file = log;
  opt.capture_stdout = false;
  opt.capture_stderr = false;
  opt.memory_limit_bytes = memory_limit();
  opt.end_with_parent = true;
  const auto deadline = Clock::now() + limit;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Keeper::get().run([&] { s.resident.start(opt); });
    for (;;) {
      if (const auto code = s.resident.poll()) {
        if (*code == 81) break;  // the profile is made: start again
        std::string why = tail_lines(read_log(log), 4);
        if (why.empty()) why = "exit " + std::to_string(s.resident.returncode().value_or(-1));
        throw std::runtime_error("LibreOffice 無法啟動:" + core::one_line(why));
      }
      if (auto socket = handover_socket(s.resident.pid())) {
        s.socket = *socket;
        s.running = true;
        s.last_used = Clock::now();
        return;
      }
      if (Clock::now() > deadline) {
        s.resident.kill();
        throw std::runtime_error("LibreOffice 無法啟動:" + timeout_text(limit));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  throw std::runtime_error("LibreOffice 無法啟動:重新啟動太多次");
}

void ensure_resident(State& s, const fs::path& soffice, std::chrono::milliseconds limit) {
  if (s.running && s.resident.poll()) end_resident(s);  // it died since the last file
  if (!s.running) start_resident(s, soffice, limit);
}

void Keeper::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::packaged_task<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    lock.unlock();
    std::optional<Clock::time_point> next;
    {
      State& s = state();
      std::unique_lock busy(s.mutex, std::try_to_lock);
      if (!busy.owns_lock()) {
        next = Clock::now() + 1s;  // a conversion runs: look again later
      } else if (s.running) {
        if (s.resident.poll() || Clock::now() - s.last_used >= idle_limit()) end_resident(s);
        else next = s.last_used + idle_limit();
      }
    }
    lock.lock();
    if (!tasks_.empty()) continue;
    if (next) cv_.wait_until(lock, *next);
    else cv_.wait(lock);
  }
}

}  // namespace

Output::~Output() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

Output::Output(Output&& other) noexcept : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  other.folder_.clear();
}

std::optional<fs::path> find() {
  if (auto p = core::find_program("soffice")) return p;
  return core::find_program("libreoffice");
}

std::optional<std::string> target_for(const fs::path& file) {
  const std::string ext = core::ascii_lower(file.extension().string());
  if (ext == ".doc") return "docx";
  if (ext == ".ppt" || ext == ".pptx") return "pptx";
  if (ext == ".xls" || ext == ".xlsx") return "xlsx";
  return std::nullopt;
}

void warm_up(const std::vector<fs::path>& files) {
  bool legacy = false;
  for (const auto& f : files) {
    const std::string ext = core::ascii_lower(f.extension().string());
    legacy = legacy || ext == ".doc" || ext == ".ppt" || ext == ".xls";
  }
  if (!legacy) return;
  const auto soffice = find();
  if (!soffice) return;
  std::thread([soffice = *soffice] {
    try {
      State& s = state();
      std::lock_guard lock(s.mutex);
      ensure_resident(s, soffice, std::chrono::seconds(OFFICE_TOOL_TIMEOUT_SECONDS));
    } catch (const std::exception&) {
      // The conversion itself reports why LibreOffice does not start.
    }
    Keeper::get().wake();
  }).detach();
}

Output convert(const fs::path& soffice, const fs::path& src, const std::string& target,
               std::chrono::milliseconds limit) {
  State& s = state();
  // Declared before the lock, so the keeper looks at the idle time once the lock is free.
  struct WakeKeeper {
    ~WakeKeeper() { Keeper::get().wake(); }
  } wake_keeper;
  std::unique_lock lock(s.mutex);
  ensure_resident(s, soffice, limit);

  const fs::path folder = root_folder(s) / ("run-" + std::to_string(++s.runs));
  fs::create_directories(folder / "in");
  fs::create_directories(folder / "out");
  Output result(folder, folder / "out" / ("000001." + target));
  // The input goes in under a plain numbered name: no name can be read as an option.
  const fs::path input = folder / "in" / ("000001" + core::ascii_lower(src.extension().string()));
  std::error_code ec;
  fs::create_symlink(fs::absolute(src), input, ec);
  if (ec) fs::copy_file(src, input, ec);

  core::ProcessOptions opt;
  opt.argv = common_args(s);
  opt.argv.insert(opt.argv.end(), {"--convert-to", target, "--outdir", (folder / "out").string(), input.string()});
  opt.env_set = {{"HOME", s.root.string()}};
  opt.timeout = limit;
  opt.memory_limit_bytes = memory_limit();
  const core::ProcessResult r = core::run_process(opt);
  s.last_used = Clock::now();

  if (r.timed_out) {
    end_resident(s);  // it hangs on this file
    throw std::runtime_error(timeout_text(limit));
  }
  std::string why;
  if (s.running && s.resident.poll()) {
    // The resident died on this file.
    const int code = s.resident.returncode().value_or(-1);
    why = tail_lines(read_log(root_folder(s) / "resident.log"), 4);
    if (why.empty()) why = code < 0 ? "LibreOffice 異常結束(signal " + std::to_string(-code) + ")" : "exit " + std::to_string(code);
    end_resident(s);
  }
  if (fs::is_regular_file(result.file(), ec)) return result;
  if (why.empty()) why = tail_lines(r.err + "\n" + r.out, 4);
  const std::string name = src.stem().string() + "." + target;
  if (r.exit_code != 0 && !why.empty()) throw std::runtime_error("LibreOffice 轉換失敗:" + core::one_line(why));
  throw std::runtime_error("LibreOffice 轉換失敗:沒有產生 " + name + (why.empty() ? "" : "(" + core::one_line(why) + ")"));
}

int resident_pid() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.running && s.resident.poll()) end_resident(s);
  return s.running ? s.resident.pid() : 0;
}

void stop() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  end_resident(s);
}

}  // namespace kb::convert::libreoffice
