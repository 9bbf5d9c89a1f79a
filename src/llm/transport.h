// The LLM client's use of the HTTP client: one POST of a JSON body, read line by line
// (streams) or whole, with HTTP error statuses and transport failures turned into
// LlmError. Internal to the llm library. Stateless and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kb::llm::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Receives each non-empty line of the answer, decoded as UTF-8 (bad bytes replaced) and
// trimmed; answering false ends the reading and the transfer.
using LineSink = std::function<bool(const std::string& line)>;

// POSTs the body and hands the answer's lines to on_line. Returns false when on_line
// ended the reading early. Throws LlmError.
bool post_lines(const std::string& url, const Headers& headers, const json& body, const LineSink& on_line);

// POSTs the body and returns the whole answer body. Throws LlmError.
std::string post_whole(const std::string& url, const Headers& headers, const json& body);

// Seconds on the monotonic clock.
double now();

}  // namespace kb::llm::detail
