// What kb-server makes of workspace files that point elsewhere or collide: symbolic links
// leading out of their folder, and names whose stem another document holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

KbServerOptions plain(bool workers = false) {
  KbServerOptions o;
  o.env = {{"KB_AUTH", "0"}, {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}};
  o.workers = workers;
  return o;
}

HttpReply upload(const KbServer& server, const std::vector<UploadPart>& parts, const std::string& lang = "en") {
  const std::string b = "----hostileBoundary";
  return server.post("/api/upload", multipart_body(parts, b), "multipart/form-data; boundary=" + b,
                     {{"X-KB-Lang", lang}});
}

json body(const HttpReply& r) { return core::parse_json(r.body); }

TEST(OneStemOneDocument, AnotherExtensionOfATakenStemIsRefusedAndChangesNothing) {
  KbServer server(plain());
  const fs::path ws = server.ws();
  // form.odt was built: its upload is kept in sources/.
  write_file(ws / "sources" / "form.odt", "odt bytes");
  const struct {
    std::string lang, reason;
  } cases[] = {
      {"zh", "form.pdf(已有同名文件 form.odt,請改檔名後再上傳)"},
      {"en", "form.pdf(A document named form.odt already exists; rename the file and upload again)"},
  };
  for (const auto& c : cases) {
    const HttpReply r = upload(server, {{"form.pdf", "%PDF-1.4 other bytes"}}, c.lang);
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = body(r);
    EXPECT_EQ(j["rejected"], json::array({c.reason})) << r.body;
    EXPECT_TRUE(j["saved"].empty());
    EXPECT_TRUE(j["updated"].empty());
  }
  EXPECT_TRUE(names_in(ws / "inbox").empty());
  EXPECT_EQ(read_file(ws / "sources" / "form.odt"), "odt bytes");

  // One after the other through the inbox, and a staging copy naming its own source.
  EXPECT_EQ(body(upload(server, {{"x.txt", "first"}}))["saved"], json::array({"x.txt"}));
  EXPECT_EQ(body(upload(server, {{"x.md", "second"}}))["rejected"].size(), 1u);
  write_file(ws / "staging" / "memo.md", "---\nsource: memo.docx\n---\n\ntext\n");
  const json memo = body(upload(server, {{"memo.txt", "third"}}));
  ASSERT_EQ(memo["rejected"].size(), 1u) << memo;
  EXPECT_TRUE(core::contains(memo["rejected"][0].get<std::string>(), "memo.docx")) << memo;
  EXPECT_EQ(names_in(ws / "inbox"), std::vector<std::string>{"x.txt"});

  // The same name with other bytes is still a new version, not a refusal.
  const json again = body(upload(server, {{"x.txt", "first, changed"}}));
  EXPECT_TRUE(again["rejected"].empty()) << again;
}

