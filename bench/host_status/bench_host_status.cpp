// Status polling benchmark. Peers: `du -sb DIR` (coreutils) for the model disk use and
// `find DIR -name llama-server` (findutils) for the executable search, the two folder
// walks behind GET /api/llm/status. A model folder of N small files (default 50,000:
// PyTorch model folders, partial downloads under gguf/.cache and loose files) is written
// once; kb-server runs over it, and in the same run the full status and ?light=1 are
// polled and du and find walk the same folder. Printed: the mean and highest latency of
// each status form, the time of each peer, and the ratios of the status means to them.
//
//   bench-host-status [files=50000] [polls=40]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace fs = std::filesystem;
using kb::json;
namespace core = kb::core;
namespace test = kb::test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void write_models(const fs::path& dir, size_t files) {
  for (size_t i = 0; i < files; ++i) {
    fs::path p;
    if (i % 10 < 8) {
      p = dir / "pytorch" / ("model-" + std::to_string(i / 500)) / ("shard-" + std::to_string(i) + ".bin");
    } else if (i % 10 == 8) {
      p = dir / "gguf/.cache" / ("part-" + std::to_string(i) + ".gguf.incomplete");
    } else {
      p = dir / "downloads" / std::to_string(i / 1000) / ("f-" + std::to_string(i));
    }
    fs::create_directories(p.parent_path());
    test::write_file(p, std::string(64 + i % 200, 'x'));
  }
}

struct Timing {
  double mean = 0, max = 0;
};

Timing poll(const test::KbServer& server, const std::string& path, int polls) {
  Timing t;
  for (int i = 0; i < polls; ++i) {
    const auto t0 = Clock::now();
    const test::HttpReply r = server.get(path);
    const double s = seconds_since(t0);
    if (r.status != 200) throw std::runtime_error(path + " answered " + std::to_string(r.status));
    t.mean += s / polls;
    t.max = std::max(t.max, s);
  }
  return t;
}

double run_peer(const std::vector<std::string>& argv) {
  core::ProcessOptions o;
  o.argv = argv;
  o.timeout = std::chrono::minutes(10);
  const auto t0 = Clock::now();
  const auto r = core::run_process(o);
  const double s = seconds_since(t0);
  if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const int polls = argc > 2 ? std::atoi(argv[2]) : 40;
  try {
    test::TempDir tmp;
    const fs::path models = tmp / "models";
    write_models(models, files);
    test::KbServerOptions o;
    o.env = {{"KB_AUTH", "0"}, {"KB_MODEL_DIR", models.string()}};
    test::KbServer server(o);
    const auto t0 = Clock::now();
    server.get("/api/llm/status");  // loads backend management and its caches
    const double first = seconds_since(t0);

    const Timing full = poll(server, "/api/llm/status", polls);
    const Timing light = poll(server, "/api/llm/status?light=1", polls);
    const double du = run_peer({"du", "-sb", models.string()});
    const double find = run_peer({"find", models.string(), "-name", "llama-server"});

    std::printf("model folder: %zu files, %d polls of each status form\n", files, polls);
    std::printf("first GET /api/llm/status:      %8.1f ms\n", first * 1e3);
    std::printf("GET /api/llm/status:            %8.1f ms mean, %8.1f ms max\n", full.mean * 1e3, full.max * 1e3);
    std::printf("GET /api/llm/status?light=1:    %8.1f ms mean, %8.1f ms max\n", light.mean * 1e3, light.max * 1e3);
    std::printf("du -sb:                         %8.1f ms\n", du * 1e3);
    std::printf("find -name llama-server:        %8.1f ms\n", find * 1e3);
    std::printf("ratio status / du:              %8.2f\n", full.mean / du);
    std::printf("ratio light status / find:      %8.2f\n", light.mean / find);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-host-status: %s\n", e.what());
    return 2;
  }
}
