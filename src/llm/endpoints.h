// Where an LLM request goes and how its payload is adapted to the endpoint: the
// chat-completions URL of a base URL, the protocol of a URL ("openai" or "gemini"), the
// build role's target, the chat's cloud target, the local-server test and the payload
// adjustments for cloud providers that are stricter than OpenAI's own layer.
//
// Stateless: every rule reads the current settings snapshot at each call, so a save made
// by another thread applies from the next call on. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kb::llm {

// Recognises Anthropic's API; Gemini's host is settings::GEMINI_API_HOST.
inline constexpr const char* ANTHROPIC_API_DOMAIN = "api.anthropic.com";

// Where one request goes. For an OpenAI-compatible endpoint the URL is the full
// chat-completions URL; for native Gemini it is the API root. No key sends no
// authorisation header; no model sends no model field.
struct LlmTarget {
  std::string url;
  std::optional<std::string> key;
  std::optional<std::string> model;
};

std::string chat_completions_url(std::string_view base);
// "gemini" or "openai".
std::string _provider_for(std::string_view url);
LlmTarget _resolve_build_target();
// The cloud backend for the chat, or nothing when no cloud key is set.
std::optional<LlmTarget> _cloud_chat_target();
bool _is_local_backend(std::string_view url);
// Adjusts an OpenAI-compatible payload for the endpoint, in place.
void _apply_provider_quirks(json& payload, std::string_view url);

// The client's per-step time-out in seconds: LLM_TIMEOUT, taken once at the first use.
double request_timeout();
// Replaces the per-step time-out for the rest of the process (tools and tests); 0 or less
// takes LLM_TIMEOUT again at the next use.
void set_request_timeout(double seconds);

}  // namespace kb::llm
