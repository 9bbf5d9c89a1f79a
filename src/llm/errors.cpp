#include "llm/errors.h"

#include "core/json.h"
#include "core/text.h"

namespace kb::llm {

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
  if (core::cp_length(message) > LlmError::kServerMessageChars) {
    message = core::cp_prefix(message, LlmError::kServerMessageChars) + "…";
  }
  return {message, type};
}

}  // namespace kb::llm
