// A chat fitted into one slot of the llama.cpp server that answers it, counted in the
// server's own tokens.
//
// approx_tokens is our estimate of a text's tokens; the server's tokenizer counts otherwise
// (a small vocabulary spends about two tokens on a Chinese character). The ratio of the
// server's count to our estimate is learned for each server from what it reports: the
// prompt tokens of every answer, the count in a refusal for size, and, before the first
// answer, its /tokenize count of the prompt. Until then PRIOR_TOKEN_RATIO stands in.
//
// The room of a chat is one slot's context (half of it where the slots share one cache,
// so that a build call or another chat fits beside it), less what is kept for the reply
// and a margin, turned into our estimate's units by the ratio.
//
// Thread-safety: the learned ratios are one table guarded by ratio_mutex in the source;
// everything else holds no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "llm/errors.h"
#include "llm/health.h"

namespace kb::chat {

inline constexpr double PRIOR_TOKEN_RATIO = 2.0;

// Server tokens per estimated token for the server at `server` (a root URL).
double token_ratio(const std::string& server);
// Whether the server has told a count yet.
bool token_ratio_known(const std::string& server);
// What the server counted for a prompt of `estimated` tokens of ours. A higher ratio is
// taken at once, a lower one halfway, so a prompt in another script does not undo it.
void learn_token_ratio(const std::string& server, int64_t estimated, int64_t counted);
// Forgets every learned ratio (tests).
void forget_token_ratios();

struct PromptRoom {
  std::string server;  // the root URL of the server whose slot this is
  int64_t slot = 0;    // server tokens one chat may fill, prompt and reply together
  int64_t reply = 0;   // server tokens kept for the reply
  double ratio = PRIOR_TOKEN_RATIO;
  bool shared = false;  // the server's slots share one cache

  // Estimated tokens the prompt's texts may take together.
  int64_t prompt_units() const;
  // The context the knowledge-base block is budgeted for, in estimated tokens: the slot
  // less the reply, by the ratio, rounded down to a whole 128, so that a small change of
  // the ratio keeps the block (and the server's prompt cache) as it was.
  int64_t block_context() const;
  // The reply budget for a prompt of `units` estimated tokens: what the slot has left
  // after it, at most `asked` and at least 64.
  int64_t reply_budget(int64_t units, int64_t asked) const;
};

// The room of a chat on the server at `server` whose slots are as reported, for a reply of
// at most `max_tokens`.
PromptRoom prompt_room(const std::string& server, const llm::ServedSlots& slots, int64_t max_tokens);
// The same room after a refusal for size: the slot is at most what the refusal names and
// the ratio has been learned from its count.
PromptRoom room_after_refusal(const PromptRoom& room, const llm::ContextRefusal& refusal, int64_t units_sent);

// Estimated tokens of every message text of an OpenAI-form message list.
int64_t message_units(const json& messages);
// The server's own count of the message texts (POST /tokenize), nothing when it does not
// answer one.
std::optional<int64_t> tokenize_count(const std::string& server, const json& messages);

}  // namespace kb::chat
