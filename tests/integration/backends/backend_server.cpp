#include "backend_server.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace kb::test {

using namespace std::chrono_literals;

BackendServer::BackendServer(std::map<std::string, std::string> env)
    : env_(std::move(env)), pytorch_port_(free_port()), llama_port_(free_port()) {
  fs::create_directories(prog() / "llama/bin");
  fs::create_directories(prog() / "Model/gguf");
  fs::create_directories(models() / "pytorch/qwen");
  fs::create_directories(models() / "gguf");
  fs::create_directories(tmp_ / "ws");
  fs::copy_file(bin_path("kb-server"), prog() / "kb-server");
  fs::copy_file(bin_path("fake-llama-server"), prog() / "llama/bin/llama-server");
  for (const char* entry : {"static", "Logo", "skills"}) {
    // The link target is made canonical because a relative one would be resolved from the folder
    // holding the link.
    if (fs::exists(bin_path(entry))) fs::create_directory_symlink(fs::canonical(bin_path(entry)), prog() / entry);
  }
  write_file(models() / "gguf/qwen.gguf", "GGUF");
  write_file(prog() / "Model/gguf/shipped.gguf", "GGUF");
  // Empty scripts are written up front so that both files exist even when a test sets none.
  pytorch_script(json::object());
  llama_script(json::object());
}

BackendServer::~BackendServer() { stop(); }

void BackendServer::pytorch_script(const json& models, const json& rules) {
  write_file(prog() / "pytorch_llm_server",
             core::dump_compact(json{{"record", record().string()}, {"rules", rules}, {"models", models}}));
}

void BackendServer::llama_script(const json& models, const json& rules) {
  write_file(tmp_ / "llama_script.json",
             core::dump_compact(json{{"record", record().string()}, {"rules", rules}, {"models", models}}));
}

std::vector<json> BackendServer::starts() const {
  std::vector<json> out;
  if (!fs::exists(record())) return out;
  for (const auto& line : core::split(read_file(record()), "\n")) {
    if (line.empty()) continue;
    json r = core::parse_json(line);
    if (r["event"] == "start") out.push_back(r);
  }
  return out;
}

void BackendServer::start() {
  port_ = free_port();
  core::ProcessOptions o;
  o.argv = {(prog() / "kb-server").string(), (tmp_ / "ws").string(), std::to_string(port_), "--no-ingest",
            "--no-auto-convert"};
  o.cwd = tmp_.path();
  o.env_set = {{"KB_CONFIG_DIR", (tmp_ / "config").string()},
               {"KB_MODEL_DIR", models().string()},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_PYTHON_BIN", bin_path("fake-pytorch-python").string()},
               {"FAKE_LLAMA_SCRIPT", (tmp_ / "llama_script.json").string()},
               {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:" + std::to_string(pytorch_port_)},
               {"KB_LLM_SERVER_URL", "http://127.0.0.1:" + std::to_string(llama_port_)},
               {"KB_LLAMA_SERVER_BIN", (tmp_ / "no-such-llama-server").string()},
               {"KB_CHAT_BACKEND", "pytorch"},
               {"KB_CLOUD_API_KEY", "sk-must-not-leak"},
               {"KB_AUTH", "0"},
               {"KB_LANG", "zh"}};
  // Applied after the defaults, so a test's own value wins.
  for (auto& [k, v] : env_) o.env_set[k] = v;
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV", "KB_LOG_DIR", "KB_PYTORCH_IDLE_UNLOAD_SEC",
                 "KB_BUILD_BACKEND", "KB_LLM_ENABLED"};
  // A variable the test sets must leave the unset list, or it would be both set and removed.
  for (auto& [k, v] : env_) std::erase(o.env_unset, k);
  o.log_file = tmp_ / "server.log";
  // The log is kept across restarts, so log() covers every run of this installation.
  o.truncate_log = false;
  o.capture_stdout = false;
  child_.start(o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_.running()) throw std::runtime_error("kb-server ended: " + read_file(tmp_ / "server.log"));
    // Until the server listens the request throws; that is expected and leads to another try after
    // 50 ms, for up to 30 seconds.
    try {
      // With sign-in on (a test's env) the status route answers 401 to nobody in particular.
      const int status = http_get(port_, "/api/llm/status?light=1").status;
      // free_port() does not hold the port, so another process could take it in between. The
      // answer counts only when the listener is this child.
      if ((status == 200 || status == 401) && listens_on(child_.pid(), port_)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("kb-server did not answer");
}

// Sends the bare signal and returns the exit code, or nothing if the child is still running after
// the wait.
std::optional<int> BackendServer::end_by(int sig, std::chrono::milliseconds wait) {
  ::kill(child_.pid(), sig);
  return child_.wait(wait);
}

std::string BackendServer::log() const { return read_file(tmp_ / "server.log"); }

void BackendServer::stop() {
  if (!child_.running()) return;
  child_.terminate();
  // A child that ignores the request for five seconds is killed, so a hanging server cannot block
  // the test run.
  if (!child_.wait(5s)) child_.kill();
}

HttpReply BackendServer::get(const std::string& path, const std::string& ui_lang) const {
  return http_get(port_, path, {{"X-KB-Lang", ui_lang}});
}

HttpReply BackendServer::post(const std::string& path, const json& body, const std::string& ui_lang) const {
  return post_raw(path, core::dump_compact(body), ui_lang);
}

// Takes the body as text, so tests can send empty or malformed JSON that post() could not produce.
HttpReply BackendServer::post_raw(const std::string& path, const std::string& body, const std::string& ui_lang) const {
  return http_post(port_, path, body, "application/json", {{"X-KB-Lang", ui_lang}});
}

}  // namespace kb::test
