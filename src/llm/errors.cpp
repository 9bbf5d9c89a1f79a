/*
 * Reads a server's error body twice over: first for the short message and type that an LlmError
 * carries, later for the token counts of a refusal for size. Parsing is lenient, so a body that is
 * not a JSON object gives empty results.
 */
#include "llm/errors.h"

#include "core/json.h"
#include "core/text.h"

namespace kb::llm {

// The error type decides whatever the status; without it, only a 400 whose message holds both
// words counts, such as "Context size exceeded".
bool LlmError::context_exceeded() const {
  if (error_type_ == "exceed_context_size_error") return true;
  if (kind_ != Kind::kHttpStatus || http_status_ != 400) return false;
  const std::string m = core::ascii_lower(server_message_);
  return core::contains(m, "context") && core::contains(m, "exceed");
}

std::pair<std::string, std::string> server_error_of(const std::string& body) {
  std::string message, type;
  const auto parsed = core::try_parse_json(body);
  if (parsed && parsed->is_object()) {
    const json& obj = *parsed;
    auto err = obj.find("error");
    if (err != obj.end() && err->is_object()) {
      message = core::get_string(*err, "message");
      type = core::get_string(*err, "type");
    } else if (err != obj.end() && err->is_string()) {
      message = err->get<std::string>();
    } else {
      message = core::get_string(obj, "message");
    }
  }
  message = core::one_line(core::trim(message));
  // Counted in code points, so the cut never splits a character; the ellipsis comes on top of the
  // limit.
  if (core::cp_length(message) > LlmError::kServerMessageChars) {
    message = core::cp_prefix(message, LlmError::kServerMessageChars) + "…";
  }
  return {message, type};
}

std::optional<ContextRefusal> context_refusal_of(const LlmError& e) {
  if (!e.context_exceeded()) return std::nullopt;
  // Only the stored excerpt is available, so a body cut off inside its JSON gives nothing.
  const auto parsed = core::try_parse_json(e.body_excerpt());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto err = parsed->find("error");
  if (err == parsed->end() || !err->is_object()) return std::nullopt;
  const auto count = [&](const char* key) -> int64_t {
    const auto it = err->find(key);
    if (it == err->end()) return 0;
    return core::whole_number(*it).value_or(0);
  };
  const ContextRefusal r{count("n_prompt_tokens"), count("n_ctx")};
  if (r.prompt_tokens <= 0 || r.context <= 0) return std::nullopt;
  return r;
}

}  // namespace kb::llm
