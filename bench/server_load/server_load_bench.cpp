// The server's own load at wiki sizes of 1,000, 10,000 and 100,000 summary pages (with a
// fifth as many entity and a tenth as many concept pages, bench/common/gen_wiki.h): a real
// kb-server child process, workers on, fake-llm as its backend answering at once.
// For each size:
//  - idle CPU of the settled server over 20 s with no requests (goal < 0.5 % of a core);
//  - GET /api/status, median of 30 (goal <= 10 ms), beside its peer: `ls -f` listing the
//    same four folders (inbox, staging, failed, summaries), run as a process;
//  - GET /api/wiki, the wiki screen's list, median of 10 with its range and its size (goal
//    <= 50 ms at every size), beside its peer: grep taking the first "# " line of every
//    summary page, run as a process (what the list would read without a memo);
//  - the status body the ingest screen polls (?light=1; goal <= 20 KB at every size) beside
//    the full form's;
//  - the first chat after a restart, timed from the process start (not from the moment it
//    listens) to the chat's last line, over 5 restarts: median and range (goal <= 1 s at
//    every size), with the listen time beside it, and the restart's peak resident memory
//    (VmHWM) against the settled server's idle memory (goal <= 1.3x).
// Then the start over an empty workspace: time to listen, resident memory at that moment
// (goal <= 25 MB) and the shared objects mapped then, and the shared libraries each program
// and each module kb-server opens on first use loads (ldd's count) beside pdftotext's, with
// pdftotext's own time from start to exit for `-v`.
//
// Usage: bench-server-load [sizes (1000,10000,100000)] [wikis folder]
// (an empty size list, "", runs the start over an empty workspace alone)
// The wikis are generated into the folder (default: a temporary one, removed at the end);
// a folder named on the command line is kept, and a later run reuses its wikis.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
  double idle_pct = 0, status_ms = 0, peer_ms = 0, first_chat_ms = 0, listen_ms = 0;
  double chat_min = 0, chat_max = 0, peak_mb = 0, idle_mb = 0;
  double wiki_ms = 0, wiki_min = 0, wiki_max = 0, wiki_peer_ms = 0;
  size_t wiki_bytes = 0, light_bytes = 0, full_bytes = 0;
};

SizeResult run_size(const fs::path& wikis, size_t summaries) {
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
                                         .log_file = tmp / "server.log"};
  const std::string chat = kb::core::dump_compact(json{{"message", "Entity 42 的維護週期是多少?"}, {"lang", "zh"}});
  {
    // The first start builds the index from every page and saves it; its chat waits.
    kb::bench::Served first(options);
    first.post("/api/chat", chat);
    first.settle();
    first.stop();
  }
  // Restarts over the saved index, each timed from the process start; the last one stays.
  std::vector<double> chats, peaks;
  std::unique_ptr<kb::bench::Served> kept;
  for (int round = 0; round < 5; ++round) {
    kept.reset();
    auto server = std::make_unique<kb::bench::Served>(options);
    const auto r = server->post("/api/chat", chat);
    chats.push_back(ms_since(server->started()));
    out.listen_ms = 1000 * server->listen_seconds();
    if (r.head.status != 200) throw std::runtime_error("chat answered " + std::to_string(r.head.status));
    server->settle();
    peaks.push_back(kb::bench::peak_rss_mb(server->pid()));
    if (round < 4) server->stop();
    kept = std::move(server);
  }
  kb::bench::Served& server = *kept;
  out.first_chat_ms = kb::bench::median(chats);
  out.chat_min = *std::min_element(chats.begin(), chats.end());
  out.chat_max = *std::max_element(chats.begin(), chats.end());
  out.peak_mb = kb::bench::median(peaks);

  const double cpu0 = kb::bench::cpu_seconds(server.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(20s);
  out.idle_pct = 100 * (kb::bench::cpu_seconds(server.pid()) - cpu0) / (ms_since(t0) / 1000);
  out.idle_mb = kb::bench::rss_mb(server.pid());

  std::vector<double> wiki;
  server.get("/api/wiki");
  for (int i = 0; i < 10; ++i) {
    const auto w0 = Clock::now();
    const auto w = server.get("/api/wiki");
    wiki.push_back(ms_since(w0));
    if (w.head.status != 200) throw std::runtime_error("wiki list answered " + std::to_string(w.head.status));
    out.wiki_bytes = w.body.size();
  }
  out.wiki_ms = kb::bench::median(wiki);
  out.wiki_min = *std::min_element(wiki.begin(), wiki.end());
  out.wiki_max = *std::max_element(wiki.begin(), wiki.end());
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> sizes = kb::bench::sizes_of(argc > 1 ? argv[1] : "1000,10000,100000");
  std::unique_ptr<kb::test::TempDir> own;
  const fs::path wikis = kb::bench::wikis_folder(argc, argv, 2, own);
  bool met = true;
  try {
    std::printf("server load: kb-server settled over generated wikis, workers on, fake-llm answering at once\n");
    std::printf("%9s %9s | %10s | %12s %12s %7s | %17s %11s\n", "summaries", "files", "idle CPU", "/api/status",
                "peer ls -f", "ratio", "1st chat (spawn)", "listen");
    for (const size_t size : sizes) {
      const SizeResult r = run_size(wikis, size);
      std::printf("%9zu %9zu | %8.2f %% | %9.2f ms %9.2f ms %7.2f | %14.0f ms %8.0f ms\n", size, r.pages, r.idle_pct,
                  r.status_ms, r.peer_ms, r.peer_ms > 0 ? r.status_ms / r.peer_ms : 0.0, r.first_chat_ms,
                  r.listen_ms);
      std::printf("  first chat after a restart, 5 restarts: median %.0f ms (%.0f-%.0f ms); restart peak RSS %.1f MB, "
                  "idle %.1f MB (%.2fx)\n",
                  r.first_chat_ms, r.chat_min, r.chat_max, r.peak_mb, r.idle_mb, r.idle_mb > 0 ? r.peak_mb / r.idle_mb : 0.0);
      std::printf("  GET /api/wiki: median %.1f ms (%.1f-%.1f ms), %.1f KB; peer grep of every page's heading %.0f ms\n",
                  r.wiki_ms, r.wiki_min, r.wiki_max, r.wiki_bytes / 1024.0, r.wiki_peer_ms);
      std::printf("  /api/status polled (?light=1): %.1f KB; full form %.1f KB\n", r.light_bytes / 1024.0,
                  r.full_bytes / 1024.0);
      const bool ok = r.idle_pct < 0.5 && r.status_ms <= 10 && r.first_chat_ms <= 1000 && r.wiki_ms <= 50 &&
                      r.light_bytes <= 20 * 1024 && r.peak_mb <= 1.3 * r.idle_mb;
      met = met && ok;
      std::printf("  goals idle < 0.5 %%, status <= 10 ms, first chat after a restart <= 1 s, restart peak <= 1.3x idle, "
                  "wiki list <= 50 ms, polled status <= 20 KB: %s\n",
                  ok ? "met" : "NOT met");
      std::fflush(stdout);
    }

    kb::test::TempDir empty;
    kb::test::FakeLlm fake(json{{"rules", json::array()}});
    kb::bench::Served server({.workspace = empty / "ws",
                              .config_dir = empty / "config",
                              .llm_url = fake.url(),
                              .workers = true,
                              .env = {},
                              .log_file = empty / "server.log"});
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
