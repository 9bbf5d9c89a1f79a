// The chat's own time to its first delta. kb-server runs as a child process over a
// generated 10,000-page wiki with fake-llm as its chat backend, answering at once. Each
// iteration posts one question of a fixed set to /api/chat and times the moment the first
// delta line arrives; the peer benchmark times fake-llm alone, answering the very requests
// the server sent it during the first benchmark (its system prompt, context and question,
// replayed as recorded) up to its first streamed piece, so the difference is the server's
// share (health probe, routing, retrieval, prompt assembly and the stream's first write).
//
// Besides the library's table it prints p50/p95/p99 of both sides, the server's share of
// the p50 and the p50 of each kind of question; the first chat right after the server started listening (the index and
// context are built in the background at start; a chat that comes first waits for that
// build), once on the very first start (the index built from every page) and once after a
// restart (the index read from the file the first run saved in the workspace); the
// server's resident memory after the first chat and 15 s after a burst of 200 concurrent
// chats; and each goal with whether it is met: first delta p50 <= 10 ms warm, first chat
// <= 1 s, burst RSS <= 2x the RSS after the first chat. The warm timings start once the
// server has gone quiet after the first chat (its background warm-up done).
//
//   bench-chat-first-delta [--benchmark_...]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Setup {
  kb::test::TempDir tmp;
  std::unique_ptr<kb::test::FakeLlm> fake;
  kb::core::ChildProcess server;
  int port = 0;
  std::vector<std::string> questions;
};
Setup* setup = nullptr;
std::vector<double> server_ms, peer_ms;  // per iteration

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// VmRSS of a process in MB.
double rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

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
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Posts body to path and answers the seconds until `marker` first arrives; the rest of the
// answer is read (untimed) so every request runs to its end.
double time_to_marker(int port, const std::string& path, const std::string& body, const std::string& marker) {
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
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  ::close(fd);
  if (seconds < 0) throw std::runtime_error("no " + marker + " in answer: " + got.substr(0, 300));
  return seconds;
}

std::string chat_body(const std::string& question) {
  return kb::core::dump_compact(kb::json{{"message", question}, {"lang", "zh"}});
}

void BM_ServerFirstDelta(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const auto& q = setup->questions[i++ % setup->questions.size()];
    const double t = time_to_marker(setup->port, "/api/chat", chat_body(q), "{\"delta\"");
    server_ms.push_back(t * 1000);
    state.SetIterationTime(t);
  }
}
BENCHMARK(BM_ServerFirstDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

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

void BM_PeerFakeLlmFirstPiece(benchmark::State& state) {
  const std::vector<std::string> bodies = replayed_requests(*setup);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& body = bodies[bodies.size() - 1 - i++ % bodies.size()];
    const double t = time_to_marker(setup->fake->port(), "/v1/chat/completions", body, "\"content\"");
    peer_ms.push_back(t * 1000);
    state.SetIterationTime(t);
  }
}
BENCHMARK(BM_PeerFakeLlmFirstPiece)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

double cold_chat_ms = 0, first_chat_ms = 0, rss_first = 0, settle_ms = 0;

// Starts kb-server over the workspace and answers once it listens.
void launch(Setup& s) {
  const auto root = s.tmp / "ws";
  s.port = kb::test::free_port();
  kb::core::ProcessOptions o;
  o.argv = {kb::test::bin_path("kb-server").string(), root.string(), std::to_string(s.port), "--no-ingest",
            "--no-auto-convert"};
  o.env_set = {{"KB_CONFIG_DIR", (s.tmp / "config").string()}, {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_PYTORCH_LLM_URL", s.fake->url()},      {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"},
               {"KB_CHAT_BACKEND", "pytorch"},             {"KB_AUTH", "0"}};
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV"};
  o.log_file = s.tmp / "server.log";
  o.capture_stdout = false;
  s.server.start(o);
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    try {
      if (kb::test::listens_on(s.server.pid(), s.port)) break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > deadline || !s.server.running()) throw std::runtime_error("kb-server did not start");
    std::this_thread::sleep_for(5ms);
  }
}

