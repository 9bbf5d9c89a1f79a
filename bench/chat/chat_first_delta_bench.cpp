// The chat at 1,000, 10,000 and 100,000 summary pages (or the sizes given), in one run.
// For each size kb-server runs as a child process over a generated wiki with fake-llm as
// its chat backend, answering at once; beside the generated pages the workspace's staging
// folder holds real text every Debian machine with our dependencies has (the pandoc manual,
// /usr/share/man/man1/pandoc.1.gz, made markdown by pandoc, and the Traditional and
// Simplified man pages of manpages-zh), whose raw-source chunks every search scores too,
// and a fifth of the questions are asked of that text. The server, fake-llm and the
// clients run on the same cores (--cores, else those the bench was given). It measures:
// - the first chat after a start, timed from the moment the process is spawned (not from
//   the moment it listens) to its first delta (the index and context are built in the
//   background at start; a chat that comes first waits for that build), once on the very
//   first start (the index built from every page) and once after a restart (the index read
//   from the file the first run saved in the workspace);
// - the server's resident memory once it has gone quiet after the first chat (its
//   background warm-up done: idle);
// - the first delta, warm: 100 questions of a fixed set posted one after another, each
//   timed to the moment its first delta line arrives; beside it the peer, fake-llm alone,
//   answering the very requests the server sent it (system prompt, context and question,
//   replayed as recorded) up to its first streamed piece, so the difference is the server's
//   share (health probe, routing, retrieval, prompt assembly and the stream's first write);
// - chat requests per second with one client and with eight at once (whole answers), each
//   posting one chat after another for a few seconds; one client then eight, back to back,
//   in three rounds, every round printed, and the goal judged on the middle round's ratio
//   (other work on the machine comes and goes between rounds), each beside the server's
//   CPU time per chat, the cores it used and the cores the machine left idle;
// - the peak resident memory while 200 chats arrive at once (sampled every few
//   milliseconds), and the memory 15 s later.
// A closing table puts every size side by side with each goal and whether it is met (and
// "met" at the end only when every goal holds): first delta p50 <= 10 ms up to 10k pages
// and p95 <= 30 ms at 100k, the server's CPU per chat (one client) <= 15 ms at 100k, idle
// RSS <= 100 MB at 10k, peak RSS in the burst <= 2x idle, eight clients >= 3.5x one
// client's requests per second (judged on 4 cores or more), the first chat after a restart
// <= 1 s from spawn. With --before, another kb-server (main's, say) is measured the same
// way in the same run, each size right before ours, and its rows are printed beside ours.
//
//   bench-chat-first-delta [summary pages ...] [wikis folder] [--cores LIST] [--before PROGRAM]
// Sizes are numbers, one an argument or several joined by commas (1000,10000,100000 by
// default). The wikis are generated into the folder (default: a temporary one, removed at
// the end); a folder named on the command line is kept, and a later run reuses its wikis
// (the saved index of an earlier run is removed first: the first start builds it anew), so
// name a copy of wikis that must stay as they are. --cores takes a list as taskset does
// ("4-7", "0,2"); the bench, its children and their threads keep to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "bench/common/gen_wiki.h"
#include "bench/common/proc_stat.h"
#include "bench/common/real_docs.h"
#include "bench/common/served.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Setup {
  kb::test::TempDir tmp;
  fs::path root;  // the workspace
  fs::path program;  // the kb-server measured
  std::unique_ptr<kb::test::FakeLlm> fake;
  kb::core::ChildProcess server;
  int port = 0;
  std::vector<std::string> questions;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A line of a process's status ("VmRSS:", "RssFile:") in MB.
