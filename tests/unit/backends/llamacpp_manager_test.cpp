// LlamaCppManager against the real fake-llama-server: the executable search, GGUF lookup,
// starts and their failures, the time-out that ends the child, a foreign server, and saved
// versus running settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "backends/child_record.h"
#include "backends/llamacpp_manager.h"
#include "core/errors.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::backends {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::TempDir;

// Runs the manager against a fake server process whose behaviour is set by a JSON script. The
// fixture builds a small program and model tree, picks a free port and passes the script's path to
// the child through an environment variable. The child notes its start in a record file; starts()
// reads that back, an absent file meaning that no child ran, and gives tests the argv, folder and
// pid. A test writes the script before start(), then compares status(), the raised error, the log
// or the saved files.
std::vector<json> starts(const fs::path& file) {
  std::vector<json> out;
  if (!fs::exists(file)) return out;
  for (const auto& line : core::split(test::read_file(file), "\n"))
    if (!line.empty()) {
      json r = core::parse_json(line);
      if (r["event"] == "start") out.push_back(r);
    }
  return out;
}

class LlamaManagerTest : public ::testing::Test {
 protected:
  // The child inherits the script variable. KB_LLAMA_SERVER_BIN is set to a path that does not
  // exist, so a value from the host's environment cannot win and the manager must search its
  // folders.
  LlamaManagerTest() : script_env_("FAKE_LLAMA_SCRIPT", (tmp_ / "llama_script.json").string()),
                       bin_env_("KB_LLAMA_SERVER_BIN", (tmp_ / "nowhere/llama-server").string()),
                       port_(test::free_port()) {
    fs::create_directories(tmp_ / "prog/llama/bin");
    fs::create_directories(tmp_ / "models/gguf");
    fs::create_directories(tmp_ / "prog/Model/gguf");
    fs::copy_file(test::bin_path("fake-llama-server"), bin());
    test::write_file(tmp_ / "models/gguf/qwen.gguf", "GGUF");
    script({});
  }
  fs::path bin() const { return tmp_ / "prog/llama/bin/llama-server"; }
  fs::path record() const { return tmp_ / "record.jsonl"; }
  // Replaces the whole script. Keys under models are model file names, or * for any; an empty
  // object leaves the default behaviour.
  void script(const json& models) {
    test::write_file(tmp_ / "llama_script.json", json{{"record", record().string()}, {"models", models}}.dump());
  }
  LlamaOptions options() const {
    LlamaOptions o;
    o.paths = {tmp_ / "prog", tmp_ / "models", tmp_ / "config", tmp_ / "logs"};
    o.url = "http://127.0.0.1:" + std::to_string(port_);
    o.wait_step = 50ms;
    o.stop_wait = 2000ms;
    return o;
  }

  // tmp_ must stay the first member: members are built in declaration order, and both guards take
  // their values from its path. It is also destroyed last.
  TempDir tmp_;
  EnvGuard script_env_;
  EnvGuard bin_env_;
  int port_;
};

TEST_F(LlamaManagerTest, StartsFromItsFolderWithTheOptionsAndSavesWhatStarted) {
  LlamaCppManager m(options());
  // These saved values must not leak into the start below, whose expected argv has no threads or
  // mmproj option. They do stay in the saved set, where ctx 4096 replaces 2048.
  m.save_settings("", json{{"ctx", 2048}, {"threads", 6}, {"mmproj", "proj.gguf"}});
  const json params = {{"ctx", 4096}, {"ngl", 0}, {"flash_attn", "off"}, {"kv_type", "f16"}, {"jinja", true}};
  const json ready = m.start("qwen.gguf", params, 20);
  EXPECT_EQ(ready, (json{{"model", "qwen.gguf"}, {"backend", "llamacpp"}, {"status", "ready"}, {"params", params}}));
  const auto s = starts(record());
  ASSERT_EQ(s.size(), 1u);
  // ngl 0 and kv_type f16 add no option here, while ctx becomes -c, flash_attn becomes -fa and the
  // file name serves as alias.
  EXPECT_EQ(s[0]["argv"], (json{bin().string(), "-m", (tmp_ / "models/gguf/qwen.gguf").string(), "--host", "127.0.0.1",
                                "--port", std::to_string(port_), "-c", "4096", "-np", "2", "-fa", "off", "--jinja",
                                "--alias", "qwen.gguf"}));
  EXPECT_EQ(s[0]["cwd"], bin().parent_path().string());
  json st = m.status();
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["external"], false);
  EXPECT_EQ(st["has_bin"], true);
  EXPECT_EQ(st["current_model"], "qwen.gguf");
  EXPECT_EQ(st["running_params"], params);
  EXPECT_EQ(st["params"]["ctx"], 4096);
  EXPECT_EQ(st["params"]["threads"], 6);  // kept: the start did not carry it
  EXPECT_EQ(st["params"]["mmproj"], "proj.gguf");
  EXPECT_EQ(st["saved_model"], "qwen.gguf");
  m.stop();
  st = m.status();
  EXPECT_EQ(st["running_params"], nullptr);
  EXPECT_EQ(st["current_model"], nullptr);
  // Saved settings survive; running ones do not.
  LlamaCppManager again(options());
  st = again.status();
  EXPECT_EQ(st["saved_model"], "qwen.gguf");
  EXPECT_EQ(st["params"]["ctx"], 4096);
  EXPECT_EQ(st["running_params"], nullptr);
}

