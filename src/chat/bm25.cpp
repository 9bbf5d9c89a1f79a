#include "chat/bm25.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>

#include "chat/parallel.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::chat {
namespace {

// Per id the length part of the BM25 denominator over the kept chunks (n of them, with
// length_sum code points in all), into out; 0 for the others.
void denominators(const SearchIndex& index, const char* kept, size_t n, double length_sum, std::vector<double>& out) {
  out.assign(index.size(), 0.0);
  if (n == 0) return;
  const double avg = length_sum / static_cast<double>(n);
  for (size_t s = 0; s < index.segments().size(); ++s) {
    const Segment& seg = *index.segments()[s];
    const size_t base = index.segment_start(s);
    for (size_t c = 0; c < seg.size(); ++c) {
      if (!kept[base + c]) continue;
      const double norm = avg > 0 ? seg.length(static_cast<uint32_t>(c)) / avg : 0.0;
      out[base + c] = BM25_K1 * (1.0 - BM25_B + BM25_B * norm);
    }
  }
}

// What one scoring call reuses from the last: per id the score, whether a token hit it and
// how many tokens it holds only inside words, all zero between calls (the ids touched are
// reset on the way out).
struct Scratch {
  std::vector<double> scores;
  std::vector<char> hit;
  std::vector<uint16_t> inside;
  std::vector<uint32_t> touched;
  std::vector<uint32_t> titles;
  std::vector<char> kept;             // score(): keep and live
  std::vector<double> denominators;   // score(): over the kept chunks
  void reserve(size_t ids) {
    if (scores.size() < ids) {
      scores.resize(ids, 0.0);
      hit.resize(ids, 0);
      inside.resize(ids, 0);
    }
  }
};

// Scratch is pooled rather than per thread: every connection has a thread of its own, and
// a fresh scratch per request would fault in megabytes each time.
class ScratchUse {
 public:
  explicit ScratchUse(size_t ids) {
    {
      std::lock_guard<std::mutex> lock(pool_lock());
      if (!pool().empty()) {
        s_ = std::move(pool().back());
        pool().pop_back();
      }
    }
    if (!s_) s_ = std::make_unique<Scratch>();
    s_->reserve(ids);
  }
  ~ScratchUse() {
    for (uint32_t id : s_->touched) {
      s_->scores[id] = 0.0;
      s_->hit[id] = 0;
      s_->inside[id] = 0;
    }
    s_->touched.clear();
    std::lock_guard<std::mutex> lock(pool_lock());
    if (pool().size() < core::usable_cores()) pool().push_back(std::move(s_));
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
  Scratch& operator*() { return *s_; }

 private:
  // Never destroyed: a request thread may still score while the process exits.
  static std::mutex& pool_lock() {
    static std::mutex& m = *new std::mutex;
    return m;
  }
  static std::vector<std::unique_ptr<Scratch>>& pool() {  // guarded by pool_lock()
    static auto& p = *new std::vector<std::unique_ptr<Scratch>>;
    return p;
  }
  std::unique_ptr<Scratch> s_;
};

}  // namespace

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
  double length_sum = 0;
  all_live_.assign(segments_.size(), 1);
  for (size_t s = 0; s < segments_.size(); ++s)
    for (size_t c = 0; c < segments_[s]->size(); ++c)
      if (live_[starts_[s] + c]) {
        ++live_count_;
        length_sum += segments_[s]->length(static_cast<uint32_t>(c));
      } else {
        all_live_[s] = 0;
      }
  denominators(*this, live_.data(), live_count_, length_sum, live_denominators_);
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
  // The kept chunks and their denominators, in pooled buffers (scoring takes its own).
  ScratchUse use(0);
  std::vector<char>& kept = (*use).kept;
  kept.assign(size(), 0);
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
  std::vector<double>& denoms = (*use).denominators;
  denominators(*this, kept.data(), n, length_sum, denoms);
  return score_kept(tokens, kept.data(), nullptr, denoms.data(), n, params, limit);
}