double status_mb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}
double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS:"); }
// The part of it that is pages of mapped files (the saved search index), which the system
// may take back at any time and read again from the page cache.
double file_rss_mb(pid_t pid) { return status_mb(pid, "RssFile:"); }

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // The first chat after the very first start waits for the index built from every page,
  // which at 100,000 pages on two busy cores takes minutes.
  timeval tv{600, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Posts body to path and answers the seconds until `marker` first arrives (and the moment,
// in *arrived); the rest of the answer is read (untimed) so every request runs to its end.
double time_to_marker(int port, const std::string& path, const std::string& body, const std::string& marker,
                      Clock::time_point* arrived = nullptr) {
  const int fd = connect_to(port);
  const std::string req = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = Clock::now();
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  double seconds = -1;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (seconds < 0 && got.find(marker) != std::string::npos) {
      const auto now = Clock::now();
      seconds = std::chrono::duration<double>(now - start).count();
      if (arrived) *arrived = now;
    }
  }
  ::close(fd);
  if (seconds < 0) throw std::runtime_error("no " + marker + " in answer: " + got.substr(0, 300));
  return seconds;
}

// The question kinds: the five of the generated set (bench/common/gen_wiki.h: a model code
// with a Chinese word, English words with a Chinese word, two Chinese words, an English
// sentence of common words, a question that matches little), then one of the real text.
constexpr size_t kKinds = 6;

// Ten questions of each kind, the kinds taking turns.
std::vector<std::string> question_set() {
  const std::vector<std::string> generated = kb::bench::query_set(50);
  const auto real = kb::bench::real_questions();
  std::vector<std::string> out;
  for (size_t k = 0; k < 10; ++k) {
    for (size_t i = 0; i < 5; ++i) out.push_back(generated[5 * k + i]);
    out.push_back(real[k % real.size()].query);
  }
  return out;
}

std::string chat_body(const std::string& question) {
  return kb::core::dump_compact(kb::json{{"message", question}, {"lang", "zh"}});
}

// The chat requests the server sent fake-llm, as it recorded them, or (when none was
// recorded) a bare question of the set.
std::vector<std::string> replayed_requests(Setup& s) {
  std::vector<std::string> bodies;
  for (const auto& r : s.fake->requests_to("/v1/chat/completions"))
    if (r["body"].is_object()) bodies.push_back(kb::core::dump_compact(r["body"]));
  if (bodies.empty())
    for (const auto& q : s.questions)
      bodies.push_back(kb::core::dump_compact(
          kb::json{{"messages", kb::json::array({{{"role", "user"}, {"content", q}}})}, {"stream", true}}));
  return bodies;
}

// One throughput run: requests per second, and what it cost: the server's CPU time per
// chat, the cores it kept busy, and the cores the machine left idle meanwhile (so a
// ratio below the cores given can be told from a server that does not spread its work).
struct Throughput {
  double rps = 0, cpu_ms = 0, cores = 0, idle_cores = 0;
};

// One size's figures.
struct Row {
  size_t pages = 0;
  double cold_chat_ms = 0, first_chat_ms = 0, settle_ms = 0, rss_idle = 0;
  double p50 = 0, p95 = 0, p99 = 0, peer_p50 = 0;
  std::vector<std::pair<Throughput, Throughput>> rounds;  // one client, eight clients
  double rps1 = 0, rps8 = 0;                               // the middle round by ratio
  double rss_peak = 0, rss_after = 0, file_idle = 0, file_peak = 0;
  double goal_p50 = 10;
};

// Starts kb-server over the workspace and answers once it listens, with the moment the
// process was spawned.
Clock::time_point launch(Setup& s) {
  const auto& root = s.root;
  s.port = kb::test::free_port();
  kb::core::ProcessOptions o;
  o.argv = {s.program.string(), root.string(), std::to_string(s.port), "--no-ingest", "--no-auto-convert"};
  o.env_set = {{"KB_CONFIG_DIR", (s.tmp / "config").string()}, {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_PYTORCH_LLM_URL", s.fake->url()},      {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"},
               {"KB_CHAT_BACKEND", "pytorch"},             {"KB_AUTH", "0"}};
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV"};
  o.log_file = s.tmp / "server.log";
  o.capture_stdout = false;
  const auto spawned = Clock::now();
  s.server.start(o);
  const auto deadline = Clock::now() + 120s;
  for (;;) {
    try {
      if (kb::test::listens_on(s.server.pid(), s.port)) break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > deadline || !s.server.running()) throw std::runtime_error("kb-server did not start");
    std::this_thread::sleep_for(1ms);
  }
  return spawned;
}

// The first chat after a start: from the process's spawn to its first delta, in ms.
double first_chat_from_spawn(Setup& s) {
  const auto spawned = launch(s);
  Clock::time_point arrived;
  time_to_marker(s.port, "/api/chat", chat_body(s.questions[0]), "{\"delta\"", &arrived);
  return std::chrono::duration<double, std::milli>(arrived - spawned).count();
}

// Waits until the server uses under a tenth of a core over half a second; answers how
// long that took in ms.
double settle(Setup& s) {
  const auto t0 = Clock::now();
  for (double before = kb::bench::cpu_seconds(s.server.pid()); Clock::now() - t0 < 120s;) {
    std::this_thread::sleep_for(500ms);
    const double now = kb::bench::cpu_seconds(s.server.pid());
    if (now - before < 0.05) break;
    before = now;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void start(Setup& s, size_t pages, Row& row) {
  const auto& root = s.root;
  const auto t0 = Clock::now();
  const size_t generated = kb::bench::workspace_with_wiki(root, pages);
  const size_t real = kb::bench::stage_real_documents(kb::bench::real_documents(root.parent_path() / ".real_documents"),
                                                      root / "staging");
  std::printf("%zu pages and %zu real documents in staging (%.1f s to generate or find)\n", generated, real,
              kb::bench::ms_since(t0) / 1000);
  s.questions = question_set();
  s.fake = std::make_unique<kb::test::FakeLlm>(kb::json{
      {"health", 200},
      {"rules", kb::json::array({{{"replies", kb::json::array({{{"content", "好的。"}, {"pieces", 1}}})}}})}});
  // The very first start has no saved index: the first question, as soon as the server
  // listens, waits for the build from every page.
  row.cold_chat_ms = first_chat_from_spawn(s);
  // The warm-up saves the index in the workspace; a restart then starts from it.
  const auto cache = root / ".search_index.cache";
  for (const auto deadline = Clock::now() + 300s; !std::filesystem::exists(cache) && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  settle(s);
  s.server.terminate();
  s.server.wait(10s);
  row.first_chat_ms = first_chat_from_spawn(s);
  // Warm: the background warm-up (overview, context, product pages, the index page) has
  // finished when the server has gone quiet.
  row.settle_ms = settle(s);
  row.rss_idle = rss_mb(s.server.pid());
  row.file_idle = file_rss_mb(s.server.pid());
}

// The machine's CPU time so far, all cores together: busy and idle, in seconds.
// Only the cores this bench may use count.
std::pair<double, double> machine_cpu_seconds() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ::sched_getaffinity(0, sizeof mine, &mine);
  std::ifstream f("/proc/stat");
  std::string line;
  double busy = 0, idle_all = 0;
  while (std::getline(f, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int n = 0;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> n >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (n < 0 || n >= CPU_SETSIZE || !CPU_ISSET(n, &mine)) continue;
    busy += user + nice + system + irq + softirq + steal;
    idle_all += idle + iowait;
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {busy / tick, idle_all / tick};
}


// `clients` clients each posting chats one after another for about `seconds` (every
// client finishes the chat it is in); the clients go through the question set from
// different places, so one client and eight ask the same mix.
Throughput requests_per_second(Setup& s, int clients, double seconds) {
  std::vector<std::thread> threads;
  std::atomic<size_t> done{0};
  const double cpu0 = kb::bench::cpu_seconds(s.server.pid());
  const auto machine0 = machine_cpu_seconds();
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&s, &done, c, clients, until] {
      const size_t n = s.questions.size();
      for (size_t k = n * static_cast<size_t>(c) / static_cast<size_t>(clients); Clock::now() < until; ++k, ++done)
        time_to_marker(s.port, "/api/chat", chat_body(s.questions[k % n]), "\"done\"");
    });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = kb::bench::cpu_seconds(s.server.pid()) - cpu0;
  const double idle = machine_cpu_seconds().second - machine0.second;
  Throughput out;
  out.rps = static_cast<double>(done) / wall;
  out.cpu_ms = done ? cpu * 1000 / static_cast<double>(done) : 0;
  out.cores = cpu / wall;
  out.idle_cores = idle / wall;
  return out;
}

Row measure(size_t pages, const fs::path& wikis, const fs::path& program) {
  Setup s;
  s.program = program;
  s.root = wikis / ("ws_" + std::to_string(pages));
  // A saved index left by an earlier run would make the first start a restart.
  std::filesystem::remove(s.root / ".search_index.cache");
  Row row;
  row.pages = pages;
  row.goal_p50 = pages > 10000 ? 30 : 10;
  start(s, pages, row);

  std::vector<double> server_ms, peer_ms;
  for (size_t i = 0; i < 100; ++i)
    server_ms.push_back(
        time_to_marker(s.port, "/api/chat", chat_body(s.questions[i % s.questions.size()]), "{\"delta\"") * 1000);
  const std::vector<std::string> bodies = replayed_requests(s);
  for (size_t i = 0; i < 100; ++i)
    peer_ms.push_back(time_to_marker(s.fake->port(), "/v1/chat/completions", bodies[bodies.size() - 1 - i % bodies.size()],
                                     "\"content\"") * 1000);
  row.p50 = percentile(server_ms, 0.5);
  row.p95 = percentile(server_ms, 0.95);
  row.p99 = percentile(server_ms, 0.99);
  row.peer_p50 = percentile(peer_ms, 0.5);
  std::printf("first delta   ours  p50 %7.2f  p95 %7.2f  p99 %7.2f ms\n", row.p50, row.p95, row.p99);
  std::printf("              peer  p50 %7.2f  p95 %7.2f  p99 %7.2f ms (fake-llm alone, answering the server's own "
              "requests)\n", row.peer_p50, percentile(peer_ms, 0.95), percentile(peer_ms, 0.99));
  std::printf("server's share of the first delta, p50: %.2f ms\n", row.p50 - row.peer_p50);
  // The question set cycles through the kinds (kKinds); a kind that costs more than the
  // others shows here rather than only in the tail.
  std::printf("first delta p50 by question kind:");
  for (size_t kind = 0; kind < kKinds; ++kind) {
    std::vector<double> of_kind;
    for (size_t i = kind; i < server_ms.size(); i += kKinds) of_kind.push_back(server_ms[i]);
    std::printf("  %zu: %.2f", kind, percentile(of_kind, 0.5));
  }
  std::printf(" ms\n");

  for (int round = 1; round <= 3; ++round) {
    const Throughput one = requests_per_second(s, 1, 3.0);
    const Throughput eight = requests_per_second(s, 8, 3.0);
    row.rounds.emplace_back(one, eight);
    std::printf("chat requests/s, round %d: one client %.1f, eight clients %.1f (%.2fx); server CPU per chat %.2f / "
                "%.2f ms on %.1f / %.1f cores, the machine idle on %.1f / %.1f cores\n",
                round, one.rps, eight.rps, eight.rps / one.rps, one.cpu_ms, eight.cpu_ms, one.cores, eight.cores,
                one.idle_cores, eight.idle_cores);
  }
  auto by_ratio = row.rounds;
  std::sort(by_ratio.begin(), by_ratio.end(), [](const auto& a, const auto& b) {
    return a.second.rps / a.first.rps < b.second.rps / b.first.rps;
  });
  row.rps1 = by_ratio[by_ratio.size() / 2].first.rps;
  row.rps8 = by_ratio[by_ratio.size() / 2].second.rps;

  std::atomic<bool> bursting{true};
  double peak = 0, peak_file = 0;
  std::thread sampler([&] {
    while (bursting) {
      const double now = rss_mb(s.server.pid());
      if (now > peak) {
        peak = now;
        peak_file = file_rss_mb(s.server.pid());
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> burst;
  for (int i = 0; i < 200; ++i)
    burst.emplace_back([&s, i] {
      try {
        time_to_marker(s.port, "/api/chat", chat_body(s.questions[i % s.questions.size()]), "\"done\"");
      } catch (const std::exception&) {
      }
    });
  for (auto& t : burst) t.join();
  bursting = false;
  sampler.join();
  row.rss_peak = peak;
  row.file_peak = peak_file;
  std::this_thread::sleep_for(15s);
  row.rss_after = rss_mb(s.server.pid());
  std::printf("first chat right after the very first start (no saved index): %.0f ms; after a restart: %.0f ms\n",
              row.cold_chat_ms, row.first_chat_ms);
  std::printf("RSS idle after the first chat %.0f MB (quiet %.0f ms after it); peak during 200 concurrent chats %.0f MB; "
              "15 s later %.0f MB\n", row.rss_idle, row.settle_ms, row.rss_peak, row.rss_after);
  std::printf("              of which pages of the mapped index file: idle %.0f MB, at the peak %.0f MB\n", row.file_idle,
              row.file_peak);
  s.server.terminate();
  s.server.wait(10s);
  return row;
}


// "4-7", "0,2,5-6" as a CPU set; throws on anything else.
cpu_set_t cores_of(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    if (first < 0 || last < first || last >= CPU_SETSIZE) throw std::runtime_error("bad core list " + list);
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

int run(int argc, char** argv) {
  std::vector<size_t> sizes;
  std::unique_ptr<kb::test::TempDir> own;
  fs::path wikis, before;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cores" && i + 1 < argc) {
      // Set before any thread or child starts: the server, fake-llm and the clients inherit it.
      const cpu_set_t set = cores_of(argv[++i]);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot keep to the cores given");
    } else if (arg == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else if (arg.find_first_not_of("0123456789,") == std::string::npos) {
      for (const size_t n : kb::bench::sizes_of(arg)) sizes.push_back(n);
    } else {
      wikis = arg;
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  if (wikis.empty()) {
    own = std::make_unique<kb::test::TempDir>();
    wikis = own->path();
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ::sched_getaffinity(0, sizeof mine, &mine);
  std::string core_list;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) {
      if (!core_list.empty()) core_list += ",";
      core_list += std::to_string(c);
    }
  const size_t cores = static_cast<size_t>(CPU_COUNT(&mine));
  std::printf("cores: %s (%zu), shared by kb-server, fake-llm and the clients\n", core_list.c_str(), cores);
  const fs::path ours = kb::test::bin_path("kb-server");
  std::vector<Row> rows, before_rows;
  for (const size_t pages : sizes) {
    if (!before.empty()) {
      std::printf("==== %zu summary pages, before: %s\n", pages, before.c_str());
      before_rows.push_back(measure(pages, wikis, before));
    }
    std::printf("==== %zu summary pages%s\n", pages, before.empty() ? "" : ", ours");
    rows.push_back(measure(pages, wikis, ours));
  }
  auto fmt = [](const char* f, double a, double b = 0, double c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return std::string(buf);
  };
  // The middle round's ratio, and the mean of the rounds' CPU per chat and cores.
  auto ratio = [](const Row& r) { return r.rps1 > 0 ? r.rps8 / r.rps1 : 0.0; };
  auto cpu_one = [](const Row& r) {
    double one = 0;
    for (const auto& round : r.rounds) one += round.first.cpu_ms / static_cast<double>(r.rounds.size());
    return one;
  };
  bool all = true;
  auto table = [&](const char* title, const std::vector<Row>& of, bool judged) {
    std::printf("\n==== %s, every size (%zu cores)\n%-44s", title, cores, "measure");
    for (const auto& r : of) std::printf(" | %18zu pages", r.pages);
    std::printf(" | goal\n");
    auto line = [&](const char* name, const char* goal, auto text, auto ok) {
      std::printf("%-44s", name);
      for (const auto& r : of) {
        const int verdict = ok(r);  // 1 met, 0 not, -1 not judged here
        if (judged && verdict == 0) all = false;
        std::printf(" | %20s %s", text(r).c_str(), !judged || verdict < 0 ? "   " : verdict ? "ok " : "NOT");
      }
      std::printf(" | %s\n", goal);
    };
    line("chat first delta p95 (p50) warm", "p95 <= 30 ms at 100k, p50 <= 10 ms to 10k",
         [&](const Row& r) { return fmt("%.1f (%.1f) ms", r.p95, r.p50); },
         [](const Row& r) { return r.pages > 10000 ? r.p95 <= 30 : r.p50 <= 10; });
    line("  fake-llm alone, p50", "", [&](const Row& r) { return fmt("%.1f ms", r.peer_p50); },
         [](const Row&) { return -1; });
    line("server CPU per chat, one client", "<= 15 ms at 100k", [&](const Row& r) { return fmt("%.1f ms", cpu_one(r)); },
         [&](const Row& r) { return r.pages < 100000 ? -1 : cpu_one(r) <= 15; });
    line("chat requests/s C=8 / C=1, mid round", ">= 3.5x (on 4 cores or more)",
         [&](const Row& r) { return fmt("%.2fx (%.0f/%.0f)", ratio(r), r.rps8, r.rps1); },
         [&](const Row& r) { return cores < 4 ? -1 : ratio(r) >= 3.5; });
    line("RSS idle after the first chat", "<= 100 MB at 10k",
         [&](const Row& r) { return fmt("%.0f (file %.0f) MB", r.rss_idle, r.file_idle); },
         [](const Row& r) { return r.pages != 10000 ? -1 : r.rss_idle <= 100; });
    line("peak RSS during 200 concurrent chats", "<= 2x idle",
         [&](const Row& r) { return fmt("%.0f (file %.0f) MB", r.rss_peak, r.file_peak); },
         [](const Row& r) { return r.rss_peak <= 2 * r.rss_idle; });
    // The goal is the restart's (the saved index read back); the very first start, which
    // builds the index from every page, is shown beside it.
    line("first chat from spawn (first start / restart)", "restart <= 1 s",
         [&](const Row& r) { return fmt("%.0f / %.0f ms", r.cold_chat_ms, r.first_chat_ms); },
         [](const Row& r) { return r.first_chat_ms <= 1000; });
    // Beside the ratio, what it depends on: whether a chat costs the server more CPU among
    // eight than alone, and how many cores the server got (the rest went to other work).
    std::printf("%-44s", "server CPU per chat C=8 / C=1, cores used");
    for (const auto& r : of) {
      double eight = 0, one_cores = 0, eight_cores = 0;
      const double n = static_cast<double>(r.rounds.size());
      for (const auto& [a, b] : r.rounds) {
        eight += b.cpu_ms / n;
        one_cores += a.cores / n;
        eight_cores += b.cores / n;
      }
      const double one = cpu_one(r);
      std::printf(" | %20s    ", fmt("%.2fx, %.1f/%.1f", one > 0 ? eight / one : 0, eight_cores, one_cores).c_str());
    }
    std::printf(" | mean of the rounds: CPU ratio, cores C=8/C=1\n");
  };
  if (!before.empty()) table("before", before_rows, false);
  table(before.empty() ? "ours" : "ours (after)", rows, true);
  std::printf("every goal at every size: %s (on %zu cores)\n", all ? "met" : "NOT met", cores);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  // Caught here so that the servers and fake-llm of the size under way are ended as the
  // stack unwinds.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-chat-first-delta: %s\n", e.what());
    return 1;
  }
}
