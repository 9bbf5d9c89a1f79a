#include "chat/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text.h"

namespace kb::chat {

std::string lower_text(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return core::lower(text);
  return core::ascii_lower(text);
}

SearchIndex::SearchIndex(ChunkList chunks, size_t pair_chunks_max) : chunks_(std::move(chunks)) {
  size_t total = 0;
  for (const auto& c : chunks_) total += c.text.size() + 1;
  haystack_.reserve(total);
  starts_.reserve(chunks_.size() + 1);
  lengths_.reserve(chunks_.size());
  file_numbers_.reserve(chunks_.size());
  bmp_postings_.resize(0x10000);
  std::unordered_map<std::string, uint32_t> numbers;
  std::unordered_map<std::string, uint32_t> title_numbers;
  title_numbers_.reserve(chunks_.size());
  std::u32string cps;
  std::vector<uint64_t> pairs;
  has_pairs_ = chunks_.size() < std::min(pair_chunks_max, kPairChunksMax);
  // A new distinct title: its code points and adjacent pairs list it.
  auto add_title = [this](const std::string& low_title, uint32_t number) {
    distinct_titles_.push_back(low_title);
    const std::u32string t = core::to_u32(low_title);
    std::vector<uint64_t> grams;
    for (size_t k = 0; k < t.size(); ++k) {
      grams.push_back(kSingleKey | t[k]);
      if (k + 1 < t.size()) grams.push_back(pair_key(t[k], t[k + 1]));
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    for (uint64_t g : grams) title_grams_[g].push_back(number);
  };
  uint32_t run_title = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    file_numbers_.push_back(numbers.emplace(chunks_[i].file, static_cast<uint32_t>(numbers.size())).first->second);
    const std::string low = lower_text(chunks_[i].text);
    starts_.push_back(haystack_.size());
    haystack_ += low;
    haystack_.push_back('\0');
    cps = core::to_u32(low);
    lengths_.push_back(static_cast<uint32_t>(cps.size()));
    // The chunks of one page come together and share its title: lowered once per run.
    if (i == 0 || chunks_[i].title != chunks_[i - 1].title) {
      const std::string low_title = lower_text(chunks_[i].title);
      const auto [slot, fresh] = title_numbers.emplace(low_title, static_cast<uint32_t>(title_numbers.size()));
      run_title = slot->second;
      if (fresh) add_title(low_title, run_title);
    }
    title_numbers_.push_back(run_title);
    if (has_pairs_) {
      pairs.clear();
      for (size_t k = 1; k < cps.size(); ++k) pairs.push_back(pair_key(cps[k - 1], cps[k]));
      std::sort(pairs.begin(), pairs.end());
      for (size_t a = 0; a < pairs.size();) {
        size_t b = a;
        while (b < pairs.size() && pairs[b] == pairs[a]) ++b;
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(b - a, kPairCountUnknown));
        pair_postings_[pairs[a]].push_back(static_cast<uint32_t>(i) << 8 | count);
        a = b;
      }
    }
    std::sort(cps.begin(), cps.end());
    for (size_t a = 0; a < cps.size();) {
      size_t b = a;
      while (b < cps.size() && cps[b] == cps[a]) ++b;
      const Posting p{static_cast<uint32_t>(i), static_cast<uint32_t>(b - a)};
      if (cps[a] < 0x10000)
        bmp_postings_[cps[a]].push_back(p);
      else
        other_postings_[cps[a]].push_back(p);
      a = b;
    }
  }
  starts_.push_back(haystack_.size());
  file_count_ = numbers.size();
  // The pair lists hold several postings per chunk; growth slack would add half again.
  for (auto& [key, list] : pair_postings_) list.shrink_to_fit();
}

const std::vector<SearchIndex::Posting>* SearchIndex::postings_of(char32_t cp) const {
  if (cp < 0x10000) return bmp_postings_[cp].empty() ? nullptr : &bmp_postings_[cp];
  auto it = other_postings_.find(cp);
  return it == other_postings_.end() ? nullptr : &it->second;
}

const std::vector<uint32_t>* SearchIndex::pair_postings_of(uint64_t key) const {
  auto it = pair_postings_.find(key);
  return it == pair_postings_.end() ? nullptr : &it->second;
}

