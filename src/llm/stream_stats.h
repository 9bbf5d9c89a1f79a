// The statistics of one streamed answer (StreamStats): when the first reasoning and answer
// pieces came, how many of each, and the rates. Both stream readers (OpenAI-compatible and
// native Gemini) count with it, and a stream that fails or is stopped still writes what it
// counted so far. Internal to the llm library; one object per stream, never shared.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json.h"

namespace kb::llm::detail {

class StreamTally {
 public:
  StreamTally();  // the clock starts here, just before the request is sent
  void think_piece();
  void out_piece();
  // At least `n` answer pieces in all (a whole answer counts a third of its length).
  void out_at_least(int64_t n);
  int64_t out_pieces() const { return out_tokens_; }
  int64_t think_pieces() const { return think_tokens_; }
  // Writes ttft, think_ttft, out_ttft, think_tokens, out_tokens, think_sec/think_tps,
  // out_sec/out_tps and elapsed into `stats` (an object is made of anything else); the end
  // is now. Does nothing without a map.
  void write(json* stats) const;

 private:
  double t0_;
  std::optional<double> think_ttft_, out_ttft_;
  int64_t think_tokens_ = 0, out_tokens_ = 0;
};

}  // namespace kb::llm::detail
