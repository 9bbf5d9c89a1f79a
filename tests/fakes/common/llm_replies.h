// Scripted LLM answers shared by the stand-ins that speak chat completions: OpenAI-compatible
// (SSE or one JSON object) and Gemini's native generateContent / streamGenerateContent,
// written from one REPLY object (see tests/fakes/fake_llm/README.md for its keys).
#pragma once

#include <cstdint>
#include <mutex>

#include "core/json.h"
#include "fake_server.h"

namespace kb::fake {

// The model a stand-in serves, named in its answers when neither the reply nor the
// request names one (default "fake-model").
void set_served_model(const std::string& name);

// Answers the request with the reply, in the protocol its path asks for.
void answer_reply(int fd, const Request& req, const json& reply);

// The context of a server's slots, as llama-server keeps it: `total` tokens, either split
// evenly among `slots` (each slot's n_ctx is total / slots) or, `unified`, one cache all
// slots share (each slot may take all of it, but prompts in flight together must fit).
// Safe to use from many threads.
class SlotContext {
 public:
  SlotContext(int64_t total, int64_t slots, bool unified);
  int64_t per_slot() const;
  // {"default_generation_settings": {"n_ctx"}, "total_slots"}, as GET /props reports them.
  json props() const;
  // The 400 body of a prompt over a slot's context (type exceed_context_size_error).
  json refusal(int64_t prompt_tokens) const;

  // A request's hold on the context while it is answered.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&&) = delete;
    ~Seat();
    bool admitted() const { return owner_ != nullptr; }
    // Admitted, but the shared cache cannot hold it beside the answers in flight: the
    // answer breaks off with an error event.
    bool overflows() const { return overflows_; }
    int64_t prompt_tokens() const { return prompt_; }

   private:
    friend class SlotContext;
    SlotContext* owner_ = nullptr;
    int64_t prompt_ = 0;
    bool overflows_ = false;
  };
  // A prompt over a slot's context is not admitted.
  Seat admit(const Request& req);

 private:
  const int64_t total_, slots_;
  const bool unified_;
  std::mutex mutex_;   // guards in_use_
  int64_t in_use_ = 0;  // prompt tokens of the answers in flight
};

// A prompt's size in tokens as the stand-ins count it, much as the real server's small
// vocabulary does: two for each CJK ideograph, one for every three other characters of the
// message texts (rounded up), and five for each message.
int64_t prompt_tokens(const Request& req);

// Answers with the reply the rules pick, or 500 {"error": "no rule"} when none matches.
// With a context, a prompt that does not fit a slot gets its 400 refusal instead, and one
// that overflows the shared cache breaks off mid-stream.
void answer_from_rules(int fd, const Request& req, RuleSet& rules, SlotContext* context = nullptr);

// How many streamed OpenAI-style answers ended because the client closed the connection
// (a stall answer always ends so).
int client_gone_count();

}  // namespace kb::fake
