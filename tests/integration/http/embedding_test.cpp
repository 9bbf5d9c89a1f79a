// The server embedded as a library, as a desktop shell uses it: loading, the start-up
// hooks, create_server and start_workers, and a registered controller driving the two
// desktop routes over real sockets. The unit is process-wide and loads once, so each test
// runs its body in a child process of this program of its own (`in_own_process`): the
// tests pass alike whether they run one by one or the whole program at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/process.h"
#include "http/desktop.h"
#include "http/server.h"
#include "support.h"

namespace kb::http {
namespace {

using test::http_get;
using test::http_post;

// Runs the embedded server's start-up calls and its desktop routes inside this program. A test
// body goes past its first line only in a child process: the parent starts the program again with
// a filter naming one test and sets the variable below, and the child recognises itself by that
// name. There a Workspace fixes the environment, the test puts its callbacks into the shared
// startup_hooks(), and load_server_unit reads arguments and environment before servers are created
// or workers started. TestController ties the desktop routes to a server that it replaces while
// requests arrive.
constexpr const char* kChildTest = "KB_EMBEDDING_CHILD_TEST";

// True in the child process that runs the current test's body. In the parent, runs this
// program again for the current test alone, expects it to pass, and returns false.
bool in_own_process() {
  // Filled in only while a test is running, so this must be called from a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // The value must equal this test's name; merely being set is not enough. A child started for one
  // test therefore never runs the body of another in place.
  if (const char* child = std::getenv(kChildTest); child && name == child) return true;
  core::ProcessOptions o;
  // The link resolves to the running binary whatever the working directory or argv[0]. The filter
  // is a full name without wildcards, so the child runs one test.
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name};
  // This is what the comparison above looks for. Without it the child would take itself for a
  // parent and start a further child, and so on.
  o.env_set = {{kChildTest, name}};
  o.timeout = std::chrono::seconds(300);
  const core::ProcessResult r = core::run_process(o);
  // A failed expectation in the child shows here only as a non-zero exit code, so the child's
  // output is attached to tell which one it was.
  EXPECT_EQ(r.exit_code, 0) << name << " in its own process:\n" << r.out << r.err;
  return false;
}

// tmp stays first: members are initialised in declaration order and config already reads it.
// KB_AUTH is "0" because loading throws with it unset or "1" while no accounts_bootstrap hook is
// set.
struct Workspace {
  test::TempDir tmp;
  test::EnvGuard config{"KB_CONFIG_DIR", (tmp / "config").string()};
  test::EnvGuard host{"KB_BIND_HOST", "127.0.0.1"};
  test::EnvGuard root{"KB_WORKSPACES_ROOT", std::nullopt};
  test::EnvGuard auth{"KB_AUTH", "0"};
  std::string ws() const { return (tmp / "ws").string(); }
};

// A shell's controller: sharing on binds a second loopback address, off the first; the
// switch replaces the server, as a shell does.
class TestController : public DesktopController {
 public:
  std::mutex mutex;  // guards everything below
  std::unique_ptr<HttpServer> server;
  bool share = false;
  bool fail_with_os_error = false;
  bool fail_otherwise = false;

