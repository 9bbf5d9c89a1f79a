// PytorchServerManager against the real fake-pytorch-python: starts, crashes and their
// retry, memory refusals, time-outs, a foreign server, stops, idle unloading and the saved
// default. Short limits come in through the constructor.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backends/pytorch_manager.h"
#include "core/errors.h"
#include "core/text.h"
#include "ingest/progress.h"
#include "settings/config.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::backends {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::TempDir;

// Reads the fake child's record, one JSON object per line. A file that does not exist yet gives an
// empty list, so tests can poll before the child has written anything.
std::vector<json> records(const fs::path& file) {
  std::vector<json> out;
  if (!fs::exists(file)) return out;
  for (const auto& line : core::split(test::read_file(file), "\n")) {
    if (!line.empty()) out.push_back(core::parse_json(line));
  }
  return out;
}

// Keeps the start events alone, so the size of the result is the number of children launched.
std::vector<json> starts(const fs::path& file) {
  std::vector<json> out;
  for (auto& r : records(file))
    if (r["event"] == "start") out.push_back(r);
  return out;
}

// Signal 0 delivers nothing and just checks that the process exists. An ended child that nobody
// has waited for still exists, so false also shows that the manager reaped it.
bool pid_alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

class PytorchManagerTest : public ::testing::Test {
 protected:
  // The manager finds its interpreter through KB_PYTHON_BIN, which points at the fake. The cloud
  // key is set so that the first test can show it does not reach the child.
  PytorchManagerTest()
      : python_("KB_PYTHON_BIN", test::bin_path("fake-pytorch-python").string()),
        secret_("KB_CLOUD_API_KEY", "sk-test-secret"),
        port_(test::free_port()) {
    fs::create_directories(tmp_ / "prog");
    fs::create_directories(tmp_ / "models/pytorch/qwen");
    fs::create_directories(tmp_ / "models/pytorch/other");
  }

  // Writes the script with the models table and makes a manager.
  std::unique_ptr<PytorchServerManager> make(const json& models, json extra = json::object()) {
    // The server script is really JSON that the fake interpreter reads. The outer key of "models"
    // is the model, the inner one the quant, and "*" stands for any that has no entry of its own.
    // The value describes how that child behaves.
    json script = {{"record", record().string()}, {"models", models}};
    script.update(extra);
    test::write_file(tmp_ / "prog/pytorch_llm_server", script.dump());
    return std::make_unique<PytorchServerManager>(options());
  }
  PytorchOptions options() const {
    PytorchOptions o;
    o.paths = {tmp_ / "prog", tmp_ / "models", tmp_ / "config", tmp_ / "logs"};
    o.url = "http://127.0.0.1:" + std::to_string(port_);
    // The waits are short to keep the tests quick. stop_wait is the time a child gets to end after
    // TERM before it is killed.
    o.wait_step = 50ms;
    o.stop_wait = 2000ms;
    o.idle_period = 50ms;
    return o;
  }
  fs::path record() const { return tmp_ / "record.jsonl"; }
  // A test that changed the environment leaves the settings as the next test finds them.
  void TearDown() override { settings::reload(); }

  TempDir tmp_;
  EnvGuard python_;
  EnvGuard secret_;
  int port_;
};

