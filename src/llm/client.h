// The calls through which every part of the system asks an LLM for text.
//
//   call_llm             one system prompt and one user text; the answer whole, reasoning
//                        stripped, with its CallMeta (streams underneath to time the first
//                        piece; falls back to a whole-JSON answer when the server ignored
//                        "stream").
//   stream_llm           a whole conversation; each answer piece is handed to the caller's
//                        callback as soon as its line arrives, and a callback that answers
//                        false stops the transfer.
//   call_llm_with_tools  one non-streamed call that offers the model a list of tools.
//
// All three speak OpenAI-compatible chat completions; when the endpoint's protocol is
// "gemini", call_llm and stream_llm speak the native protocol (gemini.h) with the same
// results. Without a URL the build role's target is resolved at the time of the call.
//
// Failures (HTTP error status, refused connection, time-out of one network step, a stream
// that broke off, a stream made only of error events or cut off by one) are thrown as
// LlmError, with the server's own error message in the text; nothing is retried. The time-out applies to each network step, never to a whole answer.
//
// No state is shared between calls; each call opens its own connection, so calls from
// any number of threads run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "llm/backend_manager.h"
#include "llm/endpoints.h"
#include "llm/errors.h"
#include "llm/health.h"
#include "llm/reasoning.h"

namespace kb::llm {

// What came with an answer besides its text.
struct CallMeta {
  double elapsed = 0;                     // seconds from just before sending to the end
  std::optional<double> ttft;             // seconds to the first answer or reasoning piece
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> prompt_tokens;
  std::optional<std::string> finish_reason;  // "stop", "length", ...; "length" = cut at max_tokens
  // {"elapsed", "ttft", "completion_tokens", "prompt_tokens", "finish_reason"} with nulls;
  // include_ttft false leaves "ttft" out (the tools call has none).
  json to_json(bool include_ttft = true) const;
};

// The answer of call_llm.
struct CallResult {
  std::string content;    // the reasoning-stripped answer; empty = no usable answer came
  std::string reasoning;  // the reasoning pieces as received, joined (for diagnostics only)
  CallMeta meta;
};

struct CallOptions {
  int64_t max_tokens = 1024;
  std::optional<std::string> reasoning_effort = std::nullopt;  // "low", "medium", "high"; empty = none
  // All three absent: the build role's target. With a URL, key and model are taken as given.
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  std::optional<std::string> model = std::nullopt;
};

CallResult call_llm(const std::string& system, const std::string& user, const CallOptions& options = {});

struct StreamOptions {
  int64_t max_tokens = 1024;
  std::optional<std::string> reasoning_effort = std::nullopt;
  std::optional<double> temperature = std::nullopt;  // none: 0.3 (none at all over native Gemini)
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<bool> thinking = std::nullopt;  // sent as enable_thinking to local servers only
  json sampling = json::object();     // copied into the body key by key (top_p, top_k, ...)
  // Receives the model the server names in its answer (each stream event names it), when
  // it names one.
  std::string* answered_model = nullptr;
  // Receives the prompt's size in the server's own tokens when the server reports it:
  // `usage.prompt_tokens` (a local server is asked for usage), else the last `timings`'
  // prompt_n + cache_n. Left as it was when neither came.
  int64_t* prompt_tokens = nullptr;
};

// Receives one non-empty answer piece; answering false stops the transfer.
using PieceSink = std::function<bool(std::string_view piece)>;

// Streams the answer of a conversation (OpenAI-form messages: [{"role", "content"}, ...]).
// Returns true when the stream was read to its end, false when the sink stopped it. When
// `stats` is given, the statistics of what came are written into it ("ttft", "think_ttft",
// "out_ttft", "think_tokens", "out_tokens", "think_sec", "think_tps", "out_sec", "out_tps",
// "elapsed") however the stream ended: read to its end, stopped by the sink, or failed
// (then before the error is thrown), over either protocol. An error event that no finish
// reason follows fails the stream with the server's message, also after pieces came.
bool stream_llm(const json& messages, const PieceSink& on_piece, const StreamOptions& options = {},
                json* stats = nullptr);

struct ToolCall {
  std::string name;
  json arguments = json::object();  // parsed; arguments that do not parse give {}
};

struct ToolsResult {
  std::string content;  // reasoning-stripped
  std::vector<ToolCall> tool_calls;
  CallMeta meta;        // no ttft
};

// A non-streamed call offering `tools` (OpenAI tool declarations). Throws LlmError
// kUnsupported for a native Gemini endpoint. options.reasoning_effort is not used.
ToolsResult call_llm_with_tools(const std::string& system, const std::string& user, const json& tools,
                                const CallOptions& options = {});

}  // namespace kb::llm
