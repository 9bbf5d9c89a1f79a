// What kb-server makes of workspace files that point elsewhere or collide: symbolic links
// leading out of their folder, and names whose stem another document holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "ingest_server.h"
#include "make_docs.h"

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

  for (const std::string path : {"/api/wiki", "/api/wiki?tag=evil"}) {
    const HttpReply r = server.get(path);
    EXPECT_FALSE(core::contains(r.body, "leak.md")) << path << " " << r.body;
  }
  for (const std::string path : {"/api/wiki/page?f=leak.md", "/api/wiki/page?f=leak.md&tag=evil"})
    EXPECT_FALSE(core::contains(server.get(path).body, "OUTSIDE SECRET")) << path;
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

// A few kilobytes of package that stand for gigabytes of text: one long shared string
// referenced by ten thousand cells, and a long cell repeated across a thousand columns of
// many rows. Each fails as too large once its text passes what the chunk limit could take,
// long before memory follows it, and no other converter is tried.
TEST(LongDocuments, SpreadsheetsThatExpandFailAsTooLargeWithoutTheOfficeConverter) {
  TempDir docs;
  const std::string long_string(100000, 'x');
  std::string sheet_data;
  for (int row = 1; row <= 100; ++row) {
    sheet_data += "<row r=\"" + std::to_string(row) + "\">";
    for (int col = 0; col < 100; ++col) sheet_data += "<c t=\"s\"><v>0</v></c>";
    sheet_data += "</row>";
  }
  make_xlsx(docs / "bomb.xlsx", {{"Sheet1", sheet_xml(sheet_data)}}, {long_string});
  std::string rows;
  for (int row = 0; row < 40; ++row)
    rows += "<table:table-row><table:table-cell table:number-columns-repeated=\"1000\" office:value-type=\"string\">"
            "<text:p>" + std::string(50000, 'y') + "</text:p></table:table-cell></table:table-row>";
  make_odf(docs / "bomb.ods", "application/vnd.oasis.opendocument.spreadsheet",
           ods_content("<table:table table:name=\"S\">" + rows + "</table:table>"));
  EXPECT_LT(fs::file_size(docs / "bomb.xlsx"), 40u << 10);
  EXPECT_LT(fs::file_size(docs / "bomb.ods"), 8u << 10);

  // A stand-in office converter on PATH, so a fallback would leave its mark.
  const fs::path bin = docs / "bin";
  write_file(bin / "soffice", "#!/bin/sh\ntouch \"" + (docs / "office-ran").string() + "\"\nexit 1\n");
  fs::permissions(bin / "soffice", fs::perms::owner_all);
  KbServerOptions o = plain(/*workers=*/true);
  o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  KbServer server(o);
  const long idle_kb = proc_status_kb(server.pid(), "VmRSS");
  ASSERT_GT(idle_kb, 0);
  for (const char* name : {"bomb.xlsx", "bomb.ods"}) {
    fs::copy_file(docs / name, server.ws() / "inbox" / name);
    const fs::path error = server.ws() / "failed" / (std::string(name) + ".error");
    ASSERT_TRUE(eventually([&] { return fs::exists(error); }, 120s)) << name << "\n" << server.log();
    const std::string reason = read_file(error);
    EXPECT_TRUE(core::contains(reason, "文件太大,無法轉換(文字超過 1,500,000 字)")) << reason;
    EXPECT_TRUE(core::contains(reason, "The document is too large to convert (more than 1,500,000 characters of text)"))
        << reason;
  }
  EXPECT_TRUE(names_in(server.ws() / "staging").empty());
  EXPECT_FALSE(fs::exists(docs / "office-ran"));
  EXPECT_FALSE(core::contains(server.log(), "改用通用轉換")) << server.log();
  // Twice the idle size and one buffer of the most text a document may have (4 bytes a
  // character at most).
  const long peak_kb = proc_status_kb(server.pid(), "VmHWM");
  EXPECT_LT(peak_kb, 2 * idle_kb + 1500000 * 4 / 1024) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
}

}  // namespace
}  // namespace kb::test
