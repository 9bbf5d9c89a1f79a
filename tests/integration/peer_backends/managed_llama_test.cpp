// kb-server with the real llama-server of the peers folder as its managed child and a tiny
// model: the start and its readiness, the model name in answers, records and audit lines,
// what a stop says, a failed start's reason, the version line, and a kb-server killed with
// SIGKILL leaving no server behind (nor an "external" one at the next start).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "backends/child_record.h"
#include "core/json.h"
#include "core/text.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

json body_of(const HttpReply& r) { return core::parse_json(r.body); }

const char* const kModel = "tiny-chatml.gguf";

class ManagedLlamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = llama_peer_dir();
    if (!peer_) GTEST_SKIP() << "no real llama-server: the peers folder (or KB_LLAMA_PEER_DIR) is absent";
    fs::create_directories(tmp_ / "models/gguf");
    // The manager passes the whole path with -m, which the server would name its model by.
    fs::create_symlink(*peer_ / "models" / kModel, tmp_ / "models/gguf" / kModel);
    llama_port_ = free_port();
  }

  KbServerOptions options() const {
    KbServerOptions o;
    o.workspace = tmp_ / "ws";
    o.config_dir = tmp_ / "config";
    o.env = {{"KB_AUTH", "0"},
             {"KB_MODEL_DIR", (tmp_ / "models").string()},
             {"KB_LOG_DIR", (tmp_ / "logs").string()},
             {"KB_LLAMA_SERVER_BIN", (*peer_ / "llama-server").string()},
             {"KB_LLM_SERVER_URL", "http://127.0.0.1:" + std::to_string(llama_port_)},
             {"KB_BUILD_BACKEND", "llamacpp"},
             {"KB_CHAT_BACKEND", "llamacpp"}};
    return o;
  }

  // One thread, as the peers folder's README advises; room in each slot for the chat's prompt.
  static json start_body(const std::string& model = kModel) {
    return json{{"model", model}, {"ctx", 16384}, {"threads", 1}, {"parallel", 2}, {"jinja", true}};
  }

  // The pid of the running llama-server, from the manager's record.
  int child_pid() const {
    const json r = core::parse_json(read_file(tmp_ / "logs/llama_server.pid"));
    return r["pid"].get<int>();
  }

  bool llama_answers() const {
    try {
      return http_get(llama_port_, "/health").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  TempDir tmp_;
  std::optional<fs::path> peer_;
  int llama_port_ = 0;
};

TEST_F(ManagedLlamaTest, StartReadinessModelNameAndStop) {
  KbServer server(options());
  HttpReply r = server.post("/api/llm/llamacpp/start", start_body().dump());
  ASSERT_EQ(r.status, 200) << r.body << read_file(tmp_ / "logs/llama_server.log");
  EXPECT_EQ(body_of(r)["status"], "ready");

  // The real server's own lines: stamped, slots as asked, readiness at the listening line.
  const std::string log = read_file(tmp_ / "logs/llama_server.log");
  EXPECT_TRUE(core::contains(log, "n_slots = 2, n_ctx_slot = 8192")) << log;
  EXPECT_TRUE(core::contains(log, "llama_server: listening on http://127.0.0.1:" + std::to_string(llama_port_))) << log;
  json st = body_of(server.get("/api/llm/status"));
  EXPECT_EQ(st["llamacpp"]["managed"], true);
  EXPECT_EQ(st["llamacpp"]["healthy"], true);
  EXPECT_EQ(st["llamacpp"]["external"], false);
  EXPECT_EQ(st["llamacpp"]["current_model"], kModel);
  EXPECT_FALSE(st["llamacpp"].contains("loading")) << st["llamacpp"].dump();
  // Its version line: a build without git metadata names no build number or commit.
  EXPECT_EQ(st["system"]["llama"]["version"], "0") << st["system"]["llama"].dump();
  EXPECT_EQ(st["system"]["llama"]["commit"], nullptr);

  // The server names the model by the file's name, so every answer, record and audit line does.
  const json models = body_of(http_get(llama_port_, "/v1/models"));
  EXPECT_EQ(models["data"][0]["id"], kModel) << models.dump();
  r = server.post("/api/chat", json{{"message", "hello"}, {"stream", false}, {"max_tokens", 16}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(core::contains(r.body, std::string("\"model\": \"") + kModel + "\"")) << r.body;
  EXPECT_FALSE(core::contains(r.body, tmp_.path().string())) << r.body;
  std::string audit;
  for (const fs::path root : {tmp_ / "ws", tmp_ / "config"}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() == "api_audit.jsonl") audit += read_file(e.path());
    }
  }
  EXPECT_TRUE(core::contains(audit, std::string("\"model\": \"") + kModel + "\"") ||
              core::contains(audit, std::string("\"model\":\"") + kModel + "\""))
      << audit;
  EXPECT_FALSE(core::contains(audit, tmp_.path().string())) << audit;

  // A stop says what it did.
  const int pid = child_pid();
  EXPECT_EQ(body_of(server.post("/api/llm/llamacpp/stop", "{}")),
            (json{{"status", "stopped"}, {"message", "llama-server stopped"}}));
  EXPECT_FALSE(backends::process_start_time(pid).has_value());
  EXPECT_FALSE(llama_answers());
  EXPECT_EQ(body_of(server.post("/api/llm/llamacpp/stop", "{}")),
            (json{{"status", "not_running"}, {"message", "Nothing was running"}}));
}

TEST_F(ManagedLlamaTest, KilledKbServerLeavesNoServerBehind) {
  auto server = std::make_unique<KbServer>(options());
  ASSERT_EQ(server->post("/api/llm/llamacpp/start", start_body().dump()).status, 200);
  const int pid = child_pid();
  const auto start = backends::process_start_time(pid);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  server->stop();  // reaps it
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = backends::process_start_time(pid) != start;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "llama-server " << pid << " outlived kb-server";
  if (!gone) ::kill(pid, SIGKILL);

  // Started again, kb-server finds the port free and may start its server again.
  server = std::make_unique<KbServer>(options());
  json st = body_of(server->get("/api/llm/status?light=1"))["llamacpp"];
  EXPECT_EQ(st["external"], false);
  EXPECT_EQ(st["healthy"], false);
  const HttpReply r = server->post("/api/llm/llamacpp/start", start_body().dump());
  EXPECT_EQ(r.status, 200) << r.body;
  st = body_of(server->get("/api/llm/status?light=1"))["llamacpp"];
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["external"], false);
}

TEST_F(ManagedLlamaTest, RefusedSettingsAndAFailedStartSayWhy) {
  // A damaged model: the reason is the server's first error line, without its time and level.
  write_file(tmp_ / "models/gguf/broken.gguf", "GGUF but not really a model file");
  KbServer server(options());
  HttpReply r = server.post("/api/llm/llamacpp/start", start_body("broken.gguf").dump());
  EXPECT_EQ(r.status, 500);
  const std::string error = body_of(r)["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("llama-server failed to start: gguf_init_from_reader: ")) << error;
  EXPECT_FALSE(core::contains(error, " E ")) << error;

  // A quantised V cache without flash attention: the server would refuse it, so it is
  // refused before the start as the request's fault.
  json body = start_body();
  body["flash_attn"] = "off";
  body["kv_type"] = "q8_0";
  r = server.post("/api/llm/llamacpp/start", body.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_FALSE(llama_answers());
  EXPECT_EQ(body_of(server.post("/api/llm/llamacpp/stop", "{}"))["status"], "not_running");
}

}  // namespace
}  // namespace kb::test