TEST_F(PytorchManagerTest, StartsWithTheCommandLineAndReportsReady) {
  auto m = make({{"*", {{"*", {{"health", {{"status", "ok"}, {"gpu_memory_gb", 7.5}}}}}}}});
  // Blocks until the child answers as healthy or the limit, here 20 seconds, has passed. The last
  // argument adds --force to the command line.
  const json ready = m->switch_model("qwen", "8bit", 20, true);
  EXPECT_EQ(ready, (json{{"model", "qwen"}, {"quant", "8bit"}, {"backend", "pytorch"}, {"status", "ready"}}));
  const auto s = starts(record());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["argv"], (json{test::bin_path("fake-pytorch-python").string(), (tmp_ / "prog/pytorch_llm_server").string(),
                                "--model", (tmp_ / "models/pytorch/qwen").string(), "--host", "127.0.0.1", "--port",
                                std::to_string(port_), "--quant", "8bit", "--force"}));
  EXPECT_EQ(s[0]["cwd"], fs::current_path().string());
  // The child records the names of its environment variables, and none of these may be among them.
  for (const char* secret : {"KB_CLOUD_API_KEY", "KB_ADMIN_PASSWORD", "KB_HF_TOKEN"}) {
    EXPECT_EQ(std::count(s[0]["env"].begin(), s[0]["env"].end(), json(secret)), 0) << secret;
  }
  const json st = m->status();
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["healthy"], true);
  EXPECT_EQ(st["current_model"], "qwen");
  EXPECT_EQ(st["current_quant"], "8bit");
  // Taken over from the child's own health answer.
  EXPECT_EQ(st["gpu_memory_gb"], 7.5);
  EXPECT_FALSE(st.contains("loading"));
  EXPECT_EQ(m->running_model(), "qwen");
  EXPECT_GT(m->last_activity(), 0);
  // A second switch replaces the child.
  m->switch_model("other", "4bit", 20);
  EXPECT_EQ(starts(record()).size(), 2u);
  // Both children use the same port, so the first must have ended before the second can listen.
  EXPECT_FALSE(pid_alive(s[0]["pid"].get<int64_t>()));
}

