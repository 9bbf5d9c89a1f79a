/*
 * Runs kb-server as a child process on a loopback port and takes the figures the benchmarks need
 * from it. The constructor starts the server and polls until it listens; the request methods then
 * reach it through base() or port_, settle watches its CPU use, and the destructor stops it. The
 * free functions prepare a reusable workspace beforehand, read the command line's values, and take
 * memory and library counts from /proc or ldd.
 */
#include "bench/common/served.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/common/gen_wiki.h"
#include "bench/common/proc_stat.h"
#include "core/files.h"
#include "support.h"

namespace kb::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

size_t workspace_with_wiki(const fs::path& ws, size_t summaries) {
  const fs::path marker = ws / ".generated_wiki";
  // The marker alone decides, and its count is returned without a look at `summaries`, so each
  // wiki size needs a folder of its own.
  if (const auto made = core::read_file_if_exists(marker)) return std::stoul(*made);
  std::error_code ec;
  // A folder without the marker may hold part of a wiki from a run that broke off, so it is
  // emptied first.
  fs::remove_all(ws, ec);
  WikiShape shape;
  shape.summaries = summaries;
  // Whole-number division: 1000 summaries give 200 entities and 100 concepts, and fewer than 5
  // give neither.
  shape.entities = summaries / 5;
  shape.concepts = summaries / 10;
  const size_t pages = generate_wiki(ws / "wiki_default", shape).pages;
  // Written last, so that a generation that fails midway leaves no marker and is done again by the
  // next call.
  core::atomic_write(marker, std::to_string(pages));
  return pages;
}

Served::Served(const ServedOptions& options) {
  port_ = test::free_port();
  core::ProcessOptions o;
  // Another build's server, for a figure before a change: named by the bench's options or,
  // for the benches that take no such option, by KB_BENCH_SERVER.
  const char* other = std::getenv("KB_BENCH_SERVER");
  // The program in the options wins, then a KB_BENCH_SERVER that is set and not empty, then this
  // build's own server.
  const fs::path program = !options.program.empty() ? options.program
                           : other && *other       ? fs::path(other)
                                                   : test::bin_path("kb-server");
  o.argv = {program.string(), options.workspace.string(), std::to_string(port_)};
  if (!options.workers) {
    o.argv.push_back("--no-ingest");
    o.argv.push_back("--no-auto-convert");
  }
  o.env_set = {{"KB_CONFIG_DIR", options.config_dir.string()},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_LLM_SERVER_URL", options.llm_url},
               {"KB_PYTORCH_LLM_URL", options.llm_url},
               {"KB_BUILD_BACKEND", "llamacpp"},
               {"KB_CHAT_BACKEND", "llamacpp"},
               {"KB_AUTH", "0"},
               {"KB_LANG", "zh"}};
  // Applied after the settings above, so a caller's value replaces the one of the same name.
  for (const auto& [k, v] : options.env) o.env_set[k] = v;
  // Keeps values from the shell that runs the benchmark from reaching the server.
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV"};
  o.log_file = options.log_file;
  o.capture_stdout = false;
  o.capture_stderr = false;
  // Taken before the start, so that listen_seconds() includes the creation of the process.
  started_ = Clock::now();
  child_.start(o);
  const auto deadline = started_ + 120s;
  // The one-millisecond poll sets how finely the listening time is measured. A child that has
  // ended stops the wait at once instead of using up the two minutes.
  while (!test::listens_on(child_.pid(), port_)) {
    if (Clock::now() > deadline || !child_.running()) throw std::runtime_error("kb-server did not start");
    std::this_thread::sleep_for(1ms);
  }
  listen_s_ = std::chrono::duration<double>(Clock::now() - started_).count();
}

Served::~Served() { stop(); }

void Served::stop() {
  // Lets stop() be called by hand and again by the destructor: once the child has ended, the call
  // does nothing.
  if (!child_.running()) return;
  child_.terminate();
  // The server gets ten seconds to end by itself before it is killed.
  if (!child_.wait(10s)) child_.kill();
}

core::HttpResponse Served::get(const std::string& path) const {
  core::HttpRequest r;
  r.url = base() + path;
  r.step_timeout = 600;
  return core::http_fetch(r);
}

