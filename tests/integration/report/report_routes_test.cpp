// The report routes over real HTTP: reports placed by kb-report-save (access "*", "-",
// "dt:4", "dt:0,dt:4") and a hand-placed notes.pdf, served by kb-server with sign-in off
// and by a test server whose gate takes the viewer from a header, so restricted viewers
// can be tried through the access seam.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "report_accounts.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Title and language are the parts that vary; the rest is fixed, with one section, one bullet and
// one source. The title ends up in download names and listings, so the tests pick titles whose
// result they can spell out.
json report_json(const std::string& title, const std::string& lang) {
  return json{{"title", title},
              {"topic", "topic of " + title},
              {"author", "alice"},
              {"summary", "summary"},
              {"sections", json::array({json{{"heading", "h"}, {"body", "body text"}, {"bullets", json::array({"b"})}}})},
              {"sources", json::array({json{{"title", "src"}, {"file", "summaries/a.md"}}})},
              {"generated_at", "2026-08-07 14:30"},
              {"lang", lang}};
}

// Saves through kb-report-save and returns the printed record.
json save(const fs::path& tmp, const fs::path& base, const json& report, const std::string& access) {
  static int n = 0;
  const fs::path file = tmp / ("in" + std::to_string(n++) + ".json");
  write_file(file, report.dump());
  core::ProcessOptions o;
  o.argv = {bin_path("kb-report-save").string(), base.string(), file.string(), access};
  o.timeout = 60s;
  const auto r = core::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole output is parsed, so it has to be one JSON document and nothing more. An extra
  // console line makes the parse throw and fails the calling test.
  return json::parse(r.out);
}

// Sets both visible formats of a stem to the same Unix time and skips a format that isn't there,
// which lets it also serve notes, a stem with a PDF and no Word file. The .json and .acl files
// keep their own times.
void set_mtime(const fs::path& dir, const std::string& stem, std::time_t when) {
  for (const char* ext : {".docx", ".pdf"}) {
    const fs::path p = dir / (stem + ext);
    if (fs::exists(p))
      fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{when}}));
  }
}

// One running server and the port to reach it on. The port stays 0 until setup learns it from the
// server's output or picks a free one itself.
struct Server {
  core::ChildProcess child;
  int port = 0;
};