  // Needs server to be set already. The "desktop" key that the tests expect in replies is not
  // produced here; the route adds it.
  json state() override {
    std::lock_guard lock(mutex);
    return json{{"share", share}, {"host", server->host()}, {"port", server->port()}};
  }
  // The failure flags are tested before the server is touched, so a forced failure leaves the old
  // server answering on its old port. With both flags set the system error wins.
  void set_share(bool on) override {
    std::lock_guard lock(mutex);
    if (fail_with_os_error) throw std::system_error(EADDRINUSE, std::generic_category(), "bind");
    if (fail_otherwise) throw std::runtime_error("controller broke");
    // The call comes in through a route of the very server being shut down, and the test still
    // expects the reply to that request, so the shutdown must not drop it.
    server->shutdown();
    server = create_server(on ? "127.0.0.2" : "127.0.0.1");
    server->start();
    // Set last, so state() reports the new value only once the replacement has started.
    share = on;
  }
  // Takes the lock, so a caller waits for a switch in progress and gets the port of the
  // replacement.
  int port() {
    std::lock_guard lock(mutex);
    return server->port();
  }
};

TEST(Embedding, ADesktopShellSwitchesSharingThroughItsController) {
  if (!in_own_process()) return;
  Workspace w;
  // Port "0" lets the system pick a free port, which is why the tests read the real one back from
  // the server.
  load_server_unit({w.ws(), "0", "--no-auto-convert", "--no-ingest"});
  auto ctl = std::make_shared<TestController>();
  register_desktop(ctl);
  // Assigned before start(), so no request can reach state() while the pointer is still null.
  ctl->server = create_server("127.0.0.1");
  ctl->server->start();
  start_workers();

  const int first = ctl->port();
  EXPECT_EQ(json::parse(http_get(first, "/api/desktop").body),
            (json{{"share", false}, {"host", "127.0.0.1"}, {"port", first}, {"desktop", true}}));

  // The text "false" is a non-empty string: sharing goes on.
  const auto on = http_post(first, "/api/desktop/share", "{\"share\": \"false\"}");
  EXPECT_EQ(on.status, 200);
  const int second = ctl->port();
  EXPECT_EQ(json::parse(on.body), (json{{"share", true}, {"host", "127.0.0.2"}, {"port", second}, {"desktop", true}}));
  EXPECT_EQ(json::parse(test::parse_reply(test::raw_exchange(second, "GET /api/desktop HTTP/1.0\r\n\r\n", 30000,
                                                             "127.0.0.2")).body)["share"],
            true);
  EXPECT_THROW(http_get(first, "/api/desktop"), std::runtime_error);  // the first server is gone

  // A body that is not JSON counts as empty: sharing goes off.
  const std::string req = "POST /api/desktop/share HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
  // The answer is expected from the second server although handling this request replaces it with
  // the third.
  const auto off = test::parse_reply(test::raw_exchange(second, req, 30000, "127.0.0.2"));
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["share"], false);
  const int third = ctl->port();

