// Shared helpers of the test programs: temporary folders, environment overrides, free
// loopback ports, a raw HTTP/1.0 client, the paths of the built executables, and kb-server
// as a child process (with sign-in off, or signed in as its administrator).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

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

// The bytes of a minimal DOCX: each page a list of paragraphs (plain text, escaped here),
// a page break between pages.
std::string docx_of_pages(const std::vector<std::vector<std::string>>& pages);

// A port that was free on 127.0.0.1 a moment ago.
int free_port();
// Whether a server's log says it could not bind its port because another process holds it
// (a port from free_port taken by another test's server first): its starter picks another.
bool port_lost_to_another(const std::string& server_log);
// Whether the process holds a socket listening on the loopback TCP port. A port taken from
// free_port can be handed to another test's server before ours binds it, and that server
// answers too: a start-up wait asks this before it trusts an answer.
bool listens_on(int pid, int port);

// A built executable in build/bin.
fs::path bin_path(const std::string& name);
// A file of the source tree.
fs::path source_path(const std::string& rel);
// The folder of the real llama.cpp server the peer tests drive: KB_LLAMA_PEER_DIR when set,
// else shared/peers/llama.cpp beside the source tree; nothing when it holds no executable
// llama-server (a clone without it), so those tests skip saying so.
std::optional<fs::path> llama_peer_dir();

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

// Sends raw bytes to host:port and reads the answer to the end of the connection; from,
// when given, is the local address the connection comes from (any 127.x.y.z on loopback).
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 30000,
                         const std::string& host = "127.0.0.1", const std::string& from = "");
HttpReply parse_reply(const std::string& raw);

HttpReply http_get(int port, const std::string& path, const std::map<std::string, std::string>& headers = {});
// timeout_ms bounds the whole exchange; slow routes (OCR on a loaded machine) pass more.
HttpReply http_post(int port, const std::string& path, const std::string& body,
                    const std::string& content_type = "application/json",
                    const std::map<std::string, std::string>& headers = {}, int timeout_ms = 30000);

// ---- kb-server as a child process.

struct KbServerOptions {
  std::map<std::string, std::string> env;  // added to or replacing the defaults below
  std::vector<std::string> args;           // appended to the command line
  bool workers = false;                    // false adds --no-ingest --no-auto-convert
  fs::path workspace;                      // default: a fresh <tmp>/ws
  fs::path config_dir;                     // default: a fresh <tmp>/config
  std::optional<int> open_file_limit;      // soft and hard limit of the server's descriptors
  fs::path program;                        // default: build/bin/kb-server
};

// kb-server on a free loopback port over its own workspace and configuration folder,
// bound to 127.0.0.1, HOME in its temporary folder. Sign-in stays as the options say:
// pass {"KB_AUTH", "0"} for a test that is not about sign-in. KB_AUTH, KB_ADMIN_USER,
// KB_ADMIN_PASSWORD, KB_HTTPS and the session lifetimes are not inherited. The
// constructor returns once the server answers; it throws with the server's output when
// the server ends first.
class KbServer {
 public:
  explicit KbServer(KbServerOptions options = {});
  virtual ~KbServer();
  KbServer(const KbServer&) = delete;
  KbServer& operator=(const KbServer&) = delete;

  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  const fs::path& ws() const { return ws_; }
  const fs::path& config_dir() const { return config_dir_; }
  // Everything the server printed so far.
  std::string log() const;
  // Ends the server (a restart is a new KbServer over the same workspace and folder).
  void stop();

  // The cookie sent with get and post ("kb_session=<token>"), empty for none.
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }
  HttpReply get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const;
  HttpReply post(const std::string& path, const std::string& body, const std::string& content_type = "application/json",
                 const std::map<std::string, std::string>& headers = {}) const;
  // POST /api/auth/login; the cookie of a successful answer ("kb_session=<token>"), or
  // the empty text when refused. Does not change cookie().
  std::string sign_in(const std::string& username, const std::string& password) const;

 private:
  TempDir tmp_;
  fs::path ws_, config_dir_;
  int port_ = 0;
  core::ChildProcess child_;
  std::string cookie_;
};

// kb-server with sign-in on: its administrator created at start-up from
// KB_ADMIN_PASSWORD (ADMIN_USER / ADMIN_PASSWORD unless the options name others), signed
// in, its cookie kept for get and post.
class SignedInServer : public KbServer {
 public:
  static constexpr const char* ADMIN_USER = "admin";
  static constexpr const char* ADMIN_PASSWORD = "test-admin-pass";
  explicit SignedInServer(KbServerOptions options = {});
};

// "kb_session=<token>" of a Set-Cookie value (the text before the first ";").
std::string cookie_pair(const std::string& set_cookie);

}  // namespace kb::test
