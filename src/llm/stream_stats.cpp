/*
 * Counts the pieces of one stream and times them against a start taken at construction. The piece
 * methods record a first arrival once, and write derives durations and rates from those marks
 * without changing them.
 */
#include "llm/stream_stats.h"

#include <algorithm>
#include <cmath>

#include "llm/transport.h"

namespace kb::llm::detail {

namespace {

double round_to(double v, int digits) {
  const double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

json opt_number(const std::optional<double>& v, int digits) {
  return v ? json(round_to(*v, digits)) : json(nullptr);
}

}  // namespace

StreamTally::StreamTally() : t0_(now()) {}

void StreamTally::think_piece() {
  ++think_tokens_;
  if (!think_ttft_) think_ttft_ = now() - t0_;
}

void StreamTally::out_piece() {
  ++out_tokens_;
  if (!out_ttft_) out_ttft_ = now() - t0_;
}

void StreamTally::out_at_least(int64_t n) {
  if (!out_ttft_) out_ttft_ = now() - t0_;
  // Raises the count and never lowers it, so pieces already counted are not added twice.
  out_tokens_ = std::max(out_tokens_, n);
}

void StreamTally::write(json* stats) const {
  if (!stats) return;
  constexpr double kMin = 1e-6;
  const double end = now() - t0_;
  std::optional<double> ttft = think_ttft_;
  if (out_ttft_ && (!ttft || *out_ttft_ < *ttft)) ttft = out_ttft_;
  json& s = *stats;
  if (!s.is_object()) s = json::object();
  s["ttft"] = opt_number(ttft, 2);
  s["think_ttft"] = opt_number(think_ttft_, 2);
  s["out_ttft"] = opt_number(out_ttft_, 2);
  s["think_tokens"] = think_tokens_;
  s["out_tokens"] = out_tokens_;
  if (think_tokens_ > 0 && think_ttft_) {
    // Reasoning lasts until the first answer piece, or until now if none came. With marks at 0.5
    // and 2.5 and 40 pieces, that is 2.0 seconds and 20.0 per second; kMin prevents division by
    // zero.
    const double sec = std::max(kMin, (out_ttft_ ? *out_ttft_ : end) - *think_ttft_);
    s["think_sec"] = round_to(sec, 2);
    s["think_tps"] = round_to(static_cast<double>(think_tokens_) / sec, 1);
  }
  if (out_ttft_) {
    const double sec = std::max(kMin, end - *out_ttft_);
    s["out_sec"] = round_to(sec, 2);
    s["out_tps"] = round_to(static_cast<double>(out_tokens_) / sec, 1);
  }
  s["elapsed"] = round_to(end, 2);
}

}  // namespace kb::llm::detail
