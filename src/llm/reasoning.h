// Removal of a model's reasoning from an answer that is to be stored: channel markup,
// reasoning tag pairs, unpaired tags and reasoning preambles. The empty result is the
// signal of a failed answer: callers prefer a visible failure to reasoning stored as
// content. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kb::llm {

// The answer without reasoning; the empty text when nothing clean remains.
std::string strip_reasoning(std::string_view text);

}  // namespace kb::llm
