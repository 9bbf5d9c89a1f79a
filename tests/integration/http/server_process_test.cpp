// The kb-server program as a child process: its command line, start-up lines, workspace
// folders, the port-in-use exit and the routes it serves from the resource folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// The expected lines are compared character for character, so a change of wording in the server
// has to be repeated here. The lines that name wiki_default/ hold only while no MODEL_TAG reaches
// the child, which options() sees to.
const std::string kConvertLine = "→ 自動轉檔：匯入 inbox 的檔（UI 上傳或直接丟檔）每 3 秒轉成 staging markdown";
// Every run's build backend is llama.cpp at kLlmUrl (a port nothing listens on).
const std::string kLlmUrl = "http://127.0.0.1:9";
// The address is written out a second time inside this text: a change of kLlmUrl has to be made
// here too, or the start-up comparison fails.
const std::string kIngestLine =
    "→ LLM 整理：staging 的 markdown 會整理進 wiki_default/（需 llama.cpp 在 http://127.0.0.1:9 監聽）";
const std::string kEnrichLine = "→ 加深知識庫：條目匯入的新來源(檔案/網址)會由 LLM 併進該條目";
// Expected only when both workers are switched off, in place of the other announcements.
const std::string kPureUiLine = "→ 純 UI 模式（自動轉檔與 LLM 整理皆關閉）";

// Prints the folder as base spells it, so the tests pass the server the same path string they hand
// to this function. The tag at the end is fixed because options() removes MODEL_TAG from the
// child's environment.
std::string banner(int port, const fs::path& base) {
  return "KB 一體化伺服器啟動於 http://127.0.0.1:" + std::to_string(port) + "（監看 " + base.string() +
         "，MODEL_TAG=default）";
}

// Builds one kb-server command: the program, then the test's arguments in their given order, then
// an environment cut off from the shell that runs the tests. Standard error is directed to a file
// by default; a test that reads it from the result resets log_file first.
core::ProcessOptions options(const TempDir& tmp, std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) {
  core::ProcessOptions o;
  o.argv = {bin_path("kb-server").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = {{"KB_CONFIG_DIR", (tmp / "config").string()},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_AUTH", "0"},
               {"KB_LLM_SERVER_URL", kLlmUrl},
               {"KB_BUILD_BACKEND", "llamacpp"}};
  // The test's variables are laid over the defaults, so a case can replace the address or the
  // backend and keep the rest.
  for (auto& [k, v] : env) o.env_set[k] = v;
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV"};
  // Relies on KB_WORKSPACES_ROOT being the first name in the list above: when a test sets that
  // variable, it must not be listed for removal as well. If the list is reordered, this line has
  // to follow.
  if (env.count("KB_WORKSPACES_ROOT")) o.env_unset.erase(o.env_unset.begin());
  o.log_file = tmp / "stderr.log";
  return o;
}

// The banner and the start-up announcements ("→ ..."); the loops' own lines, printed from
// their threads, are left out.
std::vector<std::string> start_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the very start of the line, so an arrow or "KB "
  // further along does not count.
  for (const auto& line : lines)
    if (line.rfind("KB ", 0) == 0 || line.rfind("→ ", 0) == 0) out.push_back(line);
  return out;
}

// A running kb-server and every line it printed until it answered its first request.
struct Running {
  core::ChildProcess child;
  std::vector<std::string> lines;
  int port = 0;

  // Starts the server and asks /api/desktop until it answers 200, the child ends or 30 seconds
  // pass, then collects its output until no line comes for 300 ms. The constructor reports no
  // failure itself; a start that went wrong shows in the checks the tests make on lines.
  Running(const TempDir& tmp, int port_, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : port(port_) {
    child.start(options(tmp, std::move(args), std::move(env)));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that ended during start-up will not answer any more, so the loop stops here
      // instead of using up the 30 seconds.
      if (!child.running()) break;
      try {
        if (http_get(port, "/api/desktop").status == 200) break;
      } catch (const std::exception&) {
        // A refused connection is the normal case while the server is still starting, so the
        // exception only means a short pause and another try.
        std::this_thread::sleep_for(50ms);
      }
    }
    while (auto line = child.read_line(300ms)) lines.push_back(*line);
  }
  // Asks the server to end, gives it 5 seconds and then kills it. Tests declare the TempDir before
  // the Running object, so the server is stopped before its folder is deleted.
  ~Running() {
    child.terminate();
    if (!child.wait(5s)) child.kill();
  }
};

