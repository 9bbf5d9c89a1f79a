#include "chat/bm25.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace kb::chat {

std::string lower_text(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return core::lower(text);
  return core::ascii_lower(text);
}

SearchIndex::SearchIndex(ChunkList chunks) : chunks_(std::move(chunks)) {
  size_t total = 0;
  for (const auto& c : chunks_) total += c.text.size() + 1;
  haystack_.reserve(total);
  starts_.reserve(chunks_.size() + 1);
  titles_.reserve(chunks_.size());
  lengths_.reserve(chunks_.size());
  for (const auto& c : chunks_) {
    const std::string low = lower_text(c.text);
    starts_.push_back(haystack_.size());
    haystack_ += low;
    haystack_.push_back('\0');
    lengths_.push_back(static_cast<uint32_t>(core::cp_length(low)));
    titles_.push_back(lower_text(c.title));
  }
  starts_.push_back(haystack_.size());
}

std::vector<std::pair<size_t, double>> SearchIndex::score(const std::set<std::string>& tokens,
                                                          const std::vector<char>& keep,
                                                          const ScoreParams& params) const {
  const size_t total = chunks_.size();
  size_t n = 0;
  double length_sum = 0;
  for (size_t i = 0; i < total; ++i)
    if (keep[i]) {
      ++n;
      length_sum += lengths_[i];
    }
  if (n == 0) return {};
  const double avg = length_sum / static_cast<double>(n);

  std::vector<double> scores(total, 0.0);
  std::vector<char> hit(total, 0);
  std::vector<uint32_t> tf(total, 0);
  std::vector<size_t> touched;
  const char* base = haystack_.data();
  const size_t size = haystack_.size();
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    touched.clear();
    size_t ci = 0;
    size_t from = 0;
    while (from < size) {
      const void* found = ::memmem(base + from, size - from, token.data(), token.size());
      if (!found) break;
      const size_t pos = static_cast<const char*>(found) - base;
      while (starts_[ci + 1] <= pos) ++ci;
      if (keep[ci]) {
        if (tf[ci]++ == 0) touched.push_back(ci);
      }
      from = pos + token.size();
    }
    if (touched.empty()) continue;
    const double df = static_cast<double>(touched.size());
    const double idf = std::log((static_cast<double>(n) - df + 0.5) / (df + 0.5) + 1.0);
    for (size_t c : touched) {
      const double f = tf[c];
      const double norm = avg > 0 ? lengths_[c] / avg : 0.0;
      scores[c] += idf * f * (BM25_K1 + 1.0) / (f + BM25_K1 * (1.0 - BM25_B + BM25_B * norm));
      if (titles_[c].find(token) != std::string::npos) scores[c] += idf * TITLE_BONUS;
      hit[c] = 1;
      tf[c] = 0;
    }
  }

  std::vector<std::pair<size_t, double>> ranked;
  for (size_t i = 0; i < total; ++i) {
    if (!hit[i]) continue;
    double s = scores[i];
    if (chunks_[i].raw) s *= params.raw_weight;
    if (!params.context_title.empty() && chunks_[i].title == params.context_title) s *= CONTEXT_TITLE_BOOST;
    ranked.emplace_back(i, s);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

}  // namespace kb::chat
