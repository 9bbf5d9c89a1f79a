// The server's own load at wiki sizes of 1,000, 10,000 and 100,000 summary pages (with a
// fifth as many entity and a tenth as many concept pages, bench/common/gen_wiki.h): a real
// kb-server child process, workers on, fake-llm as its backend answering at once.
// For each size, for this build and, when named, a "before" kb-server in the same run on
// the same cores and workspace (each row shows both, each with its verdict):
//  - the first chat after the very first start (no saved index, overview or catalogue),
//    timed from the process start to the chat's last line, 3 starts: median and range (goal
//    <= 5 s, judged on 4 cores or more); the last start settles and saves its files;
//  - the first chat after a restart over the saved files, from the process start, 5
//    restarts: median and range (goal <= 1 s), with the listen time beside it, and the
//    restart's peak resident memory (VmHWM) against the settled server's idle memory (goal
//    <= 1.3x);
//  - idle CPU of the settled server over 20 s with no requests (goal < 0.5 % of a core);
//  - GET /api/wiki, the wiki screen's list, read whole as a browser reads it (one HTTP/1.0
//    request, reads of a megabyte until the close), median of 10 with its range and its
//    size (goal <= 50 ms at every size), beside curl reading the same answer (its own start
//    included) and grep taking the first "# " line of every summary page, run as a process
//    (what the list would read without a memo);
//  - the status body the ingest screen polls (?light=1; goal <= 20 KB at every size) beside
//    the full form's;
//  - GET /api/status, median of 30 (goal <= 10 ms), beside its peer: `ls -f` listing the
//    same four folders (inbox, staging, failed, summaries), run as a process.
// Then the start over an empty workspace (after's kb-server): time to listen, resident memory at
// that moment (goal <= 25 MB) and the shared objects mapped then, and the shared libraries
// each program and each module kb-server opens on first use loads (ldd's count) beside
// pdftotext's, with pdftotext's own time from start to exit for `-v`.
//
// Usage: bench-server-load [sizes (1000,10000,100000)] [wikis folder] [before kb-server]
//                          [after kb-server (this build's)]
// (an empty size list, "", runs the start over an empty workspace alone; a kb-server is
// named by its file or the folder holding it, e.g. another build's build/bin)
// The wikis are generated into the folder (default: a temporary one, removed at the end);
// a folder named on the command line is kept, and a later run reuses its wikis (a run
// removes and writes again the saved files in each workspace, nothing else).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc_stat.h"
#include "bench/common/served.h"
#include "core/json.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using kb::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using kb::bench::ms_since;

// Runs the command (through the shell, output discarded) and gives its milliseconds from
// start to exit.
double run_ms(const std::string& command) {
  const auto t0 = Clock::now();
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc == -1) throw std::runtime_error("cannot run " + command);
  return ms_since(t0);
}

struct SizeResult {
  size_t pages = 0;
  double idle_pct = 0, status_ms = 0, peer_ms = 0, listen_ms = 0, idle_mb = 0;
  std::vector<double> first_chats, restart_chats, peaks;  // from spawn; the restarts' peak RSS
  std::vector<double> wiki, wiki_curl;
  double wiki_peer_ms = 0;
  size_t wiki_bytes = 0, light_bytes = 0, full_bytes = 0;
};

// The files a server keeps over a restart: removed, the next start is a very first one.
void remove_saved_files(const fs::path& ws) {
  std::error_code ec;
  for (const char* name : {".search_index.cache", ".overview.cache", ".wiki_catalogue.cache"}) fs::remove(ws / name, ec);
}