uint32_t SearchIndex::count_in(const std::string& token, uint32_t chunk) const {
  // The chunk's own text: the NUL after it is never part of a token. memmem rather than
  // string_view::find: the latter looks for the first byte and compares from there, and in
  // CJK text the lead byte of a token's first character starts almost every third byte.
  const char* at = haystack_.data() + starts_[chunk];
  const char* const end = haystack_.data() + starts_[chunk + 1] - 1;
  uint32_t f = 0;
  while (static_cast<size_t>(end - at) >= token.size()) {
    const void* m = ::memmem(at, static_cast<size_t>(end - at), token.data(), token.size());
    if (!m) break;
    ++f;
    at = static_cast<const char*>(m) + token.size();
  }
  return f;
}

namespace {

// 0 for "no class", 1 ASCII digits, 2 ASCII letters: a token is a whole word where the
// character before it is not of its first character's class and the one after it not of
// its last one's (the classes of tok_in). A byte of a multi-byte character has no class.
int byte_class(unsigned char b) {
  if (b >= '0' && b <= '9') return 1;
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return 2;
  return 0;
}

}  // namespace

bool SearchIndex::whole_in(const std::string& token, uint32_t chunk) const {
  const int first = byte_class(static_cast<unsigned char>(token.front()));
  const int last = byte_class(static_cast<unsigned char>(token.back()));
  const char* const begin = haystack_.data() + starts_[chunk];
  const char* const end = haystack_.data() + starts_[chunk + 1] - 1;
  for (const char* at = begin; static_cast<size_t>(end - at) >= token.size();) {
    const auto* m = static_cast<const char*>(::memmem(at, static_cast<size_t>(end - at), token.data(), token.size()));
    if (!m) break;
    const bool open = !first || m == begin || byte_class(static_cast<unsigned char>(m[-1])) != first;
    const char* after = m + token.size();
    const bool close = !last || after == end || byte_class(static_cast<unsigned char>(*after)) != last;
    if (open && close) return true;
    at = m + 1;
  }
  return false;
}

void SearchIndex::count_in(const std::string& token, const std::vector<uint32_t>& candidates,
                           std::vector<std::pair<uint32_t, uint32_t>>& out) const {
  for (uint32_t c : candidates)
    if (const uint32_t f = count_in(token, c)) out.emplace_back(c, f);
}

void SearchIndex::titles_holding(const std::string& token, std::vector<char>& in) const {
  in.assign(distinct_titles_.size(), 0);
  const std::u32string cps = core::to_u32(token);
  if (cps.empty()) {
    std::fill(in.begin(), in.end(), 1);
    return;
  }
  if (cps.size() == 1) {
    auto it = title_grams_.find(kSingleKey | cps[0]);
    if (it != title_grams_.end())
      for (uint32_t t : it->second) in[t] = 1;
    return;
  }
  // Only the titles holding the token's rarest pair can hold the token.
  const std::vector<uint32_t>* rarest = nullptr;
  for (size_t k = 1; k < cps.size(); ++k) {
    auto it = title_grams_.find(pair_key(cps[k - 1], cps[k]));
    if (it == title_grams_.end()) return;
    if (!rarest || it->second.size() < rarest->size()) rarest = &it->second;
  }
  for (uint32_t t : *rarest) in[t] = distinct_titles_[t].find(token) != std::string::npos;
}

