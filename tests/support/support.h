// Shared helpers of the test programs: temporary folders, environment overrides, free
// loopback ports, a raw HTTP/1.0 client and the paths of the built executables.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kb::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or, with nothing, unsets) an environment variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// A zip file of (entry name, content) pairs, stored in that order (folders created).
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A port that was free on 127.0.0.1 a moment ago.
int free_port();

// A built executable in build/bin.
fs::path bin_path(const std::string& name);
// A file of the source tree.
fs::path source_path(const std::string& rel);

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string raw;
  // First header of that name (case-insensitive), or the empty text.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// Sends raw bytes to host:port and reads the answer to the end of the connection.
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 30000,
                         const std::string& host = "127.0.0.1");
HttpReply parse_reply(const std::string& raw);

HttpReply http_get(int port, const std::string& path, const std::map<std::string, std::string>& headers = {});
HttpReply http_post(int port, const std::string& path, const std::string& body,
                    const std::string& content_type = "application/json",
                    const std::map<std::string, std::string>& headers = {});

}  // namespace kb::test