TEST(OneStemOneDocument, ConcurrentUploadsTakeOneStemAndOneCopyOfTheSameBytes) {
  KbServer server(plain());
  // Two names of one stem at once: exactly one is taken, however the requests interleave.
  for (int round = 0; round < 5; ++round) {
    const std::string stem = "pair" + std::to_string(round);
    std::atomic<int> saved{0}, rejected{0};
    std::vector<std::thread> threads;
    for (const char* ext : {".txt", ".md"}) {
      threads.emplace_back([&, ext] {
        const json j = body(upload(server, {{stem + ext, "bytes of " + stem + ext}}));
        saved += static_cast<int>(j["saved"].size());
        rejected += static_cast<int>(j["rejected"].size());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(saved.load(), 1) << stem;
    EXPECT_EQ(rejected.load(), 1) << stem;
  }

  // Fifty names, one content: one is saved, the rest are skipped as identical.
  std::atomic<int> saved{0}, skipped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      const json j = body(upload(server, {{"same" + std::to_string(i) + ".txt", "one content for all"}}));
      saved += static_cast<int>(j["saved"].size());
      skipped += static_cast<int>(j["skipped"].size());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(skipped.load(), 49);
}

TEST(OneStemOneDocument, ConvertLoopNeverTakesAnotherSourcesStagingCopyAsCached) {
  KbServer server(plain(/*workers=*/true));
  const fs::path ws = server.ws();
  const std::string staged = "---\nsource: notes.md\n---\n\nthe markdown document\n";
  write_file(ws / "staging" / "notes.md", staged);
  // A file dropped straight into the inbox, past the upload's check.
  write_file(ws / "inbox" / "notes.txt", "a different document");
  ASSERT_TRUE(eventually([&] { return fs::exists(ws / "failed" / "notes.txt.error"); })) << server.log();
  EXPECT_TRUE(core::contains(read_file(ws / "failed" / "notes.txt.error"), "notes.md")) << server.log();
  EXPECT_EQ(read_file(ws / "failed" / "notes.txt"), "a different document");
  EXPECT_EQ(read_file(ws / "staging" / "notes.md"), staged);
  EXPECT_FALSE(core::contains(server.log(), "[cached] 已轉換且為最新：notes.txt"));
}

TEST(WorkspaceLinks, LinksLeadingOutOfTheirFolderAreNeitherListedNorRead) {
  KbServer server(plain());
  const fs::path ws = server.ws();
  TempDir outside;
  write_file(outside / "secret.md", "---\nsource: secret.txt\n---\n\nOUTSIDE SECRET\n");
  write_file(outside / "wiki" / "summaries" / "leak.md", "---\ntitle: leak\n---\n\n# Leak\nOUTSIDE SECRET\n");
  fs::create_directories(ws / "staging");
  write_file(ws / "staging" / "real.md", "---\nsource: real.txt\n---\n\ninside text\n");
  fs::create_symlink(outside / "secret.md", ws / "staging" / "evil.md");
  fs::create_symlink(ws / "staging" / "real.md", ws / "staging" / "alias.md");  // stays inside
  fs::create_symlink(outside / "secret.md", ws / "inbox" / "evil.txt");
  fs::create_directories(ws / "wiki_default" / "summaries");
  fs::create_symlink(outside / "wiki" / "summaries" / "leak.md", ws / "wiki_default" / "summaries" / "leak.md");
  fs::create_directory_symlink(outside / "wiki", ws / "wiki_evil");

  EXPECT_EQ(server.get("/api/staging/page?f=evil.md").status, 404);
  const HttpReply alias = server.get("/api/staging/page?f=alias.md");
  EXPECT_EQ(alias.status, 200);
  EXPECT_TRUE(core::contains(alias.body, "inside text"));

  const HttpReply status = server.get("/api/status");
  ASSERT_EQ(status.status, 200);
  const json s = body(status);
  EXPECT_EQ(s["staging"], json::array({"alias.md", "real.md"}));
  EXPECT_TRUE(s["inbox"].empty()) << s["inbox"];
  EXPECT_TRUE(s["done"].empty()) << s["done"];

  EXPECT_FALSE(core::contains(server.get("/api/wiki").body, "leak.md"));
  EXPECT_FALSE(core::contains(server.get("/api/wiki/page?f=leak.md").body, "OUTSIDE SECRET"));
}

// A wiki folder the administrator moved to another disk and linked back is that wiki for
// every view, the current one and one chosen by tag alike; a link inside it that leads out
// of its folder stays refused.
TEST(WorkspaceLinks, ALinkedWikiFolderIsFollowedByEveryViewAndLinksInsideItStayRefused) {
  TempDir moved;
  TempDir outside;
  write_file(outside / "secret.md", "---\ntitle: leak\n---\n\n# Leak\nOUTSIDE SECRET\n");
  for (const char* tag : {"default", "other"}) {
    const fs::path wiki = moved / (std::string("wiki_") + tag);
    write_file(wiki / "summaries" / "kept.md",
               "---\ntype: summary\nsource: kept.txt\ningested: 2026-01-01T00:00:00\n---\n\n# Kept page\n\n## 摘要\nmoved text\n");
    write_file(wiki / "entities" / "Acme.md", "---\ntype: entity\nname: Acme\n---\n\n# Acme\n\n- [[summaries/kept]]\n");
    fs::create_symlink(outside / "secret.md", wiki / "summaries" / "leak.md");
  }
  TempDir tmp;
  fs::create_directories(tmp / "ws");
  fs::create_directory_symlink(moved / "wiki_default", tmp / "ws" / "wiki_default");
  fs::create_directory_symlink(moved / "wiki_other", tmp / "ws" / "wiki_other");
  KbServerOptions o = plain();
  o.workspace = tmp / "ws";
  KbServer server(o);
  for (const std::string tag : {"", "&tag=default", "&tag=other"}) {
    SCOPED_TRACE(tag);
    const HttpReply list = server.get("/api/wiki?x=1" + tag);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_TRUE(core::contains(list.body, "kept.md")) << list.body;
    EXPECT_FALSE(core::contains(list.body, "leak.md")) << list.body;
    const HttpReply page = server.get("/api/wiki/page?f=kept.md" + tag);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(core::contains(page.body, "moved text")) << page.body;
    EXPECT_FALSE(core::contains(server.get("/api/wiki/page?f=leak.md" + tag).body, "OUTSIDE SECRET"));
    EXPECT_EQ(server.get("/api/structure?x=1" + tag).status, 200);
    const HttpReply lint = server.get("/api/lint?x=1" + tag);
    EXPECT_EQ(lint.status, 200) << lint.body;
  }
  const json compare = body(server.get("/api/compare"));
  EXPECT_TRUE(core::contains(compare.dump(), "other")) << compare.dump();
  // The health reports landed in the moved folders, through the folder links.
  EXPECT_TRUE(fs::exists(moved / "wiki_default" / "lint_report.md"));
  EXPECT_TRUE(fs::exists(moved / "wiki_other" / "lint_report.md"));
  EXPECT_EQ(read_file(outside / "secret.md"), "---\ntitle: leak\n---\n\n# Leak\nOUTSIDE SECRET\n");
}

// A file of the staging or inbox folder with another hard link may be any file of the
// disk (the account store): it is never read as a document, never sent to the model.
TEST(WorkspaceLinks, AHardLinkedStagingOrInboxFileIsNeverReadNorSentToTheModel) {
  FakeLlm fake(json{{"rules", json::array()}});
  TempDir tmp;
  const fs::path accounts = tmp / "config" / "users.json";
  write_file(accounts, "---\nsource: users.txt\n---\n\nSALT-AND-HASH of every account\n");
  fs::create_directories(tmp / "ws" / "staging");
  fs::create_directories(tmp / "ws" / "inbox");
  fs::create_hard_link(accounts, tmp / "ws" / "staging" / "hard.md");
  IngestServer server(fake.url(), {}, {}, tmp / "ws");
  fs::create_hard_link(accounts, server.ws() / "inbox" / "also.txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(server.ws() / "failed" / "also.txt.error"); }, 60s)) << server.log();
  EXPECT_TRUE(core::contains(read_file(server.ws() / "failed" / "also.txt.error"), "hard link"));
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "also.md"));
  EXPECT_EQ(server.get("/api/staging/page?f=hard.md").status, 404);
  // Its build fails (a retry counted, or failed/ at last) without a call for it.
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(server.ws() / "staging" / "hard.md.retry") ||
               fs::exists(server.ws() / "failed" / "hard.md.error");
      },
      90s))
      << server.log();
  for (const auto& request : fake.requests_to("/v1/chat/completions"))
    EXPECT_FALSE(core::contains(request.dump(), "SALT-AND-HASH"));
  EXPECT_FALSE(fs::exists(server.wiki() / "summaries" / "users.md"));
  EXPECT_FALSE(fs::exists(server.wiki() / "summaries" / "hard.md"));
}

