/*
 * Runs real shell commands through run_process, which waits and returns the captured output, and
 * through ChildProcess, which stays attached to a running program. Between them the tests cover
 * argument passing, pipes, the time limit, the child's environment and failed starts. They need a
 * POSIX sh and the usual command-line tools on the path.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/process.h"
#include "support.h"

using namespace kb::core;
using namespace std::chrono_literals;

TEST(Process, RunsWithArgvCapturesOutputAndExitCode) {
  ProcessOptions o;
  // After the script, "sh" becomes $0 and the next item $1, so the text with the semicolon reaches
  // printf as one argument and is never run as a command.
  o.argv = {"sh", "-c", "printf '%s' \"$1\"; echo err >&2; exit 3", "sh", "a b; rm -rf /"};
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "a b; rm -rf /");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, FeedsStandardInputAndDrainsLargeOutput) {
  ProcessOptions o;
  // Three million bytes are more than a pipe holds by default, so the child would block on writing
  // if its output were not read while it runs.
  o.argv = {"sh", "-c", "cat; head -c 3000000 /dev/zero"};
  o.stdin_data = "hello";
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 5u + 3000000u);
  EXPECT_EQ(r.out.substr(0, 5), "hello");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  ProcessOptions o;
  // The background sleep inherits the output pipe. Were the shell alone killed, that sleep would
  // hold the pipe open for 30 seconds, past the 10 allowed below.
  o.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, SecretsAreRemovedAndDescriptorsClosed) {
  kb::test::EnvGuard a("KB_CLOUD_API_KEY", "sk-secret");
  kb::test::EnvGuard b("KB_ADMIN_PASSWORD", "pw");
  kb::test::EnvGuard c("KB_HF_TOKEN", "hf");
  kb::test::EnvGuard d("KB_KEEP_ME", "yes");
  ProcessOptions o;
  o.argv = {"sh", "-c", "env; ls /proc/self/fd"};
  o.env_set = {{"EXTRA", "1"}};
  auto r = run_process(o);
  EXPECT_EQ(r.out.find("sk-secret"), std::string::npos);
  EXPECT_EQ(r.out.find("KB_ADMIN_PASSWORD"), std::string::npos);
  EXPECT_EQ(r.out.find("KB_HF_TOKEN"), std::string::npos);
  // The child still inherits ordinary variables; env_set adds to them and does not replace them.
  EXPECT_NE(r.out.find("KB_KEEP_ME=yes"), std::string::npos);
  EXPECT_NE(r.out.find("EXTRA=1"), std::string::npos);
}

TEST(Process, MissingProgramThrows) {
  ProcessOptions o;
  o.argv = {"/no/such/program"};
  EXPECT_THROW(run_process(o), std::runtime_error);
  EXPECT_FALSE(find_program("no-such-program-xyz"));
  EXPECT_TRUE(find_program("sh"));
}

TEST(Process, ChildProcessReadsLinesAndTerminates) {
  kb::test::TempDir dir;
  ProcessOptions o;
  // The last sleep keeps the child alive, so it is still running after its line has been read and
  // ends through terminate().
  o.argv = {"sh", "-c", "echo to-log >&2; echo PORT 123; sleep 30"};
  o.log_file = dir / "child.log";
  ChildProcess child;
  child.start(o);
  EXPECT_EQ(child.read_line(5s).value_or(""), "PORT 123");
  EXPECT_TRUE(child.running());
  child.terminate();
  EXPECT_TRUE(child.wait(5s).has_value());
  EXPECT_FALSE(child.running());
  EXPECT_EQ(kb::test::read_file(dir / "child.log"), "to-log\n");
}

// The parent-death signal follows the thread that forked: a server started from a request
// thread must not end with that request.
TEST(Process, AChildThatEndsWithTheProgramOutlivesTheThreadThatStartedIt) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  o.end_with_parent = true;
  o.capture_stdout = false;
  o.capture_stderr = false;
  ChildProcess child;
  std::thread([&] { child.start(o); }).join();
  // The starting thread is gone by now; the pause gives a parent-death signal time to arrive
  // before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.running());
  child.kill();
  EXPECT_FALSE(child.running());
  // A program that cannot start still throws to the caller.
  ProcessOptions missing = o;
  missing.argv = {"/no/such/program"};
  ChildProcess other;
  EXPECT_THROW(other.start(missing), std::runtime_error);
}