TEST(ServerProcess, StartsCreatesItsFoldersAndPrintsItsLines) {
  TempDir tmp;
  const int port = free_port();
  const fs::path root = tmp / "ws";
  // The folder and the port are accepted in either order. Both rounds use the same port and
  // folder: the second can start only because the first server was stopped at the end of its
  // round, and it meets a workspace that already exists.
  for (const auto& args : {std::vector<std::string>{root.string(), std::to_string(port)},
                           std::vector<std::string>{std::to_string(port), root.string()}}) {
    Running s(tmp, port, args);
    ASSERT_FALSE(s.lines.empty());
    EXPECT_EQ(s.lines[0], banner(port, root));
    EXPECT_EQ(start_lines(s.lines),
              (std::vector<std::string>{banner(port, root), kConvertLine, kIngestLine, kEnrichLine}));
    for (const char* folder : {"inbox", "staging", "sources", "wiki_default", "failed", "enrich_queue"})
      EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
}

TEST(ServerProcess, WithOnlyAPortTheRootComesFromTheSettings) {
  TempDir tmp;
  const int port = free_port();
  // The port is the only argument, and the folder arrives through the environment; options() then
  // leaves the variable off its removal list.
  Running s(tmp, port, {std::to_string(port)}, {{"KB_WORKSPACES_ROOT", (tmp / "from-env").string()}});
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines[0], banner(port, tmp / "from-env"));
  EXPECT_TRUE(fs::is_directory(tmp / "from-env" / "inbox"));
}

