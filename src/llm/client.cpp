#include "llm/client.h"
namespace kb::llm {
json CallMeta::to_json(bool) const { return json::object(); }
CallResult call_llm(const std::string&, const std::string&, const CallOptions&) { return {}; }
bool stream_llm(const json&, const PieceSink&, const StreamOptions&, json*) { return true; }
ToolsResult call_llm_with_tools(const std::string&, const std::string&, const json&, const CallOptions&) { return {}; }
}  // namespace kb::llm
