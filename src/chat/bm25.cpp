#include "chat/bm25.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kb::chat {

SearchIndex::SearchIndex(const ChunkList& chunks)
    : SearchIndex({std::make_shared<const Segment>(chunks)}, std::vector<char>(chunks.size(), 1), [&] {
        std::vector<uint32_t> order(chunks.size());
        std::iota(order.begin(), order.end(), 0u);
        return order;
      }()) {}

SearchIndex::SearchIndex(std::vector<SegmentPtr> segments, std::vector<char> live, std::vector<uint32_t> order)
    : segments_(std::move(segments)), live_(std::move(live)), order_(std::move(order)) {
  starts_.push_back(0);
  run_starts_.push_back(0);
  for (const auto& s : segments_) {
    starts_.push_back(starts_.back() + s->size());
    run_starts_.push_back(run_starts_.back() + s->run_count());
  }
  live_.resize(starts_.back(), 0);
  rank_.assign(live_.size(), 0);
  for (size_t r = 0; r < order_.size(); ++r) rank_[order_[r]] = static_cast<uint32_t>(r);
}

const ChunkList& SearchIndex::chunks() const {
  std::call_once(list_once_, [this] {
    list_.reserve(order_.size());
    for (uint32_t id : order_) list_.push_back(chunk(id));
  });
  return list_;
}

size_t SearchIndex::bytes() const {
  size_t b = live_.capacity() + (order_.capacity() + rank_.capacity()) * 4;
  for (const auto& s : segments_) b += s->bytes();
  return b;
}

namespace {

bool has_word_end(const std::string& token) {
  auto word = [](unsigned char b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); };
  return word(static_cast<unsigned char>(token.front())) || word(static_cast<unsigned char>(token.back()));
}

}  // namespace

std::vector<std::pair<size_t, double>> SearchIndex::score(const std::set<std::string>& tokens,
                                                          const std::vector<char>& keep,
                                                          const ScoreParams& params, size_t limit) const {
  const size_t total = size();
  std::vector<char> kept(total, 0);
  size_t n = 0;
  double length_sum = 0;
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& seg = *segments_[s];
    for (size_t c = 0, id = starts_[s]; c < seg.size(); ++c, ++id)
      if (keep[id] && live_[id]) {
        kept[id] = 1;
        ++n;
        length_sum += seg.length(static_cast<uint32_t>(c));
      }
  }
  if (n == 0) return {};
  const double avg = length_sum / static_cast<double>(n);

  std::vector<double> scores(total, 0.0);
  std::vector<char> hit(total, 0);
  // Per chunk: how many tokens it holds only inside longer words ("42" in "1426", "age"
  // in "package"). Tokens without a letter or digit at an end are always whole (CJK).
  std::vector<uint16_t> inside(total, 0);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(segments_.size());
  std::vector<char> in_title;
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    size_t df = 0;
    for (size_t s = 0; s < segments_.size(); ++s) {
      segments_[s]->occurrences(token, kept.data() + starts_[s], found[s]);
      df += found[s].size();
    }
    if (df == 0) continue;
    const double idf =
        std::log((static_cast<double>(n) - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
    const bool word_ends = has_word_end(token);
    for (size_t s = 0; s < segments_.size(); ++s) {
      if (found[s].empty()) continue;
      const Segment& seg = *segments_[s];
      seg.titles_holding(token, in_title);
      const size_t base = starts_[s];
      for (const auto& [c, count] : found[s]) {
        const double f = count;
        const double norm = avg > 0 ? seg.length(c) / avg : 0.0;
        const size_t id = base + c;
        scores[id] += idf * f * (BM25_K1 + 1.0) / (f + BM25_K1 * (1.0 - BM25_B + BM25_B * norm));
        if (in_title[seg.title_number(c)]) scores[id] += idf * TITLE_BONUS;
        hit[id] = 1;
      }
      if (word_ends)
        for (const auto& [c, count] : found[s])
          if (!seg.whole_in(token, c)) ++inside[base + c];
    }
  }

  std::vector<std::pair<size_t, double>> ranked;
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& seg = *segments_[s];
    for (size_t c = 0, id = starts_[s]; c < seg.size(); ++c, ++id) {
      if (!hit[id]) continue;
      double v = scores[id];
      if (seg.raw(static_cast<uint32_t>(c))) v *= params.raw_weight;
      if (!params.context_title.empty() && seg.title(static_cast<uint32_t>(c)) == params.context_title)
        v *= CONTEXT_TITLE_BOOST;
      ranked.emplace_back(id, v);
    }
  }
  // Chunks holding fewer tokens only inside words first; then descending score, then list
  // order: the order of a stable sort, without sorting what falls past the limit.
  auto before = [&](const auto& a, const auto& b) {
    if (inside[a.first] != inside[b.first]) return inside[a.first] < inside[b.first];
    return a.second > b.second || (a.second == b.second && rank_[a.first] < rank_[b.first]);
  };
  if (limit && limit < ranked.size()) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end(), before);
    ranked.resize(limit);
  }
  std::sort(ranked.begin(), ranked.end(), before);
  return ranked;
}

}  // namespace kb::chat
