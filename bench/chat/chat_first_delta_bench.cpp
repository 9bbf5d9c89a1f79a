// The chat's own time to its first delta. kb-server runs as a child process over a
// generated 10,000-page wiki with fake-llm as its chat backend, answering at once. Each
// iteration posts one question of a fixed set to /api/chat and times the moment the first
// delta line arrives; the peer benchmark times fake-llm alone, from the same kind of request
// to its first streamed piece, so the difference is the server's share (health probe,
// routing, retrieval, prompt assembly and the stream's first write).
//
//   bench-chat-first-delta [--benchmark_...]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "bench/common/gen_wiki.h"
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
    state.SetIterationTime(time_to_marker(setup->port, "/api/chat", chat_body(q), "{\"delta\""));
  }
}
BENCHMARK(BM_ServerFirstDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_PeerFakeLlmFirstPiece(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const auto& q = setup->questions[i++ % setup->questions.size()];
    const kb::json body = {{"messages", kb::json::array({{{"role", "user"}, {"content", q}}})}, {"stream", true}};
    state.SetIterationTime(
        time_to_marker(setup->fake->port(), "/v1/chat/completions", kb::core::dump_compact(body), "\"content\""));
  }
}
BENCHMARK(BM_PeerFakeLlmFirstPiece)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void start(Setup& s) {
  const auto root = s.tmp / "ws";
  const auto generated = kb::bench::generate_wiki(root / "wiki_default");
  std::cerr << "generated " << generated.pages << " pages, " << generated.bytes << " bytes\n";
  s.questions = kb::bench::query_set(50);
  s.fake = std::make_unique<kb::test::FakeLlm>(kb::json{
      {"health", 200},
      {"rules", kb::json::array({{{"replies", kb::json::array({{{"content", "好的。"}, {"pieces", 1}}})}}})}});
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
      if (kb::test::http_get(s.port, "/api/chats").status == 200) break;
    } catch (const std::exception&) {
    }
    if (Clock::now() > deadline || !s.server.running()) throw std::runtime_error("kb-server did not start");
    std::this_thread::sleep_for(50ms);
  }
  // The first question builds the chunk index and the knowledge-base block; later ones
  // measure the steady state.
  const double first = time_to_marker(s.port, "/api/chat", chat_body(s.questions[0]), "{\"delta\"");
  std::cerr << "first request (cold caches): " << first * 1000 << " ms\n";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  start(s);
  setup = &s;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  s.server.terminate();
  s.server.wait(5s);
  return 0;
}
