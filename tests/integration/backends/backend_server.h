// A copy of kb-server run from a temporary program folder that holds the PyTorch server
// script (a fake-pytorch-python script), llama/bin/llama-server (fake-llama-server) and
// Model/gguf/, with its model, configuration and workspace folders in the same temporary
// folder. Sign-in is off.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace kb::test {

class BackendServer {
 public:
  // The stand-ins' scripts are written by the test (pytorch_script(), llama_script()).
  explicit BackendServer(std::map<std::string, std::string> env = {});
  ~BackendServer();

  void start();
  void stop();
  // Sends the signal to kb-server alone (not its group) and waits up to `wait` for it to
  // end; its exit status, or nothing when it still runs.
  std::optional<int> end_by(int sig, std::chrono::milliseconds wait);
  // The console output of every start so far.
  std::string log() const;

  HttpReply get(const std::string& path, const std::string& ui_lang = "en") const;
  HttpReply post(const std::string& path, const json& body, const std::string& ui_lang = "en") const;
  HttpReply post_raw(const std::string& path, const std::string& body, const std::string& ui_lang = "en") const;

  const TempDir& tmp() const { return tmp_; }
  fs::path prog() const { return tmp_ / "prog"; }
  fs::path models() const { return tmp_ / "models"; }
  fs::path record() const { return tmp_ / "record.jsonl"; }
  int pytorch_port() const { return pytorch_port_; }
  int llama_port() const { return llama_port_; }
  int port() const { return port_; }

  // Writes the PyTorch stand-in's script: {"record", "rules", "models"}.
  void pytorch_script(const json& models, const json& rules = json::array());
  // Writes the llama.cpp stand-in's script.
  void llama_script(const json& models, const json& rules = json::array());
  // The start records of both stand-ins, in order.
  std::vector<json> starts() const;

 private:
  TempDir tmp_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  int pytorch_port_ = 0;
  int llama_port_ = 0;
  core::ChildProcess child_;
};

}  // namespace kb::test
