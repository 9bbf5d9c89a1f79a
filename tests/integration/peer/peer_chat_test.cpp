// The chat against the real llama.cpp server: every question fits one slot in the server's
// own tokens at 4,096 and 16,384 tokens per slot, in both languages; a question that alone
// is over the slot ends with the server's reason; an answer cut by other work on a shared
// cache tells the user to wait; a sleeping server wakes for the next question.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/text.h"
#include "peer_rig.h"

namespace kb::test {
namespace {

struct SlotCase {
  const char* name;
  std::vector<std::string> args;  // -c and -np of the server
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class PeerChatSlots : public ::testing::TestWithParam<SlotCase> {};

// A Chinese wiki of 13 long documents and an English one of 10, each asked a content
// question in Chinese and in English. The passages alone once took 16,000 characters:
// twice the tokens of a 16,384-token slot in Chinese, more than a 4,096-token slot in
// English.
TEST_P(PeerChatSlots, ContentQuestionsInBothLanguagesAreAnsweredOnBothWikis) {
  PEER_DIR_OR_SKIP(dir);
  LlamaPeer peer(dir, GetParam().args);
  struct Wiki {
    std::string lang;
    int docs;
    size_t chars;
    std::vector<std::pair<std::string, std::string>> questions;  // (answer language, question)
  };
  const std::vector<Wiki> wikis = {
      {"zh", 13, 2600, {{"zh", "機房巡檢的規定是什麼?請詳細說明巡檢的頻率與紀錄方式。"},
                        {"en", "What are the 巡檢 rules of the server room, and how are they recorded?"}}},
      {"en", 10, 3200, {{"en", "What do the rules say about the inspection of the server room?"},
                        {"zh", "inspection 的規定是什麼?請說明巡檢的頻率。"}}}};
  for (const auto& wiki : wikis) {
    TempDir tmp;
    write_wiki(tmp / "ws", wiki.lang, wiki.docs, wiki.chars);
    KbServerOptions o = peer_options(peer.url(), wiki.lang, false);
    o.workspace = tmp / "ws";
    KbServer server(o);
    for (const auto& [lang, question] : wiki.questions) {
      const auto records = chat(server, {{"message", question}, {"lang", lang}});
      ASSERT_FALSE(records.empty()) << wiki.lang << " wiki, " << lang << ": no answer";
      // Answered: the model's words came. (Its word salad may still trip the server's own
      // output parser at the end, which is not about the prompt.)
      EXPECT_TRUE(answered(records)) << GetParam().name << ", " << wiki.lang << " wiki, asked in " << lang << ": "
                                     << describe(records) << "\n"
                                     << server.log().substr(0, 2000);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slots, PeerChatSlots,
                         ::testing::Values(SlotCase{"4096 per slot", {"-c", "8192", "-np", "2"}},
                                           SlotCase{"16384 per slot", {"-c", "32768", "-np", "2"}}),
                         [](const auto& info) { return std::string(info.param.args[1] == "8192" ? "Slot4096" : "Slot16384"); });

TEST(PeerChat, AQuestionOverTheSlotEndsWithTheServersReason) {
  PEER_DIR_OR_SKIP(dir);
  LlamaPeer peer(dir, {"-c", "2048", "-np", "2"});
  TempDir tmp;
  write_wiki(tmp / "ws", "zh", 3, 800);
  KbServerOptions o = peer_options(peer.url(), "zh", false);
  o.workspace = tmp / "ws";
  KbServer server(o);
  // The question is never shortened: 700 characters are 1,400 tokens, past a slot of 1,024.
  std::string question = "請說明巡檢規定:";
  while (core::cp_length(question) < 700) question += "機房每日巡檢兩次並填寫紀錄。";
  const auto records = chat(server, {{"message", question}, {"lang", "zh"}});
  ASSERT_FALSE(records.empty());
  const std::string error = records.back().value("error", "");
  EXPECT_TRUE(core::contains(error, "exceeds the available context size (1024 tokens)")) << describe(records);
  EXPECT_FALSE(records.back().contains("done"));
}

TEST(PeerChat, AnAnswerCutByOtherWorkOnASharedCacheTellsTheUserToWait) {
  PEER_DIR_OR_SKIP(dir);
  // Four slots sharing 3,072 tokens; a model that never stops by itself.
  LlamaPeer peer(dir, {"-c", "3072"}, "tiny-noeos.gguf");
  TempDir tmp;
  write_wiki(tmp / "ws", "en", 2, 600);
  KbServerOptions o = peer_options(peer.url(), "en", false);
  o.workspace = tmp / "ws";
  KbServer server(o);
  // The other work: an answer of 1,700 tokens beside ours.
  auto other = std::async(std::launch::async, [&] { return direct_completion(peer.port(), "Tell a long story.", 1700); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto records = chat(server, {{"message", "What do the rules say about the inspection?"},
                                     {"lang", "en"},
                                     {"max_tokens", 1700}});
  const std::string theirs = other.get();
  ASSERT_FALSE(records.empty());
  const bool ours_cut = records.back().contains("error");
  const bool theirs_cut = core::contains(theirs, "\"error\"");
  if (ours_cut) {
    // The server ends a cut answer with its own words: the full context, or its output
    // parser refusing what was cut.
    const std::string error = records.back()["error"];
    EXPECT_TRUE(core::contains(error, "please ask again in a moment")) << error;
  } else {
    EXPECT_EQ(records.back().value("done", false), true) << describe(records);
  }
  EXPECT_TRUE(ours_cut || theirs_cut) << "neither answer ran into the other: " << describe(records);
}

TEST(PeerChat, ASleepingServerWakesForTheNextQuestion) {
  PEER_DIR_OR_SKIP(dir);
  LlamaPeer peer(dir, {"-c", "8192", "-np", "2", "--sleep-idle-seconds", "1"});
  TempDir tmp;
  write_wiki(tmp / "ws", "zh", 3, 800);
  KbServerOptions o = peer_options(peer.url(), "zh", false);
  o.workspace = tmp / "ws";
  KbServer server(o);
  bool asleep = false;
  for (int i = 0; i < 100 && !asleep; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto props = core::try_parse_json(http_get(peer.port(), "/props").body);
    asleep = props && props->is_object() && props->value("is_sleeping", false);
  }
  ASSERT_TRUE(asleep) << peer.log();
  const auto records = chat(server, {{"message", "機房巡檢的規定是什麼?"}, {"lang", "zh"}});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("done", false), true) << describe(records);
}

}  // namespace
}  // namespace kb::test
