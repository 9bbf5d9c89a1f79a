#include "llm/reasoning.h"
namespace kb::llm {
std::string strip_reasoning(std::string_view text) { return std::string(text); }
}  // namespace kb::llm