void SearchIndex::occurrences(const std::string& token, const std::vector<char>& keep,
                              std::vector<std::pair<uint32_t, uint32_t>>& out) const {
  out.clear();
  std::u32string cps = core::to_u32(token);
  if (cps.empty()) return;
  if (cps.size() == 1) {
    const auto* list = postings_of(cps[0]);
    if (!list) return;
    for (const Posting& p : *list)
      if (keep[p.chunk]) out.emplace_back(p.chunk, p.count);
    return;
  }
  std::vector<uint32_t> candidates;
  if (has_pairs_) {
    std::vector<uint64_t> keys;
    for (size_t k = 1; k < cps.size(); ++k) keys.push_back(pair_key(cps[k - 1], cps[k]));
    if (cps.size() == 2 && cps[0] != cps[1]) {
      const auto* list = pair_postings_of(keys[0]);
      if (!list) return;
      for (const uint32_t e : *list) {
        const uint32_t c = e >> 8;
        if (!keep[c]) continue;
        const uint32_t count = e & 0xFF;
        out.emplace_back(c, count == kPairCountUnknown ? count_in(token, c) : count);
      }
      return;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<const std::vector<uint32_t>*> lists;
    for (uint64_t key : keys) {
      const auto* list = pair_postings_of(key);
      if (!list) return;
      lists.push_back(list);
    }
    std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
    // Candidates: the kept chunks of the rarest pair, narrowed by every other pair's list.
    for (const uint32_t e : *lists[0])
      if (keep[e >> 8]) candidates.push_back(e >> 8);
    for (size_t l = 1; l < lists.size() && !candidates.empty(); ++l) {
      const auto& list = *lists[l];
      size_t kept = 0;
      auto from = list.begin();
      for (uint32_t c : candidates) {
        from = std::lower_bound(from, list.end(), c, [](uint32_t e, uint32_t v) { return (e >> 8) < v; });
        if (from == list.end()) break;
        if ((*from >> 8) == c) candidates[kept++] = c;
      }
      candidates.resize(kept);
    }
    count_in(token, candidates, out);
    return;
  }
  std::sort(cps.begin(), cps.end());
  cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
  std::vector<const std::vector<Posting>*> lists;
  for (char32_t c : cps) {
    const auto* list = postings_of(c);
    if (!list) return;
    lists.push_back(list);
  }
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  // Candidates: the rarest code point's kept chunks, narrowed by the next rarest one's.
  const auto& first = *lists[0];
  if (lists.size() == 1) {
    for (const Posting& p : first)
      if (keep[p.chunk]) candidates.push_back(p.chunk);
  } else {
    const auto& second = *lists[1];
    size_t j = 0;
    for (const Posting& p : first) {
      while (j < second.size() && second[j].chunk < p.chunk) ++j;
      if (j == second.size()) break;
      if (second[j].chunk == p.chunk && keep[p.chunk]) candidates.push_back(p.chunk);
    }
  }
  count_in(token, candidates, out);
}

std::vector<std::pair<size_t, double>> SearchIndex::score(const std::set<std::string>& tokens,
                                                          const std::vector<char>& keep,
                                                          const ScoreParams& params, size_t limit) const {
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
  // Per chunk: how many tokens it holds only inside longer words ("42" in "1426", "age"
  // in "package"). Tokens without a letter or digit at an end are always whole (CJK).
  std::vector<uint16_t> inside(total, 0);
  std::vector<std::pair<uint32_t, uint32_t>> found;
  std::vector<char> in_title;
  for (const auto& token : tokens) {
    occurrences(token, keep, found);
    if (found.empty()) continue;
    const double df = static_cast<double>(found.size());
    const double idf = std::log((static_cast<double>(n) - df + 0.5) / (df + 0.5) + 1.0);
    titles_holding(token, in_title);
    for (const auto& [c, count] : found) {
      const double f = count;
      const double norm = avg > 0 ? lengths_[c] / avg : 0.0;
      scores[c] += idf * f * (BM25_K1 + 1.0) / (f + BM25_K1 * (1.0 - BM25_B + BM25_B * norm));
      if (in_title[title_numbers_[c]]) scores[c] += idf * TITLE_BONUS;
      hit[c] = 1;
    }
    if (byte_class(static_cast<unsigned char>(token.front())) || byte_class(static_cast<unsigned char>(token.back())))
      for (const auto& [c, count] : found)
        if (!whole_in(token, c)) ++inside[c];
  }

  std::vector<std::pair<size_t, double>> ranked;
  for (size_t i = 0; i < total; ++i) {
    if (!hit[i]) continue;
    double s = scores[i];
    if (chunks_[i].raw) s *= params.raw_weight;
    if (!params.context_title.empty() && chunks_[i].title == params.context_title) s *= CONTEXT_TITLE_BOOST;
    ranked.emplace_back(i, s);
  }
  // Chunks holding fewer tokens only inside words first; then descending score, then chunk
  // order: the order of a stable sort, without sorting what falls past the limit.
  auto before = [&inside](const auto& a, const auto& b) {
    if (inside[a.first] != inside[b.first]) return inside[a.first] < inside[b.first];
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  };
  if (limit && limit < ranked.size()) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end(), before);
    ranked.resize(limit);
  }
  std::sort(ranked.begin(), ranked.end(), before);
  return ranked;
}

}  // namespace kb::chat