// Writers of the build meet a link planted where they write: at log.md (to the account
// store) and at an entity page (to a file elsewhere that reads as that entity's page).
// Each is refused with a console line naming it, and the files the links lead to keep
// their bytes.
TEST(WorkspaceLinks, TheBuildNeverWritesThroughALinkAtTheLogOrAtAnEntityPage) {
  const std::string alpha = extraction_json(Extraction{"Zentorix manual", "How the Zentorix works.", "",
                                                       {{"Acme Corp", "company", "makes the Zentorix"}}, {}, {"one"}});
  const std::string beta = extraction_json(Extraction{"Quibble notes", "Notes on quibbles.", "", {}, {}, {"two"}});
  FakeLlm fake(json{{"rules", json::array({reply_rule("Zentorix", alpha), reply_rule("Quibble", beta)})}});
  TempDir tmp;
  const fs::path accounts = tmp / "config" / "users.json";
  const fs::path elsewhere = tmp / "elsewhere" / "page.md";
  write_file(accounts, "{\"users\": {\"admin\": {\"salt\": \"00\"}}}");
  const std::string other_page = "---\ntype: entity\nname: Acme Corp\n---\n\n# Acme Corp\n\nanother system's page\n";
  write_file(elsewhere, other_page);
  const fs::path wiki = tmp / "ws" / "wiki_default";
  fs::create_directories(wiki / "entities");
  fs::create_symlink(accounts, wiki / "log.md");
  fs::create_symlink(elsewhere, wiki / "entities" / "Acme_Corp.md");
  write_file(tmp / "ws" / "staging" / "zentorix.md", "---\nsource: zentorix.txt\n---\n\nZentorix manual text\n");
  write_file(tmp / "ws" / "staging" / "quibble.md", "---\nsource: quibble.txt\n---\n\nQuibble notes text\n");
  IngestServer server(fake.url(), {}, {}, tmp / "ws");
  const auto refused = [&](const std::string& name) {
    for (const auto& line : core::split(server.log(), "\n"))
      if (core::contains(line, "[files] 拒絕寫入") && core::contains(line, name)) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return refused("log.md") && refused("Acme_Corp.md"); }, 90s)) << server.log();
  EXPECT_EQ(read_file(accounts), "{\"users\": {\"admin\": {\"salt\": \"00\"}}}");
  EXPECT_EQ(read_file(elsewhere), other_page);
  EXPECT_TRUE(fs::is_symlink(wiki / "log.md"));
  EXPECT_TRUE(fs::is_symlink(wiki / "entities" / "Acme_Corp.md"));
}

}  // namespace
}  // namespace kb::test

