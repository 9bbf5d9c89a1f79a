// Token counts as a server may write them in its usage record, with what the client reads
// of each: whole numbers held to the range of int64_t, fractions cut toward zero, and
// nothing for a value that is not a number. One fake-llm rule per case answers the
// request holding the case's marker.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/json.h"

namespace kb::test {

struct TokenCountCase {
  const char* marker;  // in the user message
  json sent;           // prompt_tokens and completion_tokens of the usage record
  std::optional<int64_t> read;
};

inline std::vector<TokenCountCase> token_count_cases() {
  constexpr int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
  return {
      {"count-plain", json(42), 42},
      {"count-huge", json(1e300), top},
      {"count-negative", json(-1e300), bottom},
      {"count-two64", json(18446744073709551616.0), top},
      {"count-umax", json(std::numeric_limits<uint64_t>::max()), top},
      {"count-half", json(1.5), 1},
      {"count-text", json("12"), std::nullopt},
  };
}

inline json token_count_rules() {
  json rules = json::array();
  for (const auto& c : token_count_cases())
    rules.push_back({{"contains", json::array({c.marker})},
                     {"replies", json::array({{{"content", "ok"},
                                               {"usage", {{"prompt_tokens", c.sent}, {"completion_tokens", c.sent}}}}})}});
  return json{{"rules", rules}};
}

}  // namespace kb::test
