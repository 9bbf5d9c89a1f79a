// The record of a running server child and the clean-up of a leftover at the next start:
// only a process that is still the recorded one, on this boot, whose owner is gone, is ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "backends/child_record.h"
#include "core/process.h"
#include "core/text.h"
#include "support.h"

namespace kb::backends {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

core::ChildProcess start_sleeper(const std::string& script = "exec sleep 60") {
  core::ChildProcess child;
  core::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.capture_stdout = false;
  o.capture_stderr = false;
  child.start(o);
  return child;
}

TEST(ChildRecord, OnlyALeftoverOfOursIsEnded) {
  TempDir tmp;
  const fs::path file = tmp / "logs/llama_server.pid";
  const struct {
    const char* name;
    std::function<void(json&)> edit;  // on the true record of a child started here
    bool ended;
    bool record_kept;
  } cases[] = {
      {"owner gone", [](json& r) { r["owner_start"] = r["owner_start"].get<uint64_t>() + 1; }, true, false},
      {"owner still runs", [](json&) {}, false, true},
      {"pid reused by another process",
       [](json& r) {
         r["start"] = r["start"].get<uint64_t>() + 1;
         r["owner_start"] = 1;
       },
       false, false},
      {"another boot",
       [](json& r) {
         r["boot"] = "00000000-0000-0000-0000-000000000000";
         r["owner_start"] = 1;
       },
       false, false},
      {"no start time", [](json& r) { r.erase("start"); r["owner_start"] = 1; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ChildProcess child = start_sleeper();
    ASSERT_TRUE(process_start_time(child.pid()).has_value());
    record_child(file, child.pid());
    json r = core::parse_json(test::read_file(file));
    EXPECT_EQ(r["pid"], child.pid());
    EXPECT_EQ(r["owner_pid"], static_cast<int>(::getpid()));
    c.edit(r);
    test::write_file(file, r.dump());
    const auto ended = end_leftover(file, 2000ms);
    EXPECT_EQ(ended.has_value(), c.ended);
    if (c.ended) {
      EXPECT_EQ(*ended, child.pid());
      EXPECT_TRUE(child.wait(2000ms).has_value());
      EXPECT_FALSE(process_start_time(child.pid()).has_value());
    } else {
      EXPECT_TRUE(child.running());
    }
    EXPECT_EQ(fs::exists(file), c.record_kept);
    child.kill();
    forget_child(file);
  }
}

TEST(ChildRecord, ALeftoverThatIgnoresTheRequestIsKilledAndGarbageIsRemoved) {
  TempDir tmp;
  const fs::path file = tmp / "pytorch_llm_server.pid";
  // The shell and its sleep both ignore SIGTERM: the group is killed after the wait.
  core::ChildProcess child = start_sleeper("trap '' TERM; sleep 60; :");
  std::this_thread::sleep_for(100ms);
  json r = child_record_of(child.pid());
  r["owner_start"] = r["owner_start"].get<uint64_t>() + 1;
  test::write_file(file, r.dump());
  EXPECT_EQ(end_leftover(file, 300ms), child.pid());
  EXPECT_TRUE(child.wait(2000ms).has_value());
  EXPECT_EQ(child.end_signal(), SIGKILL);
  EXPECT_FALSE(fs::exists(file));

  for (const std::string garbage : {"", "not json", "[1,2]", R"({"pid": "12"})"}) {
    test::write_file(file, garbage);
    EXPECT_EQ(end_leftover(file, 100ms), std::nullopt) << garbage;
    EXPECT_FALSE(fs::exists(file)) << garbage;
  }
  EXPECT_EQ(end_leftover(tmp / "none.pid", 100ms), std::nullopt);
}

}  // namespace
}  // namespace kb::backends