SizeResult run_size(const fs::path& wikis, size_t summaries, const fs::path& program) {
  SizeResult out;
  const fs::path ws = wikis / ("ws_" + std::to_string(summaries));
  out.pages = kb::bench::workspace_with_wiki(ws, summaries);
  kb::test::FakeLlm fake(json{{"rules", json::array({json{{"replies", json::array({json{{"content", "好的。"}}})}}})}});
  kb::test::TempDir tmp;
  const kb::bench::ServedOptions options{.workspace = ws,
                                         .config_dir = tmp / "config",
                                         .llm_url = fake.url(),
                                         .workers = true,
                                         .env = {},
                                         .log_file = tmp / "server.log",
                                         .program = program};
  const std::string chat = kb::core::dump_compact(json{{"message", "Entity 42 的維護週期是多少?"}, {"lang", "zh"}});
  auto first_chat = [&](kb::bench::Served& server) {
    const auto r = server.post("/api/chat", chat);
    if (r.head.status != 200) throw std::runtime_error("chat answered " + std::to_string(r.head.status));
    return ms_since(server.started());
  };
  // Very first starts (no saved index, overview or catalogue), each timed from the process
  // start; the last one stays until its background work is done, so that it builds the
  // index from every page and saves what the restarts read.
  for (int round = 0; round < 3; ++round) {
    remove_saved_files(ws);
    kb::bench::Served first(options);
    out.first_chats.push_back(first_chat(first));
    if (round == 2) first.settle();
    first.stop();
  }
  // Restarts over the saved files, each timed from the process start; the last one stays.
  std::unique_ptr<kb::bench::Served> kept;
  for (int round = 0; round < 5; ++round) {
    kept.reset();
    auto server = std::make_unique<kb::bench::Served>(options);
    out.restart_chats.push_back(first_chat(*server));
    out.listen_ms = 1000 * server->listen_seconds();
    server->settle();
    out.peaks.push_back(kb::bench::peak_rss_mb(server->pid()));
    if (round < 4) server->stop();
    kept = std::move(server);
  }
  kb::bench::Served& server = *kept;

  const double cpu0 = kb::bench::cpu_seconds(server.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(20s);
  out.idle_pct = 100 * (kb::bench::cpu_seconds(server.pid()) - cpu0) / (ms_since(t0) / 1000);
  out.idle_mb = kb::bench::rss_mb(server.pid());

  // The wiki list read whole as a browser reads it, beside curl reading the same answer
  // (its own start included).
  server.get_whole("/api/wiki");
  const std::string curl = "curl -s -o /dev/null '" + server.base() + "/api/wiki'";
  for (int i = 0; i < 10; ++i) {
    const auto w0 = Clock::now();
    const auto [status, body] = server.get_whole("/api/wiki");
    out.wiki.push_back(ms_since(w0));
    if (status != 200) throw std::runtime_error("wiki list answered " + std::to_string(status));
    out.wiki_bytes = body.size();
    out.wiki_curl.push_back(run_ms(curl));
  }
  const std::string grep = "find '" + (ws / "wiki_default" / "summaries").string() +
                           "' -name '*.md' -exec grep -m1 -h '^# ' {} +";
  std::vector<double> wiki_peer;
  for (int i = 0; i < 3; ++i) wiki_peer.push_back(run_ms(grep));
  out.wiki_peer_ms = kb::bench::median(wiki_peer);
  out.light_bytes = server.get("/api/status?light=1").body.size();
  out.full_bytes = server.get("/api/status").body.size();

  std::vector<double> status, peer;
  server.get("/api/status");
  const std::string ls = "ls -f '" + (ws / "inbox").string() + "' '" + (ws / "staging").string() + "' '" +
                         (ws / "failed").string() + "' '" + (ws / "wiki_default" / "summaries").string() + "'";
  for (int i = 0; i < 30; ++i) {
    const auto s0 = Clock::now();
    const auto st = server.get("/api/status");
    status.push_back(ms_since(s0));
    if (st.head.status != 200) throw std::runtime_error("status answered " + std::to_string(st.head.status));
    peer.push_back(run_ms(ls));
  }
  out.status_ms = kb::bench::median(status);
  out.peer_ms = kb::bench::median(peer);
  server.stop();
  return out;
}

// "median (least-most)" of the values, in the unit.
std::string spread(const std::vector<double>& values, const char* unit = "ms") {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f %s (%.0f-%.0f)", kb::bench::median(values), unit,
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
  return text;
}

// A row's verdict: none for a row that is not judged (a peer's figures, a goal set for
// more cores than the run has).
const char* verdict(bool judged, bool ok) { return !judged ? "" : ok ? "met" : "NOT met"; }

// One row: the measure, before's and after's figures each with its verdict, the goal.
void row(const char* measure, const std::string& goal, bool judged, const std::optional<std::string>& before,
         bool before_ok, const std::string& after, bool after_ok) {
  std::printf("  %-44s | %-30s %-7s | %-30s %-7s | %s\n", measure, before ? before->c_str() : "-",
              before ? verdict(judged, before_ok) : "", after.c_str(), verdict(judged, after_ok), goal.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> sizes = kb::bench::sizes_of(argc > 1 ? argv[1] : "1000,10000,100000");
  std::unique_ptr<kb::test::TempDir> own;
  const fs::path wikis = kb::bench::wikis_folder(argc, argv, 2, own);
  bool met = true;
  try {
    const fs::path before = kb::bench::before_program(argc > 3 ? argv[3] : "");
    const fs::path after = kb::bench::before_program(argc > 4 ? argv[4] : "");
    const size_t cores = kb::core::usable_cores();
    std::printf("server load: kb-server settled over generated wikis, workers on, fake-llm answering at once; "
                "before: %s; after: %s (on %zu cores)\n",
                before.empty() ? "not run" : before.c_str(), after.empty() ? "this build" : after.c_str(), cores);
    for (const size_t size : sizes) {
      std::optional<SizeResult> was;
      if (!before.empty()) was = run_size(wikis, size, before);
      const SizeResult r = run_size(wikis, size, after);
      std::printf("%zu summaries, %zu pages %44s | %-38s | %-38s | goal\n", size, r.pages, "", "before", "after");
      auto shown = [&](auto&& figure, auto&& holds, const char* measure, const std::string& goal, bool judge) {
        const bool ok = holds(r);
        if (judge) met = met && ok;
        row(measure, goal, judge, was ? std::optional(figure(*was)) : std::nullopt, was && holds(*was), figure(r), ok);
      };
      auto judged = [&](auto&& figure, auto&& holds, const char* measure, const std::string& goal) {
        shown(figure, holds, measure, goal, true);
      };
      auto text = [](const char* format, double v) {
        char t[64];
        std::snprintf(t, sizeof t, format, v);
        return std::string(t);
      };
      judged([&](const SizeResult& x) { return text("%.2f %%", x.idle_pct); },
             [](const SizeResult& x) { return x.idle_pct < 0.5; }, "idle CPU", "< 0.5 %");
      judged([&](const SizeResult& x) { return text("%.2f ms", x.status_ms) + text(" (ls -f %.1f ms)", x.peer_ms); },
             [](const SizeResult& x) { return x.status_ms <= 10; }, "GET /api/status, median of 30", "<= 10 ms");
      judged([&](const SizeResult& x) { return spread(x.wiki) + text(", %.0f KB", x.wiki_bytes / 1024.0); },
             [](const SizeResult& x) { return kb::bench::median(x.wiki) <= 50; }, "GET /api/wiki, median of 10",
             "<= 50 ms");
      shown([&](const SizeResult& x) { return "curl " + spread(x.wiki_curl) + text(", grep %.0f ms", x.wiki_peer_ms); },
            [](const SizeResult&) { return true; }, "  beside it: curl (its start in), grep", "(peers)", false);
      judged([&](const SizeResult& x) { return text("%.1f KB", x.light_bytes / 1024.0) + text(" (full %.0f KB)", x.full_bytes / 1024.0); },
             [](const SizeResult& x) { return x.light_bytes <= 20 * 1024; }, "/api/status?light=1 body", "<= 20 KB");
      judged([&](const SizeResult& x) { return spread(x.restart_chats) + text(", listen %.0f ms", x.listen_ms); },
             [](const SizeResult& x) { return kb::bench::median(x.restart_chats) <= 1000; },
             "first chat after a restart, from spawn, 5x", "<= 1 s");
      judged([&](const SizeResult& x) {
               return text("%.0f MB", kb::bench::median(x.peaks)) + text(" / %.0f MB", x.idle_mb) +
                      text(" = %.2fx", kb::bench::median(x.peaks) / x.idle_mb);
             },
             [](const SizeResult& x) { return kb::bench::median(x.peaks) <= 1.3 * x.idle_mb; },
             "restart peak RSS / idle RSS", "<= 1.3x");
      // Set for 4 cores: on fewer it is shown, not judged.
      const bool first_judged = cores >= 4;
      shown([&](const SizeResult& x) { return spread(x.first_chats); },
            [](const SizeResult& x) { return kb::bench::median(x.first_chats) <= 5000; },
            "first chat after the very first start, 3x", first_judged ? "<= 5 s" : "<= 5 s on 4 cores (not judged)",
            first_judged);
      std::fflush(stdout);
    }

    kb::test::TempDir empty;
    kb::test::FakeLlm fake(json{{"rules", json::array()}});
    kb::bench::Served server({.workspace = empty / "ws",
                              .config_dir = empty / "config",
                              .llm_url = fake.url(),
                              .workers = true,
                              .env = {},
                              .log_file = empty / "server.log",
                              .program = after});
    const double rss = kb::bench::rss_mb(server.pid());
    const size_t mapped = kb::bench::mapped_library_count(server.pid());
    const bool lean = rss <= 25;
    met = met && lean;
    std::printf("start over an empty workspace: listening %.0f ms after the process start, RSS %.1f MB at that "
                "moment (goal <= 25 MB: %s), %zu shared libraries mapped then\n",
                1000 * server.listen_seconds(), rss, lean ? "met" : "NOT met", mapped);
    server.stop();
    const fs::path pdftotext = "/usr/bin/pdftotext";
    const size_t peer = kb::bench::shared_library_count(pdftotext);
    std::printf("shared libraries loaded (ldd), peer pdftotext %zu (pdftotext -v from start to exit: %.1f ms):\n", peer,
                run_ms(pdftotext.string() + " -v"));
    for (const char* program : {"kb-server", "kb-convert", "kb-ocr-worker"}) {
      const size_t n = kb::bench::shared_library_count(kb::test::bin_path(program));
      std::printf("  %-22s %3zu  (%.2fx pdftotext's)\n", program, n, peer ? double(n) / double(peer) : 0.0);
    }
    // The modules kb-server opens on first use: a scan, the first report's PDF.
    for (const char* module : {"kb-ocr-engine.so", "kb-report-pdf.so"})
      std::printf("  %-22s %3zu  (opened by kb-server on first use)\n", module,
                  kb::bench::shared_library_count(kb::test::bin_path(module)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-server-load: %s\n", e.what());
    return 1;
  }
  // The cores this run may use (a taskset narrows them), not the machine's.
  std::printf("goals at every size and at the start: %s (on %zu cores, shared with other work)\n", met ? "met" : "NOT met",
              kb::core::usable_cores());
  return 0;
}
