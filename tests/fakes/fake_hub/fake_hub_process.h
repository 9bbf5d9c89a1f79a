// Starting build/bin/fake-hub from a test: the script is written to a temporary file and
// the program started as a child on a free port, listening on 127.0.0.1 (the hub) and
// 127.0.0.2 (its CDN); it ends with the object.
#pragma once

#include <string>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace kb::test {

class FakeHub {
 public:
  // Throws std::runtime_error when it does not come up.
  explicit FakeHub(const json& script);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for KB_HF_ENDPOINT.
  std::string endpoint() const;
  // Every request it received: [{"method", "path", "headers", "body", "address"}].
  json requests() const;
  // The requests whose path begins with `prefix`.
  json requests_to(const std::string& prefix) const;
  // Lets every held body go on.
  void release() const;
  fs::path log_file() const { return dir_ / "requests.jsonl"; }

 private:
  TempDir dir_;
  int port_ = 0;
  core::ChildProcess child_;
};

}  // namespace kb::test
