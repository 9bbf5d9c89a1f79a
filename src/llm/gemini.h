// Google Gemini's native content-generation protocol, spoken by call_llm and stream_llm
// when the endpoint's protocol is "gemini". The target is the API root; the endpoint is
// <root>/models/<bare model>:generateContent (or :streamGenerateContent?alt=sse), the key
// travels in x-goog-api-key and never in the URL.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "llm/client.h"

namespace kb::llm {

inline constexpr const char* GEMINI_DEFAULT_MODEL = "gemini-2.5-flash";

// The bare model name: trimmed, one "models/" then one "tunedModels/" removed, cut at the
// first ":", trimmed; empty gives GEMINI_DEFAULT_MODEL.
std::string _gemini_model(std::string_view model);
// root (trailing "/" removed) + "/models/" + bare model + ":" + method (+ "?alt=sse" for a stream).
std::string _gemini_url(std::string_view root, std::string_view model, bool stream);
// (system text, contents) of OpenAI-form messages.
std::pair<std::string, json> _gemini_messages(const json& messages);
json _gemini_body(const std::string& system, const json& contents, int64_t max_tokens,
                  std::optional<double> temperature);
// The answer text of one answer object: every non-thought text part, joined.
std::string _gemini_text(const json& answer);

CallResult _gemini_call(const std::string& system, const std::string& user, int64_t max_tokens,
                        std::optional<double> temperature, const std::string& root,
                        const std::optional<std::string>& key, const std::optional<std::string>& model);
// Returns false when the sink stopped the stream. Writes the statistics of what came into
// `stats` however the stream ended, and the model version the answer names into
// `answered_model`.
bool _gemini_stream(const json& messages, const PieceSink& on_piece, int64_t max_tokens,
                    std::optional<double> temperature, const std::string& root,
                    const std::optional<std::string>& key, const std::optional<std::string>& model,
                    json* stats = nullptr, std::string* answered_model = nullptr);

}  // namespace kb::llm
