// A kb-server child process over a fixture workspace for the chat tests, with helpers to
// post chat requests and read their JSON-lines answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace kb::test {

// The fixture wiki: two product pages, a third product, a regulation page with its staging
// text and kept upload, and an entity page.
void write_fixture_wiki(const fs::path& workspace_root);

// The product names of the fixture.
inline const char* const ZT450 = "ZT450 Edge AI Box";
inline const char* const NX300 = "NX300 Mini PC";

// The program a ChatServer starts (a built executable in build/bin) and the arguments put
// before kb-server's own.
struct ServerProgram {
  std::string name = "kb-server";
  std::vector<std::string> args;
};

class ChatServer {
 public:
  // Starts kb-server on a free port over tmp/ws (fixture written first) with sign-in off,
  // the PyTorch URL at pytorch_url and the llama.cpp URL at a closed port; env adds to or
  // replaces those settings.
  ChatServer(const std::string& pytorch_url, std::map<std::string, std::string> env = {},
             ServerProgram program = {});
  ~ChatServer();

  int port() const { return port_; }
  const fs::path& root() const { return root_; }
  const TempDir& tmp() const { return tmp_; }
  // The server's console output so far.
  std::string log() const;

  HttpReply post(const std::string& path, const json& body, const std::string& ui_lang = "en") const;
  HttpReply post_raw(const std::string& path, const std::string& body, const std::string& ui_lang = "en") const;
  HttpReply get(const std::string& path, const std::string& ui_lang = "en") const;

 private:
  TempDir tmp_;
  fs::path root_;
  int port_ = 0;
  core::ChildProcess child_;
};

// The records of a JSON-lines body, one per line; throws when a line is not JSON.
std::vector<json> json_lines(const std::string& body);
// The concatenated delta texts of the records.
std::string joined_deltas(const std::vector<json>& records);
// A loopback URL on which nothing listens.
std::string dead_url();

}  // namespace kb::test