TEST_F(LlamaManagerTest, ExitsDuringStartUpFailWithTheFirstErrorLineTheLastLineOrTheCode) {
  const json exit1 = {{"ms", 50}, {"code", 1}};
  // In each case the child never becomes ready and exits after 50 ms, so start() must notice the
  // exit rather than wait out its 20 s. The reason is picked in order: the first error line, else
  // the last line, else the exit code.
  const std::pair<json, std::string> cases[] = {
      {{{"log", {{0, "main: loading"}, {0, "error: failed to load model"}, {0, "   "}}}, {"ready_ms", -1}, {"exit", exit1}},
       "error: failed to load model"},
      // Lines as a recent server writes them: the level marker finds the cause, which comes
      // well before the last line, and the reason is its text without the time and level.
      {{{"log",
         {{0, "0.00.011.950 I llama_context: constructing llama_context"},
          {0, "0.00.012.004 E llama_init_from_model: V cache quantization requires flash_attn"},
          {0, "0.00.012.101 E common_init_from_params: failed to create context with model '/m/qwen.gguf'"},
          {0, "0.00.012.230 I srv    load_model: failed to load model, '/m/qwen.gguf'"},
          {0, "0.00.012.300 I srv    operator(): operator(): cleaning up before exit..."}}},
        {"ready_ms", -1},
        {"exit", exit1}},
       "llama_init_from_model: V cache quantization requires flash_attn"},
      // An old build refusing an option it does not know: the reason says what to do.
      {{{"log", {{0, "error: invalid argument: auto"}}}, {"ready_ms", -1}, {"exit", exit1}, {"startup_lines", false}},
       "error: invalid argument: auto"},
      // No error line: the last one.
      {{{"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 5}}}}, "srv    init: using 8 threads for HTTP server"},
      {{{"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 5}}}, {"log_form", "2026-08"}},
       "srv    load_model: initializing, n_slots = 2, n_ctx_slot = 16384, kv_unified = 'false'"},
      {{{"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 5}}}, {"startup_lines", false}}, "exit 5"},
  };
  for (const auto& [behaviour, reason] : cases) {
    script({{"qwen.gguf", behaviour}});
    LlamaCppManager m(options());
    const bool too_old = core::contains(reason, "invalid argument");
    try {
      m.start("qwen.gguf", _LLAMA_DEFAULTS(), 20);
      ADD_FAILURE() << reason;
    } catch (const core::BiRuntimeError& e) {
      EXPECT_EQ(e.en(), "llama-server failed to start: " + reason +
                            (too_old ? " (this llama.cpp build is too old for this option; use a build from September "
                                       "2025 or later)"
                                     : ""));
      EXPECT_EQ(e.zh(), "llama-server 啟動失敗:" + reason +
                            (too_old ? "(這個 llama.cpp 版本太舊,不認得這個選項;請換成 2025 年 9 月以後的版本)" : ""));
    }
    // The passes share one config folder, so a null saved model shows that no failed start so far
    // has stored its settings.
    const json st = m.status();
    EXPECT_EQ(st["current_model"], nullptr);
    EXPECT_FALSE(st.contains("loading"));
    EXPECT_EQ(st["saved_model"], nullptr);
  }
}

TEST_F(LlamaManagerTest, TimeOutEndsTheChild) {
  // With ready_ms -1 and no exit entry the child stays up without getting ready, so the 1 s limit
  // is what ends the wait.
  script({{"*", {{"ready_ms", -1}, {"log", {{0, "load_tensors: loading"}}}}}});
  LlamaCppManager m(options());
  try {
    m.start("qwen.gguf", _LLAMA_DEFAULTS(), 1);
    FAIL();
  } catch (const core::BiTimeoutError& e) {
    EXPECT_EQ(e.en(), "Startup timed out (not ready within 1 s)");
    EXPECT_EQ(e.zh(), "啟動逾時(1 秒內未就緒)");
  }
  const int64_t pid = starts(record())[0]["pid"];
  // Signal 0 tests whether the pid exists. The child must be reaped as well as killed, since a
  // zombie would still answer.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(m.status()["managed"], false);
}

TEST_F(LlamaManagerTest, ForeignServerIsReportedAndRefused) {
  // The manager is pointed at a server that already answers and that it did not start, which is
  // what status() calls external.
  test::FakeLlm foreign(json{{"rules", json::array()}});
  LlamaOptions o = options();
  o.url = foreign.url();
  LlamaCppManager m(o);
  const json st = m.status();
  EXPECT_EQ(st["external"], true);
  EXPECT_EQ(st["current_model"], nullptr);
  try {
    m.start("qwen.gguf", _LLAMA_DEFAULTS(), 5);
    FAIL();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.en(), "Port " + std::to_string(foreign.port()) +
                          " already has a llama.cpp running that this system did not start. Please close it manually, "
                          "then start from here.");
  }
  EXPECT_TRUE(starts(record()).empty());
  EXPECT_TRUE(foreign.process().running());
}

TEST_F(LlamaManagerTest, FindsModelsAndTheExecutable) {
  LlamaCppManager m(options());
  // qwen.gguf exists in both folders and the one under models wins over the bundled one;
  // shipped.gguf is found in the second place.
  test::write_file(tmp_ / "prog/Model/gguf/qwen.gguf", "bundled");
  test::write_file(tmp_ / "prog/Model/gguf/shipped.gguf", "bundled");
  EXPECT_EQ(m._find_gguf("qwen.gguf"), tmp_ / "models/gguf/qwen.gguf");
  EXPECT_EQ(m._find_gguf("shipped.gguf"), tmp_ / "prog/Model/gguf/shipped.gguf");
  // Paths compare component by component, so this result shows that the folder part was removed
  // rather than followed. An empty name or .. leaves no file name and finds nothing.
  EXPECT_EQ(m._find_gguf("../gguf/qwen.gguf"), tmp_ / "models/gguf/qwen.gguf");
  EXPECT_EQ(m._find_gguf(""), std::nullopt);
  EXPECT_EQ(m._find_gguf(".."), std::nullopt);
  EXPECT_EQ(m._find_llama_bin(), bin());
  // Files in the model folders, without the execute bit or behind a folder link never count.
  fs::remove(bin());
  fs::create_directories(tmp_ / "models/gguf/x");
  fs::copy_file(test::bin_path("fake-llama-server"), tmp_ / "models/gguf/x/llama-server");
  test::write_file(tmp_ / "prog/llama/llama-server", "#!/bin/sh\n");
  ::chmod((tmp_ / "prog/llama/llama-server").c_str(), 0644);
  fs::create_directories(tmp_ / "elsewhere");
  fs::copy_file(test::bin_path("fake-llama-server"), tmp_ / "elsewhere/llama-server");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "prog/Model/linked");
  EXPECT_EQ(m._find_llama_bin(), std::nullopt);
  try {
    m.start("qwen.gguf", _LLAMA_DEFAULTS(), 5);
    FAIL();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.en(), "llama-server executable not found. Looked in:\n    " + (tmp_ / "models").string() + "\n    " +
                          (tmp_ / "prog/llama").string() + "\n    " + (tmp_ / "prog/Model").string() +
                          "\n\nPut the llama.cpp bin folder (the one containing llama-server.exe) under any of the "
                          "paths above.");
  }
  EXPECT_EQ(m.status()["has_bin"], false);
  try {
    // The executable is put back so that start() gets past the search for it and reaches the
    // missing model.
    fs::copy_file(test::bin_path("fake-llama-server"), bin());
    m.start("missing.gguf", _LLAMA_DEFAULTS(), 5);
    FAIL();
  } catch (const core::BiFileNotFoundError& e) {
    EXPECT_EQ(e.en(), "GGUF model not found: missing.gguf");
  }
}

TEST_F(LlamaManagerTest, TheStartedServerPrintsTheRealLinesAndReportsItsSlots) {
  // Both builds in use: readiness is the last line of either, and the phase follows it.
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  for (const std::string build : {"2026-08", "2026-05"}) {
    SCOPED_TRACE(build);
    script({{"*", {{"log_form", build}}}});
    LlamaCppManager m(options());
    m.start("qwen.gguf", json{{"ctx", 8192}}, 20);
    // Two slots named, so each holds half of -c, as /props reports it.
    const test::HttpReply props = test::http_get(port_, "/props");
    EXPECT_EQ(core::parse_json(props.body),
              json::parse(R"({"default_generation_settings": {"n_ctx": 4096}, "total_slots": 2})"));
    const std::string log = test::read_file(m.log_path());
    if (build == "2026-05") {
      // rfind() with position 0 is a prefix test. This is the second pass, so lines of the first
      // one must not stand before it in the log.
      EXPECT_EQ(log.rfind("srv    init: using 8 threads for HTTP server\n", 0), 0u) << log;
      EXPECT_TRUE(core::contains(log, "main: server is listening on " + url)) << log;
    } else {
      EXPECT_TRUE(core::contains(log, " I srv    load_model: initializing, n_slots = 2, n_ctx_slot = 4096,")) << log;
      EXPECT_TRUE(core::contains(log, " I srv  llama_server: listening on " + url + "\n")) << log;
      EXPECT_FALSE(core::contains(log, "server is listening")) << log;
    }
    EXPECT_FALSE(core::contains(log, "n_parallel is set to auto")) << log;
    EXPECT_EQ(m.load_progress()["phase"], "即將就緒");
    // Both passes use one port, so the first child must be gone before the second start, which
    // would otherwise find the port taken.
    m.stop();
  }
}

TEST_F(LlamaManagerTest, QuantisedValueCacheWithoutFlashAttentionIsRefusedBeforeStarting) {
  LlamaCppManager m(options());
  try {
    // The parameters are checked before a process exists: no start is recorded, and the message
    // stays in status() as error_en after the exception is gone.
    m.start("qwen.gguf", json{{"flash_attn", "off"}, {"kv_type", "q8_0"}}, 5);
    FAIL();
  } catch (const core::BiValueError& e) {
    EXPECT_EQ(e.en(), "A quantised V cache (kv_type q8_0) needs flash attention: set flash_attn to on or auto, or "
                      "kv_type back to f16.");
  }
  EXPECT_TRUE(starts(record()).empty());
  EXPECT_EQ(m.status()["error_en"], "A quantised V cache (kv_type q8_0) needs flash attention: set flash_attn to on "
                                    "or auto, or kv_type back to f16.");
  // With flash attention on or auto, or an f16 cache, nothing is refused.
  for (const json& ok : {json{{"flash_attn", "auto"}, {"kv_type", "q8_0"}}, json{{"flash_attn", "off"}}}) {
    EXPECT_EQ(params_refusal(ok), std::nullopt) << ok.dump();
  }
}

TEST_F(LlamaManagerTest, ChildThatDiesAfterBecomingReadySetsTheError) {
  // The child becomes ready, logs an error line at 300 ms and exits at 400 ms, so the failure
  // comes after start() has returned and has to show up in status().
  script({{"*", {{"log", {{300, "0.05.000.000 E ggml_abort: GGML_ASSERT(n_tokens > 0) failed"}}},
                 {"exit", {{"ms", 400}, {"code", 134}}}}}});
  LlamaCppManager m(options());
  m.start("qwen.gguf", _LLAMA_DEFAULTS(), 20);
  json st = m.status();
  for (int i = 0; i < 400 && st["managed"] == true; ++i) {
    std::this_thread::sleep_for(25ms);
    st = m.status();
  }
  EXPECT_EQ(st["managed"], false);
  // The text joins the exit code with the logged error line, stripped of its time and level as in
  // a failed start. The record file goes too, so a later manager finds no process to end.
  EXPECT_EQ(st["error_en"], "llama-server exited (exit 134, ggml_abort: GGML_ASSERT(n_tokens > 0) failed)");
  EXPECT_EQ(st["error"], "llama-server 已結束(exit 134, ggml_abort: GGML_ASSERT(n_tokens > 0) failed)");
  EXPECT_FALSE(fs::exists(m.record_path()));
}

TEST_F(LlamaManagerTest, TheRunningChildIsRecordedAndALeftoverEndedByTheNextManager) {
  {
    LlamaCppManager m(options());
    m.start("qwen.gguf", _LLAMA_DEFAULTS(), 20);
    const json r = core::parse_json(test::read_file(m.record_path()));
    EXPECT_EQ(r["pid"], starts(record()).back()["pid"]);
    EXPECT_TRUE(m.stop());
    EXPECT_FALSE(fs::exists(m.record_path()));
    EXPECT_FALSE(m.stop());  // nothing left to end
  }
  // A server of an earlier run that is still up (its program is gone) is ended when the
  // manager is created, so the port is free rather than held by an "external" server.
  core::ChildProcess leftover;
  core::ProcessOptions o;
  o.argv = {test::bin_path("fake-llama-server").string(), "-m", "qwen.gguf", "--host", "127.0.0.1", "--port",
            std::to_string(port_)};
  o.capture_stdout = false;
  o.capture_stderr = false;
  leftover.start(o);
  // Connecting can fail until the server listens, so exceptions are ignored and the check repeats
  // for up to 200 * 50 ms = 10 s.
  for (int i = 0; i < 200; ++i) {
    try {
      if (test::http_get(port_, "/health").status == 200) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  json r = child_record_of(leftover.pid());
  // Shifting the owner's start time by one makes the recorded owner match no live process, as if
  // its program had ended, although this test process is still running.
  r["owner_start"] = r["owner_start"].get<uint64_t>() + 1;
  fs::create_directories(tmp_ / "logs");
  test::write_file(tmp_ / "logs/llama_server.pid", r.dump());
  // Creating the manager is the step that ends the leftover; a value from wait() within 3 s proves
  // the exit.
  LlamaCppManager m(options());
  EXPECT_TRUE(leftover.wait(3s).has_value());
  EXPECT_EQ(m.status()["external"], false);
  EXPECT_FALSE(fs::exists(m.record_path()));
}

TEST_F(LlamaManagerTest, ShutdownEndsTheChildEvenOneThatIgnoresTheRequest) {
  // With 0 the child leaves at once when asked to end, with -1 it ignores the request. In the
  // second pass shutdown() must stop waiting after 300 ms and end it by force.
  for (const int on_term_ms : {0, -1}) {
    SCOPED_TRACE(on_term_ms);
    script({{"*", {{"on_term_ms", on_term_ms}}}});
    LlamaOptions o = options();
    o.shutdown_wait = 300ms;
    LlamaCppManager m(o);
    m.start("qwen.gguf", _LLAMA_DEFAULTS(), 20);
    const auto pid = static_cast<pid_t>(starts(record()).back()["pid"].get<int64_t>());
    m.shutdown();
    EXPECT_EQ(m.status()["managed"], false);
    EXPECT_NE(::kill(pid, 0), 0);
  }
}

TEST_F(LlamaManagerTest, SaveLaysParametersOverTheSavedOnes) {
  LlamaCppManager m(options());
  json r = m.save_settings("qwen.gguf", json{{"ctx", 1024}, {"mmproj", "p.gguf"}});
  EXPECT_EQ(r["saved_model"], "qwen.gguf");
  EXPECT_EQ(r["params"]["ngl"], 99);
  // Zero and false are real values, not signs of absence: both are stored, while mmproj, which is
  // not mentioned, keeps p.gguf.
  r = m.save_settings("qwen.gguf", json{{"ctx", 0}, {"jinja", false}});
  EXPECT_EQ(r["params"]["mmproj"], "p.gguf");
  EXPECT_EQ(r["params"]["jinja"], false);
  // An empty string replaces p.gguf, so a parameter can be cleared, whereas leaving it out would
  // keep it. An empty model name clears the saved model, which the file holds as null, while ctx
  // keeps the 0 of the second save.
  r = m.save_settings("", json{{"mmproj", ""}});
  EXPECT_EQ(r["params"]["mmproj"], "");
  EXPECT_EQ(r["saved_model"], nullptr);
  const json file = core::parse_json(test::read_file(tmp_ / "config/llamacpp_config.json"));
  EXPECT_EQ(file["model"], nullptr);
  EXPECT_EQ(file["params"]["ctx"], 0);
}

}  // namespace
}  // namespace kb::backends