  // Zero, an empty array and a missing key all turn sharing off, while a non-zero number turns it
  // on.
  for (const auto& [body, share] : std::vector<std::pair<std::string, bool>>{
           {"{\"share\": 0}", false}, {"{\"share\": []}", false}, {"{}", false}, {"{\"share\": 2}", true}}) {
    // Every accepted post replaces the server, even when the setting stays the same, so address
    // and port are looked up anew on each round.
    const int port = ctl->port();
    const std::string host = ctl->share ? "127.0.0.2" : "127.0.0.1";
    const auto r = test::parse_reply(test::raw_exchange(
        port, "POST /api/desktop/share HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        30000, host));
    EXPECT_EQ(json::parse(r.body)["share"], share) << body;
  }
  EXPECT_NE(third, 0);
}

TEST(Embedding, ControllerFailuresAnswer400ForTheSystemAnd500WithTheirTextOtherwise) {
  if (!in_own_process()) return;
  Workspace w;
  load_server_unit({w.ws(), "0", "--no-auto-convert", "--no-ingest"});
  auto ctl = std::make_shared<TestController>();
  register_desktop(ctl);
  ctl->server = create_server("127.0.0.1");
  ctl->server->start();
  const int port = ctl->port();

  ctl->fail_with_os_error = true;
  // Built from the same exception the controller throws, so the expectation follows the platform's
  // wording, such as "bind: Address already in use".
  const std::string os_text = std::system_error(EADDRINUSE, std::generic_category(), "bind").what();
  auto r = http_post(port, "/api/desktop/share", "{\"share\": true}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "Could not change sharing: " + os_text}}));
  // The header changes only the leading sentence; the system's own text follows it untranslated.
  r = http_post(port, "/api/desktop/share", "{\"share\": true}", "application/json", {{"X-KB-Lang", "zh-TW"}});
  EXPECT_EQ(json::parse(r.body), (json{{"error", "無法變更共用設定:" + os_text}}));

  ctl->fail_with_os_error = false;
  ctl->fail_otherwise = true;
  // An empty object still reaches set_share, with false, so the flag takes effect here too.
  r = http_post(port, "/api/desktop/share", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), (json{{"error", "controller broke"}}));
  EXPECT_EQ(http_get(port, "/api/desktop").status, 200);

  // The server keeps running without a controller. The body is compared as text, so its spacing
  // counts as well.
  register_desktop(nullptr);
  EXPECT_EQ(http_get(port, "/api/desktop").body, "{\"desktop\": false}");
}

TEST(Embedding, WorkersStartOnceAndFollowTheSwitches) {
  if (!in_own_process()) return;
  Workspace w;
  // The loops run on other threads while this one reads the counters, hence atomics.
  std::atomic<int> convert{0}, ingest{0}, enrich{0}, idle{0};
  // Must be a reference: filling in a copy would leave the shared hooks unchanged.
  auto& loops = startup_hooks().workers;
  loops.auto_convert_loop = [&] { ++convert; };
  loops.ingest_loop = [&] { ++ingest; };
  loops.enrich_loop = [&] { ++enrich; };
  loops.pytorch_idle_loop = [&] { ++idle; };
  load_server_unit({"--no-ingest", w.ws(), "0"});
  testing::internal::CaptureStdout();
  start_workers();
  // The second call must do nothing: the line below is expected once and the convert counter stops
  // at 1.
  start_workers();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "→ 自動轉檔：匯入 inbox 的檔（UI 上傳或直接丟檔）每 3 秒轉成 staging markdown\n");
  // The loop may not have run yet when start_workers returns, so this waits up to 200 × 10 ms = 2
  // s.
  for (int i = 0; i < 200 && convert.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(convert.load(), 1);
  // --no-ingest switches off the enrich and idle loops together with the ingest loop.
  EXPECT_EQ(ingest.load() + enrich.load() + idle.load(), 0);
}

TEST(Embedding, AllIngestLoopsStartWithoutTheConvertLoop) {
  if (!in_own_process()) return;
  Workspace w;
  std::atomic<int> convert{0}, others{0};
  auto& loops = startup_hooks().workers;
  loops.auto_convert_loop = [&] { ++convert; };
  // Each hook gets its own copy of the callback, all counting in the same variable, so one run of
  // each makes 3.
  loops.ingest_loop = loops.enrich_loop = loops.pytorch_idle_loop = [&] { ++others; };
  load_server_unit({w.ws(), "--no-auto-convert"});
  testing::internal::CaptureStdout();
  start_workers();
  testing::internal::GetCapturedStdout();
  for (int i = 0; i < 200 && others.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(others.load(), 3);
  EXPECT_EQ(convert.load(), 0);
}

TEST(Embedding, LoadingFixesTheDefaultsAndTheWorkspace) {
  if (!in_own_process()) return;
  Workspace w;
  test::EnvGuard host("KB_BIND_HOST", std::nullopt);
  const ServerValues& v = load_server_unit({w.ws()});
  EXPECT_EQ(v.port, 8000);
  EXPECT_EQ(v.host, "0.0.0.0");
  EXPECT_EQ(v.model_tag, "default");
  EXPECT_EQ(v.base, w.tmp / "ws");
  EXPECT_EQ(v.wiki, w.tmp / "ws" / "wiki_default");
  EXPECT_EQ(v.enrich_queue, w.tmp / "ws" / "enrich_queue");
  EXPECT_EQ(v.pause_flag, w.tmp / "ws" / ".pause");
  EXPECT_TRUE(v.auto_convert);
  EXPECT_TRUE(v.ingest);
  EXPECT_EQ(v.auto_convert_poll, 3);
  EXPECT_EQ(v.ingest_poll, 30);
  EXPECT_EQ(v.max_retry, 3);
  EXPECT_EQ(v.html_file, v.resource_dir / "index.html");  // the test program has no static/ beside it
  EXPECT_EQ(banner_line(), "KB 一體化伺服器啟動於 http://127.0.0.1:8000（監看 " + (w.tmp / "ws").string() +
                               "，MODEL_TAG=default）");
}

TEST(Embedding, WithSignInOnAProgramWithoutTheAccountsUnitDoesNotStart) {
  if (!in_own_process()) return;
  Workspace w;
  // Unset and "1" behave alike: sign-in is on unless it is switched off.
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"1"}}) {
    test::EnvGuard auth("KB_AUTH", value);
    EXPECT_THROW(load_server_unit({w.ws(), "0"}), std::runtime_error);
  }
  bool ran = false;
  // With the hook in place the same arguments load, and the hook runs during loading itself. The
  // two refused attempts before do not stand in the way.
  startup_hooks().accounts_bootstrap = [&] { ran = true; };
  test::EnvGuard auth("KB_AUTH", std::nullopt);
  load_server_unit({w.ws(), "0"});
  EXPECT_TRUE(ran);
}

