// What the activity view costs as the audit log grows.
//
// Writes an audit log of about 5 MiB and one of about 50 MiB (lines shaped like the
// chat's), starts kb-server over each with a rotation limit above the file's size, and
// times GET /api/api-activity (the per-account summary over the newest 5000 lines plus
// the newest 50) against the peer `tail -n 5000` on the same file, which also reads only
// the end. The view reads the tail backwards in blocks, so its time should stay flat as
// the file grows, like the peer's; the ratio view / peer is printed per size.
//
//   bench-api-activity [small MiB, default 5] [large MiB, default 50] [runs, default 20]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace {

using namespace kb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_log(const fs::path& file, size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const char* users[] = {"admin", "alice", "bob", "王小明", "carol"};
  size_t written = 0;
  for (size_t i = 0; written < bytes; ++i) {
    json line = json::object();
    line["time"] = "2099-01-01T00:00:00";
    line["user"] = users[i % 5];
    line["ip"] = "10.0.0." + std::to_string(i % 250);
    line["path"] = "/api/chat";
    line["status"] = i % 17 ? 200 : 500;
    line["ok"] = i % 17 != 0;
    line["ttft"] = 0.42;
    line["elapsed"] = 3.5 + static_cast<double>(i % 10) / 10;
    line["out_tokens"] = 200 + i % 300;
    line["model"] = "qwen2.5-7b-instruct";
    if (i % 3 == 0) line["sources"] = 4;
    const std::string text = core::dump_compact(line) + "\n";
    out << text;
    written += text.size();
  }
}

struct Timing {
  double view = 0, peer = 0;
};

Timing measure(size_t mib, int runs) {
  test::TempDir tmp;
  const fs::path ws = tmp / "ws";
  const size_t bytes = mib << 20;
  write_log(ws / "api_audit.jsonl", bytes);
  test::KbServerOptions o;
  o.workspace = ws;
  o.env = {{"KB_AUTH", "0"}, {"KB_API_AUDIT_MAX_BYTES", std::to_string(bytes * 2)}};
  test::KbServer server(o);
  for (int i = 0; i < 3; ++i) server.get("/api/api-activity");  // warm-up, page cache
  Timing t;
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    const test::HttpReply r = server.get("/api/api-activity");
    if (r.status != 200) throw std::runtime_error("activity view answered " + std::to_string(r.status));
  }
  t.view = seconds_since(start) / runs;
  core::ProcessOptions tail;
  tail.argv = {"tail", "-n", "5000", (ws / "api_audit.jsonl").string()};
  core::run_process(tail);
  start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (core::run_process(tail).exit_code != 0) throw std::runtime_error("tail failed");
  t.peer = seconds_since(start) / runs;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const size_t large = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  try {
    const Timing a = measure(small, runs);
    const Timing b = measure(large, runs);
    std::cout << "audit log " << small << " MiB: view " << a.view * 1000 << " ms, tail -n 5000 " << a.peer * 1000
              << " ms, ratio " << a.view / a.peer << "\n";
    std::cout << "audit log " << large << " MiB: view " << b.view * 1000 << " ms, tail -n 5000 " << b.peer * 1000
              << " ms, ratio " << b.view / b.peer << "\n";
    std::cout << "growth " << large << "/" << small << " MiB: view x" << b.view / a.view << ", tail x"
              << b.peer / a.peer << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bench-api-activity: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