TEST(ServerProcess, SwitchesChooseTheWorkerLines) {
  // Each case gives the announcements expected after the banner. Switching ingest off takes away
  // both the ingest and the enrich line, switching conversion off takes away the convert line, and
  // both switches together give one line of their own.
  const struct {
    std::vector<std::string> switches;
    std::vector<std::string> lines;
  } cases[] = {
      {{"--no-ingest"}, {kConvertLine}},
      {{"--no-auto-convert"}, {kIngestLine, kEnrichLine}},
      {{"--no-ingest", "--no-auto-convert"}, {kPureUiLine}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const int port = free_port();
    // The switches go in front of the port and the folder here, while the front-end test below
    // puts them last; both positions have to work.
    std::vector<std::string> args = c.switches;
    args.push_back(std::to_string(port));
    args.push_back((tmp / "ws").string());
    Running s(tmp, port, args);
    std::vector<std::string> want = {banner(port, tmp / "ws")};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(start_lines(s.lines), want);
    EXPECT_FALSE(fs::exists(tmp / "ws" / "--no-ingest"));
  }
}

TEST(ServerProcess, TheIngestLineNamesTheBuildBackendsUrl) {
  // The variables of a case replace the defaults of options(): the first changes only the address
  // and keeps the llama.cpp backend, the other two change the backend and the variable its address
  // is read from. The text in need is what stands between the full-width brackets of the ingest
  // line.
  const struct {
    std::map<std::string, std::string> env;
    std::string need;
  } cases[] = {
      {{{"KB_LLM_SERVER_URL", "http://127.0.0.1:18080"}}, "需 llama.cpp 在 http://127.0.0.1:18080 監聽"},
      {{{"KB_BUILD_BACKEND", "pytorch"}, {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:18090"}},
       "需 pytorch 在 http://127.0.0.1:18090 監聽"},
      {{{"KB_BUILD_BACKEND", "cloud"}, {"KB_CLOUD_API_BASE_URL", "http://127.0.0.1:18070/v1"}},
       "需雲端 API http://127.0.0.1:18070/v1 可連線"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const int port = free_port();
    Running s(tmp, port, {"--no-auto-convert", std::to_string(port), (tmp / "ws").string()}, c.env);
    EXPECT_EQ(start_lines(s.lines),
              (std::vector<std::string>{banner(port, tmp / "ws"),
                                        "→ LLM 整理：staging 的 markdown 會整理進 wiki_default/（" + c.need + "）",
                                        kEnrichLine}));
  }
}

TEST(ServerProcess, ServesTheFrontEndAndTheDesktopRoutesOfAStandaloneServer) {
  TempDir tmp;
  const int port = free_port();
  Running s(tmp, port, {(tmp / "ws").string(), std::to_string(port), "--no-ingest", "--no-auto-convert"});
  const auto page = http_get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, read_file(bin_path("static/index.html")));  // the built page
  const auto logo = http_get(port, "/logo.png?variant=company");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, read_file(source_path("data/Logo/Pellmark.png")));
  EXPECT_EQ(http_get(port, "/favicon.ico").header("Content-Type"), "image/png; charset=utf-8");
  // Compared as text, so the space after the colon counts; the share replies below are parsed
  // first and their spacing does not matter.
  EXPECT_EQ(http_get(port, "/api/desktop").body, "{\"desktop\": false}");
  for (const auto& [lang, text] :
       {std::pair<std::string, std::string>{"en", "This switch is only available in the desktop app"},
        {"zh", "這個開關只有桌面版才有"}}) {
    // Without the desktop app the switch is refused with 409, and the message follows the language
    // named in the X-KB-Lang header.
    const auto r = http_post(port, "/api/desktop/share", "{\"share\": true}", "application/json", {{"X-KB-Lang", lang}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body), (json{{"error", text}}));
  }
  EXPECT_EQ(http_get(port, "/api/wiki/").status, 404);
  EXPECT_EQ(parse_reply(raw_exchange(port, "OPTIONS / HTTP/1.0\r\n\r\n")).status, 501);
}

TEST(ServerProcess, APortInUseEndsStartUpAfterTheBannerBeforeAnyWorker) {
  TempDir tmp;
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation above, so bind lets the system choose a free one;
  // getsockname then reads back which it was. The socket is held until the server has ended, so
  // the clash is certain.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  core::ProcessOptions o = options(tmp, {(tmp / "ws").string(), std::to_string(port)});
  // With no log file, standard error comes back in r.err, where the reason for the exit is looked
  // for.
  o.log_file.reset();
  // A server that started in spite of the clash would run on; the limit ends it, and the timed_out
  // check reports it.
  o.timeout = 30s;
  const auto r = core::run_process(o);
  ::close(holder);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  // The banner and whatever seeding printed, then the end: no worker announcement.
  EXPECT_NE(r.out.find(banner(port, tmp / "ws") + "\n"), std::string::npos) << r.out;
  // Every announcement begins with this arrow, so its absence from the whole output shows that
  // none was printed.
  EXPECT_EQ(r.out.find("→"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
}

TEST(ServerProcess, InvalidPortsAndSettingsEndStartUp) {
  TempDir tmp;
  // 99999 is above 65535, the highest port, and the 24-digit number does not fit a 64-bit integer
  // either. Both fail after the banner. The last case has a usable port, so only the CHUNK_CHARS
  // value can stop it, and that happens before the banner.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool banner_printed;
  } cases[] = {
      {{(tmp / "ws").string(), "99999"}, {}, true},
      {{(tmp / "ws").string(), "123456789012345678901234"}, {}, true},
      {{(tmp / "ws").string(), std::to_string(free_port())}, {{"CHUNK_CHARS", "lots"}}, false},
  };
  for (const auto& c : cases) {
    core::ProcessOptions o = options(tmp, c.args, c.env);
    o.log_file.reset();
    o.timeout = 30s;
    const auto r = core::run_process(o);
    // The port is the second argument in each case, so the message tells the cases apart, except
    // that the last differs in its setting.
    EXPECT_NE(r.exit_code, 0) << c.args[1];
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find("KB 一體化伺服器") != std::string::npos, c.banner_printed) << r.out;
    EXPECT_EQ(r.out.find("→"), std::string::npos);
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(ServerProcess, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedWithoutServing) {
  TempDir tmp;
  // Help ends with 0 and a refusal with 2; the checks below use that code to choose which stream
  // to read. The port beside -h does not start a server. The last case has the letter O in 80O0,
  // so it is not a number.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // on standard output for help, on standard error for a refusal
  } cases[] = {
      {{"--help"}, 0, "usage: kb-server [WORKSPACES_ROOT] [PORT]"},
      {{"-h", "8123"}, 0, "usage: kb-server [WORKSPACES_ROOT] [PORT]"},
      {{"--verbose", (tmp / "ws").string()}, 2, "kb-server: unknown option --verbose (not a folder path or a port)"},
      // A mistyped port beside the folder is refused, never served on the default port.
      {{(tmp / "ws").string(), "80O0"}, 2, "kb-server: unexpected argument 80O0 (not a folder path or a port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    core::ProcessOptions o = options(tmp, c.args, {{"KB_WORKSPACES_ROOT", (tmp / "root").string()}});
    o.log_file.reset();
    // A relative name mistaken for a workspace would be created in the current folder. Running
    // inside the temporary folder puts it where the loop at the end looks.
    o.cwd = tmp.path();
    o.timeout = 30s;
    const auto r = core::run_process(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(core::contains(c.exit_code == 0 ? r.out : r.err, c.says)) << r.out << r.err;
    // A refusal prints the usage as well as its reason, on the same stream.
    EXPECT_TRUE(core::contains(c.exit_code == 0 ? r.out : r.err, "usage: kb-server")) << r.out << r.err;
    // Nothing was served and no workspace was made, neither under the option's name nor
    // under the configured root.
    EXPECT_FALSE(core::contains(r.out, "KB 一體化伺服器")) << r.out;
    for (const char* made : {"--help", "-h", "--verbose", "root", "ws"}) EXPECT_FALSE(fs::exists(tmp / made)) << made;
  }
}

}  // namespace
}  // namespace kb::test

namespace kb::test {
namespace {

// Temporaries that writers of an earlier run left when it ended mid-write are removed at
// start; those a running process may still be writing, and names of any other form, stay.
TEST(ServerProcess, StartRemovesTheTemporariesAnEarlierRunLeftBehind) {
  TempDir tmp;
  const fs::path ws = tmp / "ws", config = tmp / "config";
  const std::string dead = "99999999";  // above every system's largest process id
  // The test's own process is certain to be running while the server cleans up.
  const std::string alive = std::to_string(::getpid());
  // The names share a leading dot, the target's name, a process id and .tmp, but differ after the
  // id: a counter with a hex part, a counter alone after a dash or an underscore, or nothing. They
  // are spread over nested workspace folders and the settings folder, so each place has to be
  // searched.
  const std::vector<fs::path> stale = {
      ws / (".pending_doctypes.json." + dead + "-3-9fa2c1.tmp"),
      ws / "staging" / (".report.md." + dead + "-0-ab12.tmp"),
      ws / "wiki_default" / (".index.md." + dead + "-12-ffee.tmp"),
      ws / "wiki_default/entities" / (".Acme.md." + dead + "-1-0c.tmp"),
      ws / "deleted/reanalyze_1/summaries" / (".a.md." + dead + "-2-77.tmp"),
      ws / "wiki_default" / (".SCHEMA.md." + dead + "-4.tmp"),
      ws / "reports" / (".r.docx." + dead + "_5.tmp"),
      ws / "inbox" / (".requeue." + dead + "-6.tmp"),
      ws / "sources" / (".job.txt." + dead + ".tmp"),
      config / (".users.json." + dead + "-0-1f.tmp"),
  };
  // Each name misses one condition: the first two carry a live process id, .notes.tmp has no id,
  // -x- stands where a number belongs, plain has no leading dot, and report.md is an ordinary
  // file.
  const std::vector<fs::path> kept = {
      ws / "staging" / (".live.md." + alive + "-0-ab.tmp"),
      ws / "inbox" / (".requeue." + alive + "-7.tmp"),
      ws / "staging" / ".notes.tmp",
      ws / "staging" / (".draft.md." + dead + "-x-ab.tmp"),
      ws / "staging" / ("plain." + dead + "-0-ab.tmp"),
      ws / "staging" / "report.md",
  };
  for (const auto& p : stale) write_file(p, "half");
  for (const auto& p : kept) write_file(p, "keep");
  // A link into another folder is never walked through.
  const fs::path outside = tmp / "outside";
  // The name has the form of a leftover with a dead id, so it would be removed if the search
  // reached it; its survival shows that the link was not followed.
  write_file(outside / (".x.md." + dead + "-0-ab.tmp"), "not ours to remove");
  fs::create_directory_symlink(outside, ws / "wiki_default" / "linked");

  KbServerOptions o;
  o.workspace = ws;
  o.config_dir = config;
  o.env = {{"KB_AUTH", "0"}};
  // The server must start after all files are planted, since the removal under test belongs to its
  // start.
  KbServer server(o);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(outside / (".x.md." + dead + "-0-ab.tmp")));
  // The count covers the workspace and the settings folder together, ten files here; a wrongly
  // removed extra file would change the number too.
  EXPECT_NE(server.log().find("  [清理] 移除 " + std::to_string(stale.size()) + " 個上次中斷時留下的暫存檔"),
            std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace kb::test
