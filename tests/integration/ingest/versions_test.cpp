// Every version the intake answers "updated" for reaches the wiki: a new version uploaded
// while the old one is being built, the same folder imported twice, many uploads of a few
// names while builds run. And what a failed file leaves behind, NUL in request paths, a
// page written behind the server's back just before a build names it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Nothing waits or runs: no inbox file, no staging file the wiki does not hold, no build.
bool queue_idle(const IngestServer& server) {
  const json s = server.status();
  return s["inbox"].empty() && s["llm_pending"].empty() && s["progress"]["ingest"]["current"].is_null() &&
         s["progress"]["convert"]["current"].is_null();
}

// The rows of metrics.csv whose source is the file name.
size_t metrics_rows_of(const IngestServer& server, const std::string& source) {
  size_t n = 0;
  for (const auto& row : core::split(text_of(server.ws() / "metrics.csv"), "\r\n"))
    n += core::contains(row, "," + source + ",");
  return n;
}

std::string heading_of(const fs::path& page) {
  for (const auto& line : core::split_lines(text_of(page)))
    if (line.starts_with("# ")) return line.substr(2);
  return {};
}

TEST(IngestVersions, NewVersionUploadedDuringItsBuildIsTheOneBuilt) {
  // The first version's build is slow enough to upload the second while it runs; the
  // regulation profile's road declines (no JSON), so both go the generic road.
  FakeLlm fake(json{{"rules", json::array({reply_rule("正在處理一份「", "沒有結果"),
                                           reply_rule("Racemark-ONE", extraction_json({.title = "Race 第一版"}), 2500),
                                           reply_rule("Racemark-TWO", extraction_json({.title = "Race 第二版"}))})}});
  IngestServer server(fake.url());
  ASSERT_EQ(server.upload({{"race.txt", "Racemark-ONE 第一版內容\n"}}, "doc_type=" + url_encode("法規"), "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.status()["progress"]["ingest"]["current"] == "race.md"; }))
      << server.log();

  const HttpReply r = server.upload({{"race.txt", "Racemark-TWO 第二版內容\n"}}, "", "zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = core::parse_json(r.body);
  ASSERT_EQ(j["updated"].size(), 1u) << r.body;
  EXPECT_EQ(j["updated"][0]["reason"], "同名檔案的內容已變更,將取代舊版並重新分析");

  ASSERT_TRUE(eventually([&] { return heading_of(server.wiki() / "summaries" / "race.md") == "Race 第二版" && queue_idle(server); }))
      << heading_of(server.wiki() / "summaries" / "race.md") << "\n" << server.log();
  EXPECT_TRUE(core::contains(read_file(server.ws() / "staging" / "race.md"), "Racemark-TWO"));
  EXPECT_EQ(read_file(server.ws() / "sources" / "race.txt"), "Racemark-TWO 第二版內容\n");
  // The type chosen for the first version carries over to the one built.
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "summaries" / "race.md"), "doc_type: 法規\n"))
      << read_file(server.wiki() / "summaries" / "race.md") << server.log();
  // The stood-down build counted no failed attempt and left the choice for the next.
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "race.md.retry"));
  EXPECT_FALSE(core::contains(text_of(server.ws() / "pending_doctypes.json"), "race"));
  EXPECT_TRUE(core::contains(server.log(), "整理期間文件已被新版本取代或移除,不寫入:race.md")) << server.log();
  // The thrown-away build is no build in the metrics: one row, of the version built.
  EXPECT_EQ(metrics_rows_of(server, "race.txt"), 1u) << read_file(server.ws() / "metrics.csv");
}

// A staging file whose newer upload waits in the inbox (conversion off here, as when the
// convert loop is busy or held) is not built: the files behind it are, and once the new
// version is converted it is the one built.
TEST(IngestVersions, AStagingFileWaitsWhileItsNewerUploadIsQueued) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Aldermark-OLD", extraction_json({.title = "Alder old"})),
                                           reply_rule("Aldermark-NEW", extraction_json({.title = "Alder new"})),
                                           reply_rule("Birchmark", extraction_json({.title = "Birch"}))})}});
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  write_file(ws / "staging" / "alder.md", "---\nsource: alder.txt\n---\n\nAldermark-OLD 舊版\n");
  fs::last_write_time(ws / "staging" / "alder.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(ws / "inbox" / "alder.txt", "Aldermark-NEW 新版\n");
  write_file(ws / "staging" / "birch.md", "---\nsource: birch.txt\n---\n\nBirchmark 文件\n");
  {
    IngestServer server(fake.url(), {}, {"--no-auto-convert"}, ws);
    ASSERT_TRUE(eventually([&] { return server.built("birch"); }, 20s)) << server.log();
    EXPECT_FALSE(fs::exists(server.wiki() / "summaries" / "alder.md"));
    EXPECT_FALSE(core::contains(fake.requests_to("/v1/chat/completions").dump(), "Aldermark-OLD"));
    EXPECT_FALSE(core::contains(server.log(), "不寫入:alder.md")) << server.log();
    EXPECT_EQ(metrics_rows_of(server, "alder.txt"), 0u) << read_file(ws / "metrics.csv");
    EXPECT_EQ(metrics_rows_of(server, "birch.txt"), 1u) << read_file(ws / "metrics.csv");
  }
  IngestServer server(fake.url(), {}, {}, ws);
  ASSERT_TRUE(eventually([&] { return heading_of(server.wiki() / "summaries" / "alder.md") == "Alder new"; }))
      << server.log();
  EXPECT_FALSE(core::contains(fake.requests_to("/v1/chat/completions").dump(), "Aldermark-OLD"));
  EXPECT_EQ(metrics_rows_of(server, "alder.txt"), 1u) << read_file(ws / "metrics.csv");
}

