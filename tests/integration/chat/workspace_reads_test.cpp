// What the chat reads of the workspace, against a real kb-server with fake-llm as its
// backend: a symbolic link in the staging folder or a wiki folder that leads out of it is
// never read (not into the index, the knowledge-base block, the raw backfill nor the
// reference lookup's vocabulary), while a link that stays inside is; and a page saved
// while a burst of chats runs is found by the next chat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chat_server.h"
#include "fake_llm_process.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// `head_delay_ms`: how long each answer waits before it starts.
json script(int head_delay_ms = 0) {
  json reply = {{"content", "ok"}, {"pieces", 1}};
  if (head_delay_ms > 0) reply["head_delay_ms"] = head_delay_ms;
  return {{"health", 200},
          {"rules", json::array({{{"path", "/v1/chat/completions"}, {"replies", json::array({reply})}}})}};
}

json chat_calls(const FakeLlm& fake) { return fake.requests_to("/v1/chat/completions"); }

std::vector<std::string> source_titles(const HttpReply& r) {
  std::vector<std::string> out;
  const json done = json::parse(r.body);
  for (const auto& s : done["sources"]) out.push_back(s["title"]);
  return out;
}

TEST(ChatWorkspaceReads, LinksOutOfTheirFolderAreNeverReadLinksInsideAre) {
  FakeLlm fake(script());
  ChatServer server(fake.url(), {{"KB_WIKI_CHECK_MS", "0"}});
  const fs::path ws = server.root();
  const fs::path wiki = ws / "wiki_default";
  // Something outside the workspace that a page would give away.
  const fs::path secret = server.tmp() / "outside" / "users.md";
  write_file(secret,
             "---\ntype: summary\nsource: accounts.pdf\nname: accounts\n---\n\n# accounts\n\n## iterations salt\n\n"
             "iterations salt hash admin QUOLVEXSECRET 刷卡\n");
  // The index is built before the links appear, so they come in through the change feeds.
  ASSERT_EQ(server.post("/api/chat", {{"message", "門禁"}, {"stream", false}}).status, 200);

  fs::create_symlink(secret, ws / "staging" / "accounts.md");
  fs::create_symlink(secret, wiki / "summaries" / "leak.md");
  fs::create_symlink(secret, wiki / "entities" / "oracle.md");
  fs::create_symlink(secret, wiki / "concepts" / "oracle.md");
  fs::create_symlink(secret, wiki / "enrichments" / "oracle__from_x.md");
  fs::create_directories(server.tmp() / "outside" / "dir");
  fs::create_symlink(server.tmp() / "outside", ws / "staging" / "outside_dir.md");
  // A link that stays inside its folder reads like the page it names.
  fs::create_symlink(ws / "staging" / "safety_rules.md", ws / "staging" / "inner.md");

  const std::vector<json> questions = {
      {{"message", "iterations salt hash admin 刷卡 門禁"}, {"stream", false}},
      // A code request: raw backfill and the reference lookup of defined names too.
      {{"message", "請給 xml 範例:iterations salt hash admin 刷卡"}, {"stream", false}},
      {{"message", "accounts oracle leak"}, {"stream", false}},
  };
  bool inner_found = false;
  for (int round = 0; round < 50 && !inner_found; ++round) {
    for (const auto& q : questions) {
      const HttpReply r = server.post("/api/chat", q);
      ASSERT_EQ(r.status, 200) << r.body;
      for (const auto& title : source_titles(r)) {
        EXPECT_EQ(title.find("accounts"), std::string::npos) << title;
        EXPECT_EQ(title.find("oracle"), std::string::npos) << title;
        EXPECT_EQ(title.find("leak"), std::string::npos) << title;
        inner_found = inner_found || title.rfind("inner", 0) == 0;
      }
    }
    if (!inner_found) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(inner_found) << "the link inside the staging folder was never indexed";
  const std::string sent = chat_calls(fake).dump();
  EXPECT_EQ(sent.find("QUOLVEXSECRET"), std::string::npos);
}

TEST(ChatWorkspaceReads, APageSavedDuringABurstOfChatsIsFoundByTheNextOne) {
  // Each answer takes a while, so the burst lasts well past the save however busy the
  // machine is.
  FakeLlm fake(script(100));
  ChatServer server(fake.url());
  constexpr int kClients = 8, kEach = 6;
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        if (server.post("/api/chat", {{"message", "機房巡檢 門禁"}, {"stream", false}}).status != 200) ++failed;
        ++done;
      }
    });
  // Saved once the burst is under way (some answers given, most still to come).
  while (done < kClients) std::this_thread::yield();
  const HttpReply saved = server.post(
      "/api/wiki/save",
      {{"file", "safety_rules.md"}, {"data", {{"summary", "機房新增 zorblaxium 感測器的巡檢規定。"}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_LT(done.load(), kClients * kEach) << "the save came after the burst";
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);

  const HttpReply next = server.post("/api/chat", {{"message", "zorblaxium 感測器"}, {"stream", false}});
  ASSERT_EQ(next.status, 200) << next.body;
  bool found = false;
  const json answer = json::parse(next.body);
  for (const auto& s : answer["sources"]) found = found || s["file"] == "summaries/safety_rules.md";
  EXPECT_TRUE(found) << next.body;
  const json calls = chat_calls(fake);
  EXPECT_NE(calls.back()["body"].dump().find("zorblaxium"), std::string::npos);
}

}  // namespace
}  // namespace kb::test
