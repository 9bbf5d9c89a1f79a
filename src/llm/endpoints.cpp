#include "llm/endpoints.h"
namespace kb::llm {
std::string chat_completions_url(std::string_view) { return ""; }
std::string _provider_for(std::string_view) { return "openai"; }
LlmTarget _resolve_build_target() { return {}; }
std::optional<LlmTarget> _cloud_chat_target() { return std::nullopt; }
bool _is_local_backend(std::string_view) { return false; }
void _apply_provider_quirks(json&, std::string_view) {}
double request_timeout() { return 1800; }
void set_request_timeout(double) {}
}  // namespace kb::llm