// Two files of one name in one request: the later wins as an update, and sending the same
// request again keeps the later one, not the earlier.
TEST(IngestVersions, TheLaterOfTwoSameNameFilesWinsEveryTime) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Vermark-ONE", extraction_json({.title = "Ver ONE"})),
                                           reply_rule("Vermark-TWO", extraction_json({.title = "Ver TWO"}))})}});
  IngestServer server(fake.url());
  TempDir src;
  write_file(src / "a" / "ver.txt", "Vermark-ONE\n");
  write_file(src / "b" / "ver.txt", "Vermark-TWO\n");
  const std::string folder_body = core::dump_compact(json{{"path", src.path().string()}});
  const std::vector<UploadPart> parts = {{"ver.txt", "Vermark-ONE\n"}, {"ver.txt", "Vermark-TWO\n"}};

  const std::vector<std::pair<const char*, std::function<HttpReply()>>> ways = {
      {"folder import", [&] { return server.post("/api/import-folder", folder_body, "zh"); }},
      {"upload", [&] { return server.upload(parts, "", "zh"); }},
  };
  for (const auto& [way, send] : ways) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(std::string(way) + " round " + std::to_string(round));
      const HttpReply r = send();
      ASSERT_EQ(r.status, 200) << r.body;
      const json j = core::parse_json(r.body);
      EXPECT_TRUE(j["skipped"].empty()) << r.body;
      ASSERT_TRUE(eventually([&] { return queue_idle(server) && fs::exists(server.wiki() / "summaries" / "ver.md"); }))
          << server.log();
      EXPECT_EQ(read_file(server.ws() / "sources" / "ver.txt"), "Vermark-TWO\n");
      EXPECT_TRUE(core::contains(read_file(server.ws() / "staging" / "ver.md"), "Vermark-TWO"));
      EXPECT_EQ(heading_of(server.wiki() / "summaries" / "ver.md"), "Ver TWO");
    }
  }
}

// Twenty uploads of five names, each a new version, while builds run: once the queue is
// idle, every name's page and staging text are of its last upload, and no file of the
// workspace's document folders is left half-written.
TEST(IngestVersions, ManyVersionsDuringBuildsEndAtTheLastOfEach) {
  constexpr int kNames = 5, kUploads = 20;
  json rules = json::array();
  for (int i = 0; i < kUploads; ++i)
    rules.push_back(reply_rule("Stressmark-" + std::to_string(i) + "-end",
                               extraction_json({.title = "Stress version " + std::to_string(i)}), 150 + 50 * (i % 4)));
  FakeLlm fake(json{{"rules", rules}});
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});

  std::mt19937 random(45);
  std::map<int, int> last;  // name -> upload number
  for (int i = 0; i < kUploads; ++i) {
    const int name = static_cast<int>(random() % kNames);
    last[name] = i;
    const std::string file = "stress" + std::to_string(name) + ".txt";
    const HttpReply r = server.upload({{file, "Stressmark-" + std::to_string(i) + "-end 文件 " + file + "\n"}}, "", "zh");
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = core::parse_json(r.body);
    EXPECT_EQ(j["saved"].size() + j["updated"].size(), 1u) << r.body;
    // Uploads land while conversions and builds are at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
  }
  ASSERT_TRUE(eventually([&] { return queue_idle(server); }, 120s)) << server.log();

  for (const auto& [name, upload] : last) {
    SCOPED_TRACE("stress" + std::to_string(name));
    const std::string slug = "stress" + std::to_string(name);
    const std::string mark = "Stressmark-" + std::to_string(upload) + "-end";
    EXPECT_EQ(heading_of(server.wiki() / "summaries" / (slug + ".md")), "Stress version " + std::to_string(upload));
    EXPECT_TRUE(core::contains(text_of(server.ws() / "staging" / (slug + ".md")), mark));
    EXPECT_TRUE(core::contains(text_of(server.ws() / "sources" / (slug + ".txt")), mark));
  }
  EXPECT_EQ(names_in(server.wiki() / "summaries").size(), last.size());
  for (const char* folder : {"staging", "sources", "inbox"})
    for (const auto& n : names_in(server.ws() / folder)) EXPECT_FALSE(n.starts_with(".")) << folder << "/" << n;
  EXPECT_TRUE(names_in(server.ws() / "failed").empty());
}

