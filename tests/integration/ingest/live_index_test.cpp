// The chat's index follows the wiki without listing it per request: pages the server
// writes are found by the very next chat, pages changed behind its back once the kernel
// tells of them, or, where no event can come, once the outside check has looked (at most
// once a period).
#include <gtest/gtest.h>

#include <cstdio>

#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// The `file` of every source the chat's closing record lists.
std::vector<std::string> chat_sources(const IngestServer& server, const std::string& question) {
  const HttpReply r = server.post("/api/chat", core::dump_compact(json{{"message", question}, {"lang", "zh"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> files;
  const auto lines = core::split_lines(core::trim(r.body));
  if (lines.empty()) return files;
  const json done = core::parse_json(lines.back());
  if (done.contains("sources"))
    for (const auto& s : done["sources"]) files.push_back(s.value("file", ""));
  return files;
}

bool lists(const std::vector<std::string>& files, const std::string& file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

std::string page_text(const std::string& title, const std::string& body) {
  return "---\ntype: summary\nsource: " + title + ".pdf\ningested: 2026-01-01T00:00:00\n---\n\n# " + title +
         "\n\n" + body + "\n";
}

FakeLlm chat_and_build_fake() {
  return FakeLlm(json{{"rules", json::array({reply_rule("qqchat", "好的。"),
                                             reply_rule("Walrusia 倉庫", extraction_json({.title = "Walrusia 倉庫守則",
                                                                                         .summary = "Walrusia 倉庫的搬運與盤點守則。",
                                                                                         .doc_type = "手冊"}))})}});
}

TEST(LiveIndex, ServerWrittenPagesAreFoundAtOnceAndNoRequestListsTheWiki) {
  FakeLlm fake = chat_and_build_fake();
  // No events and an outside check period far longer than the test: only our writers can
  // move the index.
  IngestServer server(fake.url(), {{"KB_PYTORCH_LLM_URL", fake.url()},
                                   {"KB_WIKI_CHECK_MS", "3600000"},
                                   {"KB_WIKI_EVENTS", "0"}});
  EXPECT_TRUE(chat_sources(server, "Walrusia qqchat").empty());

  ASSERT_EQ(server.upload({{"walrus.txt", "Walrusia 倉庫守則\n\nWalrusia 倉庫的搬運規定。\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("walrus"); })) << server.log();
  EXPECT_TRUE(lists(chat_sources(server, "Walrusia 盤點 qqchat"), "summaries/walrus.md")) << server.log();

  // A page dropped in by hand is not seen until the outside check looks.
  write_file(server.wiki() / "summaries" / "narwhal.md", page_text("Narwhalia 手冊", "Narwhalia 的潛水規定。"));
  EXPECT_FALSE(lists(chat_sources(server, "Narwhalia 潛水 qqchat"), "summaries/narwhal.md"));
}

TEST(LiveIndex, PagesChangedBehindTheServersBackAreFoundByEventOrByTheFallbackLook) {
  // By the event alone (a check period far longer than the test), and with events off by
  // the periodic look alone.
  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> ways = {
      {"event", {{"KB_WIKI_CHECK_MS", "3600000"}}},
      {"fallback", {{"KB_WIKI_CHECK_MS", "300"}, {"KB_WIKI_EVENTS", "0"}}},
  };
  for (const auto& [way, settings] : ways) {
    SCOPED_TRACE(way);
    FakeLlm fake = chat_and_build_fake();
    auto env = settings;
    env["KB_PYTORCH_LLM_URL"] = fake.url();
    IngestServer server(fake.url(), env);
    EXPECT_TRUE(chat_sources(server, "Narwhalia qqchat").empty());

    const fs::path page = server.wiki() / "summaries" / "narwhal.md";
    write_file(page, page_text("Narwhalia 手冊", "Narwhalia 的潛水規定。"));
    EXPECT_TRUE(eventually([&] { return lists(chat_sources(server, "Narwhalia 潛水 qqchat"), "summaries/narwhal.md"); },
                           10s));
    // Rewritten in place (same name, same folder): the new words are found, the old gone.
    write_file(page, page_text("Narwhalia 手冊", "Narwhalia 的冰層觀測紀錄。"));
    EXPECT_TRUE(eventually([&] { return lists(chat_sources(server, "冰層觀測 qqchat"), "summaries/narwhal.md"); }, 10s));
    fs::remove(page);
    EXPECT_TRUE(eventually(
        [&] { return !lists(chat_sources(server, "Narwhalia 冰層觀測 qqchat"), "summaries/narwhal.md"); }, 10s));
  }
}

// The map of the knowledge base the chat sent with its last request (titles-only mode).
std::string last_map_sent(const FakeLlm& fake) {
  const json requests = fake.requests_to("/v1/chat/completions");
  return requests.empty() ? "" : core::dump_compact(requests.back()["body"]);
}

bool sent(const std::string& map, const std::string& title) {
  return core::contains(map, "- " + title);
}

TEST(LiveIndex, AfterARestartTheOverviewComesFromTheSavedFileForEveryPageThatDidNotChange) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("qqchat", "好的。")})}}, "127.0.0.1", true);
  TempDir keep;
  const fs::path ws = keep / "ws";
  const fs::path summaries = ws / "wiki_default" / "summaries";
  // Titles only (the map), so the prompt lists every entry's title as the overview has it.
  const std::map<std::string, std::string> env = {{"KB_PYTORCH_LLM_URL", fake.url()}, {"KB_FULL_MAX_TOKENS", "1"}};
  for (const char* title : {"Alpha 手冊", "Beta 手冊", "Gamma 手冊"})
    write_file(summaries / (std::string(title).substr(0, 1) + ".md"), page_text(title, "內容。"));
  const fs::path saved = ws / ".overview.cache";
  {
    IngestServer first(fake.url(), env, {}, ws);
    ASSERT_TRUE(eventually([&] { return fs::exists(saved); })) << first.log();
  }
  // While the server is down. A page rewritten in place with its size and time kept: the
  // saved file is checked by name, size, time and inode, so its saved title stands (the
  // proof that the page was not read again). A page that grew, one removed, one added:
  // read as they are now.
  const fs::path a = summaries / "A.md";
  const auto a_time = fs::last_write_time(a);
  std::string a_text = read_file(a);
  for (size_t at; (at = a_text.find("Alpha")) != std::string::npos;) a_text.replace(at, 5, "Omega");
  {
    std::FILE* f = std::fopen(a.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(a_text.data(), 1, a_text.size(), f);
    std::fclose(f);
  }
  fs::last_write_time(a, a_time);
  write_file(summaries / "B.md", page_text("Betamax 手冊", "內容。"));
  fs::remove(summaries / "G.md");
  write_file(summaries / "D.md", page_text("Delta 手冊", "內容。"));
  {
    IngestServer second(fake.url(), env, {}, ws);
    chat_sources(second, "手冊 qqchat");
    const std::string map = last_map_sent(fake);
    EXPECT_TRUE(sent(map, "Alpha 手冊")) << map;
    EXPECT_FALSE(sent(map, "Omega 手冊")) << map;
    EXPECT_TRUE(sent(map, "Betamax 手冊")) << map;
    EXPECT_TRUE(sent(map, "Delta 手冊")) << map;
    EXPECT_FALSE(sent(map, "Gamma 手冊")) << map;
    EXPECT_FALSE(sent(map, "Beta 手冊")) << map;
  }
  // A damaged file is ignored: every page is read again.
  std::string bytes = read_file(saved);
  ASSERT_GT(bytes.size(), 200u);
  bytes[bytes.size() / 2] ^= 0x5A;
  write_file(saved, bytes);
  IngestServer third(fake.url(), env, {}, ws);
  chat_sources(third, "手冊 qqchat");
  const std::string map = last_map_sent(fake);
  EXPECT_TRUE(sent(map, "Omega 手冊")) << map;
  EXPECT_FALSE(sent(map, "Alpha 手冊")) << map;
}

// The saved index after a restart: pages changed while the server was down (rewritten in
// place, so the folder's own time stays, added, removed) are found as they are now, and
// what they no longer say is not.
TEST(LiveIndex, PagesChangedWhileTheServerWasDownAreFoundAfterTheRestart) {
  FakeLlm fake = chat_and_build_fake();
  TempDir keep;
  const fs::path ws = keep / "ws";
  const fs::path summaries = ws / "wiki_default" / "summaries";
  const std::map<std::string, std::string> env = {{"KB_PYTORCH_LLM_URL", fake.url()}};
  write_file(summaries / "narwhal.md", page_text("Narwhalia 手冊", "Narwhalia 的潛水規定。"));
  write_file(summaries / "otter.md", page_text("Otterine 手冊", "Otterine 的游泳規定。"));
  const fs::path saved = ws / ".search_index.cache";
  {
    IngestServer first(fake.url(), env, {}, ws);
    EXPECT_TRUE(lists(chat_sources(first, "Narwhalia 潛水 qqchat"), "summaries/narwhal.md"));
    ASSERT_TRUE(eventually([&] { return fs::exists(saved); })) << first.log();
  }
  const auto folder_time = fs::last_write_time(summaries);
  {
    std::FILE* f = std::fopen((summaries / "narwhal.md").c_str(), "w");  // in place: same inode
    ASSERT_NE(f, nullptr);
    const std::string text = page_text("Narwhalia 手冊", "Narwhalia 的冰層觀測紀錄與極光。");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(fs::last_write_time(summaries), folder_time) << "an edit in place leaves the folder's time";
  fs::remove(summaries / "otter.md");
  write_file(summaries / "walrus.md", page_text("Walrusia 手冊", "Walrusia 的倉庫盤點。"));

  IngestServer second(fake.url(), env, {}, ws);
  EXPECT_TRUE(lists(chat_sources(second, "冰層觀測 極光 qqchat"), "summaries/narwhal.md")) << second.log();
  EXPECT_FALSE(lists(chat_sources(second, "潛水規定 qqchat"), "summaries/narwhal.md"));
  EXPECT_TRUE(lists(chat_sources(second, "Walrusia 盤點 qqchat"), "summaries/walrus.md"));
  EXPECT_FALSE(lists(chat_sources(second, "Otterine 游泳 qqchat"), "summaries/otter.md"));
}

// The titles of the wiki list, by file.
std::map<std::string, std::string> wiki_titles(const IngestServer& server) {
  const HttpReply r = server.get("/api/wiki");
  EXPECT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> out;
  for (const auto& item : core::parse_json(r.body)) out[item.at("file")] = item.at("title");
  return out;
}

// The wiki list after a restart, from the catalogue saved beside the index: a title changed
// while the server was down (rewritten in place, of the same length), a page added and one
// removed show as they are now; a saved catalogue cut short loses nothing.
TEST(LiveIndex, TheWikiListAfterARestartShowsPagesAsTheyAreNow) {
  FakeLlm fake = chat_and_build_fake();
  TempDir keep;
  const fs::path ws = keep / "ws";
  const fs::path summaries = ws / "wiki_default" / "summaries";
  const std::map<std::string, std::string> env = {{"KB_PYTORCH_LLM_URL", fake.url()}};
  write_file(summaries / "narwhal.md", page_text("Narwhalia 手冊", "Narwhalia 的潛水規定。"));
  write_file(summaries / "otter.md", page_text("Otterine 手冊", "Otterine 的游泳規定。"));
  write_file(summaries / "seal.md", page_text("Sealand 手冊", "Sealand 的規定。"));
  const fs::path saved = ws / ".wiki_catalogue.cache";
  {
    IngestServer first(fake.url(), env, {}, ws);
    EXPECT_EQ(wiki_titles(first).at("narwhal.md"), "Narwhalia 手冊");
    ASSERT_TRUE(eventually([&] { return fs::exists(saved); })) << first.log();
  }
  {
    std::FILE* f = std::fopen((summaries / "narwhal.md").c_str(), "w");  // in place: same inode and size
    ASSERT_NE(f, nullptr);
    const std::string text = page_text("Narwhalib 手冊", "Narwhalia 的潛水規定。");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  fs::remove(summaries / "otter.md");
  write_file(summaries / "walrus.md", page_text("Walrusia 手冊", "Walrusia 的倉庫盤點。"));
  const std::map<std::string, std::string> now = {
      {"narwhal.md", "Narwhalib 手冊"}, {"seal.md", "Sealand 手冊"}, {"walrus.md", "Walrusia 手冊"}};
  {
    IngestServer second(fake.url(), env, {}, ws);
    EXPECT_EQ(wiki_titles(second), now) << second.log();
  }
  const std::string whole = read_file(saved);
  ASSERT_GT(whole.size(), 100u);
  write_file(saved, whole.substr(0, whole.size() / 2));
  IngestServer third(fake.url(), env, {}, ws);
  EXPECT_EQ(wiki_titles(third), now) << third.log();
}

}  // namespace
}  // namespace kb::test
