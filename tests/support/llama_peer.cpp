/*
 * Starts llama-server as a child process on a local port; the constructor returns once it answers
 * its health check, and the destructor stops it. Its output goes to a log in a temporary folder,
 * which supplies both the error text and the sign that a start with another port may help.
 */
#include "llama_peer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kb::test {

namespace {
bool bind_lost(const std::string& log) { return log.find("couldn't bind HTTP server socket") != std::string::npos; }
}  // namespace

LlamaPeer::LlamaPeer(const fs::path& dir, std::vector<std::string> args, const std::string& model) {
  using namespace std::chrono_literals;
  core::ProcessOptions o;
  o.log_file = tmp_ / "llama-server.log";
  o.capture_stdout = false;
  o.capture_stderr = false;
  o.cwd = dir;
  for (int tries = 0;; ++tries) {
    port_ = free_port();
    o.argv = {(dir / "llama-server").string(), "-m", (dir / "models" / model).string(), "--host", "127.0.0.1",
              "--port", std::to_string(port_), "-t", "1", "-tb", "1"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    child_.start(o);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_.running()) {
        ended = true;
        break;
      }
      try {
        // A 200 could come from another process on this port, so the child itself must be the
        // listener.
        if (http_get(port_, "/health").status == 200 && listens_on(child_.pid(), port_)) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    // Only a lost port is worth another start, with at most six in all.
    if (ended && bind_lost(log()) && tries < 5) {
      child_.wait(1s);
      continue;
    }
    // The destructor does not run when the constructor throws.
    stop();
    throw std::runtime_error(std::string(ended ? "llama-server ended: " : "llama-server was not ready: ") + log());
  }
}

LlamaPeer::~LlamaPeer() { stop(); }

void LlamaPeer::stop() {
  using namespace std::chrono_literals;
  if (!child_.running()) return;
  child_.terminate();
  if (!child_.wait(5s)) child_.kill();
}

std::string LlamaPeer::log() const {
  std::ifstream in(tmp_ / "llama-server.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kb::test
