#include "llm/health.h"
namespace kb::llm {
bool healthcheck(const std::optional<std::string>&) { return false; }
ChatTarget _pick_chat_backend() { return {}; }
std::string _chat_model_label(const std::string&, const std::string&) { return ""; }
}  // namespace kb::llm
