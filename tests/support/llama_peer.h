// The real llama.cpp server of the peers folder (llama_peer_dir()) as a child process of a
// test: bound to 127.0.0.1 on a free port, one thread each for generation and batches
// (-t 1 -tb 1: more threads only slow the tiny models on a shared machine), ready once
// /health answers 200, ended by its pid when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support.h"

namespace kb::test {

class LlamaPeer {
 public:
  // Starts `llama-server -m <dir>/models/<model> --host 127.0.0.1 --port P -t 1 -tb 1 <args>`
  // (args such as {"-c", "8192", "-np", "2"}) with its output in a log file, and returns
  // once /health answers 200. Throws with the log when the server ends first or is not
  // ready within 60 s; a port another process took first is replaced by another.
  LlamaPeer(const fs::path& dir, std::vector<std::string> args, const std::string& model = "tiny-chatml.gguf");
  ~LlamaPeer();
  LlamaPeer(const LlamaPeer&) = delete;
  LlamaPeer& operator=(const LlamaPeer&) = delete;

  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  // "http://127.0.0.1:<port>": what LLM_SERVER_URL is set to.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything the server printed so far.
  std::string log() const;
  // Ends the server (SIGTERM, then SIGKILL after 5 s).
  void stop();

 private:
  TempDir tmp_;
  int port_ = 0;
  core::ChildProcess child_;
};

}  // namespace kb::test