// A file that goes to failed/ (its conversion failed, or it had no text) or whose bytes
// could not be written leaves no remembered type or language behind.
TEST(IngestVersions, FailedFilesLeaveNoRememberedChoice) {
  FakeLlm fake(json{{"rules", json::array()}});
  IngestServer server(fake.url());
  fs::create_directories(server.ws() / "inbox" / "stuck.txt");  // a folder in the way of the write
  const HttpReply r = server.upload(
      {{"broken.docx", "this is not a zip package"}, {"blank.txt", "   \n\n"}, {"stuck.txt", "Stuckmark\n"}},
      "doc_type=" + url_encode("手冊"), "zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = core::parse_json(r.body);
  ASSERT_EQ(j["rejected"].size(), 1u) << r.body;
  EXPECT_TRUE(j["rejected"][0].get<std::string>().starts_with("stuck.txt(寫入失敗:")) << r.body;
  ASSERT_TRUE(eventually([&] {
    return fs::exists(server.ws() / "failed" / "broken.docx") && fs::exists(server.ws() / "failed" / "blank.txt") &&
           server.status()["inbox"].empty();
  })) << server.log();
  const std::string pending = text_of(server.ws() / "pending_doctypes.json");
  EXPECT_FALSE(core::contains(pending, "broken")) << pending;
  EXPECT_FALSE(core::contains(pending, "blank")) << pending;
  EXPECT_FALSE(core::contains(pending, "stuck")) << pending;
}

// A NUL in a path sent by a request is refused wherever a path is taken: the folder
// routes answer as for a folder that is not there, the name routes as for a missing file.
TEST(IngestVersions, PathsWithNulAreRefused) {
  FakeLlm fake(json{{"rules", json::array()}});
  IngestServer server(fake.url(), {}, {"--no-ingest"});
  TempDir src;
  write_file(src / "imp" / "doc.txt", "Nulmark\n");
  write_file(server.ws() / "sources" / "a.txt", "kept\n");
  write_file(server.wiki() / "summaries" / "a.md", "---\nsource: a.txt\n---\n# A\n");
  const std::string imp = (src / "imp").string();

  const HttpReply list = server.get("/api/list-dir?path=" + url_encode(src.path().string()) + "%00/etc", "zh");
  ASSERT_EQ(list.status, 200);
  const json l = core::parse_json(list.body);
  EXPECT_EQ(l["error"], "找不到資料夾:" + src.path().string() + std::string(1, '\0') + "/etc") << list.body;
  EXPECT_TRUE(l["dirs"].empty()) << list.body;

  for (const std::string& sent : {imp + std::string(1, '\0') + "x", imp + std::string(1, '\0')}) {
    const HttpReply r = server.post("/api/import-folder", core::dump_compact(json{{"path", sent}}), "zh");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(core::parse_json(r.body)["error"], "找不到資料夾:" + sent) << r.body;
  }
  EXPECT_TRUE(names_in(server.ws() / "inbox").empty());

  const std::vector<std::pair<std::string, int>> named = {
      {"/api/source?f=a.txt%00.pdf", 404},
      {"/api/staging/page?f=a%00.md", 404},
      {"/api/report/file?f=x%00.pdf", 404},
      {"/api/wiki/page?f=a.md%00.md", 404},
      {"/api/wiki/page?f=a.md&tag=default%00", 404},
      {"/api/source?f=a.txt", 200},
      {"/api/wiki/page?f=a.md", 200},
  };
  for (const auto& [path, status] : named) EXPECT_EQ(server.get(path).status, status) << path;
}

// A page written by hand just before a build names its alias: the build finds it although
// the outside check has not looked since, adds the back-link there and makes no second page.
TEST(IngestVersions, AnAliasPageWrittenJustBeforeTheBuildGetsTheBackLink) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Firstmark", extraction_json({.title = "First", .entities = {{"Zeta", "", ""}}})),
                                           reply_rule("Secondmark", extraction_json({.title = "Second",
                                                                                     .entities = {{"Eta Prime", "", ""}}}))})}});
  IngestServer server(fake.url(), {{"KB_WIKI_CHECK_MS", "600000"}});
  ASSERT_EQ(server.upload({{"first.txt", "Firstmark\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("first"); })) << server.log();

  const fs::path entities = server.wiki() / "entities";
  write_file(entities / "Hand_Eta.md",
             "---\ntype: entity\nname: Hand Eta\naliases: [Eta Prime]\n---\n\n# Hand Eta\n\n寫好的頁面\n\n## 出現於\n");
  ASSERT_EQ(server.upload({{"second.txt", "Secondmark\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("second"); })) << server.log();

  EXPECT_TRUE(core::contains(read_file(entities / "Hand_Eta.md"), "[[summaries/second]]")) << read_file(entities / "Hand_Eta.md");
  EXPECT_FALSE(fs::exists(entities / "Eta_Prime.md"));
  EXPECT_EQ(names_in(entities), (std::vector<std::string>{"Hand_Eta.md", "Zeta.md"}));
}

}  // namespace
}  // namespace kb::test
