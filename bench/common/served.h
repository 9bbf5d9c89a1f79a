// kb-server as a child process over a workspace, for the benchmarks that measure the
// server's own work at a wiki size: a generated wiki made once into a folder that later
// runs reuse, the server started with fake-llm as its build and chat backend, the moment
// it listens counted from the process start, and a wait for its background work to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/process.h"

namespace kb::test {
class TempDir;
}

namespace kb::bench {

namespace fs = std::filesystem;

// The workspace `ws` with a generated wiki of `summaries` summary pages (a fifth as many
// entity pages and a tenth as many concept pages, as bench/common/gen_wiki.h writes them),
// generated only when the folder does not hold it yet. The pages written, or those found.
size_t workspace_with_wiki(const fs::path& ws, size_t summaries);

struct ServedOptions {
  fs::path workspace;
  fs::path config_dir;
  std::string llm_url;     // fake-llm's root URL: the build and the chat backend
  bool workers = true;     // the convert and build loops
  std::map<std::string, std::string> env;  // added or replacing
  fs::path log_file;
  fs::path program;  // the kb-server to run; empty: KB_BENCH_SERVER, else this build's
};

class Served {
 public:
  // Starts the server (build/bin/kb-server, or the program KB_BENCH_SERVER names) and
  // returns once it listens; throws when it ends first or takes
  // more than two minutes.
  explicit Served(const ServedOptions& options);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  pid_t pid() const { return child_.pid(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // Seconds from the process start to a listening socket.
  double listen_seconds() const { return listen_s_; }

  core::HttpResponse get(const std::string& path) const;
  // A GET read the way a browser or curl reads a large answer: one plain HTTP/1.0 request
  // on a socket, the answer taken in reads of a megabyte until the server closes; the
  // status and body.
  std::pair<int, std::string> get_whole(const std::string& path) const;
  core::HttpResponse post(const std::string& path, const std::string& body,
                          const std::string& content_type = "application/json") const;
  // POST /api/upload of one file; the answer.
  core::HttpResponse upload(const std::string& name, const std::string& bytes) const;

  // Waits until the server has used under `cores` of a core over each of two seconds in a
  // row (its background work done); the seconds waited.
  double settle(double cores = 0.01, std::chrono::seconds limit = std::chrono::seconds(600));
  void stop();

 private:
  core::ChildProcess child_;
  int port_ = 0;
  std::chrono::steady_clock::time_point started_;
  double listen_s_ = 0;
};

// The kb-server binary a benchmark runs as "before" beside this build's: the named file, or
// `dir`/kb-server when a folder is named; empty when nothing is named.
fs::path before_program(const std::string& named);

// The middle value (the upper of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);
// "1000,10000" as its numbers.
std::vector<size_t> sizes_of(const std::string& list);
// Milliseconds since t0 on the steady clock.
double ms_since(std::chrono::steady_clock::time_point t0);
// The folder the generated wikis are kept in: the command line's argument `at` when given
// (so later runs reuse them), else a temporary folder that `own` holds for this run.
fs::path wikis_folder(int argc, char** argv, int at, std::unique_ptr<test::TempDir>& own);

// Resident memory of a process in MB; the shared libraries a program or module loads
// (ldd's count); the shared objects a running process maps now (from /proc/<pid>/maps).
double rss_mb(pid_t pid);
// The peak resident memory of a process so far (VmHWM), in MB.
double peak_rss_mb(pid_t pid);
size_t shared_library_count(const fs::path& program);
size_t mapped_library_count(pid_t pid);

}  // namespace kb::bench
