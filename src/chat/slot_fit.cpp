/*
 * Sizes a chat prompt and its reply in two units, our estimated tokens and the server's counted
 * ones, with a learned ratio converting between them. prompt_room copies the ratio into a
 * PromptRoom, whose methods then do plain arithmetic without the lock. When the server refuses a
 * prompt for size, room_after_refusal feeds the refusal's count back into the ratio table and
 * returns a corrected room for another try.
 */
#include "chat/slot_fit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "chat/context.h"
#include "core/text.h"
#include "llm/small_json.h"

namespace kb::chat {

namespace {

std::mutex ratio_mutex;
std::map<std::string, double> ratios;  // guarded by ratio_mutex, by server root

std::string root_of(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The share of a slot kept free besides the prompt and the reply: the ratio holds for the
// prompts it was learned from, and the next one's passages differ.
constexpr double kMarginShare = 0.06;
// The floor decides for slots of up to about 800 tokens, where six percent comes to less than 48.
constexpr int64_t kMarginMin = 48;
// The chat template's own tokens around each message.
constexpr int64_t kPerMessage = 8;

}  // namespace

double token_ratio(const std::string& server) {
  std::lock_guard lock(ratio_mutex);
  auto it = ratios.find(root_of(server));
  return it == ratios.end() ? PRIOR_TOKEN_RATIO : it->second;
}

bool token_ratio_known(const std::string& server) {
  std::lock_guard lock(ratio_mutex);
  return ratios.count(root_of(server)) > 0;
}

void learn_token_ratio(const std::string& server, int64_t estimated, int64_t counted) {
  if (estimated <= 0 || counted <= 0) return;
  // The clamp keeps a single odd count from pushing the ratio to an extreme that would starve or
  // overfill later prompts.
  const double seen = std::clamp(static_cast<double>(counted) / static_cast<double>(estimated), 0.2, 8.0);
  std::lock_guard lock(ratio_mutex);
  auto [it, fresh] = ratios.emplace(root_of(server), seen);
  // With 2.0 stored, a seen 3.0 gives 3.0 and a seen 1.0 gives 1.5.
  if (!fresh) it->second = seen >= it->second ? seen : (it->second + seen) / 2;
}

void forget_token_ratios() {
  std::lock_guard lock(ratio_mutex);
  ratios.clear();
}

int64_t PromptRoom::prompt_units() const {
  // Slot 8192, reply 2048 and ratio 2.0 give a margin of 491, 5653 tokens left and 2826 units.
  const int64_t margin = std::max<int64_t>(kMarginMin, static_cast<int64_t>(static_cast<double>(slot) * kMarginShare));
  const int64_t tokens = std::max<int64_t>(0, slot - reply - margin);
  return static_cast<int64_t>(std::floor(static_cast<double>(tokens) / ratio));
}

int64_t PromptRoom::block_context() const {
  const int64_t units = static_cast<int64_t>(std::floor(static_cast<double>(std::max<int64_t>(0, slot - reply)) / ratio));
  return std::max<int64_t>(128, units / 128 * 128);
}

int64_t PromptRoom::reply_budget(int64_t units, int64_t asked) const {
  // Rounded up so the prompt is not undercounted; the result is negative when the prompt overfills
  // the slot, and the 64 below then applies.
  const int64_t left = slot - static_cast<int64_t>(std::ceil(static_cast<double>(units) * ratio));
  return std::max<int64_t>(64, std::min(asked, left));
}

PromptRoom prompt_room(const std::string& server, const llm::ServedSlots& slots, int64_t max_tokens) {
  PromptRoom room;
  room.server = root_of(server);
  room.slot = slots.shared && slots.total_slots > 1 ? slots.n_ctx / 2 : slots.n_ctx;
  room.reply = std::min(max_tokens, std::max<int64_t>(256, room.slot / 4));
  room.ratio = token_ratio(server);
  room.shared = slots.shared && slots.total_slots > 1;
  return room;
}

PromptRoom room_after_refusal(const PromptRoom& room, const llm::ContextRefusal& refusal, int64_t units_sent) {
  learn_token_ratio(room.server, units_sent, refusal.prompt_tokens);
  PromptRoom out = room;
  // A refusal can shrink a known slot but not widen it. Going from slot 8192 with reply 2048 to a
  // context of 4096 cuts the reply to 1024.
  if (out.slot <= 0 || refusal.context < out.slot) {
    out.slot = refusal.context;
    out.reply = std::min(out.reply > 0 ? out.reply : refusal.context / 4, std::max<int64_t>(256, out.slot / 4));
  }
  out.ratio = token_ratio(room.server);
  return out;
}

int64_t message_units(const json& messages) {
  TokenCount count;
  int64_t n = 0;
  if (messages.is_array()) {
    for (const auto& m : messages) {
      // Counted before the type test, so a malformed item still costs its overhead, as it does in
      // tokenize_count.
      ++n;
      if (!m.is_object()) continue;
      auto c = m.find("content");
      if (c != m.end() && c->is_string()) count.add(c->get_ref<const std::string&>());
    }
  }
  return count.tokens() + n * kPerMessage;
}

std::optional<int64_t> tokenize_count(const std::string& server, const json& messages) {
  try {
    std::string joined;
    if (messages.is_array()) {
      for (const auto& m : messages) {
        if (!m.is_object()) continue;
        auto c = m.find("content");
        if (c != m.end() && c->is_string()) joined += c->get_ref<const std::string&>() + "\n";
      }
    }
    const auto parsed = llm::fetch_small_json(
        {.root = server, .route = "/tokenize", .body = json{{"content", joined}}, .step_timeout = 10.0, .max_bytes = 64 << 20});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto tokens = parsed->find("tokens");
    if (tokens == parsed->end() || !tokens->is_array()) return std::nullopt;
    return static_cast<int64_t>(tokens->size()) + static_cast<int64_t>(messages.size()) * kPerMessage;
  } catch (...) {
    // The count is optional, so a failed request or parse ends as no count and does not fail the
    // chat.
    return std::nullopt;
  }
}

}  // namespace kb::chat
