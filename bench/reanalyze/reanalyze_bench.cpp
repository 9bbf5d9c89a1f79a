// Re-analysis benchmark, compared against `cp -a` of the same wiki folder.
//
// Generates the benchmark wiki (bench/common: summary pages with their entity and concept
// pages, each summary's staging copy), copies the wiki folder with `cp -a` (the peer: the
// least any reset that backs up every page must do), then starts kb-server over the
// workspace with no model backend and no worker loops and times one POST
// /api/wiki/reanalyze {"all": true}: every entry backed up whole, its back-links
// stripped (node pages found through one index of the whole wiki, not read once per
// entry), its type remembered and its page removed. Prints both times and their ratio.
//
// Usage: bench-reanalyze [summary pages (10000)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common/gen_wiki.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t files_under(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const size_t summaries = argc > 1 ? std::stoul(argv[1]) : 10000;
    char tmpl[] = "/tmp/kb-bench-reanalyze-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a temporary folder");
    const fs::path root = tmpl, ws = root / "ws", wiki = ws / "wiki_default";

    kb::bench::WikiShape shape;
    shape.summaries = summaries;
    shape.entities = std::max<size_t>(1, summaries / 5);
    shape.concepts = std::max<size_t>(1, summaries / 10);
    const auto generated = kb::bench::generate_wiki(wiki, shape);
    kb::bench::generate_staging(ws / "staging", summaries, 1);
    std::printf("wiki: %zu summary pages, %zu entity and %zu concept pages, %zu files, %.1f MB\n", summaries,
                shape.entities, shape.concepts, generated.pages, generated.bytes / 1e6);

    // The peer: a plain copy of the whole wiki folder.
    kb::core::ProcessOptions cp;
    cp.argv = {"cp", "-a", wiki.string(), (root / "copy").string()};
    auto t0 = Clock::now();
    const auto copied = kb::core::run_process(cp);
    const double cp_s = seconds_since(t0);
    if (copied.exit_code != 0) throw std::runtime_error("cp -a failed: " + copied.err);

    const int port = free_port();
    kb::core::ProcessOptions o;
    o.argv = {(kb::core::executable_dir() / "kb-server").string(), ws.string(), std::to_string(port), "--no-ingest",
              "--no-auto-convert"};
    o.env_set = {{"KB_CONFIG_DIR", (root / "config").string()}, {"KB_BIND_HOST", "127.0.0.1"},
                 {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"},  {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:9"},
                 {"KB_AUTH", "0"},                             {"KB_LANG", "zh"}};
    o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG"};
    o.log_file = root / "server.log";
    o.capture_stdout = false;
    o.capture_stderr = false;
    kb::core::ChildProcess server;
    server.start(o);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const auto up_deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      try {
        kb::core::HttpRequest r;
        r.url = base + "/api/status";
        if (kb::core::http_fetch(r).head.status == 200) break;
      } catch (const std::exception&) {
      }
      if (Clock::now() > up_deadline || !server.running()) throw std::runtime_error("kb-server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    kb::core::HttpRequest r;
    r.method = "POST";
    r.url = base + "/api/wiki/reanalyze";
    r.body = R"({"all": true})";
    r.headers = {{"Content-Type", "application/json"}};
    r.step_timeout = 3600;
    t0 = Clock::now();
    const auto answer = kb::core::http_fetch(r);
    const double re_s = seconds_since(t0);
    server.terminate();
    if (answer.head.status != 200) throw std::runtime_error("reanalyze answered " + answer.body);
    const kb::json body = kb::core::parse_json(answer.body);
    const size_t queued = body.value("queued_count", size_t{0});
    const fs::path backup = ws / "deleted" / body.value("backup", std::string());

    std::printf("cp -a of the wiki folder:      %8.3f s\n", cp_s);
    std::printf("re-analysis of every entry:    %8.3f s (%zu queued, %zu files backed up, %.2f ms per entry)\n", re_s,
                queued, files_under(backup), 1000 * re_s / std::max<size_t>(1, queued));
    std::printf("ratio re-analysis / cp -a:     %8.1f\n", re_s / std::max(cp_s, 1e-9));
    std::error_code ec;
    fs::remove_all(root, ec);
    return queued == summaries ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-reanalyze: %s\n", e.what());
    return 1;
  }
}
