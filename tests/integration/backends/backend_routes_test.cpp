// The backend routes of a kb-server copy run from a temporary program folder, with the
// PyTorch and llama.cpp stand-ins as its real children.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "backend_server.h"
#include "core/text.h"
#include "fake_llm_process.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

json body_of(const HttpReply& r) { return core::parse_json(r.body); }

// Keys come out in the object's own iteration order, and the caller compares them with an ordered
// vector, so moving a section of the status reply fails the test just as dropping one does.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(BackendRoutes, SwitchStartsTheChildThatAnswersTheChat) {
  BackendServer server;
  // Scripts nest model name, then quant, then behaviour, with "*" matching what is not named. Here
  // any model at any quant reports 3.5 GB in its health answer, and the second argument holds the
  // scripted chat replies.
  server.pytorch_script({{"*", {{"*", {{"health", {{"status", "ok"}, {"gpu_memory_gb", 3.5}}}}}}}},
                        json::array({{{"path", "/v1/chat/completions"}, {"replies", {{{"content", "Managed answer."}}}}}}));
  server.start();
  // The request is deliberately untidy: the blanks around the name are trimmed, and the quant
  // "16bit" ends up as "4bit", both in the reply and on the child's command line below.
  auto r = server.post("/api/llm/switch", {{"model", " qwen "}, {"quant", "16bit"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (json{{"model", "qwen"}, {"quant", "4bit"}, {"backend", "pytorch"}, {"status", "ready"}}));
  const auto s = server.starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["argv"], (json{bin_path("fake-pytorch-python").string(), (server.prog() / "pytorch_llm_server").string(),
                                "--model", (server.models() / "pytorch/qwen").string(), "--host", "127.0.0.1", "--port",
                                std::to_string(server.pytorch_port()), "--quant", "4bit"}));
  // This is the folder start() also gives kb-server itself as working directory.
  EXPECT_EQ(fs::path(s[0]["cwd"].get<std::string>()), server.tmp().path());
  // The record lists the names of the child's environment variables. start() does set
  // KB_CLOUD_API_KEY for kb-server, so its absence here shows that it was dropped on the way to
  // the model server.
  for (const auto& name : s[0]["env"]) {
    EXPECT_NE(name, "KB_CLOUD_API_KEY");
    EXPECT_NE(name, "KB_ADMIN_PASSWORD");
    EXPECT_NE(name, "KB_HF_TOKEN");
  }
  EXPECT_TRUE(fs::exists(server.prog() / "logs/pytorch_llm_server.log"));

  const json status = body_of(server.get("/api/llm/status"));
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"llamacpp", "pytorch", "cloud", "download", "memory", "gpu", "roles", "system"}));
  EXPECT_EQ(status["pytorch"]["managed"], true);
  EXPECT_EQ(status["pytorch"]["healthy"], true);
  // The figure exists only in the scripted health answer, so seeing it here proves that the status
  // route asked the running child.
  EXPECT_EQ(status["pytorch"]["gpu_memory_gb"], 3.5);
  EXPECT_EQ(status["pytorch"]["role"], "詢問助手");
  EXPECT_EQ(status["llamacpp"]["role"], "建立知識庫");
  EXPECT_EQ(status["cloud"]["role"], "已設定(備援)");
  EXPECT_EQ(status["cloud"]["has_key"], true);
  // The section is searched as dumped text, so the key is found whichever field it might turn up
  // in; has_key is all a reader may learn about it.
  EXPECT_EQ(status["cloud"].dump().find("sk-must-not-leak"), std::string::npos);
  // Chat goes to pytorch because start() sets KB_CHAT_BACKEND. KB_BUILD_BACKEND is unset there, so
  // llamacpp for building is the default.
  EXPECT_EQ(status["roles"], (json{{"build", "llamacpp"}, {"chat", "pytorch"}}));
  const json overall = body_of(server.get("/api/status"));
  // The overall status repeats the chat backend's section field for field. The two sides come from
  // separate requests, so a value that changes between calls, such as an elapsed time, would break
  // this comparison.
  EXPECT_EQ(overall["llm"], status["pytorch"]);

  r = server.post("/api/chat", {{"message", "hello"}, {"stream", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Managed answer."), std::string::npos) << r.body;
  // This searches the raw text, so the blank after the colon matters: a reply serialised compactly
  // would fail even with the right model name.
  EXPECT_NE(r.body.find("\"model\": \"qwen\""), std::string::npos) << r.body;

  EXPECT_EQ(body_of(server.post("/api/llm/stop", json::object())),
            (json{{"status", "stopped"}, {"message", "The PyTorch server stopped"}}));
  EXPECT_EQ(body_of(server.get("/api/llm/status?light=1"))["pytorch"]["managed"], false);
  // A second stop has nothing to end, and says so rather than "stopped".
  for (const std::string path : {"/api/llm/stop", "/api/llm/llamacpp/stop"}) {
    // The first path had a child that has just been stopped, the second never had one; both must
    // give the same answer.
    EXPECT_EQ(body_of(server.post(path, json::object())),
              (json{{"status", "not_running"}, {"message", "Nothing was running"}}))
        << path;
    // The third argument selects the language. It changes the message, while the status word stays
    // the same for programs to test.
    EXPECT_EQ(body_of(server.post(path, json::object(), "zh")),
              (json{{"status", "not_running"}, {"message", "沒有在執行的伺服器"}}))
        << path;
  }
}

TEST(BackendRoutes, ErrorsInBothLanguages) {
  BackendServer server;
  server.start();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string zh, en;
  };
  // An empty body counts as an empty object, so it gets the same answer as "{}". For "../pytorch"
  // the switch route keeps the last path component: the models folder does hold a pytorch
  // directory, so joining the raw text to it would have reached a real folder, whereas "pytorch"
  // names no model. The llama.cpp route repeats the name as it was sent. The last row uses a GGUF
  // file that exists, so its 400 comes from the settings and not from a failed lookup.
  const Case cases[] = {
      {"/api/llm/switch", "{}", 400, "缺少 model", "Missing 'model'"},
      {"/api/llm/switch", "", 400, "缺少 model", "Missing 'model'"},
      {"/api/llm/switch", "{bad", 400, "invalid json", "invalid json"},
      {"/api/llm/llamacpp/start", R"({"model": ""})", 400, "缺少 GGUF 模型", "Missing GGUF model"},
      {"/api/llm/switch", R"({"model": "missing"})", 404, "找不到模型:missing", "Model not found: missing"},
      {"/api/llm/switch", R"({"model": "../pytorch"})", 404, "找不到模型:pytorch", "Model not found: pytorch"},
      {"/api/llm/llamacpp/start", R"({"model": "../../etc/passwd"})", 404, "找不到 GGUF 模型:../../etc/passwd",
       "GGUF model not found: ../../etc/passwd"},
      // A setting the server would refuse is the request's fault, answered before any start.
      {"/api/llm/llamacpp/start", R"({"model": "qwen.gguf", "flash_attn": "off", "kv_type": "q4_0"})", 400,
       "V 快取量化(kv_type q4_0)需要 flash attention:請把 flash_attn 設為 on 或 auto,或把 kv_type 改回 f16。",
       "A quantised V cache (kv_type q4_0) needs flash attention: set flash_attn to on or auto, or kv_type back to "
       "f16."},
  };
  for (const auto& c : cases) {
    for (const std::string lang : {"zh", "en"}) {
      const HttpReply r = server.post_raw(c.path, c.body, lang);
      EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
      // Comparing the whole object also pins that the reply carries nothing besides the error
      // text.
      EXPECT_EQ(body_of(r), (json{{"error", lang == "en" ? c.en : c.zh}})) << c.path << " " << c.body;
    }
  }
  // Eight rows in two languages make sixteen requests, and not one of them may have launched a
  // child.
  EXPECT_TRUE(server.starts().empty());
}

TEST(BackendRoutes, CrashRetryAndMemoryRefusalThroughTheRoute) {
  BackendServer server;
  // With qwen, "8bit" exits with code 1 after 50 ms, "4bit" logs a memory message and exits with
  // code 3, and any other quant starts normally. The two exit codes are what separates a retry
  // from a refusal below.
  server.pytorch_script({{"qwen",
                          {{"8bit", {{"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 1}}}}},
                           {"4bit", {{"ready_ms", -1}, {"log", {{0, "記憶體不足:需要 20 GB"}}}, {"exit", {{"ms", 50}, {"code", 3}}}}},
                           {"*", json::object()}}}});
  server.start();
  auto r = server.post("/api/llm/switch", {{"model", "qwen"}, {"quant", "8bit"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply names the quant that is running, not the one asked for: 8bit crashed and the second
  // attempt with bf16 came up.
  EXPECT_EQ(body_of(r)["quant"], "bf16");
  r = server.post("/api/llm/switch", {{"model", "qwen"}, {"quant", "4bit"}}, "zh");
  EXPECT_EQ(r.status, 500);
  // The child's own log line becomes the error, without a prefix or translation.
  EXPECT_EQ(body_of(r), (json{{"error", "記憶體不足:需要 20 GB"}}));
  // Two starts belong to the first request (8bit, then bf16) and one to the second. A fourth would
  // mean that the memory refusal had been retried like a crash.
  EXPECT_EQ(server.starts().size(), 3u);
  // The failure outlives its request: the status keeps the text, and the bf16 child from the
  // earlier switch is no longer managed either.
  const json st = body_of(server.get("/api/llm/status?light=1"))["pytorch"];
  EXPECT_EQ(st["error"], "記憶體不足:需要 20 GB");
  EXPECT_EQ(st["managed"], false);
}

TEST(BackendRoutes, LlamaStartSaveAndRestart) {
  BackendServer server;
  server.start();
  // Numbers may arrive as JSON numbers or as text, as ctx and threads show. A jinja flag that is
  // not sent is stored as false.
  auto r = server.post("/api/llm/llamacpp/save",
                       {{"model", "shipped.gguf"}, {"ctx", 2048}, {"threads", "8"}, {"mmproj", "proj.gguf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["params"]["jinja"], false);
  EXPECT_EQ(body_of(r)["params"]["mmproj"], "proj.gguf");
  r = server.post("/api/llm/llamacpp/save", {{"model", "shipped.gguf"}, {"ctx", 2048}, {"jinja", true}});
  EXPECT_EQ(body_of(r)["params"]["mmproj"], "proj.gguf");  // kept: the form did not send it

  // ctx is sent as text this time, and must come back as the number 4096 in both the running and
  // the saved parameters.
  r = server.post("/api/llm/llamacpp/start", {{"model", "qwen.gguf"}, {"ctx", "4096"}, {"ngl", 0}, {"jinja", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = server.starts();
  ASSERT_EQ(s.size(), 1u);
  // KB_LLAMA_SERVER_BIN points at a file that does not exist, so the executable is the one under
  // the program folder. An ngl of 0 adds no argument, while -np 2 and -fa auto appear without
  // being requested. The projector saved for shipped.gguf must not show up for this model.
  EXPECT_EQ(s[0]["argv"], (json{(server.prog() / "llama/bin/llama-server").string(), "-m",
                                (server.models() / "gguf/qwen.gguf").string(), "--host", "127.0.0.1", "--port",
                                std::to_string(server.llama_port()), "-c", "4096", "-np", "2", "-fa", "auto", "--jinja",
                                "--alias", "qwen.gguf"}));
  // The working directory is the executable's own folder, unlike the PyTorch child, which runs in
  // the server's.
  EXPECT_EQ(fs::path(s[0]["cwd"].get<std::string>()), server.prog() / "llama/bin");
  json st = body_of(server.get("/api/llm/status?light=1"))["llamacpp"];
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["current_model"], "qwen.gguf");
  EXPECT_EQ(st["running_params"]["ctx"], 4096);
  EXPECT_EQ(st["params"]["ctx"], 4096);
  EXPECT_EQ(st["params"]["threads"], 0);  // the start carried every numeric key
  // The last save named shipped.gguf, so this shows that a start stores its model and parameters
  // too.
  EXPECT_EQ(st["saved_model"], "qwen.gguf");

  // A text with letters leaves -c out.
  server.post("/api/llm/llamacpp/start", {{"model", "shipped.gguf"}, {"ctx", "4k"}});
  // The record grows by one line for each launch, so index 1 is the second start, which replaced
  // the running qwen.gguf.
  const auto s2 = server.starts();
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(std::count(s2[1]["argv"].begin(), s2[1]["argv"].end(), json("-c")), 0);
  // Element 2 is the value after -m. This model lies in the program folder's Model/gguf and not in
  // the models folder, so both places are searched.
  EXPECT_EQ(s2[1]["argv"][2], (server.prog() / "Model/gguf/shipped.gguf").string());

  server.post("/api/llm/pytorch/save", {{"model", "qwen"}, {"quant", "8bit"}, {"force", "false"}});
  // A stop followed by a start keeps the temporary folder, including the config directory, so
  // whatever the status reports from here on was read back from disk.
  server.stop();
  server.start();
  st = body_of(server.get("/api/llm/status?light=1"));
  // The name comes from the second start, whose form had no mmproj; the projector saved before it
  // still survives both that start and the restart.
  EXPECT_EQ(st["llamacpp"]["saved_model"], "shipped.gguf");
  EXPECT_EQ(st["llamacpp"]["params"]["mmproj"], "proj.gguf");
  // Saved settings are not running ones: with no child launched since the restart, the running
  // parameters are null.
  EXPECT_EQ(st["llamacpp"]["running_params"], nullptr);
  EXPECT_EQ(st["llamacpp"]["managed"], false);
  EXPECT_EQ(st["pytorch"]["saved_model"], "qwen");
  EXPECT_EQ(st["pytorch"]["saved_quant"], "8bit");
  EXPECT_EQ(st["pytorch"]["saved_force"], true);  // the text "false" is a true flag
}

TEST(BackendRoutes, LlamaFailuresAndAForeignServer) {
  BackendServer server;
  // Both models exit before they are ready. The first leaves a log line to quote, while the second
  // has none and its startup lines are switched off, so the exit code is what remains to report.
  server.llama_script({{"qwen.gguf", {{"ready_ms", -1}, {"log", {{0, "gguf_init: invalid magic"}}}, {"exit", {{"ms", 50}, {"code", 1}}}}},
                       {"shipped.gguf", {{"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 2}}}, {"startup_lines", false}}}});
  server.start();
  auto r = server.post("/api/llm/llamacpp/start", {{"model", "qwen.gguf"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r), (json{{"error", "llama-server failed to start: gguf_init: invalid magic"}}));
  r = server.post("/api/llm/llamacpp/start", {{"model", "shipped.gguf"}}, "zh");
  EXPECT_EQ(body_of(r), (json{{"error", "llama-server 啟動失敗:exit 2"}}));
  server.stop();

  // Somebody else's server on the llama.cpp port.
  FakeLlm foreign(json{{"rules", json::array()}});
  // The override replaces the free port start() would use, so this kb-server finds its llama.cpp
  // address already answered by a process it did not launch.
  BackendServer other({{"KB_LLM_SERVER_URL", foreign.url()}});
  other.start();
  // Something answers but it is not a child of this server, so it is external and unmanaged, and
  // no model name is claimed for it.
  json st = body_of(other.get("/api/llm/status"))["llamacpp"];
  EXPECT_EQ(st["external"], true);
  EXPECT_EQ(st["managed"], false);
  EXPECT_EQ(st["current_model"], nullptr);
  // The port is taken, so the start is refused before a process is launched; the empty record
  // below confirms it.
  r = other.post("/api/llm/llamacpp/start", {{"model", "qwen.gguf"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(core::contains(body_of(r)["error"].get<std::string>(), "did not start"));
  // A stop ends nothing of somebody else's, and says so.
  r = other.post("/api/llm/llamacpp/stop", json::object());
  EXPECT_EQ(body_of(r)["status"], "external");
  EXPECT_TRUE(core::contains(body_of(r)["message"].get<std::string>(), "was not started by this system"));
  // This server has its own temporary folder and record, so the failed starts of the first half do
  // not count here.
  EXPECT_TRUE(other.starts().empty());
  EXPECT_TRUE(foreign.process().running());
}

// Runs once per signal with a fresh installation each time, because a server manager sends SIGTERM
// and a terminal sends SIGINT, and both must take the same orderly way out.
TEST(BackendRoutes, StoppingTheServerEndsTheModelServersItStarted) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    BackendServer server;
    // The llama.cpp stand-in takes its time over SIGTERM, as a server finishing its slots does.
    server.llama_script({{"*", {{"on_term_ms", 300}}}});
    server.start();
    ASSERT_EQ(server.post("/api/llm/switch", {{"model", "qwen"}}).status, 200);
    ASSERT_EQ(server.post("/api/llm/llamacpp/start", {{"model", "qwen.gguf"}}).status, 200);
    // The pids have to be collected now, while both children run, to be checked after the server
    // has gone.
    const auto s = server.starts();
    ASSERT_EQ(s.size(), 2u);
    // A timeout gives an empty optional, which differs from 0, so a server that hangs fails here
    // just like one that exits with an error.
    EXPECT_EQ(server.end_by(sig, 20s), 0) << server.log();
    // Each was asked to stop by kb-server itself (the stand-ins would also leave on their
    // own once their parent is gone, but without this record) and is gone.
    std::vector<int64_t> signalled;
    for (const auto& line : core::split(read_file(server.record()), "\n")) {
      if (line.empty()) continue;
      const json r = core::parse_json(line);
      if (r["event"] == "signal") signalled.push_back(r["pid"].get<int64_t>());
    }
    for (const auto& start : s) {
      const int64_t pid = start["pid"].get<int64_t>();
      EXPECT_NE(std::find(signalled.begin(), signalled.end(), pid), signalled.end()) << start["argv"].dump();
      // Signal 0 sends nothing and just tests whether the pid exists. A zombie still counts as
      // existing, so the child must have been reaped as well as ended.
      EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << start["argv"].dump();
    }
    // Started again, it finds the port free: nothing was left behind to call external.
    server.start();
    // start() picks a new port for kb-server, but the two model server ports were fixed by the
    // constructor, so a surviving child would be found on its old port here.
    const json st = body_of(server.get("/api/llm/status?light=1"));
    EXPECT_EQ(st["llamacpp"]["external"], false);
    EXPECT_EQ(st["llamacpp"]["healthy"], false);
    EXPECT_EQ(st["pytorch"]["healthy"], false);
  }
}

// Every signed-in user reads the combined status: a failure text that names a folder shows
// it to an administrator only.
TEST(BackendRoutes, StatusShowsFoldersToAdministratorsOnly) {
  TempDir bin;
  const fs::path python = bin / "python3";
  write_file(python, "not a program\n");
  // Without the execute bit the interpreter exists but cannot be launched, which yields a failure
  // text naming its full path.
  fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write);
  BackendServer server({{"KB_PYTHON_BIN", python.string()},
                        {"KB_AUTH", "1"},
                        {"KB_ADMIN_USER", "admin"},
                        {"KB_ADMIN_PASSWORD", "admin-pass-1"}});
  server.start();
  // Returns the session cookie in the form a Cookie header needs. The requests below call
  // http_post and http_get directly because the server's own helpers send no cookie.
  auto sign_in = [&](const std::string& user, const std::string& password) {
    const HttpReply r = http_post(server.port(), "/api/auth/login",
                                  core::dump_compact(json{{"username", user}, {"password", password}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie_pair(r.header("Set-Cookie"));
  };
  const std::string admin = sign_in("admin", "admin-pass-1");
  // The second account is created by the administrator and has the plain user role; everything
  // after this depends on it, hence the ASSERT.
  ASSERT_EQ(http_post(server.port(), "/api/auth/users",
                      core::dump_compact(json{{"username", "viewer"}, {"password", "viewer-pass"}, {"role", "user"}}),
                      "application/json", {{"Cookie", admin}})
                .status,
            200);
  const std::string viewer = sign_in("viewer", "viewer-pass");
  // The interpreter cannot be run: the start fails and the status keeps the reason.
  const HttpReply failed = http_post(server.port(), "/api/llm/switch", core::dump_compact(json{{"model", "qwen"}}),
                                     "application/json", {{"Cookie", admin}});
  EXPECT_NE(failed.status, 200) << failed.body;
  auto status_for = [&](const std::string& cookie) {
    const HttpReply r = http_get(server.port(), "/api/llm/status?light=1", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    return core::parse_json(r.body)["pytorch"];
  };
  // A missing key reads as an empty text, so the search then fails with a message instead of
  // throwing.
  const std::string seen_by_admin = status_for(admin).value("error_en", "");
  EXPECT_NE(seen_by_admin.find(python.string()), std::string::npos) << seen_by_admin;
  const json seen_by_viewer = status_for(viewer);
  // The user still learns which program failed: "python3" stays while the folder in front of it is
  // cut. Both languages are checked, since each text is stored separately and could leak by
  // itself.
  for (const char* key : {"error", "error_en"}) {
    const std::string text = seen_by_viewer.value(key, "");
    EXPECT_NE(text.find("python3"), std::string::npos) << text;
    EXPECT_EQ(text.find(bin.path().string()), std::string::npos) << text;
  }
}

// Without a llama-server executable the start names the folders searched: whole to the
// administrator who asked, in the status for administrators and on the console; a user
// who is not one reads the status with the folders' last names only.
TEST(BackendRoutes, AMissingLlamaServerNamesItsFoldersToAdministrators) {
  BackendServer server({{"KB_AUTH", "1"}, {"KB_ADMIN_USER", "admin"}, {"KB_ADMIN_PASSWORD", "admin-pass-1"}});
  // start() already points KB_LLAMA_SERVER_BIN at a missing file; with the installed copy removed
  // as well, the search has nothing left to find.
  fs::remove(server.prog() / "llama/bin/llama-server");
  server.start();
  auto sign_in = [&](const std::string& user, const std::string& password) {
    const HttpReply r = http_post(server.port(), "/api/auth/login",
                                  core::dump_compact(json{{"username", user}, {"password", password}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie_pair(r.header("Set-Cookie"));
  };
  const std::string admin = sign_in("admin", "admin-pass-1");
  ASSERT_EQ(http_post(server.port(), "/api/auth/users",
                      core::dump_compact(json{{"username", "viewer"}, {"password", "viewer-pass"}, {"role", "user"}}),
                      "application/json", {{"Cookie", admin}})
                .status,
            200);
  const std::string viewer = sign_in("viewer", "viewer-pass");
  // These are the folders the message must list. The first is also the first one expected in the
  // console output at the end.
  const std::vector<std::string> folders = {server.models().string(), (server.prog() / "llama").string(),
                                            (server.prog() / "Model").string()};

  // The same failing start is made once per language; the request header picks the text.
  for (const auto& [lang, start] : {std::pair<std::string, std::string>{"zh", "找不到 llama-server 執行檔。已經找過這些位置:\n"},
                                    {"en", "llama-server executable not found. Looked in:\n"}}) {
    const HttpReply failed = http_post(server.port(), "/api/llm/llamacpp/start",
                                       core::dump_compact(json{{"model", "qwen.gguf"}}), "application/json",
                                       {{"Cookie", admin}, {"X-KB-Lang", lang}});
    EXPECT_EQ(failed.status, 500) << failed.body;
    const std::string error = core::parse_json(failed.body).value("error", "");
    EXPECT_TRUE(error.starts_with(start)) << error;
    // The indent and the line break are part of the match, so each folder must end its own line
    // and a longer path beneath it does not count.
    for (const auto& folder : folders) EXPECT_TRUE(core::contains(error, "    " + folder + "\n")) << error;
  }
  auto status_for = [&](const std::string& cookie) {
    const HttpReply r = http_get(server.port(), "/api/llm/status?light=1", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    return core::parse_json(r.body)["llamacpp"];
  };
  const json seen_by_admin = status_for(admin);
  const json seen_by_viewer = status_for(viewer);
  // The status holds both languages at once, whichever one the last request used.
  for (const char* key : {"error", "error_en"}) {
    const std::string whole = seen_by_admin.value(key, ""), cut = seen_by_viewer.value(key, "");
    for (const auto& folder : folders) EXPECT_TRUE(core::contains(whole, folder)) << key << ": " << whole;
    // A full path is shortened to its last name and keeps its place in the list, so the user's
    // text has the same layout as the administrator's.
    EXPECT_TRUE(core::contains(cut, "    models\n")) << key << ": " << cut;
    EXPECT_FALSE(core::contains(cut, server.tmp().path().string())) << key << ": " << cut;
  }
  const std::string log = server.log();
  EXPECT_TRUE(core::contains(log, "  [llama] 找不到 llama-server 執行檔。已經找過這些位置:\n    " + folders[0] + "\n")) << log;
}

TEST(BackendRoutes, IdleLimitConfiguration) {
  BackendServer server;
  server.start();
  struct Step {
    std::string body;
    json want;
  };
  // The order of the rows matters, because a refused value leaves the previous one in force. After
  // 600, "abc" and an absent key still answer 600; -5 is raised to 0; the text "90" is read as 90;
  // null gives 0. From 45 the four texts that are not finite numbers keep 45, and " 1e2 " with its
  // blanks is read as 100.
  const Step steps[] = {
      {R"({"idle_unload_sec": 600})", 600.0}, {R"({"idle_unload_sec": "abc"})", 600.0},
      {R"({})", 600.0},                       {R"({"idle_unload_sec": -5})", 0.0},
      {R"({"idle_unload_sec": "90"})", 90.0}, {R"({"idle_unload_sec": null})", 0.0},
      // Texts that name no finite number change nothing; the answer always carries a number.
      {R"({"idle_unload_sec": 45})", 45.0},   {R"({"idle_unload_sec": "nan"})", 45.0},
      {R"({"idle_unload_sec": "inf"})", 45.0}, {R"({"idle_unload_sec": "-Infinity"})", 45.0},
      {R"({"idle_unload_sec": "1e999"})", 45.0}, {R"({"idle_unload_sec": " 1e2 "})", 100.0},
  };
  for (const auto& s : steps) {
    const auto r = server.post_raw("/api/llm/config", s.body);
    // A failed step ends the test, since the expected values of later rows build on it.
    ASSERT_EQ(r.status, 200) << s.body;
    EXPECT_EQ(body_of(r), (json{{"ok", true}, {"idle_unload_sec", s.want}})) << s.body;
  }
  // Unusable values are tolerated, but a body that is not JSON is refused.
  EXPECT_EQ(server.post_raw("/api/llm/config", "{bad").status, 400);
}

TEST(BackendRoutes, StartFailsBeforeAnythingStartsWithoutAnInterpreter) {
  BackendServer server({{"KB_PYTHON_BIN", ""}, {"KB_PYTORCH_LLM_URL", "http://127.0.0.1"}});
  server.start();
  auto r = server.post("/api/llm/switch", {{"model", "qwen"}}, "en");
  EXPECT_EQ(r.status, 500);
  // The error names the setting to change, which is what a person reading it needs.
  EXPECT_TRUE(core::contains(body_of(r)["error"].get<std::string>(), "KB_PYTHON_BIN")) << r.body;
  const json st = body_of(server.get("/api/llm/status?light=1"))["pytorch"];
  // The status reports the backend as unavailable, and the empty record shows that the start gave
  // up before launching a process.
  EXPECT_EQ(st["available"], false);
  EXPECT_TRUE(server.starts().empty());
}

}  // namespace
}  // namespace kb::test
