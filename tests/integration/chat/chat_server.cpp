/*
 * Runs a kb-server child process for the chat tests over a freshly written workspace. The
 * constructor writes the fixture pages, builds the arguments and environment, starts the child and
 * returns once that child answers on its port, so a test can send requests at once. Requests then
 * go over HTTP with the interface language in a header, and the free functions turn the JSON-lines
 * answer into records and text. The destructor ends the process while its temporary folder still
 * exists.
 */
#include "chat_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace kb::test {

using namespace std::chrono_literals;

namespace {

// The chat tests depend on these front matter values: has_5g and has_tpm are false on both
// products, so a 5G filter finds nothing and the comparison table has no TPM row.
std::string product_page(const std::string& title, const std::string& name, int tmin, int tmax, int lan, bool poe,
                         bool wifi, const std::string& processor) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return "---\ntype: summary\nsource: " + title + ".pdf\ningested: 2026-01-01T00:00:00\ndoc_type: 產品規格\nproduct:\n"
         "  product_name: \"" + name + "\"\n  processor: \"" + processor + "\"\n  operating_temp_min: " +
         std::to_string(tmin) + "\n  operating_temp_max: " + std::to_string(tmax) + "\n  lan_ports: " +
         std::to_string(lan) + "\n  has_poe: " + b(poe) + "\n  has_wifi: " + b(wifi) +
         "\n  has_5g: false\n  has_tpm: false\n  os_support: [\"Ubuntu 22.04\"]\n---\n\n# " + name +
         "\n\n*文件類型:產品規格*\n\n" + name + " 是一款邊緣運算產品,處理器為 " + processor + "。\n";
}

}  // namespace

void write_fixture_wiki(const fs::path& root) {
  const fs::path wiki = root / "wiki_default";
  for (const char* d : {"summaries", "entities", "concepts", "enrichments"}) fs::create_directories(wiki / d);
  fs::create_directories(root / "staging");
  fs::create_directories(root / "sources");
  write_file(wiki / "summaries" / "zt450.md", product_page("zt450", ZT450, -20, 70, 2, true, true, "Orin NX"));
  write_file(wiki / "summaries" / "nx300.md", product_page("nx300", NX300, 0, 60, 1, false, true, "Core i5"));
  write_file(wiki / "summaries" / "safety_rules.md",
             "---\ntype: summary\nsource: safety_rules.pdf\ningested: 2026-01-01T00:00:00\ndoc_type: 法規\n---\n\n"
             "# 機房安全規範\n\n*文件類型:法規*\n\n機房安全規範規定機房的門禁、消防與巡檢要求。\n\n"
             "## 重點\n\n- 機房每日巡檢兩次\n- 消防設備每月檢查\n");
  // Shares its stem with the summary and the PDF, which lets the tests expect both names in a
  // source record.
  write_file(root / "staging" / "safety_rules.md",
             "---\nsource: safety_rules.pdf\n---\n\n## 第一章 門禁\n\n進出機房須刷卡登記。\n");
  write_file(root / "sources" / "safety_rules.pdf", "%PDF-1.4 fixture");
}

ChatServer::ChatServer(const std::string& pytorch_url, std::map<std::string, std::string> env,
                       ServerProgram program) {
  root_ = tmp_ / "ws";
  write_fixture_wiki(root_);
  port_ = free_port();
  core::ProcessOptions o;
  o.argv = {bin_path(program.name).string()};
  o.argv.insert(o.argv.end(), program.args.begin(), program.args.end());
  for (std::string a : {root_.string(), std::to_string(port_), std::string("--no-ingest"),
                        std::string("--no-auto-convert")}) {
    o.argv.push_back(a);
  }
  o.env_set = {{"KB_CONFIG_DIR", (tmp_ / "config").string()},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_PYTORCH_LLM_URL", pytorch_url},
               {"KB_LLM_SERVER_URL", dead_url()},
               {"KB_CHAT_BACKEND", "pytorch"},
               {"KB_AUTH", "0"},
               {"KB_LANG", "zh"}};
  // Runs after the defaults so that a test's own value replaces them.
  for (auto& [k, v] : env) o.env_set[k] = v;
  // Keeps settings from the developer's shell out of the child.
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV", "KB_CHAT_HISTORY_TURNS", "KB_MAX_REPLY_TOKENS",
                 "KB_REF_LOOKUP", "KB_CHAT_KEEP", "DOCTYPE_NORMALIZE"};
  // A variable the test sets must not be on the unset list too.
  for (auto& [k, v] : env) std::erase(o.env_unset, k);
  o.log_file = tmp_ / "server.log";
  o.capture_stdout = false;
  child_.start(o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Fails at once with the server's output instead of waiting out the 30 seconds.
    if (!child_.running()) throw std::runtime_error(program.name + " ended: " + read_file(tmp_ / "server.log"));
    try {
      // An answer alone is not enough: another process could hold the port, so the listener must
      // be the child. A refused connection throws while the server is still starting, and the loop
      // tries again.
      if (http_get(port_, "/api/chats").status == 200 && listens_on(child_.pid(), port_)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("kb-server did not answer");
}

ChatServer::~ChatServer() {
  child_.terminate();
  // The child gets five seconds to end by itself before it is killed.
  if (!child_.wait(5s)) child_.kill();
}

std::string ChatServer::log() const {
  std::error_code ec;
  return fs::exists(tmp_ / "server.log", ec) ? read_file(tmp_ / "server.log") : "";
}

HttpReply ChatServer::post(const std::string& path, const json& body, const std::string& ui_lang) const {
  return post_raw(path, core::dump_compact(body), ui_lang);
}

// Sends the text as it is, so tests can post bodies that are not valid JSON.
HttpReply ChatServer::post_raw(const std::string& path, const std::string& body, const std::string& ui_lang) const {
  return http_post(port_, path, body, "application/json", {{"X-KB-Lang", ui_lang}});
}

HttpReply ChatServer::get(const std::string& path, const std::string& ui_lang) const {
  return http_get(port_, path, {{"X-KB-Lang", ui_lang}});
}

std::vector<json> json_lines(const std::string& body) {
  std::vector<json> out;
  for (const auto& line : core::split(body, "\n")) {
    // The closing newline of a body leaves an empty last piece, which is not a record.
    if (line.empty()) continue;
    out.push_back(core::parse_json(line));
  }
  return out;
}

std::string joined_deltas(const std::vector<json>& records) {
  std::string text;
  for (const auto& r : records)
    if (r.contains("delta")) text += r["delta"].get<std::string>();
  return text;
}

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

}  // namespace kb::test
