// The room of a chat in a server's slot and the ratio of the server's tokens to ours.
#include "chat/slot_fit.h"

#include <gtest/gtest.h>

namespace kb::chat {
namespace {

TEST(TokenRatio, RisesAtOnceAndFallsHalfwayPerServer) {
  forget_token_ratios();
  const std::string a = "http://127.0.0.1:1/", b = "http://127.0.0.1:2";
  EXPECT_FALSE(token_ratio_known(a));
  EXPECT_DOUBLE_EQ(token_ratio(a), PRIOR_TOKEN_RATIO);
  learn_token_ratio(a, 1000, 2200);  // Chinese text: more than two tokens a character
  EXPECT_TRUE(token_ratio_known("http://127.0.0.1:1"));  // the same server, without the slash
  EXPECT_DOUBLE_EQ(token_ratio(a), 2.2);
  learn_token_ratio(a, 1000, 800);   // an English prompt does not undo it at once
  EXPECT_DOUBLE_EQ(token_ratio(a), 1.5);
  learn_token_ratio(a, 1000, 3000);
  EXPECT_DOUBLE_EQ(token_ratio(a), 3.0);
  EXPECT_DOUBLE_EQ(token_ratio(b), PRIOR_TOKEN_RATIO);
  learn_token_ratio(b, 0, 100);  // nothing to learn from
  learn_token_ratio(b, 100, 0);
  EXPECT_FALSE(token_ratio_known(b));
  forget_token_ratios();
}

TEST(PromptRoom, OneSlotOrHalfASharedCacheLessTheReplyAndAMargin) {
  forget_token_ratios();
  struct Case {
    llm::ServedSlots slots;
    int64_t max_tokens;
    int64_t slot, reply, units;
  };
  const std::vector<Case> cases = {
      // 4,096 per slot: a quarter for the reply, 6 % margin, by the prior ratio of 2.
      {{4096, 2, false}, 4096, 4096, 1024, (4096 - 1024 - 245) / 2},
      // A short reply asked for keeps only that.
      {{16384, 2, false}, 300, 16384, 300, (16384 - 300 - 983) / 2},
      // Four slots sharing 32,768: half of it, leaving room for the other work.
      {{32768, 4, true}, 4096, 16384, 4096, (16384 - 4096 - 983) / 2},
      // A single slot is never shared.
      {{1024, 1, true}, 4096, 1024, 256, (1024 - 256 - 61) / 2},
  };
  for (const auto& c : cases) {
    const PromptRoom room = prompt_room("http://127.0.0.1:9", c.slots, c.max_tokens);
    EXPECT_EQ(room.slot, c.slot) << c.slots.n_ctx;
    EXPECT_EQ(room.reply, c.reply) << c.slots.n_ctx;
    EXPECT_EQ(room.prompt_units(), c.units) << c.slots.n_ctx;
  }
  // The reply budget is what the slot leaves after the prompt, at most what was asked, at
  // least 64.
  const PromptRoom room = prompt_room("http://127.0.0.1:9", {4096, 2, false}, 4096);
  EXPECT_EQ(room.reply_budget(1000, 4096), 4096 - 2000);
  EXPECT_EQ(room.reply_budget(1000, 500), 500);
  EXPECT_EQ(room.reply_budget(2100, 4096), 64);
  // The block's context moves in steps, so a small change of the ratio keeps the block.
  EXPECT_EQ(room.block_context(), (4096 - 1024) / 2 / 128 * 128);
}

TEST(PromptRoom, ARefusalTeachesTheRatioAndNarrowsTheSlot) {
  forget_token_ratios();
  const PromptRoom room = prompt_room("http://127.0.0.1:9", {8192, 1, false}, 4096);
  // The server counted 5,950 tokens where we estimated 2,000, in a context of 4,096.
  const PromptRoom after = room_after_refusal(room, {5950, 4096}, 2000);
  EXPECT_DOUBLE_EQ(after.ratio, 2.975);
  EXPECT_EQ(after.slot, 4096);
  EXPECT_EQ(after.reply, 1024);
  EXPECT_LT(after.prompt_units() * after.ratio, 4096 - after.reply);
  forget_token_ratios();
}

TEST(MessageUnits, EveryTextAndEachMessagesTemplate) {
  const json messages = json::array({{{"role", "system"}, {"content", "機房巡檢"}},
                                     {{"role", "user"}, {"content", "abcdefgh"}}});
  EXPECT_EQ(message_units(messages), 4 + 2 + 2 * 8);
  EXPECT_EQ(message_units(json::array()), 0);
}

}  // namespace
}  // namespace kb::chat