// The workspace and both servers are built once and shared by the whole suite. A test that adds a
// file to the reports folder has to remove it again, and a test that saves more reports uses
// another base folder, or the exact listings expected elsewhere no longer match.
class ReportRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    ws_ = tmp_->path() / "ws";
    fs::create_directories(ws_);
    fs::create_directories(tmp_->path() / "config");
    // A real file that lies outside the workspace at the very place ../../config/users.json leads
    // to from the reports folder. A 404 for that path therefore shows a refusal, not just a file
    // that doesn't exist.
    write_file(tmp_->path() / "config" / "users.json", "{\"secret\": true}");
    const fs::path dir = ws_ / "reports";
    star_ = save(tmp_->path(), ws_, report_json("资安 报告", "zh"), "*")["stem"];
    dash_ = save(tmp_->path(), ws_, report_json("Open Report", "en"), "-")["stem"];
    four_ = save(tmp_->path(), ws_, report_json("Type four", "en"), "dt:4")["stem"];
    both_ = save(tmp_->path(), ws_, report_json("Two types", "zh"), "dt:0,dt:4")["stem"];
    write_file(dir / "notes.pdf", "%PDF-1.4 hand placed");
    write_file(tmp_->path() / "outside.pdf", "%PDF outside");
    // Two names that end in .pdf yet must not be served: a link whose target exists outside the
    // workspace, and below it a directory. Checking the name alone would let both through.
    fs::create_symlink(tmp_->path() / "outside.pdf", dir / "escape.pdf");
    fs::create_directories(dir / "x.pdf");
    // The saves above can fall within one second, so the times are set by hand, 100 seconds apart.
    // The listing test expects newest first, which is the reverse of the order of saving, and
    // reads the first value back as the created time.
    set_mtime(dir, star_, 1786000000);
    set_mtime(dir, dash_, 1786000100);
    set_mtime(dir, four_, 1786000200);
    set_mtime(dir, both_, 1786000300);
    set_mtime(dir, "notes", 1786000300);  // same second as both_: name order

    core::ProcessOptions o;
    o.argv = {bin_path("report-test-server").string()};
    // Sign-in is off and the keep count is 7, a value the listing test expects to get back. The
    // other server starts from a copy of these settings, so both read the same workspace and
    // should give the same answers.
    o.env_set = {{"KB_WORKSPACES_ROOT", ws_.string()}, {"KB_CONFIG_DIR", (tmp_->path() / "config").string()},
                 {"KB_LANG", "zh"}, {"KB_AUTH", "0"}, {"KB_REPORT_KEEP", "7"}};
    o.log_file = tmp_->path() / "test-server.log";
    gate_ = new Server();
    gate_->child.start(o);
    // The test server reports its own port on its first line. For example, "PORT 40123" loses its
    // first five characters and becomes 40123. Waiting for this line also holds back the tests
    // until the server has got that far.
    const auto line = gate_->child.read_line(20s);
    ASSERT_TRUE(line && line->starts_with("PORT ")) << (line ? *line : "no output");
    gate_->port = std::stoi(line->substr(5));

    kb_ = new Server();
    // Unlike the test server, kb-server is told its port on the command line, so the port has to
    // be chosen before the start.
    kb_->port = free_port();
    core::ProcessOptions k;
    k.argv = {bin_path("kb-server").string(), ws_.string(), std::to_string(kb_->port), "--no-auto-convert", "--no-ingest"};
    k.env_set = o.env_set;
    k.env_set["KB_BIND_HOST"] = "127.0.0.1";
    k.env_unset = {"MODEL_TAG"};
    k.log_file = tmp_->path() / "kb-server.log";
    k.capture_stdout = false;
    kb_->child.start(k);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Nothing is read from this server's output, so readiness is found by asking: one request each
    // 100 ms until the list route answers 200, for up to 30 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
      // A request made before the server listens can fail with an exception. That counts as not
      // ready yet and leads to another try, not to a failed setup.
      try {
        if (http_get(kb_->port, "/api/report/list").status == 200) break;
      } catch (...) {
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  static void TearDownTestSuite() {
    // Both servers go before the directory that holds their workspace, configuration and logs.
    // Deleting a null pointer does nothing, so this also works when setup stopped halfway.
    delete gate_;
    delete kb_;
    delete tmp_;
  }

  static HttpReply get(int port, const std::string& path, const std::string& lang = "zh", const json& viewer = nullptr) {
    std::map<std::string, std::string> headers{{"X-KB-Lang", lang}};
    // A null viewer sends no header at all, which is different from a viewer whose grants are an
    // empty array: that one is sent and counts as a restricted user.
    if (!viewer.is_null()) headers["X-Test-Viewer"] = viewer.dump();
    return http_get(port, path, headers);
  }
  static HttpReply gate_get(const std::string& path, const json& viewer = nullptr, const std::string& lang = "zh") {
    return get(gate_->port, path, lang, viewer);
  }
  static json body(const HttpReply& r) { return json::parse(r.body); }
  // Stems stay in the order of the reply, so comparing the result with a vector checks the sorting
  // as well as the contents.
  static std::vector<std::string> listed(const HttpReply& r) {
    std::vector<std::string> stems;
    const json b = body(r);
    for (const auto& e : b["reports"]) stems.push_back(e["stem"]);
    return stems;
  }
  static json user(const json& grants) { return json{{"username", "u"}, {"role", "user"}, {"grants", grants}}; }

  static inline TempDir* tmp_ = nullptr;
  static inline fs::path ws_;
  static inline std::string star_, dash_, four_, both_;
  static inline Server* gate_ = nullptr;
  static inline Server* kb_ = nullptr;
};