// HTTP/1.0 keeps the reading simple: the answer cannot be chunked, and the server's close marks
// its end, so the bytes are collected first and split into head and body afterwards.
std::pair<int, std::string> Served::get_whole(const std::string& path) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string raw;
  // The descriptor is a plain int that no destructor closes, so each failure in here passes
  // through the catch, which closes it and throws on.
  try {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the server");
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the benchmark. A partial send counts as a failure too.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot send the request");
    std::string buf(size_t{1} << 20, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // A signal that interrupts the read is no error; the read is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("the answer broke off");
      if (n == 0) break;
      raw.append(buf.data(), static_cast<size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("no answer head");
  const size_t blank = raw.find(' ');
  // The status follows the first space: for "HTTP/1.1 200 OK" atoi starts at 200 and stops at the
  // next space.
  const int status = std::atoi(raw.c_str() + blank + 1);
  return {status, raw.substr(head_end + 4)};
}

core::HttpResponse Served::post(const std::string& path, const std::string& body,
                                const std::string& content_type) const {
  core::HttpRequest r;
  r.method = "POST";
  r.url = base() + path;
  r.body = body;
  r.headers = {{"Content-Type", content_type}, {"X-KB-Lang", "zh"}};
  r.step_timeout = 600;
  return core::http_fetch(r);
}

// Builds the one-part form by hand. The boundary is fixed, so `bytes` must not contain it, and
// `name` goes into the header as it is, so it must hold no quotes or line breaks.
core::HttpResponse Served::upload(const std::string& name, const std::string& bytes) const {
  const std::string boundary = "benchBoundary0x1";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
                           "--\r\n";
  return post("/api/upload", body, "multipart/form-data; boundary=" + boundary);
}

// One busy second sets the count back to zero. With the default 0.01, seconds that use 0.5, 0.004,
// 0.2, 0.003 and 0.002 of CPU time count 0, 1, 0, 1, 2, so the wait ends after about five seconds.
// Reaching `limit` also ends it without an error; the caller can tell only from the seconds
// returned.
double Served::settle(double cores, std::chrono::seconds limit) {
  const auto t0 = Clock::now();
  int quiet = 0;
  for (double before = cpu_seconds(pid()); Clock::now() - t0 < limit && quiet < 2;) {
    std::this_thread::sleep_for(1s);
    const double now = cpu_seconds(pid());
    quiet = now - before < cores ? quiet + 1 : 0;
    before = now;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A wrong name throws here, before any server is started. The empty path for no name, passed on as
// ServedOptions::program, means the constructor's own choice of server.
fs::path before_program(const std::string& named) {
  if (named.empty()) return {};
  const fs::path p = named;
  std::error_code ec;
  const fs::path program = fs::is_directory(p, ec) ? p / "kb-server" : p;
  if (!fs::exists(program, ec)) throw std::runtime_error("no kb-server at " + program.string());
  return program;
}

// Takes a copy, so sorting leaves the caller's order alone: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and
// index 2 gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// `own` is left untouched when the argument is given; otherwise it must live as long as the
// returned path is used.
fs::path wikis_folder(int argc, char** argv, int at, std::unique_ptr<test::TempDir>& own) {
  if (argc > at) return argv[at];
  own = std::make_unique<test::TempDir>();
  return own->path();
}

// Empty items are passed over, so "1000,,10000" gives two sizes; an item that does not start with
// a number makes stoul throw.
std::vector<size_t> sizes_of(const std::string& list) {
  std::vector<size_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoul(item));
  return out;
}

namespace {

// `field` includes the colon, so what follows is blanks, the number and kB: "VmRSS: 204800 kB"
// gives 200. A process that has gone, or a field that is not there, gives 0.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

}  // namespace

double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS:"); }
double peak_rss_mb(pid_t pid) { return status_mb(pid, "VmHWM:"); }

// Counts the output lines that name a .so, the loader's own among them. ldd's errors are dropped,
// so a program it cannot read gives 0.
size_t shared_library_count(const fs::path& program) {
  const std::string cmd = "ldd '" + program.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  size_t n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p))
    if (std::string_view(line).find(".so") != std::string_view::npos) ++n;
  ::pclose(p);
  return n;
}

// One library has several lines in maps, one for each mapped segment, so the set of paths counts
// it once. Libraries loaded while running are included, which ldd does not list.
size_t mapped_library_count(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos) files.insert(line.substr(path));
  }
  return files.size();
}

}  // namespace kb::bench