namespace kb::test {
namespace {

TEST(FullDisk, AnUnwritableRetryCounterStopsTheRetriesOfThatItem) {
  FakeLlm fake(json{{"rules", json::array({failing_rule("Quarnel", 500)})}});
  IngestServer server(fake.url());
  // A folder where the counter file must go makes every write of it fail, as a full disk does.
  write_file(server.ws() / "staging" / "quarnel.md", "---\nsource: quarnel.txt\n---\n\nQuarnel manual text\n");
  fs::create_directories(server.ws() / "staging" / "quarnel.md.retry");
  const auto calls = [&] { return fake.requests_to("/v1/chat/completions").size(); };
  // The failed call is tried again after the backend's health check before the build
  // fails, so the stop comes some 30 s after the first call.
  ASSERT_TRUE(eventually([&] { return core::contains(server.log(), "停止重試 quarnel.md"); }, 55s)) << server.log();
  const size_t after_stop = calls();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(calls(), after_stop) << server.log();
  EXPECT_TRUE(fs::exists(server.ws() / "staging" / "quarnel.md"));
}

}  // namespace
}  // namespace kb::test

namespace kb::test {
namespace {

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
long proc_status_kb(int pid, const std::string& key) {
  for (const auto& line : core::split(read_file("/proc/" + std::to_string(pid) + "/status"), "\n"))
    if (line.rfind(key + ":", 0) == 0) return std::stol(core::trim(line.substr(key.size() + 1)));
  return 0;
}

// A document past KB_MAX_CHUNKS goes to failed/ with the numbers in its reason before any
// model call, on its first attempt: a plain text before it is even read, a converted text
// when its build begins. Meanwhile the server's peak memory stays within twice its idle
// size and a bounded buffer, though 50 MB of text came in.
TEST(LongDocuments, PastTheChunkLimitADocumentFailsWithItsReasonBeforeAnyModelCall) {
  const std::string line = "這一行是很長文件裡的一行文字,用來看伺服器的記憶體會不會跟著文件長大。\n";
  auto long_text = [&](size_t bytes) {
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) text += line;
    return text;
  };
  // A converted document of 120,000 characters, waiting for its build: past 20 chunks of
  // 3,000 less 300.
  TempDir tmp;
  write_file(tmp / "ws" / "staging" / "report.md", "---\nsource: report.docx\n---\n\n" + long_text(360000));
  FakeLlm fake(json{{"rules", json::array()}});
  IngestServer server(fake.url(), {{"KB_MAX_CHUNKS", "20"}}, {}, tmp / "ws");
  ASSERT_TRUE(eventually([&] { return server.status()["llm"].is_object(); }));
  const long idle_kb = proc_status_kb(server.pid(), "VmRSS");
  ASSERT_GT(idle_kb, 0);
  write_file(server.ws() / "inbox" / "long.txt", long_text(50u << 20));
  const struct {
    std::string failed, chunks;
  } cases[] = {{"long.txt", ""}, {"report.md", "至少要切成 "}};
  for (const auto& c : cases) {
    const fs::path error = server.ws() / "failed" / (c.failed + ".error");
    ASSERT_TRUE(eventually([&] { return fs::exists(error); }, 120s)) << c.failed << "\n" << server.log();
    const std::string reason = text_of(error);
    EXPECT_TRUE(core::contains(reason, "more than the 20 allowed per document (KB_MAX_CHUNKS)")) << reason;
    EXPECT_TRUE(core::contains(reason, "超過每份文件最多 20 段的上限")) << reason;
    EXPECT_FALSE(fs::exists(server.ws() / "failed" / (c.failed + ".retry"))) << "failed on its first attempt";
  }
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "long.md")) << "never converted";
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());
  const long peak_kb = proc_status_kb(server.pid(), "VmHWM");
  EXPECT_LT(peak_kb, 2 * idle_kb + (64 << 10)) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
}

}  // namespace
}  // namespace kb::test
