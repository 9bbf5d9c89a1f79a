#include "llm/gemini.h"
namespace kb::llm {
std::string _gemini_model(std::string_view) { return GEMINI_DEFAULT_MODEL; }
std::string _gemini_url(std::string_view, std::string_view, bool) { return ""; }
std::pair<std::string, json> _gemini_messages(const json&) { return {"", json::array()}; }
json _gemini_body(const std::string&, const json&, int64_t, std::optional<double>) { return json::object(); }
std::string _gemini_text(const json&) { return ""; }
CallResult _gemini_call(const std::string&, const std::string&, int64_t, std::optional<double>, const std::string&,
                        const std::optional<std::string>&, const std::optional<std::string>&) { return {}; }
bool _gemini_stream(const json&, const PieceSink&, int64_t, std::optional<double>, const std::string&,
                    const std::optional<std::string>&, const std::optional<std::string>&) { return true; }
}  // namespace kb::llm