TEST_F(PytorchManagerTest, LoadingShowsPhaseAndPercentUntilReady) {
  // The percentage comes from the log line: 3 of 8 shards is 37.5, rounded to 38. The child
  // answers after 1500 ms, which leaves time to see the loading state.
  auto m = make({{"*", {{"*", {{"log", {{0, "載入模型"}, {0, "Loading checkpoint shards: 3/8"}}}, {"ready_ms", 1500}}}}}});
  // switch_model blocks, so it runs on its own thread while this one polls the status.
  auto f = std::async(std::launch::async, [&] { return m->switch_model("qwen", "4bit", 20); });
  json loading;
  // Up to 100 polls 20 ms apart cover at least 2 seconds, longer than the child takes to load.
  // Statuses from before the shard line was read are passed over.
  for (int i = 0; i < 100 && loading.is_null(); ++i) {
    const json st = m->status();
    if (st.contains("loading") && st["loading"]["percent"] == 38) loading = st["loading"];
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(loading, (json{{"phase", "載入權重"}, {"percent", 38}}));
  EXPECT_EQ(f.get()["status"], "ready");
  std::this_thread::sleep_for(1600ms);  // past the health cache
  EXPECT_FALSE(m->status().contains("loading"));
}

TEST_F(PytorchManagerTest, CrashRetriesOnceInBf16) {
  // Only 8bit crashes: it never answers and exits with code 1 after 100 ms. Any other quant falls
  // to "*", whose empty entry means a child that becomes ready.
  auto m = make({{"qwen", {{"8bit", {{"log", {{0, "boom"}}}, {"ready_ms", -1}, {"exit", {{"ms", 100}, {"code", 1}}}}}, {"*", json::object()}}}});
  const json ready = m->switch_model("qwen", "8bit", 20);
  EXPECT_EQ(ready["quant"], "bf16");
  const auto s = starts(record());
  ASSERT_EQ(s.size(), 2u);
  // Index 9 is the value after --quant in the argument list checked in the first test.
  EXPECT_EQ(s[1]["argv"][9], "bf16");
}

TEST_F(PytorchManagerTest, ExitCodeThreeWithALogIsAMemoryRefusal) {
  // Exit code 3 together with log output means the child itself refused for lack of memory. The
  // last log line becomes the message in both languages.
  auto m = make({{"*", {{"*", {{"log", {{0, "VRAM 預檢"}, {0, "need 30 GB, have 8 GB"}}}, {"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 3}}}}}}}});
  try {
    m->switch_model("qwen", "8bit", 20);
    FAIL();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.en(), "need 30 GB, have 8 GB");
    EXPECT_EQ(e.zh(), "need 30 GB, have 8 GB");
  }
  // One start: a memory refusal is not retried in bf16, unlike a crash.
  EXPECT_EQ(starts(record()).size(), 1u);
  const json st = m->status();
  EXPECT_EQ(st["error"], "need 30 GB, have 8 GB");
  EXPECT_EQ(st["current_model"], nullptr);
}

TEST_F(PytorchManagerTest, SilentExitsAreCrashesWithTheirCode) {
  struct Case {
    json behaviour;
    std::string quant;
    size_t starts;
    std::string en;
  };
  // Code 3 without any log is an ordinary crash, so 8bit is tried again in bf16 and gives two
  // starts. A child already in bf16 has nothing to fall back to and starts once. Death by a signal
  // is shown as its negative number, KILL being -9, and log lines follow the exit code when there
  // are any.
  const Case cases[] = {
      {{{"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 3}}}}, "8bit", 2, "The server exited after starting (exit code 3)"},
      {{{"ready_ms", -1}, {"exit", {{"ms", 50}, {"signal", "KILL"}}}}, "bf16", 1, "The server exited after starting (exit code -9)"},
      {{{"log", {{0, "Traceback"}, {0, "RuntimeError: x"}}}, {"ready_ms", -1}, {"exit", {{"ms", 50}, {"code", 1}}}}, "bf16", 1,
       "The server exited after starting (exit code 1)\nTraceback\nRuntimeError: x"},
  };
  for (const auto& c : cases) {
    // The record is appended to across children, so it is removed to count each row's starts from
    // zero.
    fs::remove(record());
    auto m = make({{"*", {{"*", c.behaviour}}}});
    try {
      m->switch_model("qwen", c.quant, 20);
      FAIL() << c.en;
    } catch (const core::BiRuntimeError& e) {
      EXPECT_EQ(e.en(), c.en);
      // The status keeps the English text in error_en; "error" holds the Chinese one.
      EXPECT_EQ(m->status()["error_en"], c.en);
      EXPECT_TRUE(core::starts_with_ci(e.zh(), "伺服器啟動後結束(exit code"));
    }
    EXPECT_EQ(starts(record()).size(), c.starts) << c.en;
  }
}

TEST_F(PytorchManagerTest, TimeOutLeavesTheChildLoading) {
  // Ready after 2.5 seconds, but the switch waits for just 1.
  auto m = make({{"*", {{"*", {{"ready_ms", 2500}}}}}});
  try {
    m->switch_model("qwen", "4bit", 1);
    FAIL();
  } catch (const core::BiTimeoutError& e) {
    EXPECT_EQ(e.en(), "The server was not ready within 1 s");
    EXPECT_EQ(e.zh(), "伺服器在 1 秒內沒有就緒");
  }
  // The time-out ends the wait and not the child: it stays managed and keeps its model name, and
  // the status still shows it as loading.
  json st = m->status();
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["healthy"], false);
  EXPECT_EQ(st["current_model"], "qwen");
  EXPECT_TRUE(st.contains("loading"));
  // The child goes on loading and is seen once it answers.
  bool healthy = false;
  // Allows at least 6 seconds for the roughly 1.5 the child still needs.
  for (int i = 0; i < 60 && !healthy; ++i) {
    std::this_thread::sleep_for(100ms);
    st = m->status();
    healthy = st["healthy"] == true;
  }
  EXPECT_TRUE(healthy);
  EXPECT_FALSE(st.contains("loading"));
}

TEST_F(PytorchManagerTest, ForeignServerIsRefusedAndLeftRunning) {
  test::FakeLlm foreign(json{{"rules", json::array()}});
  PytorchOptions o = options();
  // The manager is pointed at a port where another server already answers. That needs changed
  // options, so make() is not used here.
  o.url = foreign.url();
  test::write_file(tmp_ / "prog/pytorch_llm_server", json{{"record", record().string()}}.dump());
  PytorchServerManager m(o);
  try {
    m.switch_model("qwen", "4bit", 5);
    FAIL();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.en(), "Port " + std::to_string(foreign.port()) +
                          " already has a server running that this program did not start. Please close it manually, "
                          "then switch models from here.");
  }
  // The refusal comes before any launch, so no child has to fail on the taken port first.
  EXPECT_TRUE(starts(record()).empty());
  EXPECT_TRUE(foreign.process().running());
  const json st = m.status();
  // "healthy" tells whether something answers at the address, "managed" whether it is this
  // manager's child; here they differ.
  EXPECT_EQ(st["managed"], false);
  EXPECT_EQ(st["healthy"], true);
}

TEST_F(PytorchManagerTest, StopDuringASwitchWaitsForItThenEndsTheChild) {
  // The child never becomes ready, so the switch can end only through its own limit of 1.5
  // seconds.
  auto m = make({{"*", {{"*", {{"ready_ms", -1}}}}}});
  auto f = std::async(std::launch::async, [&] {
    try {
      m->switch_model("qwen", "4bit", 1.5);
    } catch (const core::BiTimeoutError&) {
      return true;
    }
    return false;
  });
  while (starts(record()).empty()) std::this_thread::sleep_for(20ms);
  m->stop();  // waits for the start-up wait to end
  // True means the switch ran into its time-out; had stop() cut it short with another error, get()
  // would throw that instead.
  EXPECT_TRUE(f.get());
  const int64_t pid = starts(record())[0]["pid"];
  EXPECT_FALSE(pid_alive(pid));
  const json st = m->status();
  EXPECT_EQ(st["managed"], false);
  EXPECT_EQ(st["current_model"], nullptr);
  // Stopping then starting again is never taken for a foreign server.
  test::write_file(tmp_ / "prog/pytorch_llm_server", json{{"record", record().string()}}.dump());
  EXPECT_EQ(m->switch_model("qwen", "4bit", 10)["status"], "ready");
  // The next switch follows at once. If stop() returned while the old child still answered, that
  // switch would be refused for a foreign server.
  m->stop();
  EXPECT_EQ(m->switch_model("qwen", "4bit", 10)["status"], "ready");
}

TEST_F(PytorchManagerTest, IgnoredTermIsFollowedByKill) {
  PytorchOptions o = options();
  // This child ignores TERM, so stop() has to use up the whole wait; a shorter one keeps the test
  // quick.
  o.stop_wait = 300ms;
  test::write_file(tmp_ / "prog/pytorch_llm_server",
                   json{{"record", record().string()}, {"models", {{"*", {{"*", {{"on_term_ms", -1}}}}}}}}.dump());
  PytorchServerManager m(o);
  m.switch_model("qwen", "4bit", 10);
  const int64_t pid = starts(record())[0]["pid"];
  const auto t0 = std::chrono::steady_clock::now();
  m.stop();
  // Shows that the wait was kept before the kill, with 20 ms of slack below the 300.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 280ms);
  EXPECT_FALSE(pid_alive(pid));
  bool signalled = false;
  // KILL cannot be caught, so a recorded signal proves that TERM was sent first.
  for (auto& r : records(record())) signalled |= r["event"] == "signal";
  EXPECT_TRUE(signalled);
}

TEST_F(PytorchManagerTest, ChildThatDiesAfterBecomingReadySetsTheError) {
  // The child is ready at once, logs the error after 300 ms and exits at 400, so the failure falls
  // after the switch has returned.
  auto m = make({{"*", {{"*", {{"log", {{300, "RuntimeError: CUDA error: out of memory"}}}, {"exit", {{"ms", 400}, {"code", 1}}}}}}}});
  m->switch_model("qwen", "4bit", 10);
  json st = m->status();
  for (int i = 0; i < 400 && st["managed"] == true; ++i) {
    std::this_thread::sleep_for(25ms);
    st = m->status();
  }
  EXPECT_EQ(st["managed"], false);
  // The last log line goes into the message next to the exit code, in both languages.
  EXPECT_EQ(st["error_en"], "The server exited (exit code 1, RuntimeError: CUDA error: out of memory)");
  EXPECT_EQ(st["error"], "伺服器已結束(exit code 1, RuntimeError: CUDA error: out of memory)");
}

TEST_F(PytorchManagerTest, IdleUnloadingWaitsForAChatInFlight) {
  auto m = make({{"*", {{"*", json::object()}}}});
  m->set_idle_limit_sec(0.3);
  m->switch_model("qwen", "4bit", 10);
  m->chat_in_flight(true);
  // The loop starts only once the chat is in flight: a start-up slower than the idle limit
  // would otherwise let it unload before the chat began.
  std::thread loop([&] { m->pytorch_idle_loop(); });
  // More than twice the idle limit of 0.3 seconds, so just the chat in flight can be keeping the
  // model loaded.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(m->status()["managed"], true);
  // Restarts the idle time before the chat is marked as over; the model then has to sit idle for
  // the full limit again.
  m->touch();
  m->chat_in_flight(false);
  // The child is stopped first and the reason recorded after it: wait for both.
  bool unloaded = false;
  for (int i = 0; i < 60 && !unloaded; ++i) {
    std::this_thread::sleep_for(50ms);
    const json st = m->status();
    unloaded = st["managed"] == false && st["error"].is_string();
  }
  EXPECT_TRUE(unloaded);
  const json st = m->status();
  EXPECT_EQ(st["error"], "已閒置自動卸載(釋放記憶體);再啟動即可恢復");
  EXPECT_EQ(st["error_en"], "Auto-unloaded after idling (memory released); start it again to resume");
  // The loop runs until it is asked to stop, so this must come before join(). The checks while the
  // thread runs are EXPECT and not ASSERT: returning early with a joinable thread would end the
  // whole test program.
  m->request_stop();
  loop.join();
}

TEST_F(PytorchManagerTest, ABuildOnThisBackendKeepsTheModel) {
  EnvGuard build("KB_BUILD_BACKEND", "pytorch");
  settings::reload();  // the settings are read once; a test before may have read them
  auto m = make({{"*", {{"*", json::object()}}}});
  m->switch_model("qwen", "4bit", 10);
  m->set_idle_limit_sec(0.2);
  // The build state belongs to the process and not to the manager, so ingest_finished() must be
  // reached or later tests would see a build running.
  ingest::ingest_started("report.md");
  std::thread loop([&] { m->pytorch_idle_loop(); });
  // Three times the limit of 0.2 seconds: the running build, which uses this same backend, is what
  // holds the model.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(m->status()["managed"], true);
  ingest::ingest_finished();
  bool unloaded = false;
  for (int i = 0; i < 60 && !unloaded; ++i) {
    std::this_thread::sleep_for(50ms);
    unloaded = m->status()["managed"] == false;
  }
  EXPECT_TRUE(unloaded);
  m->request_stop();
  loop.join();
}

TEST_F(PytorchManagerTest, NoIdleLimitNeverUnloads) {
  auto m = make({{"*", {{"*", json::object()}}}});
  m->switch_model("qwen", "4bit", 10);
  // Zero turns the loop's unloading off.
  m->set_idle_limit_sec(0);
  std::thread loop([&] { m->pytorch_idle_loop(); });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(m->status()["managed"], true);
  // A direct call uses its own argument and not the stored limit. The model has been idle for less
  // than 1000, so it stays; with 0 it is unloaded at once, although a stored 0 means never.
  EXPECT_FALSE(m->idle_unload_if_needed(1000));
  EXPECT_TRUE(m->idle_unload_if_needed(0));
  m->request_stop();
  loop.join();
}

TEST_F(PytorchManagerTest, RefusalsBeforeAnythingStarts) {
  auto m = make({{"*", {{"*", json::object()}}}});
  // Missing models must raise the not-found type with the exact text. For the other refusals the
  // start of the text is compared, since a path that depends on the machine may follow.
  auto expect = [&](const std::string& model, const std::string& en, bool not_found) {
    try {
      m->switch_model(model, "4bit", 5);
      ADD_FAILURE() << model;
    } catch (const core::BiFileNotFoundError& e) {
      EXPECT_TRUE(not_found);
      EXPECT_EQ(e.en(), en);
    } catch (const core::BiRuntimeError& e) {
      EXPECT_FALSE(not_found);
      EXPECT_TRUE(core::starts_with_ci(e.en(), en)) << e.en();
    }
  };
  expect("missing", "Model not found: missing", true);
  // Reduced to its last part, "pytorch", which is then looked up inside the models folder and not
  // found there.
  expect("../pytorch", "Model not found: pytorch", true);
  // ".." names a folder that does exist, the parent of the model folders, so checking for
  // existence alone would let it through.
  expect("..", "Model not found: ..", true);
  {
    // Unsets the variable for this block; the guard puts the fake interpreter back for the checks
    // that follow.
    EnvGuard none("KB_PYTHON_BIN", std::nullopt);
    expect("qwen", "This build carries no PyTorch runtime", false);
    EXPECT_EQ(m->status()["available"], false);
    EXPECT_FALSE(m->status()["unavailable_reason"].get<std::string>().empty());
  }
  fs::remove(tmp_ / "prog/pytorch_llm_server");
  expect("qwen", "Python interpreter or pytorch_llm_server script not found: ", false);
  EXPECT_TRUE(starts(record()).empty());
  PytorchOptions o = options();
  o.url = "http://127.0.0.1";
  // The script was removed above and has to exist again, or the switch would fail on that before
  // it looks at the port.
  test::write_file(tmp_ / "prog/pytorch_llm_server", "{}");
  PytorchServerManager portless(o);
  try {
    portless.switch_model("qwen", "4bit", 5);
    ADD_FAILURE();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.en(), "http://127.0.0.1 does not end in a port number; cannot start");
  }
}

TEST_F(PytorchManagerTest, SavedDefaultSurvivesAndUnreadableFilesAreKeptAside) {
  fs::create_directories(tmp_ / "config");
  test::write_file(tmp_ / "config/pytorch_config.json", "{not json");
  {
    auto m = make({});
    EXPECT_EQ(m->status()["saved_model"], nullptr);
    // An empty quant is saved as 4bit.
    EXPECT_EQ(m->save_settings("qwen", "", true),
              (json{{"saved_model", "qwen"}, {"saved_quant", "4bit"}, {"saved_force", true}}));
  }
  // The save writes a new file under the old name, and the unreadable content is kept word for
  // word beside it.
  EXPECT_EQ(test::read_file(tmp_ / "config/pytorch_config.json.unreadable"), "{not json");
  json file = core::parse_json(test::read_file(tmp_ / "config/pytorch_config.json"));
  // A key the manager does not know must survive its next save.
  file["extra"] = "kept";
  test::write_file(tmp_ / "config/pytorch_config.json", file.dump());
  {
    PytorchServerManager again(options());
    const json st = again.status();
    EXPECT_EQ(st["saved_model"], "qwen");
    EXPECT_EQ(st["saved_quant"], "4bit");
    EXPECT_EQ(st["saved_force"], true);
    EXPECT_EQ(again.saved_model(), "qwen");
    again.save_settings("other", "8bit", false);
  }
  file = core::parse_json(test::read_file(tmp_ / "config/pytorch_config.json"));
  EXPECT_EQ(file["extra"], "kept");
  EXPECT_EQ(file["model"], "other");
  // A saved default whose folder is gone shows no saved model.
  fs::remove_all(tmp_ / "models/pytorch/other");
  PytorchServerManager third(options());
  // The status hides a default that can no longer be started, while saved_model() still returns
  // the stored name.
  EXPECT_EQ(third.status()["saved_model"], nullptr);
  EXPECT_EQ(third.saved_model(), "other");
}

}  // namespace
}  // namespace kb::backends
