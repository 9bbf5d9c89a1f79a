// Upload benchmark: the upload's answer and the server's CPU per upload as the workspace's
// staging/ and sources/ grow.
//
// For each size N (default 1,000, 10,000 and 100,000), a workspace whose staging/ holds N
// converted documents (each naming its source at its front) and whose sources/ holds their
// N kept uploads; a real kb-server child process over it with its worker loops off (so
// the uploads stay in the inbox and nothing but the intake runs), taking small text files
// through POST /api/upload one after the other, once the started server has settled. The
// first upload after a start is shown apart and has a goal of its own: a user's first
// upload must not pay for the server's first look at the folders. Measured: the answer time
// of each later upload (median and most), kb-server's CPU per upload and its resident
// memory before the first upload and after the last. The peer, side by side in the same run: a
// shell running sha256sum and cp on each file (hashing the bytes and writing them into a
// folder, the least an intake does), its wall time per file.
// Goals: <= 100 ms per upload answer (the first after the start included) and <= 50 ms of
// kb-server CPU per upload at every size.
//
// Each size runs this build's kb-server and, when named, a "before" kb-server over the same
// workspace in the same run; the first upload is measured over three starts (median and
// range), each sent the moment the server listens.
//
// Usage: bench-import [uploads per size (20)] [sizes (1000,10000,100000)] [before kb-server]
//                     [after kb-server (this build's)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/proc_stat.h"
#include "bench/common/served.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kb::bench::ms_since;

// staging/ and sources/ of N documents, as the convert loop leaves them.
void fill_workspace(const fs::path& ws, size_t n) {
  for (const char* folder : {"inbox", "staging", "sources", "failed", "wiki_default"})
    fs::create_directories(ws / folder);
  for (size_t k = 0; k < n; ++k) {
    const std::string stem = "doc_" + std::to_string(k);
    kb::test::write_file(ws / "staging" / (stem + ".md"),
                         "---\nsource: " + stem + ".pdf\nconverted: 2026-01-01T00:00:00\n---\n\n# " + stem +
                             "\n\nConverted text of document " + std::to_string(k) + ".\n");
    kb::test::write_file(ws / "sources" / (stem + ".pdf"), "%PDF-1.4 generated source " + std::to_string(k) + "\n");
  }
}

struct SizeResult {
  std::vector<double> firsts;  // the first upload after each start
  double cpu_ms = 0, answer_median = 0, answer_max = 0, peer_median = 0, rss_before_mb = 0, rss_mb = 0;
};

