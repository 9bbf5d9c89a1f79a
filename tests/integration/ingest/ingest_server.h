// kb-server as a real child process over a fresh temporary workspace, with its worker
// loops running against a fake-llm process on loopback, plus the documents and request
// bodies the ingest tests send: multipart uploads, Word files built as zip packages, and
// the extraction replies the fake answers with.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {

struct UploadPart {
  std::string filename;  // sent as is (may carry a path)
  std::string data;
};

// A multipart/form-data body with one file part per entry (field name "file") and the
// given plain fields before them.
std::string multipart_body(const std::vector<UploadPart>& parts, const std::string& boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields = {});

// The bytes of a minimal Word document with one paragraph per entry.
std::string docx_bytes(const std::vector<std::string>& paragraphs);

// An extraction record as the model would answer it, serialised.
struct Node {
  std::string name = {};
  std::string kind = {};
  std::string note = {};
};
struct Extraction {
  std::string title = {};
  std::string summary = {};
  std::string doc_type = {};
  std::vector<Node> entities = {};
  std::vector<Node> concepts = {};
  std::vector<std::string> key_points = {};
  json attributes = json::object();
};
std::string extraction_json(const Extraction& e);

// A fake rule answering every chat request whose messages contain `word`.
json reply_rule(const std::string& word, const std::string& content, int head_delay_ms = 0);
json failing_rule(const std::string& word, int status = 500);

// The percent-encoded form of a query value.
std::string url_encode(const std::string& text);

class IngestServer {
 public:
  // Starts kb-server on a free port with its build backend at llm_root (the fake's root
  // URL), sign-in off and the knowledge-base language zh; env adds or replaces settings,
  // args are appended to the command line. With a workspace, the server works there
  // instead of in a fresh one (a restart over the same files).
  explicit IngestServer(const std::string& llm_root, std::map<std::string, std::string> env = {},
                        std::vector<std::string> args = {}, const fs::path& workspace = {});
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  const fs::path& ws() const { return ws_; }
  fs::path wiki() const { return ws_ / "wiki_default"; }
  // The server's HOME (an empty folder of its own).
  fs::path home() const { return tmp_ / "home"; }
  // Everything the server printed so far.
  std::string log() const;
  // Ends the server at once with SIGKILL (a crash), leaving its files as they are.
  void kill_hard();
  // Asks the server to stop (SIGTERM) and waits for its end.
  void stop();

  HttpReply get(const std::string& path, const std::string& ui_lang = "en") const;
  HttpReply post(const std::string& path, const std::string& body, const std::string& ui_lang = "en",
                 const std::string& content_type = "application/json") const;
  // POST /api/upload?<query> with the parts.
  HttpReply upload(const std::vector<UploadPart>& parts, const std::string& query = "",
                   const std::string& ui_lang = "en") const;
  json status() const;
  // No build is running right now (a finished build has written all its files).
  bool build_idle() const;
  // summaries/<slug>.md exists and its build has finished.
  bool built(const std::string& slug) const;

 private:
  TempDir tmp_;
  fs::path ws_;
  int port_ = 0;
  core::ChildProcess child_;
};

// Polls pred every 50 ms until it holds or the time is up; returns its last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether a JSON array holds the text.
bool has(const json& array, const std::string& text);

// The file's text, empty when missing.
std::string text_of(const fs::path& file);

// Names of the entries of a folder, sorted (empty when missing).
std::vector<std::string> names_in(const fs::path& folder);

}  // namespace kb::test
