// Saved conversations through a real kb-server: the owner comes from the session (the
// local administrator while sign-in is off), ids are checked, saves replace atomically,
// the oldest beyond KB_CHAT_KEEP are pruned, and deletes answer what they removed.
#include <gtest/gtest.h>

#include "chat_server.h"
#include "fake_llm_process.h"

namespace kb::test {
namespace {

// Keeps the order of the list as answered, so a caller that doesn't care about order has to sort.
// An entry whose "id" is absent or not a string makes the conversion throw and fails the test.
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["id"]);
  return out;
}

TEST(ChatsRoutes, SaveListPruneAndDeleteForTheSessionsOwner) {
  // A limit of 2 lets the third conversation trigger pruning.
  ChatServer server(dead_url(), {{"KB_CHAT_KEEP", "2"}});
  const fs::path folder = server.root() / "chats" / "local";
  EXPECT_EQ(core::parse_json(server.get("/api/chats").body), (json{{"conversations", json::array()}}));

  const json messages = json::array({{{"role", "user"}, {"content", "你好"}, {"ts", 1}}});
  // Two things are checked at once: the 300-character title must come back cut to 200, and the
  // "user" and "username" fields must have no effect, so no folder for bob may appear.
  auto r = server.post("/api/chats/save",
                       {{"id", "c1"}, {"title", std::string(300, 't')}, {"messages", messages}, {"user", "bob"},
                        {"username", "bob"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(core::parse_json(r.body), (json{{"ok", true}, {"id", "c1"}, {"pruned", json::array()}}));
  EXPECT_FALSE(fs::exists(server.root() / "chats" / "bob"));
  const json stored = core::parse_json(read_file(folder / "c1.json"));
  EXPECT_EQ(stored["title"].get<std::string>().size(), 200u);
  EXPECT_EQ(stored["messages"], messages);

  // An older conversation is the one pruned when a third arrives.
  write_file(folder / "old.json", R"({"id": "old", "title": "", "messages": [], "updated": "2000-01-01T00:00:00"})");
  // This file doesn't parse as JSON. It must be neither pruned nor listed, and must not make the
  // save or the listing fail.
  write_file(folder / "notes.json", "not a conversation");
  // With c1, old and c2 there are three conversations against a limit of 2, so exactly one goes:
  // old, whose "updated" is from 2000. The missing title is accepted.
  r = server.post("/api/chats/save", {{"id", "c2"}, {"messages", json::array()}});
  EXPECT_EQ(core::parse_json(r.body)["pruned"], json::array({"old"}));
  EXPECT_TRUE(fs::exists(folder / "notes.json"));
  auto list = core::parse_json(server.get("/api/chats").body)["conversations"];
  auto got = ids(list);
  // Sorted so that the check doesn't depend on the order in which the server lists them.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2"}));

  // Deleting an unknown id is a success that removed nothing, not an error.
  r = server.post("/api/chats/delete", {{"id", "nothere"}});
  EXPECT_EQ(core::parse_json(r.body), (json{{"ok", true}, {"removed", json::array()}}));
  r = server.post("/api/chats/delete", {{"id", "c1"}});
  EXPECT_EQ(core::parse_json(r.body), (json{{"ok", true}, {"removed", json::array({"c1"})}}));
  // "all" takes precedence over "id": an id with a dot is refused on its own, yet here the request
  // succeeds and removes c2, the only one left.
  r = server.post("/api/chats/delete", {{"all", true}, {"id", "x.y"}});
  EXPECT_EQ(core::parse_json(r.body), (json{{"ok", true}, {"removed", json::array({"c2"})}}));
  EXPECT_TRUE(core::parse_json(server.get("/api/chats").body)["conversations"].empty());
}

TEST(ChatsRoutes, RefusesMalformedIdsMessagesAndBodies) {
  ChatServer server(dead_url());
  const std::vector<json> bad_ids = {"a.b", std::string(65, 'x'), "abc\n", "../x", "", 5, nullptr};
  for (const auto& id : bad_ids) {
    json body = {{"messages", json::array()}};
    // The null entry covers two cases: the save omits "id" altogether, while the delete below
    // sends it as an explicit null.
    if (!id.is_null()) body["id"] = id;
    auto r = server.post("/api/chats/save", body, "en");
    EXPECT_EQ(r.status, 400) << id.dump();
    EXPECT_EQ(core::parse_json(r.body)["error"], "Malformed conversation id") << id.dump();
    r = server.post("/api/chats/delete", {{"id", id}}, "zh");
    EXPECT_EQ(r.status, 400) << id.dump();
    EXPECT_EQ(core::parse_json(r.body)["error"], "對話 id 格式不合");
  }
  // The id is well formed here, so the 400 can only come from "messages" being a string.
  auto r = server.post("/api/chats/save", {{"id", "ok1"}, {"messages", "text"}}, "zh");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(core::parse_json(r.body)["error"], "messages 必須是陣列");
  // A body that doesn't parse gets the same English text even when the request asks for zh, unlike
  // the errors above.
  for (const char* path : {"/api/chats/save", "/api/chats/delete"}) {
    r = server.post_raw(path, "{broken", "zh");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(core::parse_json(r.body), (json{{"error", "invalid json"}}));
  }
  EXPECT_FALSE(fs::exists(server.root() / "chats" / "local" / "ok1.json"));
}

}  // namespace
}  // namespace kb::test

namespace kb::test {
namespace {

// One account's saved conversations stay within KB_CHAT_QUOTA_MB together: a save beyond
// it answers 413 and writes nothing; replacing a conversation counts only its new size,
// and deleting old ones makes room again.
TEST(ChatsRoutes, SavesBeyondTheAccountsByteQuotaAnswer413) {
  ChatServer server(dead_url(), {{"KB_CHAT_QUOTA_MB", "1"}});
  const fs::path folder = server.root() / "chats" / "local";
  // `bytes` is the length of the message text alone; the JSON around it makes the saved
  // conversation slightly larger, so the sizes below keep clear of the limit.
  auto save = [&](const std::string& id, size_t bytes, const std::string& lang = "en") {
    const json messages = json::array({{{"role", "user"}, {"content", std::string(bytes, 'm')}}});
    return server.post("/api/chats/save", {{"id", id}, {"messages", messages}}, lang);
  };
  // Two saves of 400 KB make about 800 KB, which fits in 1 MB; a third would make about 1200 KB.
  ASSERT_EQ(save("a", 400 << 10).status, 200);
  ASSERT_EQ(save("b", 400 << 10).status, 200);
  const std::string a_before = read_file(folder / "a.json");

  const auto over = save("c", 400 << 10);
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(core::parse_json(over.body)["error"],
            "Saved conversations would exceed the 1 MB allowed per account; delete older ones first");
  EXPECT_FALSE(fs::exists(folder / "c.json"));
  // At 1100 KB the new size alone is over the limit, so leaving the old "a" out of the count can't
  // help.
  const auto too_big = save("a", 1100 << 10, "zh");
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(core::parse_json(too_big.body)["error"], "已保存的對話超過每個帳號 1 MB 的上限,請先刪除舊對話");
  EXPECT_EQ(read_file(folder / "a.json"), a_before) << "a refused save leaves the old conversation";

  // 500 KB beside the 400 KB of "b" is about 900 KB and fits. If the old 400 KB of "a" still
  // counted, the sum would be about 1300 KB and the save would be refused.
  EXPECT_EQ(save("a", 500 << 10).status, 200) << "a replaced conversation counts its new size only";
  ASSERT_EQ(server.post("/api/chats/delete", {{"id", "b"}}).status, 200);
  EXPECT_EQ(save("c", 400 << 10).status, 200);
}

}  // namespace
}  // namespace kb::test
