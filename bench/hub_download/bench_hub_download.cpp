// Hub download benchmark. Peer: curl (Debian package curl), `curl -sS -L -o FILE URL`.
// One file is served by fake-hub (a 302 from the hub address to its CDN address, as the
// real hub answers); kb-server fetches it through POST /api/llm/gguf-download, polled
// through /api/llm/download-status until done, and curl fetches the same resolve URL, in
// the same run. Both files are compared with the served bytes; the MB/s (10^6 bytes per
// second) of each and the ratio kb-server / curl are printed.
//
//   bench-hub-download [MiB=64]      (1024 for the 1 GiB run)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "fake_hub_process.h"
#include "hub_pattern.h"
#include "support.h"

namespace fs = std::filesystem;
using kb::json;
namespace core = kb::core;
namespace test = kb::test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whether the file holds exactly the served pattern of `path`, read in 4 MiB pieces.
bool same_bytes(const fs::path& file, const std::string& path, uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  if (!in || fs::file_size(file) != size) return false;
  std::string buf(4 << 20, '\0');
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    if (!in || buf.compare(0, n, kb::fake::hub_pattern(path, at, n)) != 0) return false;
    at += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const uint64_t size = mib << 20;
  const std::string path = "bench-model.gguf";
  try {
    const auto curl = core::find_program("curl");
    if (!curl) throw std::runtime_error("curl not found (apt-get install curl)");
    test::FakeHub hub(json{{"repos", {{"bench/model", {{"files", json::array({{{"path", path}, {"size", size}}})}}}}}});
    test::TempDir tmp;
    test::KbServerOptions o;
    o.env = {{"KB_AUTH", "0"}, {"KB_HF_ENDPOINT", hub.endpoint()}, {"KB_MODEL_DIR", (tmp / "models").string()}};
    test::KbServer server(o);

    // kb-server.
    auto t0 = Clock::now();
    const test::HttpReply r = server.post("/api/llm/gguf-download", core::dump_compact(json{{"repo_id", "bench/model"}}));
    if (r.status != 200) throw std::runtime_error("gguf-download answered " + std::to_string(r.status) + ": " + r.body);
    json state;
    for (;;) {
      state = core::parse_json(server.get("/api/llm/download-status").body);
      if (state["status"] != "downloading") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double ours = seconds_since(t0);
    if (state["status"] != "done") throw std::runtime_error("the download ended in " + state.dump());
    const bool ours_ok = same_bytes(tmp / "models/gguf" / path, path, size);

    // curl on the same resolve URL.
    const fs::path out = tmp / "curl.gguf";
    core::ProcessOptions c;
    c.argv = {curl->string(), "-sS", "-L", "-o", out.string(), hub.endpoint() + "/bench/model/resolve/main/" + path};
    core::ChildProcess child;
    t0 = Clock::now();
    child.start(c);
    const auto rc = child.wait(std::chrono::minutes(30));
    const double peer = seconds_since(t0);
    if (!rc || *rc != 0) throw std::runtime_error("curl failed");
    const bool peer_ok = same_bytes(out, path, size);

    const double ours_mb = size / 1e6 / ours, peer_mb = size / 1e6 / peer;
    std::printf("file: %llu MiB through a 302 to the CDN address\n", static_cast<unsigned long long>(mib));
    std::printf("kb-server gguf-download: %8.1f MB/s  (%.2f s, bytes %s)\n", ours_mb, ours, ours_ok ? "exact" : "WRONG");
    std::printf("curl -L -o:              %8.1f MB/s  (%.2f s, bytes %s)\n", peer_mb, peer, peer_ok ? "exact" : "WRONG");
    std::printf("ratio kb-server / curl:  %8.2f\n", ours_mb / peer_mb);
    return ours_ok && peer_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-hub-download: %s\n", e.what());
    return 2;
  }
}