TEST_F(ReportRoutes, ListingOrderTitlesAndKeep) {
  for (int port : {kb_->port, gate_->port}) {
    const HttpReply r = get(port, "/api/report/list");
    ASSERT_EQ(r.status, 200) << r.body;
    // Only whole reports: notes.pdf, placed by hand without its .json, is not among them.
    EXPECT_EQ(listed(r), (std::vector<std::string>{both_, four_, dash_, star_})) << r.body;
    const json b = body(r);
    EXPECT_EQ(b["keep"], 7);
    EXPECT_EQ(b["reports"][0]["title"], "Two types");
    // The report was saved with a Simplified title and comes back in Traditional characters. It is
    // the oldest of the four, hence index 3.
    EXPECT_EQ(b["reports"][3]["title"], "資安 報告");
    EXPECT_EQ(b["reports"][3]["files"].size(), 2u);
    EXPECT_EQ(b["reports"][3]["created"], 1786000000);
  }
}

TEST_F(ReportRoutes, ContentAndItsNotFoundInBothLanguages) {
  const HttpReply r = get(kb_->port, "/api/report/content?f=" + star_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Both sides are parsed before they are compared, so spacing and key order don't matter, only
  // the values.
  EXPECT_EQ(body(r), json::parse(read_file(ws_ / "reports" / (star_ + ".json"))));
  EXPECT_EQ(body(r)["title"], "資安 報告");
  // These cover an unknown stem, a missing and an empty parameter, two ways of climbing out of the
  // folder, and notes, which exists as a PDF but has no .json to show. They all get the same 404
  // and wording, so the reply doesn't tell them apart.
  for (const std::string q : std::vector<std::string>{"?f=nope", "", "?f=", "?f=..%2F..%2Fconfig%2Fusers", "?f=../reports/..", "?f=notes"}) {
    const HttpReply zh = get(kb_->port, "/api/report/content" + q, "zh");
    EXPECT_EQ(zh.status, 404) << q;
    EXPECT_EQ(body(zh)["error"], "找不到這份報告的內容");
    const HttpReply en = get(kb_->port, "/api/report/content" + q, "en");
    EXPECT_EQ(body(en)["error"], "No content found for this report");
  }
  // Traversal is reduced to the last component.
  EXPECT_EQ(get(kb_->port, "/api/report/content?f=a%2Fb%2F" + star_).status, 200);
}

TEST_F(ReportRoutes, FileDownloadsWithBothNames) {
  const HttpReply pdf = get(kb_->port, "/api/report/file?f=" + star_ + ".pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body, read_file(ws_ / "reports" / (star_ + ".pdf")));
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf; charset=utf-8");
  // The date in the download name is the first eight characters of the stem. The plain filename
  // leaves out the Chinese title and keeps only report and the date, while filename* carries the
  // full title as percent-encoded UTF-8.
  const std::string date = star_.substr(0, 8);
  // 彙整報告_资安_报告 → stored Traditional title; the slug keeps CJK.
  EXPECT_EQ(pdf.header("Content-Disposition"),
            "attachment; filename=\"report_" + date + ".pdf\"; filename*=UTF-8''"
            "%E5%BD%99%E6%95%B4%E5%A0%B1%E5%91%8A_%E8%B3%87%E5%AE%89_%E5%A0%B1%E5%91%8A_" + date + ".pdf");
  const HttpReply docx = get(kb_->port, "/api/report/file?f=" + dash_ + ".docx");
  ASSERT_EQ(docx.status, 200);
  EXPECT_EQ(docx.header("Content-Type"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document; charset=utf-8");
  // An English report downloads with the English prefix on a Chinese deployment.
  EXPECT_EQ(docx.header("Content-Disposition"), "attachment; filename=\"report_Open_Report_" + date +
                                                    ".docx\"; filename*=UTF-8''Report_Open_Report_" + date + ".docx");
  const HttpReply notes = get(kb_->port, "/api/report/file?f=notes.pdf");
  ASSERT_EQ(notes.status, 200);
  // The stem notes holds no date, so the plain name is expected to take today's local date. The
  // UTF-8 name has the Chinese prefix and the stem, with no date added.
  const std::string today = core::format_local(std::time(nullptr), "%Y%m%d");
  EXPECT_EQ(notes.header("Content-Disposition"), "attachment; filename=\"report_notes_" + today +
                                                     ".pdf\"; filename*=UTF-8''%E5%BD%99%E6%95%B4%E5%A0%B1%E5%91%8A_notes.pdf");
}

TEST_F(ReportRoutes, FileRefusals) {
  // The .json and .acl names belong to a report that does exist, so they show that only the
  // document formats can be downloaded. The others are empty, unknown, outside the folder, a link,
  // a directory or an absolute path.
  for (const std::string f : std::vector<std::string>{"", "nope.pdf", star_ + ".json", star_ + ".acl", "..%2F..%2Fconfig%2Fusers.json",
                              "..%2Foutside.pdf", "escape.pdf", "x.pdf", "%2Fetc%2Fpasswd"}) {
    const HttpReply zh = get(kb_->port, "/api/report/file?f=" + f, "zh");
    EXPECT_EQ(zh.status, 404) << f;
    EXPECT_EQ(body(zh)["error"], "報告不存在") << f;
    EXPECT_EQ(body(get(kb_->port, "/api/report/file?f=" + f, "en"))["error"], "Report not found");
  }
  // Upper-case extensions count.
  fs::copy_file(ws_ / "reports" / "notes.pdf", ws_ / "reports" / "CAPS.PDF");
  EXPECT_EQ(get(kb_->port, "/api/report/file?f=CAPS.PDF").status, 200);
  // The folder is shared with the other tests and has to be left as it was found.
  fs::remove(ws_ / "reports" / "CAPS.PDF");
}

TEST_F(ReportRoutes, RestrictedViewersSeeWhatTheirGrantsAllow) {
  struct Case {
    json viewer;
    std::vector<std::string> visible;
  };
  // A report with several types needs all of them: a viewer with dt:4 alone sees four_ but not
  // both_, which is marked dt:0,dt:4. Reports saved with "-" are open to each viewer here, and "*"
  // ones only to the administrator, even though his grants are empty. The stems are in listing
  // order, newest first.
  const std::vector<Case> cases = {
      {user(json::array({"dt:4"})), {four_, dash_}},
      {user(json::array({"dt:0", "dt:4"})), {both_, four_, dash_}},
      {user(json::array()), {dash_}},
      {user(json::array({"dt:1"})), {dash_}},
      {json{{"username", "a"}, {"role", "admin"}, {"grants", json::array()}}, {both_, four_, dash_, star_}},
  };
  for (const auto& c : cases) {
    const HttpReply list = gate_get("/api/report/list", c.viewer);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(listed(list), c.visible) << c.viewer.dump();
    for (const std::string& stem : {star_, dash_, four_, both_}) {
      // The listing, the content and both downloads have to agree for each stem. A report hidden
      // from the list but still readable by its address would fail here.
      const bool may = std::find(c.visible.begin(), c.visible.end(), stem) != c.visible.end();
      EXPECT_EQ(gate_get("/api/report/content?f=" + stem, c.viewer).status, may ? 200 : 404) << stem << c.viewer.dump();
      EXPECT_EQ(gate_get("/api/report/file?f=" + stem + ".pdf", c.viewer).status, may ? 200 : 404) << stem;
      EXPECT_EQ(gate_get("/api/report/file?f=" + stem + ".docx", c.viewer).status, may ? 200 : 404) << stem;
    }
    // A file placed by hand (no access file, so "*") is not listed, but still served to
    // an unrestricted viewer.
    const bool notes = c.viewer["role"] == "admin";
    EXPECT_EQ(gate_get("/api/report/file?f=notes.pdf", c.viewer).status, notes ? 200 : 404);
  }
  // A refused report answers exactly as a missing one.
  const HttpReply refused = gate_get("/api/report/content?f=" + star_, user(json::array({"dt:4"})), "en");
  const HttpReply missing = gate_get("/api/report/content?f=missing", user(json::array({"dt:4"})), "en");
  // The bodies must be identical, or a restricted viewer could learn from the reply that a hidden
  // report exists.
  EXPECT_EQ(refused.body, missing.body);
}

TEST_F(ReportRoutes, TwoSavesInOneSecondKeepApart) {
  // A separate base folder keeps these four reports out of the shared workspace, whose listing is
  // checked for exactly four stems.
  const fs::path base = tmp_->path() / "twice";
  // Sized before the threads start, as each one writes its result to its own slot; a vector that
  // grew meanwhile would move the slots. The results are read only after the joins.
  std::vector<json> records(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < records.size(); ++i)
    threads.emplace_back([&, i] { records[i] = save(tmp_->path(), base, report_json("Same title", "en"), "*"); });
  for (auto& t : threads) t.join();
  std::set<std::string> stems;
  for (const auto& r : records) {
    stems.insert(r["stem"].get<std::string>());
    EXPECT_EQ(r["files"].size(), 2u);
    for (const char* ext : {".docx", ".pdf", ".json", ".acl"})
      EXPECT_TRUE(fs::exists(base / "reports" / (r["stem"].get<std::string>() + ext)));
  }
  // A set drops duplicates, so if two of the four saves had claimed the same stem, it would hold
  // three entries and not four.
  EXPECT_EQ(stems.size(), records.size());
}

// The same reports on kb-server with sign-in on, read by accounts made through the
// account routes: a user granted only dt:4, one granted only dt:0, and the administrator.
TEST(ReportRoutesSignedIn, AccountsReadWhatTheirGrantsAllow) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  fs::create_directories(ws);
  const std::string star = save(tmp.path(), ws, report_json("Star", "en"), "*")["stem"];
  const std::string dash = save(tmp.path(), ws, report_json("Dash", "en"), "-")["stem"];
  const std::string four = save(tmp.path(), ws, report_json("Four", "zh"), "dt:4")["stem"];
  const std::string both = save(tmp.path(), ws, report_json("Both", "zh"), "dt:0,dt:4")["stem"];
  write_file(ws / "reports" / "notes.pdf", "%PDF-1.4 hand placed");
  KbServerOptions o;
  o.workspace = ws;
  o.env = {{"KB_LANG", "zh"}};
  SignedInServer server(o);
  const std::string admin = server.cookie();
  const std::string law = report_account(server, "law", json::array({"dt:4"}));
  const std::string product = report_account(server, "product", json::array({"dt:0"}));

  struct Case {
    std::string who, cookie;
    // A set, since this test checks who may read what and leaves the order to the listing test.
    std::set<std::string> visible;
  };
  // The dt:0 account can't open the report marked dt:0,dt:4, as it lacks the second type. Together
  // with the dt:4 account this shows that neither half of the pair is enough.
  const std::vector<Case> cases = {
      {"dt:4", law, {four, dash}},
      {"dt:0", product, {dash}},
      {"admin", admin, {star, dash, four, both}},
  };
  for (const auto& c : cases) {
    // Each request carries the account's own cookie and asks for English, so error texts are
    // expected in English even though the server runs in Chinese and two of the reports are
    // Chinese.
    const auto as = [&](const std::string& path) { return server.get(path, {{"Cookie", c.cookie}, {"X-KB-Lang", "en"}}); };
    for (const std::string& stem : {star, dash, four, both}) {
      const int want = c.visible.count(stem) ? 200 : 404;
      const HttpReply content = as("/api/report/content?f=" + stem);
      EXPECT_EQ(content.status, want) << c.who << " " << stem << " " << content.body;
      if (want == 200) {
        EXPECT_EQ(json::parse(content.body), json::parse(read_file(ws / "reports" / (stem + ".json"))));
      } else {
        EXPECT_EQ(json::parse(content.body)["error"], "No content found for this report");
      }
      for (const char* ext : {".pdf", ".docx"}) {
        const HttpReply file = as("/api/report/file?f=" + stem + ext);
        EXPECT_EQ(file.status, want) << c.who << " " << stem << ext;
        if (want == 200) {
          // The status alone wouldn't show that the right file was sent, so the bytes are compared
          // with those on disk.
          EXPECT_EQ(file.body, read_file(ws / "reports" / (stem + ext)));
        }
      }
    }
    EXPECT_EQ(as("/api/report/file?f=notes.pdf").status, c.who == "admin" ? 200 : 404) << c.who;
    // The listing is the administrators'.
    const HttpReply list = as("/api/report/list");
    // Here a user without the administrator role is refused the list altogether. The test server
    // with its header viewer answers 200 with a filtered list instead, so the two listing checks
    // differ on purpose.
    if (c.who != "admin") {
      EXPECT_EQ(list.status, 403) << c.who << " " << list.body;
      // The refusal must not name a report, not even one this account may open by its stem.
      EXPECT_FALSE(core::contains(list.body, four)) << list.body;
      continue;
    }
    ASSERT_EQ(list.status, 200) << list.body;
    std::set<std::string> stems;
    const json listing = json::parse(list.body);
    for (const auto& e : listing["reports"]) stems.insert(e["stem"].get<std::string>());
    EXPECT_EQ(stems, c.visible) << list.body;
  }
  // Without a session nothing is served.
  EXPECT_NE(http_get(server.port(), "/api/report/content?f=" + dash).status, 200);
  // These requests go out without a cookie. The report was saved with "-", the access that both
  // accounts above can read, so only the lack of a session can stop them.
  EXPECT_NE(http_get(server.port(), "/api/report/file?f=" + dash + ".pdf").status, 200);
}

// A save cut off by a crash leaves a claimed stem without its mark (.json): the next start
// removes every file of it, so no half report is ever listed or served.
TEST(ReportsAfterACrash, HalvesAreRemovedAtStartAndOnlyWholeReportsListed) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  const std::string whole = save(tmp.path(), ws, report_json("Whole one", "en"), "dt:4")["stem"];
  const fs::path dir = ws / "reports";
  // Each entry is a save stopped at a different point. The .acl is there from the claim on, then
  // come the .docx and the .pdf, and none has the .json that completes a report.
  const std::vector<std::pair<std::string, std::vector<std::string>>> halves = {
      {"20260807_143025_cut_after_docx", {".acl", ".docx"}},
      {"20260807_143026_cut_after_pdf", {".acl", ".docx", ".pdf"}},
      {"20260807_143027_cut_at_claim", {".acl"}},
  };
  for (const auto& [stem, exts] : halves)
    for (const auto& ext : exts) write_file(dir / (stem + ext), "half");
  KbServerOptions o;
  o.workspace = ws;
  o.env = {{"KB_AUTH", "0"}};
  // The server has to start after the halves are written, because the clean-up under test happens
  // at start.
  KbServer server(o);
  const json listing = json::parse(server.get("/api/report/list").body);
  ASSERT_EQ(listing["reports"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["reports"][0]["stem"], whole);
  for (const auto& [stem, exts] : halves) {
    for (const auto& ext : exts) EXPECT_FALSE(fs::exists(dir / (stem + ext))) << stem << ext;
    EXPECT_EQ(server.get("/api/report/file?f=" + stem + ".docx").status, 404);
  }
  // The clean-up must leave the finished report alone, down to its .json and .acl.
  for (const char* ext : {".docx", ".pdf", ".json", ".acl"}) EXPECT_TRUE(fs::exists(dir / (whole + ext))) << ext;
  // The log counts files, not reports: 2 + 3 + 1 from the three halves makes 6.
  EXPECT_TRUE(core::contains(server.log(), "[report] 移除 6 個")) << server.log();
}

// Deletion runs last in its own workspace copy, so the other cases see every report.
class ReportDelete : public ::testing::Test {
 protected:
  // Runs before each test, so each one gets its own folder, two fresh reports and its own server.
  // Deleting everything in one test leaves nothing behind for the next.
  void SetUp() override {
    ws_ = dir_.path() / "ws";
    fs::create_directories(ws_);
    fs::create_directories(dir_.path() / "config");
    a_ = save(dir_.path(), ws_, report_json("First", "en"), "*")["stem"];
    b_ = save(dir_.path(), ws_, report_json("Second", "zh"), "dt:4")["stem"];
    core::ProcessOptions o;
    o.argv = {bin_path("report-test-server").string()};
    o.env_set = {{"KB_WORKSPACES_ROOT", ws_.string()}, {"KB_CONFIG_DIR", (dir_.path() / "config").string()},
                 {"KB_AUTH", "0"}};
    o.log_file = dir_.path() / "server.log";
    server_.start(o);
    const auto line = server_.read_line(20s);
    ASSERT_TRUE(line && line->starts_with("PORT "));
    port_ = std::stoi(line->substr(5));
  }
  // The body is sent as raw text, not as a JSON value, so that tests can post broken or empty
  // bodies too.
  HttpReply post(const std::string& body, const std::string& lang = "zh") {
    return http_post(port_, "/api/report/delete", body, "application/json", {{"X-KB-Lang", lang}});
  }
  // Members are destroyed in reverse order, so the server object goes before the folder it works
  // in. Keep dir_ declared above server_.
  TempDir dir_;
  fs::path ws_;
  std::string a_, b_;
  core::ChildProcess server_;
  int port_ = 0;
};

TEST_F(ReportDelete, WrongBodiesChangeNothing) {
  // A stem of the wrong type, a body that isn't an object and text that isn't JSON all give 400.
  // This matters because a null or empty stem means delete everything: a wrong value taken for an
  // empty one would clear the folder.
  for (const std::string b : std::vector<std::string>{R"({"stem": 5})", R"({"stem": ["x"]})", R"({"stem": {}})", R"({"stem": true})", "[1]",
                              "not json", "\"text\""}) {
    const HttpReply r = post(b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(json::parse(r.body)["error"], "invalid json") << b;
  }
  // Well-formed requests that match no report give 404. The last one points at the config
  // directory, which really exists above the workspace.
  for (const std::string b : std::vector<std::string>{R"({"stem": "nope"})", R"({"stem": ".."})", R"({"stem": "../../config"})"}) {
    const HttpReply zh = post(b, "zh");
    EXPECT_EQ(zh.status, 404) << b;
    EXPECT_EQ(json::parse(zh.body)["error"], "找不到這份報告");
    EXPECT_EQ(json::parse(post(b, "en").body)["error"], "Report not found");
  }
  // Two reports of four files each (.docx, .pdf, .json and .acl) make 8, so none was removed by
  // the requests above.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws_ / "reports"), fs::directory_iterator()), 8);
}

TEST_F(ReportDelete, OneStemThenAll) {
  // Spaces around the stem are cut off before the lookup, so the padded name still finds the
  // report.
  const HttpReply one = post(json{{"stem", "  " + a_ + "  "}}.dump());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body),
            (json{{"removed", json::array({a_ + ".docx", a_ + ".pdf", a_ + ".json", a_ + ".acl"})}, {"count", 4}}));
  EXPECT_FALSE(fs::exists(ws_ / "reports" / (a_ + ".acl")));
  EXPECT_EQ(post(json{{"stem", a_}}.dump()).status, 404);
  // A null stem, an empty one and an empty body all delete every listed report.
  save(dir_.path(), ws_, report_json("Third", "en"), "-");
  const HttpReply all = post(R"({"stem": null})");
  ASSERT_EQ(all.status, 200);
  // The second report from setup and the third one saved just above have four files each, which
  // makes 8. The first is already gone and adds nothing.
  EXPECT_EQ(json::parse(all.body)["count"], 8);
  EXPECT_TRUE(fs::is_empty(ws_ / "reports"));
  EXPECT_EQ(json::parse(post("").body)["count"], 0);
  // Blanks are trimmed to an empty stem, which again means all reports. With nothing left the
  // answer is a count of 0, whereas a named stem that isn't found gives 404.
  EXPECT_EQ(json::parse(post(R"({"stem": "  "})").body)["count"], 0);
  EXPECT_EQ(json::parse(http_get(port_, "/api/report/list").body)["reports"], json::array());
}

}  // namespace
}  // namespace kb::test
