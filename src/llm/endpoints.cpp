/*
 * Settles where a request goes and reshapes its payload for the provider that will receive it. The
 * target resolvers take one settings snapshot, run the cloud base URL through the protocol test
 * and return either an API root or a full chat-completions URL; the payload adjustment then
 * matches on that URL. Hosts are recognised by lower-cased substring, so no URL is ever parsed.
 * The time-out is the one value kept between calls, behind its mutex.
 */
#include "llm/endpoints.h"

#include <atomic>
#include <mutex>

#include "core/text.h"
#include "settings/config.h"

namespace kb::llm {

namespace {

std::string without_trailing_slashes(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The URL a cloud base URL gives for its protocol: the API root for native Gemini, the
// chat-completions endpoint otherwise.
std::string cloud_url(const std::string& base) {
  if (_provider_for(base) == "gemini") return without_trailing_slashes(base);
  return chat_completions_url(base);
}

std::mutex timeout_mutex;
std::optional<double> timeout_seconds;  // guarded by timeout_mutex

}  // namespace

// Applying it twice changes nothing: "host/v1/" gives "host/v1/chat/completions", which comes back
// as it is. An empty base stays empty instead of turning into a bare path.
std::string chat_completions_url(std::string_view base) {
  std::string s = without_trailing_slashes(core::trim(base));
  if (s.empty()) return s;
  if (ends_with(s, "/chat/completions") || ends_with(s, "/completions")) return s;
  return s + "/chat/completions";
}

std::string _provider_for(std::string_view url) {
  const std::string u = core::ascii_lower(url);
  // The host alone does not decide: a Gemini URL with "/openai" in it is the compatible layer and
  // takes OpenAI payloads.
  if (core::contains(u, settings::GEMINI_API_HOST) && !core::contains(u, "/openai")) return "gemini";
  return "openai";
}

LlmTarget _resolve_build_target() {
  const auto s = settings::current();
  if (s->llm_build_backend == "cloud") {
    return {cloud_url(s->cloud_api_base_url), non_empty(s->cloud_api_key), s->cloud_api_model};
  }
  // Every backend value other than "cloud" and "pytorch" lands on llm_server_url. The root is
  // expected without "/v1", which is appended below.
  const std::string& root = s->llm_build_backend == "pytorch" ? s->pytorch_llm_url : s->llm_server_url;
  return {without_trailing_slashes(root) + "/v1/chat/completions", std::nullopt, std::nullopt};
}

std::optional<LlmTarget> _cloud_chat_target() {
  const auto s = settings::current();
  if (s->cloud_api_key.empty()) return std::nullopt;
  return LlmTarget{cloud_url(s->cloud_api_base_url), s->cloud_api_key, s->cloud_api_model};
}

bool _is_local_backend(std::string_view url) {
  const std::string u = core::ascii_lower(url);
  for (const char* host : {"127.0.0.1", "localhost", "0.0.0.0", "::1"}) {
    if (core::contains(u, host)) return true;
  }
  return false;
}

void _apply_provider_quirks(json& payload, std::string_view url) {
  if (!payload.is_object()) return;
  const std::string u = core::ascii_lower(url);
  const bool anthropic = core::contains(u, ANTHROPIC_API_DOMAIN);
  const bool gemini = core::contains(u, settings::GEMINI_API_HOST);
  if (!anthropic && !gemini) return;
  for (const char* key : {"reasoning_effort", "stream_options", "top_k", "min_p"}) payload.erase(key);
  if (anthropic) {
    auto it = payload.find("temperature");
    // Caps without rejecting: 1.5 becomes 1.0, while 0.7 or a non-number is left alone.
    if (it != payload.end() && it->is_number() && it->get<double>() > 1.0) *it = 1.0;
  }
  if (gemini) {
    auto it = payload.find("model");
    if (it != payload.end() && it->is_string()) {
      std::string m = core::trim(it->get<std::string>());
      // The prefixes go before the colon cut: "models/abc:generateContent" becomes "abc". The
      // numbers 7 and 12 are the prefix lengths.
      if (m.rfind("models/", 0) == 0) m = m.substr(7);
      if (m.rfind("tunedModels/", 0) == 0) m = m.substr(12);
      const size_t colon = m.find(':');
      if (colon != std::string::npos) m = m.substr(0, colon);
      *it = core::trim(m);
    }
  }
}

double request_timeout() {
  std::lock_guard lock(timeout_mutex);
  // Read under the lock, so threads racing at the first use agree on one value.
  if (!timeout_seconds) timeout_seconds = static_cast<double>(settings::current()->llm_timeout);
  return *timeout_seconds;
}

void set_request_timeout(double seconds) {
  std::lock_guard lock(timeout_mutex);
  if (seconds > 0) {
    timeout_seconds = seconds;
  } else {
    timeout_seconds.reset();
  }
}

}  // namespace kb::llm