// The server over the workspace: `program` (empty: this build's kb-server), workers off.
SizeResult run_size(const fs::path& ws, int uploads, const fs::path& program, const std::string& tag) {
  SizeResult out;
  kb::test::TempDir tmp;
  kb::test::FakeLlm fake(kb::json{{"rules", kb::json::array()}});
  const kb::bench::ServedOptions options{.workspace = ws,
                                         .config_dir = tmp / "config",
                                         .llm_url = fake.url(),
                                         .workers = false,
                                         .env = {},
                                         .log_file = tmp / "server.log",
                                         .program = program};
  auto upload = [&](const kb::bench::Served& server, int k) {
    const std::string name = "upload_" + tag + "_" + std::to_string(k) + ".txt";
    const auto r = server.upload(name, "Uploaded text " + tag + " number " + std::to_string(k) + ".\n");
    if (r.head.status != 200 || r.body.find(name) == std::string::npos)
      throw std::runtime_error("upload answered " + std::to_string(r.head.status) + ": " + r.body);
  };
  // The first upload after a start, sent the moment the server listens: it must not pay
  // for the server's first look at the folders.
  for (int round = 0; round < 3; ++round) {
    kb::bench::Served server(options);
    const auto first = Clock::now();
    upload(server, 1000 + round);
    out.firsts.push_back(ms_since(first));
    server.stop();
  }
  kb::bench::Served server(options);
  server.settle();
  out.rss_before_mb = kb::bench::rss_mb(server.pid());
  std::vector<double> answers;
  const double cpu0 = kb::bench::cpu_seconds(server.pid());
  for (int k = 1; k <= uploads; ++k) {
    const auto t0 = Clock::now();
    upload(server, k);
    answers.push_back(ms_since(t0));
  }
  out.cpu_ms = 1000 * (kb::bench::cpu_seconds(server.pid()) - cpu0) / uploads;
  out.rss_mb = kb::bench::rss_mb(server.pid());
  server.stop();
  out.answer_median = kb::bench::median(answers);
  out.answer_max = *std::max_element(answers.begin(), answers.end());

  const fs::path peer_in = tmp / "peer_in", peer_out = tmp / "peer_out";
  fs::create_directories(peer_in);
  fs::create_directories(peer_out);
  std::vector<double> peer;
  for (int k = 1; k <= uploads; ++k) {
    const fs::path file = peer_in / ("upload_" + std::to_string(k) + ".txt");
    kb::test::write_file(file, "Uploaded text number " + std::to_string(k) + ".\n");
    const std::string command = "sha256sum '" + file.string() + "' >/dev/null && cp '" + file.string() + "' '" +
                                peer_out.string() + "/'";
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the peer failed: " + command);
    peer.push_back(ms_since(t0));
  }
  out.peer_median = kb::bench::median(peer);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::vector<size_t> sizes = kb::bench::sizes_of(argc > 2 ? argv[2] : "1000,10000,100000");
  bool met = true;
  try {
    const fs::path before = kb::bench::before_program(argc > 3 ? argv[3] : "");
    const fs::path after = kb::bench::before_program(argc > 4 ? argv[4] : "");
    std::printf("upload benchmark: %d small uploads per size through kb-server (workers off), staging/ and sources/ "
                "holding N documents each; peer: sha256sum + cp per file; before: %s, after: %s\n",
                uploads, before.empty() ? "not run" : before.c_str(), after.empty() ? "this build" : after.c_str());
    std::printf("%8s %6s | %26s | %10s | %21s | %10s %7s | %10s\n", "N", "", "first upload, 3 starts",
                "server CPU", "answer median / most", "peer", "ratio", "RSS before / after");
    for (const size_t n : sizes) {
      kb::test::TempDir tmp;
      const fs::path ws = tmp / "ws";
      fill_workspace(ws, n);
      std::vector<std::pair<const char*, fs::path>> runs;
      if (!before.empty()) runs.emplace_back("before", before);
      runs.emplace_back("after", after);
      for (const auto& [label, program] : runs) {
        const SizeResult r = run_size(ws, uploads, program, label);
        const double first = kb::bench::median(r.firsts);
        std::printf("%8zu %6s | %8.0f ms (%5.0f-%5.0f ms) | %7.1f ms | %8.1f / %8.1f ms | %7.1f ms %7.2f | %4.0f / %4.0f MB\n",
                    n, label, first, *std::min_element(r.firsts.begin(), r.firsts.end()),
                    *std::max_element(r.firsts.begin(), r.firsts.end()), r.cpu_ms, r.answer_median, r.answer_max,
                    r.peer_median, r.peer_median > 0 ? r.answer_median / r.peer_median : 0.0, r.rss_before_mb,
                    r.rss_mb);
        const bool ok = r.cpu_ms <= 50 && r.answer_max <= 100 && first <= 100;
        if (program == after) met = met && ok;
        std::printf("  goal <= 50 ms CPU and <= 100 ms answer per upload, the first after a start (median) included: "
                    "%s\n",
                    ok ? "met" : "NOT met");
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-import: %s\n", e.what());
    return 1;
  }
  std::printf("goals at every size (this build): %s (on %zu cores)\n", met ? "met" : "NOT met",
              kb::core::usable_cores());
  return 0;
}
