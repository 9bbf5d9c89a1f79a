// Starting build/bin/fake-web from a test: the script is written to a temporary file and
// the program started as a child process on a free port; it ends with the object.
#pragma once

#include <string>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace kb::test {

class FakeWeb {
 public:
  // Starts fake-web with {"routes": {...}}; with tls it serves HTTPS (self-signed).
  // Throws std::runtime_error when it does not come up.
  explicit FakeWeb(const json& script, bool tls = false);
  ~FakeWeb();
  FakeWeb(const FakeWeb&) = delete;
  FakeWeb& operator=(const FakeWeb&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with tls) followed by path.
  std::string url(const std::string& path = "") const;
  // What it received: [{"method", "path", "headers", "body"}] (plain HTTP only).
  json requests() const;

 private:
  TempDir dir_;
  bool tls_;
  int port_ = 0;
  core::ChildProcess child_;
};

}  // namespace kb::test