TEST(Embedding, PortDigitsAreReadAsANumber) {
  if (!in_own_process()) return;
  Workspace w;
  // The port may come before or after the folder. Leading zeros are dropped and the digits read as
  // decimal: "0008001" gives 8001.
  EXPECT_EQ(load_server_unit({"0008001", w.ws()}).port, 8001);
  EXPECT_EQ(load_server_unit({w.ws(), "000"}).port, 0);
  // One above the largest 16-bit port, 65535, and still accepted at this stage.
  EXPECT_EQ(load_server_unit({w.ws(), "65536"}).port, 65536);  // refused when binding
  EXPECT_EQ(load_server_unit({w.ws(), "8000000"}).port, 8000000);  // the banner names the port given
  // Uses the port of the latest load, 8000000, and fails on creation, before any start().
  EXPECT_THROW(create_server("127.0.0.1"), BindError);
}

TEST(Embedding, SeedingPrintsItsLinesAndNeverStopsStartUp) {
  if (!in_own_process()) return;
  Workspace w;
  auto& seed = startup_hooks().seed;
  seed.doc_types_ensure_seed = [] { return true; };
  seed.org_ensure_seed = []() -> bool { throw std::runtime_error("disk full"); };
  seed.doc_types_migrate_guidance = [] { return 2; };
  seed.org_migrate_builtins = [] { return 0; };
  load_server_unit({w.ws(), "0"});
  testing::internal::CaptureStdout();
  // The four steps run in a fixed order, and one that throws prints its reason and lets the next
  // go on. Here true prints a line, "disk full" is reported, 2 is printed as a count and 0 prints
  // nothing.
  seed_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  [config] 建立 doc_types.json(文件類型,可在後台調整)\n"
            "  [config] org.json 建不起來:disk full\n"
            "  [config] doc_types.json 補上 2 種類型的額外抽取指示\n");

  // Replaced after loading: seed_config looks the hooks up when it is called. A false result is
  // silent, like a count of 0.
  seed.doc_types_ensure_seed = [] { return false; };
  seed.org_ensure_seed = [] { return true; };
  seed.doc_types_migrate_guidance = []() -> int { throw std::runtime_error("bad file"); };
  seed.org_migrate_builtins = [] { return 5; };
  testing::internal::CaptureStdout();
  seed_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  [config] 建立 org.json(部門與職稱,可在後台調整)\n"
            "  [config] 補額外抽取指示失敗:bad file\n"
            "  [config] org.json 補上 5 個內建部門/職稱(現在可以停用了)\n");

  seed.org_migrate_builtins = []() -> int { throw std::runtime_error("locked"); };
  // An empty hook is skipped without a line. doc_types_ensure_seed still returns false from the
  // round before, so only the "locked" failure is printed.
  seed.doc_types_migrate_guidance = nullptr;
  seed.org_ensure_seed = nullptr;
  testing::internal::CaptureStdout();
  seed_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  [config] 補內建部門/職稱失敗:locked\n");
}

TEST(Embedding, AFailingAccountsBootstrapEndsStartUpBeforeTheBanner) {
  if (!in_own_process()) return;
  Workspace w;
  startup_hooks().accounts_bootstrap = [] { throw std::runtime_error("accounts unavailable"); };
  const std::string port = std::to_string(test::free_port());
  std::vector<std::string> args = {"kb-server", w.ws(), port};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until
  // run_main returns.
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The exception does not leave run_main: it becomes exit code 1 and a message on stderr, with
  // nothing on stdout.
  EXPECT_EQ(run_main(static_cast<int>(argv.size()), argv.data()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("accounts unavailable"), std::string::npos);
}

}  // namespace
}  // namespace kb::http
