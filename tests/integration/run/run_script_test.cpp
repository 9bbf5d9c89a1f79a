// ./run.sh as a user calls it: --help prints the usage and starts nothing; a start names
// its configuration folder under the workspaces root, and a document uploaded with the
// README's curl line becomes a wiki page built by the backend at KB_LLM_SERVER_URL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Waits until the script ends, so it suits only calls that end by themselves; the test that needs
// a running server uses a ChildProcess instead.
core::ProcessResult run_script(const std::vector<std::string>& args, const fs::path& cwd) {
  core::ProcessOptions o;
  o.argv = {source_path("run.sh").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.timeout = 60s;
  return core::run_process(o);
}

TEST(RunScript, HelpPrintsTheUsageAndStartsNothing) {
  // Each flag gets its own empty folder, so the check at the end of the loop speaks for that flag
  // alone.
  for (const char* flag : {"--help", "-h"}) {
    TempDir tmp;
    const auto r = run_script({flag}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << flag;
    // Searching backwards from position 0 can match only at the very start, so anything printed
    // before the usage fails the test.
    EXPECT_TRUE(r.out.rfind("Usage: ./run.sh [workspaces-root] [port]", 0) == 0) << r.out;
    for (const char* word : {"--no-ingest", "--no-auto-convert", "KB_LLM_SERVER_URL", "KB_CONFIG_DIR",
                             "KB_BUILD_BACKEND", "KB_CHAT_BACKEND", "8000"})
      EXPECT_TRUE(core::contains(r.out, word)) << word;
    EXPECT_FALSE(core::contains(r.out, "[setup]")) << "--help must not set up or build";
    // The working folder is where a relative workspaces root would be created, so it must still be
    // empty.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << flag;
  }
}

// setup.sh with the package tools replaced by scripts that log their arguments: the real
// dpkg-query answers, minus the names in HIDE_PACKAGES, which read as not installed.
struct SetupRun {
  // out is standard output followed by standard error; calls has one line for each apt-get or npm
  // call, in call order, such as "apt-get update".
  std::string out, calls;
  int exit_code = -1;
};

SetupRun run_setup(const std::string& hide) {
  TempDir tmp;
  const fs::path bin = tmp / "bin", log = tmp / "calls.log";
  fs::create_directories(bin);
  const auto tool = [&](const std::string& name, const std::string& body) {
    write_file(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // The log path is filled in here, while $0 and $* are left for the shell. Both tools append to
  // one file, which keeps the order of their calls.
  const std::string record = "echo \"$(basename \"$0\") $*\" >> \"" + log.string() + "\"\n";
  tool("apt-get", record);
  tool("npm", record);
  tool("cmake", "exit 0\n");
  // Runs its arguments as the same user. The command is looked up in PATH again, so "sudo apt-get
  // update" reaches the logging apt-get.
  tool("sudo", "exec \"$@\"\n");
  // The absolute path keeps this script from calling itself. Lines that consist of a hidden name,
  // a space and the rest are dropped; an empty HIDE_PACKAGES turns into a pattern that matches no
  // line, so the full answer passes through.
  tool("dpkg-query", "/usr/bin/dpkg-query \"$@\" | grep -v -x -E \"${HIDE_PACKAGES:-^$} .*\"\n");
  core::ProcessOptions o;
  o.argv = {source_path("setup.sh").string(), "--programs"};
  o.cwd = tmp.path();
  // The tool folder comes first to win over the system's programs, and the old PATH follows so
  // that the shell's other commands are still found.
  o.env_set = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
               {"HIDE_PACKAGES", hide},
               {"KB_MODEL_DIR", (tmp / "models").string()}};
  o.timeout = 60s;
  const auto r = core::run_process(o);
  SetupRun out{r.out + r.err, "", r.exit_code};
  // The log exists only once a logging tool has run; without it calls stays empty, which is what
  // the first case expects.
  if (fs::exists(log)) out.calls = read_file(log);
  return out;
}

TEST(SetupScript, AsksAptOnlyForThePackagesNotInstalled) {
  const struct {
    std::string hide, calls;
  } cases[] = {
      {"", ""},  // everything installed: no mirror is asked, nothing installed
      {"pandoc", "apt-get update\napt-get install -y --no-install-recommends pandoc\n"},
      {"(pandoc|w3m)", "apt-get update\napt-get install -y --no-install-recommends pandoc w3m\n"},
  };
  for (const auto& c : cases) {
    const SetupRun r = run_setup(c.hide);
    EXPECT_EQ(r.exit_code, 0) << c.hide << "\n" << r.out;
    // The comparison is exact, so an npm call, an extra package or another order fails too.
    EXPECT_EQ(r.calls, c.calls) << c.hide << "\n" << r.out;
  }
}

// A Word document with one paragraph per entry.
void write_docx(const fs::path& path, const std::vector<std::string>& paragraphs) {
  write_file(path, docx_of_pages({paragraphs}));
}

// The README's upload line: the first line holding "curl" and "-F" and "/api/upload".
std::vector<std::string> readme_upload_line() {
  // Words are split at spaces only and later passed to the process as they are, without a shell:
  // quotes in the README line would reach curl literally. An empty result means that no line
  // matched.
  for (const auto& line : core::split(read_file(source_path("README.md")), "\n")) {
    const std::string l = core::trim(line);
    if (l.rfind("curl ", 0) == 0 && core::contains(l, " -F ") && core::contains(l, "/api/upload")) {
      std::vector<std::string> words;
      for (const auto& w : core::split(l, " "))
        if (!w.empty()) words.push_back(w);
      return words;
    }
  }
  return {};
}

TEST(RunScript, StartsWithAConfiguredLlmAndBuildsAnUploadedDocument) {
  const std::vector<std::string> curl = readme_upload_line();
  ASSERT_FALSE(curl.empty()) << "README.md has no curl -F ... /api/upload line";
  std::string file;
  // "file=@" is six characters long, so "file=@a.docx" gives "a.docx".
  for (const auto& w : curl)
    if (w.rfind("file=@", 0) == 0) file = w.substr(6);
  ASSERT_FALSE(file.empty()) << "the README's curl line sends no file=@<name>";

  // The model's answer as JSON text. Its summary sentence is what the test later looks for in the
  // built page.
  const std::string reply = core::dump_compact(json{{"title", "Brisolva 員工手冊"},
                                                    {"doc_type", "手冊"},
                                                    {"summary", "Brisolva 的員工守則。"},
                                                    {"attributes", json::object()},
                                                    {"entities", json::array({json{{"name", "Brisolva"},
                                                                                   {"kind", "組織"},
                                                                                   {"note", "公司"}}})},
                                                    {"concepts", json::array()},
                                                    {"related", json::array()},
                                                    {"key_points", json::array({"上班須打卡"})},
                                                    {"relations", json::array()}});
  // Answers chat requests that contain "Brisolva", a word that the uploaded text carries.
  FakeLlm fake(json{{"rules", json::array({json{{"path", "/v1/chat/completions"},
                                                {"contains", json::array({"Brisolva"})},
                                                {"replies", json::array({json{{"content", reply}}})}}})}});

  TempDir tmp;
  const fs::path ws = tmp / "kb";
  const int port = free_port();
  core::ProcessOptions o;
  o.argv = {source_path("run.sh").string(), "kb", std::to_string(port)};  // relative to the caller
  o.cwd = tmp.path();
  // The messages checked below are Chinese, hence KB_LANG, and the requests carry no sign-in,
  // hence KB_AUTH. The second model URL gets a port on which this test starts nothing.
  o.env_set = {{"KB_LLM_SERVER_URL", fake.url()},
               {"KB_PYTORCH_LLM_URL", "http://127.0.0.1:" + std::to_string(free_port())},
               {"KB_BUILD_BACKEND", "llamacpp"},
               {"KB_BIND_HOST", "127.0.0.1"},
               {"KB_AUTH", "0"},
               {"KB_LANG", "zh"}};
  // Values inherited from the caller's shell could move the configuration folder or change the
  // tag, while the test expects kb/Config and wiki_default.
  o.env_unset = {"KB_CONFIG_DIR", "KB_WORKSPACES_ROOT", "MODEL_TAG", "KB_ENV"};
  o.log_file = tmp / "run.log";
  core::ChildProcess server;
  server.start(o);
  // A failed ASSERT returns from the test at once, so the server is stopped in a destructor: first
  // a request to end, then a kill after five seconds.
  struct Stop {
    core::ChildProcess& c;
    ~Stop() {
      c.terminate();
      if (!c.wait(5s)) c.kill();
    }
  } stop{server};

  std::vector<std::string> lines;
  bool up = false;
  const auto deadline = std::chrono::steady_clock::now() + 50s;
  // Ends when the server answers, when 50 seconds are over or when the process has died. Reading
  // lines also paces the loop, as each read waits up to 100 ms.
  while (!up && std::chrono::steady_clock::now() < deadline && server.running()) {
    while (auto line = server.read_line(100ms)) lines.push_back(*line);
    // Until the server listens the request throws, which here only means "not yet".
    try {
      up = http_get(port, "/api/status").status == 200;
    } catch (const std::exception&) {
    }
  }
  while (auto line = server.read_line(200ms)) lines.push_back(*line);
  const std::string out = core::join(lines, "\n");
  ASSERT_TRUE(up) << out << read_file(tmp / "run.log");
  // The root was given as the relative "kb"; the printed path must be the full one under the
  // caller's folder.
  EXPECT_TRUE(core::contains(out, "[run] configuration folder: " + (ws / "Config").string())) << out;
  EXPECT_TRUE(core::contains(out, "需 llama.cpp 在 " + fake.url() + " 監聽")) << out;
  // A setting saved from the page lands in the configuration folder under the root.
  const HttpReply saved = http_post(port, "/api/web-policy", R"({"enabled": false})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(fs::is_regular_file(ws / "Config" / "websearch_policy.json"));

  std::vector<std::string> argv = curl;
  // The README names port 8000, but this server listens on the port chosen above.
  for (auto& w : argv) w = core::replace_all(w, "127.0.0.1:8000", "127.0.0.1:" + std::to_string(port));
  const std::vector<std::string> text = {"Brisolva 員工手冊", "Brisolva 的員工上班須打卡,每週五下午休息。"};
  // The file must have the name and the format that the README line promises.
  if (fs::path(file).extension() == ".docx")
    write_docx(tmp / file, text);
  else
    write_file(tmp / file, core::join(text, "\n\n") + "\n");
  core::ProcessOptions c;
  c.argv = argv;
  // curl resolves the relative name after file=@ against this folder.
  c.cwd = tmp.path();
  c.timeout = 30s;
  const auto up_reply = core::run_process(c);
  ASSERT_EQ(up_reply.exit_code, 0) << up_reply.err;
  // Accepts the JSON with or without a space after the colon.
  EXPECT_TRUE(core::contains(up_reply.out, "\"saved\":[\"" + file + "\"]") ||
              core::contains(up_reply.out, "\"saved\": [\"" + file + "\"]"))
      << up_reply.out;

  // The page takes the document's name without its extension: "a.docx" becomes "a.md".
  const fs::path page = ws / "wiki_default" / "summaries" / (fs::path(file).stem().string() + ".md");
  bool built = false;
  // The page may appear after the upload has been answered, so the test polls, and it waits for
  // the summary text rather than for the mere file.
  for (auto until = std::chrono::steady_clock::now() + 50s; !built && std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    built = fs::is_regular_file(page, ec) && core::contains(read_file(page), "Brisolva 的員工守則");
    if (!built) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(built) << page << "\n" << read_file(tmp / "run.log");
  // Shows that the fake server was really asked for the text.
  EXPECT_FALSE(fake.requests_to("/v1/chat/completions").empty());
}

}  // namespace
}  // namespace kb::test