void start(Setup& s) {
  const auto root = s.tmp / "ws";
  const auto generated = kb::bench::generate_wiki(root / "wiki_default");
  std::cerr << "generated " << generated.pages << " pages, " << generated.bytes << " bytes\n";
  s.questions = kb::bench::query_set(50);
  s.fake = std::make_unique<kb::test::FakeLlm>(kb::json{
      {"health", 200},
      {"rules", kb::json::array({{{"replies", kb::json::array({{{"content", "好的。"}, {"pieces", 1}}})}}})}});
  // The very first start has no saved index: the first question, as soon as the server
  // listens, waits for the build from every page.
  launch(s);
  cold_chat_ms = time_to_marker(s.port, "/api/chat", chat_body(s.questions[0]), "{\"delta\"") * 1000;
  // The warm-up saves the index in the workspace; a restart then starts from it.
  const auto cache = root / ".search_index.cache";
  for (const auto deadline = Clock::now() + 120s; !std::filesystem::exists(cache) && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  s.server.terminate();
  s.server.wait(10s);
  launch(s);
  first_chat_ms = time_to_marker(s.port, "/api/chat", chat_body(s.questions[0]), "{\"delta\"") * 1000;
  rss_first = rss_mb(s.server.pid());
  // Warm: the background warm-up (overview, context, product pages, the index page) has
  // finished when the server uses under a tenth of a core over half a second.
  const auto t0 = Clock::now();
  for (double before = kb::bench::cpu_seconds(s.server.pid()); Clock::now() - t0 < 60s;) {
    std::this_thread::sleep_for(500ms);
    const double now = kb::bench::cpu_seconds(s.server.pid());
    if (now - before < 0.05) break;
    before = now;
  }
  settle_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(Setup& s) {
  std::vector<std::thread> burst;
  for (int i = 0; i < 200; ++i)
    burst.emplace_back([&s, i] {
      try {
        time_to_marker(s.port, "/api/chat", chat_body(s.questions[i % s.questions.size()]), "{\"delta\"");
      } catch (const std::exception&) {
      }
    });
  for (auto& t : burst) t.join();
  const double rss_peak_after = rss_mb(s.server.pid());
  std::this_thread::sleep_for(15s);
  const double rss_burst = rss_mb(s.server.pid());
  const double p50 = percentile(server_ms, 0.5);
  std::printf("first delta   ours  p50 %7.2f  p95 %7.2f  p99 %7.2f ms\n", p50, percentile(server_ms, 0.95),
              percentile(server_ms, 0.99));
  std::printf("              peer  p50 %7.2f  p95 %7.2f  p99 %7.2f ms (fake-llm alone, answering the server's own "
              "requests)\n",
              percentile(peer_ms, 0.5), percentile(peer_ms, 0.95), percentile(peer_ms, 0.99));
  std::printf("server's share of the first delta, p50: %.2f ms\n", p50 - percentile(peer_ms, 0.5));
  // The question set cycles through five kinds (bench/common/gen_wiki.h): a model code with
  // a Chinese word, English words with a Chinese word, two Chinese words, an English
  // sentence of common words, a question that matches little. A kind that costs more than
  // the others shows here rather than only in the tail.
  std::printf("first delta p50 by question kind:");
  for (size_t kind = 0; kind < 5; ++kind) {
    std::vector<double> of_kind;
    for (size_t i = kind; i < server_ms.size(); i += 5) of_kind.push_back(server_ms[i]);
    std::printf("  %zu: %.2f", kind, percentile(of_kind, 0.5));
  }
  std::printf(" ms\n");
  std::printf("goal first delta p50 <= 10 ms warm (measured once the warm-up had finished, %.0f ms after the "
              "first chat): %s\n", settle_ms, p50 <= 10 ? "met" : "NOT met");
  std::printf("first chat right after the very first start (no saved index): %.0f ms; goal <= 1000 ms: %s\n",
              cold_chat_ms, cold_chat_ms <= 1000 ? "met" : "NOT met");
  std::printf("first chat right after a restart: %.0f ms; goal <= 1000 ms: %s\n", first_chat_ms,
              first_chat_ms <= 1000 ? "met" : "NOT met");
  std::printf("RSS after the first chat %.0f MB; right after 200 concurrent chats %.0f MB; 15 s later %.0f MB\n",
              rss_first, rss_peak_after, rss_burst);
  std::printf("goal RSS after the burst <= 2x the first chat's: %s\n", rss_burst <= 2 * rss_first ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  start(s);
  setup = &s;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report(s);
  s.server.terminate();
  s.server.wait(5s);
  return 0;
}
