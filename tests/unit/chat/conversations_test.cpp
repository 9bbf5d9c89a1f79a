/*
 * Checks how chat conversations, one JSON file each, are named, saved, listed, pruned and deleted.
 * Each folder test works on real files in its own temporary directory, some written by
 * save_conversation and some put straight on disk, so that times and damaged contents can be
 * chosen. Results are read back from the folder or taken from the ids that pruning and deleting
 * return. The steps of a test build on the files left by earlier ones, so their order matters.
 */
#include "chat/conversations.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "support.h"

namespace kb::chat {
namespace {

using test::TempDir;
using test::write_file;

// Bypasses save_conversation, which stamps the current time: the list, prune and delete tests need
// dates of their own choosing.
void stored(const fs::path& dir, const std::string& id, const std::string& updated) {
  fs::create_directories(dir);
  write_file(dir / (id + ".json"),
             json{{"id", id}, {"title", id}, {"messages", json::array()}, {"updated", updated}}.dump());
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["id"]);
  return out;
}

TEST(ConversationNames, IdAndUserForms) {
  for (const std::string ok : std::vector<std::string>{"a", "A-b_9", std::string(64, 'x')}) EXPECT_TRUE(valid_conversation_id(ok)) << ok;
  // A trailing newline is refused too, and 65 characters is one past the longest id accepted
  // above.
  for (const std::string bad : std::vector<std::string>{"", "a.b", std::string(65, 'x'), "abc\n", "a/b", "..", "a b", "ä"}) {
    EXPECT_FALSE(valid_conversation_id(bad)) << bad;
  }
  // Dots are fine inside a user name, even at its end; it is the whole names . and .. that are
  // refused below.
  for (const std::string ok : std::vector<std::string>{"local", "a.b@c-d_e", "x.."}) EXPECT_TRUE(valid_chat_user(ok)) << ok;
  for (const std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string(65, 'u'), "名字"}) {
    EXPECT_FALSE(valid_chat_user(bad)) << bad;
    EXPECT_FALSE(chat_folder("/ws", bad).has_value());
  }
  EXPECT_EQ(*chat_folder("/ws", "alice"), fs::path("/ws/chats/alice"));
}

TEST(Conversations, SaveListReplaceAndSkipForeignFiles) {
  TempDir ws;
  const fs::path dir = ws / "chats" / "alice";
  EXPECT_TRUE(list_conversations(dir).empty());
  const json messages = json::array({{{"role", "user"}, {"content", "你好"}, {"extra", {1, 2}}}});
  auto r = save_conversation(dir, "c1", std::string(300, 't'), messages, 200);
  EXPECT_TRUE(r.pruned.empty());
  const json saved = core::parse_json(test::read_file(dir / "c1.json"));
  EXPECT_EQ(saved["title"].get<std::string>().size(), 200u);
  EXPECT_EQ(saved["messages"], messages);
  EXPECT_EQ(saved["updated"].get<std::string>().size(), 19u);
  EXPECT_EQ(test::read_file(dir / "c1.json").find('\n'), std::string::npos);  // not indented

  // Other files in the folder are ignored by the list.
  write_file(dir / "broken.json", "{not json");
  write_file(dir / "array.json", "[1]");
  write_file(dir / "nomsg.json", "{\"messages\": 3}");
  write_file(dir / "notes.txt", "{}");
  stored(dir, "old", "2020-01-01T00:00:00");
  // Holds neither id nor time: the list takes the id from the file name and sorts the entry last.
  write_file(dir / "nodate.json", "{\"messages\": []}");
  EXPECT_EQ(ids_of(list_conversations(dir)), (std::vector<std::string>{"c1", "old", "nodate"}));

  // Saving an existing id replaces its file, so the list stays at three entries. An empty message
  // array still makes a conversation.
  save_conversation(dir, "c1", "second", json::array(), 200);
  const json list = list_conversations(dir);
  EXPECT_EQ(list[0]["title"], "second");
  EXPECT_EQ(list.size(), 3u);
}

TEST(Conversations, PruneKeepsNewestAndTheOneJustSaved) {
  TempDir ws;
  const fs::path dir = ws / "c";
  stored(dir, "b", "2021-01-01T00:00:00");
  stored(dir, "a", "2021-01-01T00:00:00");
  stored(dir, "z", "2022-01-01T00:00:00");
  write_file(dir / "junk.json", "not a conversation");
  // Newest first, ties by file name: z, a, b; the third goes.
  EXPECT_EQ(prune_conversations(dir, 2), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(fs::exists(dir / "junk.json"));
  // A save carries the newest time: of z and a, a (older) goes.
  auto r = save_conversation(dir, "new", "", json::array(), 2);
  EXPECT_EQ(r.pruned, (std::vector<std::string>{"a"}));
  // The conversation just saved is kept even when its time sorts it last.
  stored(dir, "future1", "2999-01-01T00:00:00");
  stored(dir, "future2", "2999-01-02T00:00:00");
  // By time the order is future2, future1, new, z. The protected new takes one of the two places
  // and future2 the other; the removed ids come back newest first.
  EXPECT_EQ(prune_conversations(dir, 2, "new"), (std::vector<std::string>{"future1", "z"}));
  EXPECT_TRUE(fs::exists(dir / "new.json"));
  // 0 or less keeps everything.
  stored(dir, "more", "2000-01-01T00:00:00");
  EXPECT_TRUE(prune_conversations(dir, 0).empty());
  EXPECT_TRUE(prune_conversations(dir, -1).empty());
}

TEST(Conversations, DeleteOneAllAndMissing) {
  TempDir ws;
  const fs::path dir = ws / "c";
  stored(dir, "a", "2021");
  stored(dir, "b", "2022");
  write_file(dir / "other.json", "{}");
  EXPECT_TRUE(delete_conversation(dir, "nothere").empty());
  EXPECT_EQ(delete_conversation(dir, "a"), (std::vector<std::string>{"a"}));
  EXPECT_THROW(delete_conversation(dir, "../a"), std::invalid_argument);
  // A directory under a conversation's file name is an error when asked for by id, while
  // delete_all_conversations below passes over it.
  fs::create_directories(dir / "folder.json");
  EXPECT_THROW(delete_conversation(dir, "folder"), std::runtime_error);
  EXPECT_EQ(delete_all_conversations(dir), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(fs::exists(dir / "other.json"));
  EXPECT_TRUE(delete_all_conversations(ws / "none").empty());
}

TEST(Conversations, OverlappingSavesLeaveWholeFiles) {
  TempDir ws;
  const fs::path dir = ws / "c";
  std::vector<std::thread> threads;
  // Six threads share one id and have one each of their own, which makes 1 + 6 = 7 files. The
  // limit of 0 turns pruning off, so that count is exact.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        save_conversation(dir, "same", "t" + std::to_string(t), json::array({std::string(2000, 'a' + t)}), 0);
        save_conversation(dir, "c" + std::to_string(t), "", json::array(), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  const json list = list_conversations(dir);
  EXPECT_EQ(list.size(), 7u);
  EXPECT_TRUE(fs::exists(dir / "same.json"));
  // Which save came last is left open; the file only has to be one complete JSON text.
  EXPECT_TRUE(core::try_parse_json(test::read_file(dir / "same.json")).has_value());
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(core::is_temp_name(e.path().filename().string()));
}

}  // namespace
}  // namespace kb::chat
