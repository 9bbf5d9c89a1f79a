// Starting build/bin/fake-llm from a test: the script is written to a temporary file, the
// program is started as a real child process on a free port, and its record of received
// requests can be fetched. The process ends with the object. One object per test thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace kb::test {

class FakeLlm {
 public:
  // Starts fake-llm with the script ({"health", "props", "rules"}) on a free port of
  // `host` (any 127.x.y.z address). With log, every request is also appended to log_path().
  // Throws std::runtime_error when it does not come up. Write a literal script as
  // FakeLlm fake(json{{"rules", ...}}) so it cannot be read as a copy.
  explicit FakeLlm(const json& script, const std::string& host = "127.0.0.1", bool log = false);
  ~FakeLlm();
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://<host>:<port>" followed by path.
  std::string url(const std::string& path = "") const;
  // url("/v1/chat/completions").
  std::string chat_url() const { return url("/v1/chat/completions"); }

  // Every request received so far: [{"method", "path", "headers", "body"}, ...] (headers
  // with lower-case names; body parsed JSON, raw text or null).
  json requests() const;
  // The recorded requests whose path starts with the prefix.
  json requests_to(const std::string& path_prefix) const;
  // Changes the status that /health answers.
  void set_health(int status);

  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }
  core::ChildProcess& process() { return child_; }

 private:
  TempDir dir_;
  std::string host_;
  int port_ = 0;
  core::ChildProcess child_;
};

}  // namespace kb::test
