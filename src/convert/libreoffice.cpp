#include "convert/libreoffice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::convert::libreoffice {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process's LibreOffice folder: the profile every run shares, HOME for the runs, and
// one folder per run for its inputs and outputs. Created owner-only on first use and
// removed when the process ends.
class Workspace {
 public:
  ~Workspace() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() {
    if (root_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "kb-office-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
      root_ = tmpl;  // mkdtemp makes it 0700
    }
    return root_;
  }
  fs::path profile() { return root() / "profile"; }
  // A new empty folder for one run.
  fs::path new_run_folder() {
    const fs::path folder = root() / ("run-" + std::to_string(++runs_));
    fs::create_directories(folder / "in");
    fs::create_directories(folder / "out");
    return folder;
  }

 private:
  fs::path root_;
  unsigned long runs_ = 0;
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The result of one file in a run: the saved file (inside the run's folder), or the error.
struct Outcome {
  std::optional<fs::path> file;
  std::string error;
  bool timed_out = false;
};

struct Prepared {
  Identity identity;
  std::string target;
  fs::path folder;  // the run folder holding the file
  Outcome outcome;
};

struct Job {
  fs::path src;  // absolute
  std::string target;
};

std::mutex g_mutex;          // one LibreOffice run at a time; guards everything below
Workspace g_workspace;       // guarded by g_mutex
std::map<std::string, Prepared> g_prepared;  // by absolute source path; guarded by g_mutex
// How many files of each run folder's results are still held; the folder is removed
// when the last is taken or dropped.
std::map<std::string, int> g_folder_refs;  // guarded by g_mutex

void release_folder(const fs::path& folder) {
  auto it = g_folder_refs.find(folder.string());
  if (it == g_folder_refs.end() || --it->second > 0) return;
  g_folder_refs.erase(it);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The log without the Java runtime's start-up warnings ("failed to read path from
// javaldx", "Could not find a Java Runtime Environment"), which every run on a machine
// without Java prints and which say nothing about why a file failed.
std::string without_java_noise(const std::string& log) {
  std::vector<std::string> kept;
  for (const auto& line : core::split(log, "\n"))
    if (core::ascii_lower(line).find("java") == std::string::npos) kept.push_back(line);
  return core::join(kept, "\n");
}

std::string tail_lines(const std::string& text, size_t n) {
  std::vector<std::string> lines = core::split(core::trim(core::to_valid_utf8(text)), "\n");
  std::vector<std::string> kept;
  for (const auto& l : lines)
    if (!l.rfind("convert ", 0) == 0 && !core::contains(l, "javaldx")) kept.push_back(l);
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

// One LibreOffice run over jobs[from..] (all of one target) in a new run folder. Returns
// the folder and the index after the last job it settled: every job up to there has an
// outcome. The run is killed when no new result appears within the limit.
struct RunResult {
  fs::path folder;
  size_t end = 0;
  std::vector<Outcome> outcomes;  // for jobs[from..end)
};

RunResult run_once(const fs::path& soffice, const std::vector<Job>& jobs, size_t from,
                   std::chrono::milliseconds limit) {
  RunResult rr;
  rr.folder = g_workspace.new_run_folder();
  const std::string target = jobs[from].target;
  std::vector<std::string> argv = {soffice.string(), "--headless", "--invisible", "--norestore", "--nologo",
                                   "--nodefault", "--nolockcheck",
                                   "-env:UserInstallation=file://" + g_workspace.profile().string(),
                                   "--convert-to", target, "--outdir", (rr.folder / "out").string()};
  std::vector<fs::path> outputs;
  for (size_t i = from; i < jobs.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%06zu", i - from + 1);
    // Inputs go in under plain numbered names: no name can be read as an option, and two
    // sources with one stem do not write one output.
    const fs::path input = rr.folder / "in" / (name + core::ascii_lower(jobs[i].src.extension().string()));
    std::error_code ec;
    fs::create_symlink(jobs[i].src, input, ec);
    if (ec) fs::copy_file(jobs[i].src, input, ec);
    argv.push_back(input.string());
    outputs.push_back(rr.folder / "out" / (std::string(name) + "." + target));
  }

  core::ProcessOptions opt;
  opt.argv = argv;
  opt.env_set = {{"HOME", g_workspace.root().string()}};
  opt.log_file = rr.folder / "log.txt";
  opt.capture_stdout = false;
  opt.capture_stderr = false;
  core::ChildProcess child;
  child.start(opt);

  // The highest index whose output exists, -1 for none.
  auto last_present = [&] {
    long last = -1;
    std::error_code ec;
    for (size_t i = 0; i < outputs.size(); ++i)
      if (fs::exists(outputs[i], ec)) last = static_cast<long>(i);
    return last;
  };
  long seen = -1;
  auto progress_at = Clock::now();
  std::optional<int> code;
  bool timed_out = false;
  while (!(code = child.poll())) {
    std::this_thread::sleep_for(50ms);
    const long now_seen = last_present();
    if (now_seen > seen) {
      seen = now_seen;
      progress_at = Clock::now();
    } else if (Clock::now() - progress_at > limit) {
      child.kill();
      timed_out = true;
      break;
    }
  }
  const int signal = child.end_signal();
  const int exit_code = code.value_or(-1);
  seen = last_present();
  const std::string why_log = tail_lines(without_java_noise(read_log(opt.log_file.value())), 4);

  auto result_of = [&](size_t k) {
    Outcome o;
    std::error_code ec;
    if (fs::is_regular_file(outputs[k], ec)) {
      o.file = outputs[k];
    } else {
      const std::string name = jobs[from + k].src.stem().string() + "." + target;
      o.error = "LibreOffice 轉換失敗:沒有產生 " + name + (why_log.empty() ? "" : "(" + core::one_line(why_log) + ")");
    }
    return o;
  };

  const bool clean = !timed_out && exit_code == 0 && signal == 0;
  if (clean) {
    for (size_t k = 0; k < outputs.size(); ++k) rr.outcomes.push_back(result_of(k));
    rr.end = jobs.size();
    return rr;
  }
  // The run stopped at the file after the last result: that file is settled with the
  // failure, the ones before it by their results, the ones after it are not settled.
  const size_t stuck = static_cast<size_t>(seen + 1);
  for (size_t k = 0; k < stuck && k < outputs.size(); ++k) rr.outcomes.push_back(result_of(k));
  if (stuck < outputs.size()) {
    Outcome o;
    if (timed_out) {
      o.error = timeout_text(limit);
      o.timed_out = true;
    } else {
      std::string why = why_log;
      if (why.empty()) why = "exit " + std::to_string(signal != 0 ? -signal : exit_code);
      o.error = "LibreOffice 轉換失敗:" + why;
    }
    rr.outcomes.push_back(o);
  }
  rr.end = from + rr.outcomes.size();
  return rr;
}

void drop(std::map<std::string, Prepared>::iterator it) {
  const fs::path folder = it->second.folder;
  g_prepared.erase(it);
  release_folder(folder);
}

}  // namespace

Output::~Output() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
  std::lock_guard lock(g_mutex);
  release_folder(folder_);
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

void prepare_batch(const std::vector<fs::path>& files, std::chrono::milliseconds limit) {
  try {
    const auto soffice = find();
    if (!soffice) return;
    std::lock_guard lock(g_mutex);
    // Results of earlier batches that nobody took are dropped.
    while (!g_prepared.empty()) drop(g_prepared.begin());

    std::map<std::string, std::vector<Job>> by_target;
    std::map<std::string, Identity> identities;
    for (const auto& f : files) {
      const std::string ext = core::ascii_lower(f.extension().string());
      if (ext != ".doc" && ext != ".ppt" && ext != ".xls") continue;
      const fs::path src = fs::absolute(f);
      const auto id = identity_of(src);
      if (!id || identities.count(src.string())) continue;
      identities[src.string()] = *id;
      by_target[*target_for(src)].push_back({src, *target_for(src)});
    }
    for (const auto& [target, jobs] : by_target) {
      size_t from = 0;
      while (from < jobs.size()) {
        RunResult rr = run_once(*soffice, jobs, from, limit);
        int held = 0;
        for (size_t k = 0; k < rr.outcomes.size(); ++k) {
          const Outcome& o = rr.outcomes[k];
          // Only results and time-outs are kept; any other failure is left to a run of
          // the file's own, which reports its own error.
          if (!o.file && !o.timed_out) continue;
          const Job& job = jobs[from + k];
          g_prepared[job.src.string()] = Prepared{identities[job.src.string()], target, rr.folder, o};
          ++held;
        }
        if (held > 0) g_folder_refs[rr.folder.string()] += held;
        else fs::remove_all(rr.folder);
        from = rr.end > from ? rr.end : from + 1;
      }
    }
  } catch (const std::exception&) {
    // Whatever was not prepared is converted on its own.
  }
}

Output convert(const fs::path& soffice, const fs::path& src, const std::string& target,
               std::chrono::milliseconds limit) {
  const fs::path abs = fs::absolute(src);
  std::lock_guard lock(g_mutex);
  if (auto it = g_prepared.find(abs.string()); it != g_prepared.end()) {
    const Prepared p = it->second;
    if (p.target == target && identity_of(abs) == p.identity) {
      g_prepared.erase(it);
      if (p.outcome.file) return Output(p.folder, *p.outcome.file);  // the folder's reference moves along
      release_folder(p.folder);
      throw std::runtime_error(p.outcome.error);
    }
    drop(it);
  }
  const std::vector<Job> jobs = {{abs, target}};
  RunResult rr = run_once(soffice, jobs, 0, limit);
  if (!rr.outcomes.empty() && rr.outcomes[0].file) {
    g_folder_refs[rr.folder.string()] += 1;
    return Output(rr.folder, *rr.outcomes[0].file);
  }
  std::error_code ec;
  fs::remove_all(rr.folder, ec);
  throw std::runtime_error(rr.outcomes.empty() ? "LibreOffice 轉換失敗" : rr.outcomes[0].error);
}

void forget_prepared() {
  std::lock_guard lock(g_mutex);
  while (!g_prepared.empty()) drop(g_prepared.begin());
}

}  // namespace kb::convert::libreoffice