std::vector<std::pair<size_t, double>> SearchIndex::score_live(const std::set<std::string>& tokens,
                                                               const ScoreParams& params, size_t limit) const {
  if (live_count_ == 0) return {};
  return score_kept(tokens, live_.data(), all_live_.data(), live_denominators_.data(), live_count_, params, limit);
}

std::vector<std::pair<size_t, double>> SearchIndex::score_kept(const std::set<std::string>& tokens, const char* kept,
                                                               const char* all_kept, const double* denoms, size_t n,
                                                               const ScoreParams& params, size_t limit) const {
  ScratchUse use(size());
  Scratch& w = *use;
  // The work is split into ranges of ids, done in parallel when the token lists are long;
  // each range writes only its own ids' entries and keeps its own touched list, and every
  // id's contributions are added in token order whatever the split, so the sums are those
  // of one pass.
  std::vector<std::u32string> token_cps;
  std::vector<const std::string*> token_of;
  size_t postings = 0;
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    token_cps.push_back(core::to_u32(token));
    token_of.push_back(&token);
    for (const auto& seg : segments_) {
      const auto list = seg->own_list(token_cps.back());
      // A longer token costs a look at each chunk of its rarest pair at most; its shortest
      // pair list stands in for that here.
      postings += list ? list->size() : seg->size() / 8;
    }
  }
  const size_t ranges = std::min<size_t>(4, ranges_for(postings, 100000));
  // Per range, token and segment: the kept chunks holding the token there, with counts.
  struct Part {
    std::span<const uint32_t> list;                      // own list within the range
    std::vector<std::pair<uint32_t, uint32_t>> counted;  // otherwise: (chunk, count)
    bool own = false;
    size_t df = 0;
  };
  const size_t T = token_of.size(), S = segments_.size();
  std::vector<Part> parts(ranges * T * S);
  auto part_of = [&](size_t r, size_t t, size_t s) -> Part& { return parts[(r * T + t) * S + s]; };
  auto window = [&](size_t s, size_t lo, size_t hi, uint32_t& from, uint32_t& to) {
    const size_t base = starts_[s], end = starts_[s + 1];
    if (end <= lo || base >= hi) return false;
    from = static_cast<uint32_t>(lo > base ? lo - base : 0);
    to = static_cast<uint32_t>(std::min(hi, end) - base);
    return true;
  };
  run_ranges(size(), ranges, [&](size_t r, size_t lo, size_t hi) {
    for (size_t t = 0; t < T; ++t)
      for (size_t s = 0; s < S; ++s) {
        Part& part = part_of(r, t, s);
        uint32_t from = 0, to = 0;
        if (!window(s, lo, hi, from, to)) continue;
        const Segment& seg = *segments_[s];
        const char* seg_kept = kept + starts_[s];
        const auto list = seg.own_list(token_cps[t]);
        part.own = list.has_value();
        if (!part.own) {
          seg.occurrences(*token_of[t], seg_kept, part.counted, from, to, has_word_end(*token_of[t]));
          part.df = part.counted.size();
          continue;
        }
        auto first = std::lower_bound(list->begin(), list->end(), from,
                                      [](uint32_t e, uint32_t v) { return (e >> 8) < v; });
        auto last = std::lower_bound(first, list->end(), to, [](uint32_t e, uint32_t v) { return (e >> 8) < v; });
        part.list = list->subspan(static_cast<size_t>(first - list->begin()), static_cast<size_t>(last - first));
        if (all_kept && all_kept[s]) part.df = part.list.size();
        else
          for (const uint32_t e : part.list) part.df += seg_kept[e >> 8] != 0;
      }
  });

  // Per token: its idf and, per segment, which titles hold it.
  struct Plan {
    double idf = 0;
    bool word_ends = false;
    std::vector<std::vector<char>> in_title;  // per segment, per title; empty: not there
  };
  std::vector<Plan> plans(T);
  for (size_t t = 0; t < T; ++t) {
    size_t df = 0;
    for (size_t r = 0; r < ranges; ++r)
      for (size_t s = 0; s < S; ++s) df += part_of(r, t, s).df;
    Plan& plan = plans[t];
    if (df == 0) continue;
    plan.idf =
        std::log((static_cast<double>(n) - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
    plan.word_ends = has_word_end(*token_of[t]);
    plan.in_title.resize(S);
    for (size_t s = 0; s < S; ++s) {
      segments_[s]->titles_holding(*token_of[t], w.titles);
      plan.in_title[s].assign(std::max<size_t>(segments_[s]->title_count(), 1), 0);
      for (uint32_t title : w.titles) plan.in_title[s][title] = 1;
    }
  }

  std::vector<std::vector<uint32_t>> touched(ranges);
  run_ranges(size(), ranges, [&](size_t r, size_t, size_t) {
    std::vector<uint32_t>& mine = r == 0 ? w.touched : touched[r];
    for (size_t t = 0; t < T; ++t) {
      const Plan& plan = plans[t];
      if (plan.in_title.empty()) continue;
      const double idf = plan.idf;
      const double title_bonus = idf * TITLE_BONUS;
      // Tokens without a letter or digit at an end are always whole (CJK); the others count
      // the chunks holding them only inside longer words ("42" in "1426", "age" in "package").
      for (size_t s = 0; s < S; ++s) {
        const Part& part = part_of(r, t, s);
        if (part.df == 0) continue;
        const Segment& seg = *segments_[s];
        const size_t base = starts_[s];
        const char* seg_kept = kept + base;
        const std::vector<char>& in_title = plan.in_title[s];
        // inside: 1 when only inside words, 0 when whole, -1 when still to be found out.
        auto add = [&](uint32_t c, uint32_t count, int inside) {
          const double f = count;
          const size_t id = base + c;
          if (!w.hit[id]) {
            w.hit[id] = 1;
            mine.push_back(static_cast<uint32_t>(id));
          }
          w.scores[id] += idf * f * (BM25_K1 + 1.0) / (f + denoms[id]);
          if (in_title[seg.title_number(c)]) w.scores[id] += title_bonus;
          if (plan.word_ends && (inside < 0 ? !seg.whole_in(*token_of[t], c) : inside > 0)) ++w.inside[id];
        };
        if (!part.own) {
          for (const auto& [c, count] : part.counted)
            add(c, count & ~Segment::kInsideOnly, (count & Segment::kInsideOnly) ? 1 : 0);
        } else if (all_kept && all_kept[s]) {
          for (const uint32_t e : part.list) add(e >> 8, seg.count_of(*token_of[t], e), -1);
        } else {
          for (const uint32_t e : part.list)
            if (seg_kept[e >> 8]) add(e >> 8, seg.count_of(*token_of[t], e), -1);
        }
      }
    }
  });
  for (size_t r = 1; r < ranges; ++r) w.touched.insert(w.touched.end(), touched[r].begin(), touched[r].end());

  // Chunks holding fewer tokens only inside words first; then descending score, then list
  // order: the order of a stable sort. With a limit only the best `limit` are kept, in a
  // heap whose top is the worst of them.
  const auto& inside = w.inside;
  auto before = [&](const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
    if (inside[a.first] != inside[b.first]) return inside[a.first] < inside[b.first];
    return a.second > b.second || (a.second == b.second && rank_[a.first] < rank_[b.first]);
  };
  std::vector<std::pair<size_t, double>> ranked;
  ranked.reserve(limit ? std::min(limit, w.touched.size()) : w.touched.size());
  for (const uint32_t id : w.touched) {
    const Ref r = at(id);
    double v = w.scores[id];
    if (r.segment->raw(r.chunk)) v *= params.raw_weight;
    if (!params.context_title.empty() && r.segment->title(r.chunk) == params.context_title) v *= CONTEXT_TITLE_BOOST;
    const std::pair<size_t, double> item{id, v};
    if (!limit || ranked.size() < limit) {
      ranked.push_back(item);
      if (limit) std::push_heap(ranked.begin(), ranked.end(), before);
    } else if (before(item, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), before);
      ranked.back() = item;
      std::push_heap(ranked.begin(), ranked.end(), before);
    }
  }
  std::sort(ranked.begin(), ranked.end(), before);
  return ranked;
}

}  // namespace kb::chat
