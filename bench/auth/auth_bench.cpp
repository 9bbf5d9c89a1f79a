// What sign-in costs.
//
// 1. Requests per second of a cheap user route (GET /api/chats) on kb-server signed in,
//    against a second kb-server with sign-in off (KB_AUTH=0); both run as child processes
//    over empty workspaces and are asked by the same number of client threads, so the
//    ratio is the gate's share (the account file read for setup mode, the session lookup,
//    the viewer's profile read).
// 2. The store's verify (one PBKDF2-HMAC-SHA256 of 240000 rounds plus one read of
//    users.json) against the peer `openssl kdf -keylen 32 -kdfopt digest:SHA256 ... PBKDF2`
//    with the same password, salt and rounds; the peer's time includes starting its
//    process, which is what an operator checking a hash by hand pays.
//
//   bench-auth [requests per thread, default 400] [threads, default 4] [verify runs, default 10]
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "auth/store.h"
#include "core/digest.h"
#include "core/process.h"
#include "core/text.h"
#include "support.h"

namespace {

using namespace kb;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double requests_per_second(const test::KbServer& server, int per_thread, int threads) {
  for (int i = 0; i < 20; ++i) server.get("/api/chats");  // warm-up
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i)
        if (server.get("/api/chats").status != 200) ++failures;
    });
  for (auto& th : pool) th.join();
  const double took = seconds_since(start);
  if (failures > 0) throw std::runtime_error(std::to_string(failures) + " requests failed");
  return per_thread * threads / took;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 400;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int verify_runs = argc > 3 ? std::atoi(argv[3]) : 10;
  try {
    double signed_in = 0, open = 0;
    {
      test::SignedInServer server;
      signed_in = requests_per_second(server, per_thread, threads);
    }
    {
      test::KbServerOptions o;
      o.env = {{"KB_AUTH", "0"}};
      test::KbServer server(o);
      open = requests_per_second(server, per_thread, threads);
    }
    std::cout << "GET /api/chats, " << threads << " threads x " << per_thread << " requests\n"
              << "  signed in:      " << core::format_fixed(signed_in, 0) << " req/s\n"
              << "  KB_AUTH=0:      " << core::format_fixed(open, 0) << " req/s\n"
              << "  ratio signed in / off: " << core::format_fixed(signed_in / open, 3) << "\n";

    test::TempDir tmp;
    auth::AccountStore store([dir = tmp.path()] { return dir; });
    const std::string password = "bench-password-1";
    store.add("bench", password);
    const json record = *store.get("bench");
    const std::string salt_hex = record["salt"].get<std::string>();
    auto start = Clock::now();
    for (int i = 0; i < verify_runs; ++i)
      if (!store.verify("bench", password)) throw std::runtime_error("verify failed");
    const double ours = seconds_since(start) / verify_runs;

    core::ProcessOptions peer;
    peer.argv = {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:" + password,
                 "-kdfopt", "hexsalt:" + salt_hex, "-kdfopt", "iter:" + std::to_string(auth::HASH_ITERATIONS),
                 "PBKDF2"};
    peer.timeout = std::chrono::seconds(60);
    start = Clock::now();
    std::string peer_out;
    for (int i = 0; i < verify_runs; ++i) {
      const core::ProcessResult r = core::run_process(peer);
      if (r.exit_code != 0) throw std::runtime_error("openssl kdf failed: " + r.err);
      peer_out = r.out;
    }
    const double theirs = seconds_since(start) / verify_runs;
    // The peer prints the key as colon-separated capitals; it must be the stored hash.
    std::string peer_hex = core::ascii_lower(core::replace_all(core::trim(peer_out), ":", ""));
    if (peer_hex != record["hash"].get<std::string>()) throw std::runtime_error("openssl derived another key");
    std::cout << "verify, PBKDF2-HMAC-SHA256 x " << auth::HASH_ITERATIONS << " rounds, " << verify_runs << " runs\n"
              << "  store.verify:   " << core::format_fixed(ours * 1000, 1) << " ms\n"
              << "  openssl kdf:    " << core::format_fixed(theirs * 1000, 1) << " ms\n"
              << "  ratio ours / openssl: " << core::format_fixed(ours / theirs, 3) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bench-auth: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
