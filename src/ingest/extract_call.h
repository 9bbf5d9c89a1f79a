// One extraction call: the JSON cut-out of a model reply and the retry rule shared by
// every extraction (generic, chunk, product, type profile, focused).
//
// The call itself is a function passed in (CallFn), so the units built on this one can be
// tested and reused without knowing the LLM client; extraction.h adapts the real client.
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace kb::ingest {

// A model's answer as the extraction sees it.
struct LlmReply {
  std::string text;                          // reasoning already stripped
  std::optional<std::string> finish_reason;  // "length": cut at the token budget
  // Cut ("length") before the budget was spent: the server's context ran full, and a
  // larger budget cannot help.
  bool context_full = false;
};

// A call the backend refused while it is up (a 4xx answer): the request is at fault, and
// waiting for the backend cannot help. context_exceeded: the prompt does not fit the
// server's context (a smaller piece may).
class CallRefused : public std::runtime_error {
 public:
  CallRefused(const std::string& what, bool context_exceeded, int64_t prompt_tokens = 0, int64_t context = 0)
      : std::runtime_error(what), context_exceeded_(context_exceeded), prompt_tokens_(prompt_tokens), context_(context) {}
  bool context_exceeded() const { return context_exceeded_; }
  // What a refusal for size counted, in the server's tokens (0 when it did not say): the
  // prompt and the context of the slot.
  int64_t prompt_tokens() const { return prompt_tokens_; }
  int64_t context() const { return context_; }

 private:
  bool context_exceeded_;
  int64_t prompt_tokens_;
  int64_t context_;
};

// The backend refuses this client (401, 403): it wants a key that was not given. No chunk
// is at fault and no retry can help until the key is given: the build holds its queue.
class ClientRefused : public core::BiRuntimeError {
 public:
  using core::BiRuntimeError::BiRuntimeError;
};

// A call broken off because slots that share one cache ran full with other work (an error
// event or a 5xx while the backend answers its health check): neither an outage nor the
// chunk's fault. The call waits for the other work and is made again.
class ContextContention : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call: system prompt, user message, token budget, reasoning effort (none = not sent).
// Throws on transport or HTTP failures.
using CallFn = std::function<LlmReply(const std::string& system, const std::string& user, int64_t max_tokens,
                                      const std::optional<std::string>& effort)>;
// The object cut out of a reply, or nothing.
using CutFn = std::function<std::optional<json>(std::string_view reply)>;
// One console line (already indented and tagged).
using LogSink = std::function<void(const std::string& line)>;
// Called before each chunk with (number from 1, count).
using ProgressFn = std::function<void(int number, int count)>;

// The JSON object in a reply: fences removed, the span from the first "{" to the last
// "}" parsed; nothing when there is none or it does not parse.
std::optional<json> extract_json(std::string_view reply);

// Which object the retry's answer must be to replace the first call's.
enum class RetryTake {
  kAnyObject,       // chunked extraction: any object the retry yields
  kNonEmptyObject,  // the other extractions: an empty retry object keeps the first one
};

// The retry rule: when the first reply yields no object or was cut at the budget
// ("length"), one more call with the same prompts, twice the budget and effort "low".
// The retry's object is taken when it qualifies, else the first call's (possibly none).
// A reply cut because the context ran full is not retried: with an object it is taken,
// without one CallRefused (context exceeded) is raised. Exceptions of either call
// propagate.
std::optional<json> call_with_retry(const CallFn& call, const std::string& system, const std::string& user,
                                    int64_t max_tokens, const std::optional<std::string>& effort, const CutFn& cut,
                                    RetryTake take);

// The default log sink: the line on standard output.
void console_log(const std::string& line);
// The sink itself, or console_log when it is empty.
LogSink log_or_console(const LogSink& sink);

}  // namespace kb::ingest
