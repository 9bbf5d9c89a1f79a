#include "chat/index/bm25.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <tuple>

#include "chat/index/held_pages.h"
#include "chat/index/parallel.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::chat {
namespace {

// The length part of the BM25 denominator of a chunk of `length` code points among chunks
// of mean length `mean`: k1 * (1 - b + b * length / mean). It grows with the length, so
// the shortest chunk's is the smallest.
double length_denominator(uint32_t length, double mean) {
  const double norm = mean > 0 ? length / mean : 0.0;
  return BM25_K1 * (1.0 - BM25_B + BM25_B * norm);
}

// Values by chunk length, each worked out at its first use and kept until clear(): the
// table (zero where not yet worked out: every value kept is above zero) and the lengths
// worked out, so that clearing zeroes only those. Chunks of a wiki have a few thousand
// lengths at most, so what depends only on a chunk's length is worked out per length
// rather than per entry of a list.
class LengthTable {
 public:
  // Lengths past this are worked out each time.
  static constexpr uint32_t kLengths = 8192;
  template <typename Value>
  double of(uint32_t length, const Value& value) {
    if (length >= kLengths) return value(length);
    if (table_.empty()) table_.assign(kLengths, 0.0);
    double& v = table_[length];
    if (v == 0.0) {
      v = value(length);
      done_.push_back(length);
    }
    return v;
  }
  void clear() {
    for (const uint32_t length : done_) table_[length] = 0.0;
    done_.clear();
  }

 private:
  std::vector<double> table_;
  std::vector<uint32_t> done_;
};

// The sums of one range of ids (at most kRangeIds) while every token's list adds to them:
// per id of the range its score (above zero once a token hit it: every token's part is)
// and how many tokens it holds only inside words, zero again once the range is ranked.
struct RangeSums {
  std::vector<double> scores;
  std::vector<uint16_t> inside;
  std::vector<uint32_t> touched;  // ids hit, less the range's first
  // The length denominators of the search (k1 (1 - b) alone is above zero), cleared when
  // the range is done, and one token's part at a count of one, cleared after each list.
  LengthTable denominators, ones;
  // By length: what the tokens a range passes over could add at most (bm25.cpp, the pruned
  // pass), cleared when the range is done.
  LengthTable passed;
};

// One entry's part of a chunk's score: a token of this idf counted `count` times in a chunk
// of this length denominator.
inline double entry_part(double idf, uint32_t count, double denominator) {
  const double f = count;
  return idf * f * (BM25_K1 + 1.0) / (f + denominator);
}

// What one scoring call reuses from the last. The plain pass adds up a range at a time in
// RangeSums (one per thread at work), so its buffers are a few hundred kilobytes however
// many chunks there are. The cut-off keeps the partial sums of every id, in scores and
// inside (sized at its first use), all zero between calls (the ids touched are reset on
// the way out).
struct Scratch {
  std::mutex sums_lock;
  std::vector<std::unique_ptr<RangeSums>> sums;  // guarded by sums_lock: those not in use
  std::vector<double> scores;
  std::vector<uint16_t> inside;
  std::vector<uint32_t> touched;
  std::vector<uint32_t> titles;
  std::vector<char> kept;             // score(): keep and live
  std::vector<double> values;                         // the cut-off's lower bounds
  std::vector<std::pair<double, uint32_t>> reach;     // the cut-off's (bound, id)
  std::vector<std::vector<uint32_t>> more;            // the cut-off's touched ids per range
  // Per token and segment, the chunks holding a token without a list of its own (cleared,
  // not freed: a common word's can be megabytes, which a fresh vector would fault in anew).
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> counted;
  // Zeroes what the ids touched set: one by one, or whole arrays when they were many.
  void clear() {
    if (touched.size() > scores.size() / 4) {
      std::fill(scores.begin(), scores.end(), 0.0);
      std::fill(inside.begin(), inside.end(), 0);
    } else {
      for (const uint32_t id : touched) {
        scores[id] = 0.0;
        inside[id] = 0;
      }
    }
    touched.clear();
  }
  void reserve(size_t ids) {
    if (scores.size() < ids) {
      scores.resize(ids, 0.0);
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
    s_->clear();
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

// The searches scoring at once: at most one per core, so that a burst of requests takes
// turns on the cores instead of each holding its scratch at the same time (the memory of
// a burst stays that of one search per core), and a search has helpers of the shared pool
// only while it runs alone (several searches at once already fill the cores; helpers
// would only make them fight): it asks for them when it starts alone, and they leave it,
// range by range, as soon as another search starts scoring.
class ScoringTurn {
 public:
  ScoringTurn() {
    std::unique_lock<std::mutex> lock(turn_lock());
    turn_free().wait(lock, [] { return scoring() < core::usable_cores(); });
    ++scoring();
  }
  ~ScoringTurn() {
    {
      std::lock_guard<std::mutex> lock(turn_lock());
      --scoring();
    }
    turn_free().notify_one();
  }
  ScoringTurn(const ScoringTurn&) = delete;
  ScoringTurn& operator=(const ScoringTurn&) = delete;
  // Whether this is the only search scoring now (asked by helpers before every range).
  static bool alone() { return scoring() <= 1; }

 private:
  // Never destroyed: a request thread may still score while the process exits.
  static std::mutex& turn_lock() {
    static std::mutex& m = *new std::mutex;
    return m;
  }
  static std::condition_variable& turn_free() {
    static auto& cv = *new std::condition_variable;
    return cv;
  }
  // Written under turn_lock(); read without it where a moment's lag does no harm.
  static std::atomic<size_t>& scoring() {
    static auto& n = *new std::atomic<size_t>(0);
    return n;
  }
};

// A chunk ranked: its id, score and how many tokens it holds only inside words.
struct Hit {
  size_t id;
  double score;
  uint16_t inside;
};

// A search is offered helpers only once it has been at its ranges this long: the pruned
// pass ends most chat searches sooner, on the request's own core, so one client does not
// take the cores that other requests want (at the time or a moment later); a long search (a
// filtered reader's pass over a large wiki, a question of many common words) still
// borrows the free ones.
constexpr auto kHelpAfter = std::chrono::milliseconds(8);

// What a helper of the shared pool asks before each range of a search.
const std::function<bool()>& helpers_welcome() {
  static const std::function<bool()>& welcome = *new std::function<bool()>([] { return ScoringTurn::alone(); });
  return welcome;
}

// Per range, token and segment: the kept chunks holding the token there, with counts.
struct Part {
  PostingList list;                                  // own list, read within [from, to)
  uint32_t from = 0, to = 0;
  std::span<const std::pair<uint32_t, uint32_t>> counted;  // otherwise: (chunk, count), by chunk
  bool own = false;
  size_t entries = 0;  // of the own list in the window, kept or not
  size_t df = 0;
};

// Ids scored together: the scores and denominators of one range stay in a core's cache
// while every token's list adds to them.
constexpr size_t kRangeIds = size_t{1} << 15;

// The titles of one segment that hold a token, a bit per title number.
struct TitleSet {
  std::vector<uint64_t> bits;
  bool has(uint32_t t) const { return (bits[t >> 6] >> (t & 63)) & 1; }
  void add(uint32_t t) { bits[t >> 6] |= uint64_t{1} << (t & 63); }
};

// Per token: its idf and, per segment, which titles hold it.
struct Plan {
  double idf = 0;
  bool word_ends = false;
  bool any_title = false;
  std::vector<TitleSet> in_title;  // per segment; empty: the token is not there
};

// Relative slack on every bound, far above the rounding of sums in another order.
constexpr double kSlack = 1e-9;

// The lists of one scoring call, per range, token and segment (Part), with what bounds a
// token's part of any chunk's score and the exact score of one chunk, added in token order
// as the full pass adds them (so that the sums are equal to the last bit).
struct Lists {
  const SearchIndex& index;
  const std::vector<Plan>& plans;
  const std::vector<Part>& parts;
  size_t ranges, tokens;
  double mean;
  double min_denominator;

  const Part& part(size_t r, size_t t, size_t s) const {
    return parts[(r * tokens + t) * index.segments().size() + s];
  }
  size_t range_of(size_t id) const {
    size_t r = 0;
    while (r + 1 < ranges && id >= index.size() * (r + 1) / ranges) ++r;
    return r;
  }
  size_t segment_index(size_t id) const {
    size_t s = 0;
    while (id >= index.segment_start(s + 1)) ++s;
    return s;
  }
  size_t entries_of(size_t t) const {
    size_t count = 0;
    for (size_t r = 0; r < ranges; ++r)
      for (size_t s = 0; s < index.segments().size(); ++s) {
        const Part& p = part(r, t, s);
        count += p.own ? p.entries : p.counted.size();
      }
    return count;
  }

  // The largest count of token t in segment s: of its own list (which the segment keeps
  // once worked out), or of the chunks found holding it.
  uint32_t most_of(size_t t, size_t s) const {
    uint32_t most = 0;
    for (size_t r = 0; r < ranges; ++r) {
      const Part& p = part(r, t, s);
      if (p.own) return index.segments()[s]->most_count(p.list);
      for (const auto& [c, count] : p.counted) most = std::max(most, count & ~Segment::kInsideOnly);
    }
    return most;
  }

  // The most token t adds to the score of a chunk with this length denominator and
  // title (title false: a title that does not hold it), counted at most `most` times.
  double bound_at(size_t t, uint32_t most, double denominator, bool title) const {
    const Plan& plan = plans[t];
    const double f = most;
    return plan.idf * (BM25_K1 + 1.0) * (f / (f + denominator)) + (title ? plan.idf * TITLE_BONUS : 0.0);
  }

  // The most token t adds to any chunk's score: from its idf, its largest count, the
  // smallest length denominator and whether a title holds it.
  double bound_of(size_t t) const {
    uint32_t most = 0;
    for (size_t s = 0; s < index.segments().size(); ++s) most = std::max(most, most_of(t, s));
    return bound_at(t, most, min_denominator, plans[t].any_title);
  }

  // The exact score (before the multipliers) and inside count of one chunk.
  std::pair<double, uint16_t> exact(size_t id) const {
    const size_t s = segment_index(id);
    const uint32_t c = static_cast<uint32_t>(id - index.segment_start(s));
    const Segment& seg = *index.segments()[s];
    const size_t r = range_of(id);
    double score = 0;
    uint16_t inside = 0;
    for (size_t t = 0; t < tokens; ++t) {
      const Plan& plan = plans[t];
      if (plan.in_title.empty()) continue;
      const Part& p = part(r, t, s);
      if (p.df == 0) continue;
      uint32_t count = 0;
      int only_inside = 0;  // 1 only inside words, 0 whole
      if (!p.own) {
        auto it = std::lower_bound(p.counted.begin(), p.counted.end(), c,
                                   [](const std::pair<uint32_t, uint32_t>& e, uint32_t v) { return e.first < v; });
        if (it == p.counted.end() || it->first != c) continue;
        count = it->second & ~Segment::kInsideOnly;
        only_inside = (it->second & Segment::kInsideOnly) ? 1 : 0;
      } else {
        const auto found = p.list.find(c);
        if (!found) continue;
        count = found->first;
        only_inside = found->second ? 0 : 1;
      }
      const double f = count;
      score += plan.idf * f * (BM25_K1 + 1.0) / (f + length_denominator(seg.length(c), mean));
      if (plan.in_title[s].has(seg.title_number(c))) score += plan.idf * TITLE_BONUS;
      if (plan.word_ends && only_inside > 0) ++inside;
    }
    return {score, inside};
  }
};

// The best `limit` chunks found without scoring every chunk that holds a token, exactly as
// the full pass ranks them (max-score): each token's contribution to any chunk is bounded
// (from its idf, its largest count, the smallest length denominator and whether a title
// holds it). Tokens are added up in descending order of bound until the limit-th best sum
// so far beats the bounds of the tokens left; only chunks holding one of the tokens added
// can then beat it. Those are scored exactly (every token, in token order, as the full
// pass adds them) best bound first, until the next bound cannot reach the limit-th best.
// Whether a token sits only inside words comes with its postings, as its count does.
// When the answer cannot be proven this way (the best include chunks holding a token only
// inside words, a negative raw-chunk weight, or too many chunks to score exactly) run
// answers false and the caller scores in full.
struct TopK : Lists {
  Scratch& w;
  size_t threads;
  const char* const* kept;
  const char* all_kept;
  const ScoreParams& params;
  size_t limit;
  std::vector<Hit> best;

  // Clears what the partial sums left in the scratch.
  void clear() const {
    w.clear();
  }

  double raw_factor(size_t id) const { return index.raw(static_cast<uint32_t>(id)) ? params.raw_weight : 1.0; }

  // Adds the partial sums of the tokens order[from..to) over the ranges in parallel, each
  // range into its own ids; answers the largest partial sum.
  double add(const std::vector<std::pair<double, size_t>>& order, size_t from, size_t to,
             std::vector<std::vector<uint32_t>>& more) {
    std::vector<double> tops(ranges, 0.0);
    size_t entries = 0;
    for (size_t k = from; k < to; ++k) entries += entries_of(order[k].second);
    // Threads only for long lists: starting them costs more than a short list's work.
    const bool parallel = threads > 1 && entries >= 100000;
    auto range = [&](size_t r, size_t, size_t) {
      std::vector<uint32_t>& mine = r == 0 || !parallel ? w.touched : more[r];
      double top = 0;
      for (size_t k = from; k < to; ++k) {
        const size_t t = order[k].second;
        const Plan& plan = plans[t];
        const double idf = plan.idf, title_bonus = idf * TITLE_BONUS;
        for (size_t s = 0; s < index.segments().size(); ++s) {
          const Part& p = part(r, t, s);
          if (p.df == 0) continue;
          const Segment& seg = *index.segments()[s];
          const size_t base = index.segment_start(s);
          const char* seg_kept = kept[s];
          const TitleSet* in_title = plan.any_title ? &plan.in_title[s] : nullptr;
          auto one = [&](uint32_t c, uint32_t count) {
            const size_t id = base + c;
            if (w.scores[id] == 0.0) mine.push_back(static_cast<uint32_t>(id));
            const double f = count;
            double& v = w.scores[id];
            v += idf * f * (BM25_K1 + 1.0) / (f + length_denominator(seg.length(c), mean));
            if (in_title && in_title->has(seg.title_number(c))) v += title_bonus;
            top = std::max(top, v);
          };
          if (!p.own) {
            for (const auto& [c, count] : p.counted) one(c, count & ~Segment::kInsideOnly);
          } else {
            const bool every = all_kept && all_kept[s];
            p.list.each(p.from, p.to, [&](uint32_t c, uint32_t count, bool) {
              if (every || seg_kept[c]) one(c, count);
            });
          }
        }
      }
      tops[r] = top;
    };
    run_ranges_over(index.size(), ranges, parallel ? threads : 1, range, helpers_welcome());
    for (size_t r = 1; r < ranges; ++r) {
      w.touched.insert(w.touched.end(), more[r].begin(), more[r].end());
      more[r].clear();
    }
    return *std::max_element(tops.begin(), tops.end());
  }

  template <typename KeepBest, typename Multiplied>
  bool run(const KeepBest& keep_best, const Multiplied& multiplied) {
    if (!(params.raw_weight >= 0) || !std::isfinite(params.raw_weight)) return false;
    const double boost = params.context_title.empty() ? 1.0 : CONTEXT_TITLE_BOOST;
    // A chunk's multiplier lies between its raw weight and that times the context boost.
    const double most_multiplier = std::max(1.0, params.raw_weight) * boost;
    std::vector<std::pair<double, size_t>> order;  // (bound, token), largest bound first
    for (size_t t = 0; t < tokens; ++t)
      if (!plans[t].in_title.empty()) order.emplace_back(bound_of(t), t);
    if (order.empty()) return false;
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<double> rest_after(order.size() + 1, 0.0);  // the bounds of the tokens from k on
    for (size_t k = order.size(); k-- > 0;) rest_after[k] = rest_after[k + 1] + order[k].first;

    // Adding a token costs a look at each of its entries; scoring a chunk exactly, a search
    // in each token's list. Before a token with many entries, the tokens added so far are
    // enough when the limit-th best lower bound beats the tokens left and few chunks can
    // still reach it.
    const size_t few = std::max<size_t>(256, 16 * limit);
    std::vector<double>& values = w.values;
    // The limit-th largest lower bound of the touched chunks' scores (with slack).
    auto floor_of = [&]() {
      values.clear();
      for (const uint32_t id : w.touched) values.push_back(w.scores[id] * raw_factor(id));
      std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(limit - 1), values.end(),
                       std::greater<double>());
      return values[limit - 1] * (1 - kSlack);
    };
    double top = 0;  // the largest partial sum
    auto enough = [&](double rest) {
      const double reach = rest * most_multiplier * (1 + kSlack);
      if (w.touched.size() < limit || top * most_multiplier <= reach) return false;
      const double floor = floor_of();
      if (floor <= reach) return false;
      size_t alive = 0;
      for (size_t k = 0; k < w.touched.size() && alive <= few; ++k)
        alive += (w.scores[w.touched[k]] + rest) * raw_factor(w.touched[k]) * boost * (1 + kSlack) >= floor;
      return alive <= few;
    };
    std::vector<std::vector<uint32_t>>& more = w.more;
    if (more.size() < ranges) more.resize(ranges);
    auto big = [&](size_t k) { return entries_of(order[k].second) > 2 * w.touched.size() + 4096; };
    size_t added = 0;
    while (added < order.size()) {
      if (big(added) && enough(rest_after[added])) break;
      size_t end = added + 1;
      while (end < order.size() && !big(end)) ++end;
      top = std::max(top, add(order, added, end, more));
      added = end;
    }
    const double rest = rest_after[added];

    // The chunks touched, best bound first, scored exactly until the next bound cannot
    // reach the limit-th best exact score: first those whose bound reaches the limit-th
    // best lower bound, then the others only when the best do not already beat them all.
    const double floor = w.touched.size() >= limit ? floor_of() : 0.0;
    std::vector<std::pair<double, uint32_t>>& reach = w.reach;  // (bound, id)
    reach.clear();
    for (const uint32_t id : w.touched) reach.emplace_back((w.scores[id] + rest) * raw_factor(id) * boost * (1 + kSlack), id);
    auto low = std::partition(reach.begin(), reach.end(), [&](const auto& e) { return e.first >= floor; });
    const size_t budget = std::max<size_t>(4096, 64 * limit);
    size_t scored = 0;
    auto whole_best = [&] { return best.size() == limit && best.front().inside == 0; };
    // Scores the entries [first, last) of reach best bound first; false past the budget.
    auto score_from = [&](std::vector<std::pair<double, uint32_t>>::iterator first,
                          std::vector<std::pair<double, uint32_t>>::iterator last) {
      std::make_heap(first, last);
      for (; first != last; --last) {
        std::pop_heap(first, last);
        const auto [bound, id] = *(last - 1);
        if (whole_best() && bound < best.front().score) return true;
        if (++scored > budget) return false;
        const auto [score, inside] = exact(id);
        w.inside[id] = inside;
        keep_best(best, Hit{id, multiplied(id, score), inside});
      }
      return true;
    };
    bool within = score_from(reach.begin(), low);
    if (within && low != reach.end() && !(whole_best() && best.front().score >= floor))
      within = score_from(low, reach.end());
    // A chunk holding none of the tokens added scores at most the bounds of the others.
    const bool proven =
        within && (rest == 0 || (whole_best() && best.front().score > rest * most_multiplier * (1 + kSlack)));
    if (!proven) {
      best.clear();
      clear();
    }
    return proven;
  }
};

}  // namespace

SearchIndex::Layer SearchIndex::Layer::whole(SegmentPtr segment) {
  Layer layer;
  layer.live = std::make_shared<const std::vector<char>>(segment->size(), 1);
  layer.live_count = segment->size();
  layer.least_length = std::numeric_limits<uint32_t>::max();
  for (uint32_t c = 0; c < segment->size(); ++c) {
    layer.live_length += segment->length(c);
    layer.least_length = std::min(layer.least_length, segment->length(c));
  }
  layer.segment = std::move(segment);
  return layer;
}

SearchIndex::Layer SearchIndex::Layer::masked(const std::vector<std::pair<uint32_t, uint32_t>>& runs) const {
  Layer layer = *this;
  auto live_flags = std::make_shared<std::vector<char>>(*live);
  for (const auto& [first, count] : runs)
    for (uint32_t c = first; c < first + count; ++c)
      if ((*live_flags)[c]) {
        (*live_flags)[c] = 0;
        --layer.live_count;
        layer.live_length -= segment->length(c);
      }
  // The shortest length stays a bound: what a masked chunk leaves is never shorter.
  layer.live = std::move(live_flags);
  return layer;
}

namespace {

// The layers over segments, live as the flags (by id) say.
std::vector<SearchIndex::Layer> layers_of(std::vector<SearchIndex::SegmentPtr> segments, const std::vector<char>& live) {
  std::vector<SearchIndex::Layer> layers;
  size_t start = 0;
  for (auto& segment : segments) {
    SearchIndex::Layer layer = SearchIndex::Layer::whole(segment);
    std::vector<std::pair<uint32_t, uint32_t>> dead;
    for (uint32_t c = 0; c < segment->size(); ++c)
      if (start + c >= live.size() || !live[start + c]) dead.emplace_back(c, 1);
    start += segment->size();
    layers.push_back(dead.empty() ? std::move(layer) : layer.masked(dead));
  }
  return layers;
}

// The places (SearchIndex's third constructor) of the ids past the first segment's `first`
// ones, from the live ids in list order.
std::vector<uint64_t> places_of(size_t first, size_t size, const std::vector<uint32_t>& order) {
  std::vector<uint64_t> places(size - first, 0);
  uint64_t next_base = first;
  uint32_t rank = static_cast<uint32_t>(order.size());
  for (size_t k = order.size(); k-- > 0;) {
    const uint32_t id = order[k];
    if (id < first) next_base = id;
    else places[id - first] = next_base << 32 | --rank;
  }
  return places;
}

}  // namespace

SearchIndex::SearchIndex(const ChunkList& chunks)
    : SearchIndex(std::vector<Layer>{Layer::whole(std::make_shared<const Segment>(chunks))}, {}) {}

SearchIndex::SearchIndex(std::vector<SegmentPtr> segments, std::vector<char> live, std::vector<uint32_t> order)
    : SearchIndex(layers_of(segments, live),
                  places_of(segments.empty() ? 0 : segments[0]->size(), [&] {
                    size_t n = 0;
                    for (const auto& s : segments) n += s->size();
                    return n;
                  }(), order)) {}

SearchIndex::SearchIndex(std::vector<Layer> layers, std::vector<uint64_t> places)
    : layers_(std::move(layers)), places_(std::move(places)) {
  starts_.push_back(0);
  run_starts_.push_back(0);
  uint64_t length_sum = 0;
  uint32_t least_length = std::numeric_limits<uint32_t>::max();
  for (const auto& layer : layers_) {
    segments_.push_back(layer.segment);
    starts_.push_back(starts_.back() + layer.segment->size());
    run_starts_.push_back(run_starts_.back() + layer.segment->run_count());
    all_live_.push_back(layer.live_count == layer.segment->size());
    live_of_.push_back(layer.live->data());
    live_count_ += layer.live_count;
    length_sum += layer.live_length;
    if (layer.live_count) least_length = std::min(least_length, layer.least_length);
  }
  if (starts_.size() < 2) starts_.push_back(0);  // place() asks for the first layer's end
  places_.resize(size() - starts_[1], 0);
  if (live_count_ == 0) return;
  // Lengths are whole numbers, summed exactly: the mean is that of a sum in any order.
  live_mean_ = static_cast<double>(length_sum) / static_cast<double>(live_count_);
  live_min_denominator_ = length_denominator(least_length, live_mean_);
}

const std::vector<char>& SearchIndex::live() const {
  std::call_once(live_once_, [this] {
    live_.reserve(size());
    for (const auto& layer : layers_) live_.insert(live_.end(), layer.live->begin(), layer.live->end());
  });
  return live_;
}

const std::vector<uint32_t>& SearchIndex::order() const {
  std::call_once(order_once_, [this] {
    // The first layer's live ids in id order, the others' by place, merged by place.
    std::vector<uint32_t> outside;
    for (size_t s = 1; s < layers_.size(); ++s)
      for (uint32_t c = 0; c < segments_[s]->size(); ++c)
        if (live_of_[s][c]) outside.push_back(static_cast<uint32_t>(starts_[s] + c));
    std::sort(outside.begin(), outside.end(), [&](uint32_t a, uint32_t b) { return place(a) < place(b); });
    order_.reserve(live_count_);
    auto next = outside.begin();
    for (uint32_t id = 0; id < starts_[1]; ++id) {
      if (!live_of_[0][id]) continue;
      for (; next != outside.end() && place(*next) < place(id); ++next) order_.push_back(*next);
      order_.push_back(id);
    }
    order_.insert(order_.end(), next, outside.end());
  });
  return order_;
}

const ChunkList& SearchIndex::chunks() const {
  std::call_once(list_once_, [this] {
    list_.reserve(order().size());
    for (uint32_t id : order()) list_.push_back(chunk(id));
  });
  return list_;
}

std::vector<uint32_t> SearchIndex::titled(const std::string& title) const {
  std::vector<uint32_t> out;
  const std::string low = lower_text(title);
  std::vector<uint32_t> candidates;
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& seg = *segments_[s];
    seg.titles_holding(low, candidates);
    std::vector<uint32_t> same;
    for (const uint32_t t : candidates)
      if (seg.title_text(t) == title) same.push_back(t);
    if (same.empty()) continue;
    for (uint32_t c = 0; c < seg.size(); ++c) {
      if (live_of_[s][c] && std::find(same.begin(), same.end(), seg.title_number(c)) != same.end())
        out.push_back(static_cast<uint32_t>(starts_[s] + c));
    }
  }
  std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return place(a) < place(b); });
  return out;
}

size_t SearchIndex::bytes() const {
  size_t b = live_.capacity() + places_.capacity() * 8 + (order_.capacity()) * 4;
  for (const auto& layer : layers_) b += layer.segment->bytes() + layer.live->capacity();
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
  ScoringTurn turn;
  // The kept chunks and their denominators, in pooled buffers (scoring takes its own).
  ScratchUse use(0);
  std::vector<char>& kept = (*use).kept;
  kept.assign(size(), 0);
  size_t n = 0;
  double length_sum = 0;
  uint32_t least_length = std::numeric_limits<uint32_t>::max();
  std::vector<const char*> kept_of;
  for (size_t s = 0; s < segments_.size(); ++s) {
    const Segment& seg = *segments_[s];
    kept_of.push_back(kept.data() + starts_[s]);
    for (size_t c = 0, id = starts_[s]; c < seg.size(); ++c, ++id)
      if (keep[id] && live_of_[s][c]) {
        kept[id] = 1;
        ++n;
        length_sum += seg.length(static_cast<uint32_t>(c));
        least_length = std::min(least_length, seg.length(static_cast<uint32_t>(c)));
      }
  }
  if (n == 0) return {};
  const double mean = length_sum / static_cast<double>(n);
  return score_kept(tokens, kept_of.data(), nullptr, mean, length_denominator(least_length, mean), n, params, limit);
}

std::vector<std::pair<size_t, double>> SearchIndex::score_live(const std::set<std::string>& tokens,
                                                               const ScoreParams& params, size_t limit) const {
  if (live_count_ == 0) return {};
  ScoringTurn turn;
  return score_kept(tokens, live_of_.data(), all_live_.data(), live_mean_, live_min_denominator_, live_count_, params,
                    limit);
}

std::vector<std::pair<size_t, double>> SearchIndex::score_kept(const std::set<std::string>& tokens,
                                                               const char* const* kept, const char* all_kept,
                                                               double mean, double min_denominator, size_t n,
                                                               const ScoreParams& params, size_t limit) const {
  ScratchUse use(0);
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
  const size_t threads = ScoringTurn::alone() ? std::min<size_t>(4, ranges_for(postings, 100000)) : 1;
  const size_t ranges = std::max(threads, (size() + kRangeIds - 1) / kRangeIds);
  const size_t T = token_of.size(), S = segments_.size();
  std::vector<Part> parts(ranges * T * S);
  // Tokens without a list of their own are looked up once per segment, whatever the split.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& counted = w.counted;
  if (counted.size() < T * S) counted.resize(T * S);
  for (size_t t = 0; t < T; ++t)
    for (size_t s = 0; s < S; ++s)
      if (!segments_[s]->own_list(token_cps[t]))
        segments_[s]->occurrences(*token_of[t], kept[s], counted[t * S + s], 0,
                                  static_cast<uint32_t>(segments_[s]->size()), has_word_end(*token_of[t]));
  auto part_of = [&](size_t r, size_t t, size_t s) -> Part& { return parts[(r * T + t) * S + s]; };
  auto window = [&](size_t s, size_t lo, size_t hi, uint32_t& from, uint32_t& to) {
    const size_t base = starts_[s], end = starts_[s + 1];
    if (end <= lo || base >= hi) return false;
    from = static_cast<uint32_t>(lo > base ? lo - base : 0);
    to = static_cast<uint32_t>(std::min(hi, end) - base);
    return true;
  };
  run_ranges_over(size(), ranges, threads, [&](size_t r, size_t lo, size_t hi) {
    for (size_t t = 0; t < T; ++t)
      for (size_t s = 0; s < S; ++s) {
        Part& part = part_of(r, t, s);
        uint32_t from = 0, to = 0;
        if (!window(s, lo, hi, from, to)) continue;
        const Segment& seg = *segments_[s];
        const char* seg_kept = kept[s];
        const auto list = seg.own_list(token_cps[t]);
        part.own = list.has_value();
        if (!part.own) {
          const auto& all = counted[t * S + s];
          auto lo_at = std::lower_bound(all.begin(), all.end(), from, [](const auto& e, uint32_t v) { return e.first < v; });
          auto hi_at = std::lower_bound(lo_at, all.end(), to, [](const auto& e, uint32_t v) { return e.first < v; });
          part.counted = std::span<const std::pair<uint32_t, uint32_t>>(all).subspan(
              static_cast<size_t>(lo_at - all.begin()), static_cast<size_t>(hi_at - lo_at));
          part.df = part.counted.size();
          continue;
        }
        part.list = *list;
        part.from = from;
        part.to = to;
        if (all_kept && all_kept[s]) {
          part.entries = part.df = list->count_in(from, to);
        } else {
          list->each(from, to, [&](uint32_t c, uint32_t, bool) {
            ++part.entries;
            part.df += seg_kept[c] != 0;
          });
        }
      }
  }, helpers_welcome(), kHelpAfter);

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
      plan.in_title[s].bits.assign(segments_[s]->title_count() / 64 + 1, 0);
      for (uint32_t title : w.titles) plan.in_title[s].add(title);
      plan.any_title = plan.any_title || !w.titles.empty();
    }
  }

  // Chunks holding fewer tokens only inside words first; then descending score, then list
  // order: the order of a stable sort. With a limit only the best `limit` are kept, in a
  // heap whose top is the worst of them.
  auto before = [&](const Hit& a, const Hit& b) {
    if (a.inside != b.inside) return a.inside < b.inside;
    return a.score > b.score || (a.score == b.score && place(a.id) < place(b.id));
  };
  auto keep_best = [&](std::vector<Hit>& ranked, const Hit& item) {
    if (!limit || ranked.size() < limit) {
      ranked.push_back(item);
      if (limit) std::push_heap(ranked.begin(), ranked.end(), before);
    } else if (before(item, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), before);
      ranked.back() = item;
      std::push_heap(ranked.begin(), ranked.end(), before);
    }
  };
  // The open page's title, as each segment numbers it (usually one number, or none).
  std::vector<std::vector<uint32_t>> open_titles(S);
  if (!params.context_title.empty()) {
    const std::string low = lower_text(params.context_title);
    for (size_t s = 0; s < S; ++s) {
      segments_[s]->titles_holding(low, w.titles);
      for (const uint32_t t : w.titles)
        if (segments_[s]->title_text(t) == params.context_title) open_titles[s].push_back(t);
    }
  }
  auto multiplied = [&](uint32_t id, double v) {
    if (raw(id)) v *= params.raw_weight;
    if (!params.context_title.empty()) {
      const size_t s = segment_of(id);
      const auto& open = open_titles[s];
      if (!open.empty() &&
          std::find(open.begin(), open.end(), segments_[s]->title_number(static_cast<uint32_t>(id - starts_[s]))) != open.end())
        v *= CONTEXT_TITLE_BOOST;
    }
    return v;
  };

  // The ranked hits as (id, score), in order.
  auto answer = [&](std::vector<Hit>& ranked) {
    searched(segments_);
    std::sort(ranked.begin(), ranked.end(), before);
    std::vector<std::pair<size_t, double>> out;
    out.reserve(ranked.size());
    for (const Hit& h : ranked) out.emplace_back(h.id, h.score);
    return out;
  };

  const Lists lists{*this, plans, parts, ranges, T, mean, min_denominator};
  if (limit && params.cut_off) {
    w.reserve(size());
    TopK cut{{lists}, w, threads, kept, all_kept, params, limit, {}};
    if (cut.run(keep_best, multiplied)) return answer(cut.best);
  }

  // The most the multipliers can raise a score, with room for the rounding of the products:
  // a range's hit whose sum times this cannot reach the worst of a full heap is passed over
  // without looking up its multipliers. Unbounded (nothing passed over) for a weight that
  // is not a number.
  const double most_factor = std::isfinite(params.raw_weight)
                                 ? std::max(1.0, params.raw_weight) *
                                       (params.context_title.empty() ? 1.0 : CONTEXT_TITLE_BOOST) * (1.0 + 1e-9)
                                 : std::numeric_limits<double>::infinity();

  // With a limit, the ranges are pruned by the best found so far (max-score): `floor` is
  // the largest limit-th best score of a range whose best are all whole-word hits, and no
  // chunk scoring below it can reach the answer, whatever it holds inside words. A range
  // passes over the tokens of smallest bounds while they cannot together lift a chunk to
  // the floor (a chunk holding only those is out), and adds up the others; a chunk hit by
  // them is scored exactly (every token, in token order, as the full pass adds them) only
  // when its sum and the bounds passed over could still reach the floor. The common
  // tokens of a question, whose lists are the longest and whose idf the smallest, are then
  // looked up only for the few chunks that could make the answer. The floor only rises,
  // and ranges are taken lowest first, so the later ranges pass over most.
  const bool prune = limit && std::isfinite(params.raw_weight) && params.raw_weight >= 0;
  std::vector<double> bounds(T, 0.0);
  std::vector<uint32_t> most(T * S, 0);  // per token and segment its largest count
  std::vector<size_t> by_bound;          // tokens with hits, smallest bound first
  if (prune) {
    for (size_t t = 0; t < T; ++t)
      if (!plans[t].in_title.empty()) {
        for (size_t s = 0; s < S; ++s) most[t * S + s] = lists.most_of(t, s);
        bounds[t] = lists.bound_of(t);
        by_bound.push_back(t);
      }
    std::sort(by_bound.begin(), by_bound.end(), [&](size_t a, size_t b) { return bounds[a] < bounds[b]; });
  }
  std::atomic<double> floor{0.0};
  auto raise_floor = [&floor](double score) {
    for (double now = floor.load(std::memory_order_relaxed);
         score > now && !floor.compare_exchange_weak(now, score, std::memory_order_relaxed);) {
    }
  };

  // Each range is added up in sums of its own (taken from the scratch's, one per thread at
  // work) and ranked on its own; the ranges' best are then ranked together.
  std::vector<std::vector<Hit>> found(ranges);
  run_ranges_over(size(), ranges, threads, [&](size_t r, size_t lo, size_t hi) {
    std::unique_ptr<RangeSums> sums;
    {
      std::lock_guard<std::mutex> lock(w.sums_lock);
      if (!w.sums.empty()) {
        sums = std::move(w.sums.back());
        w.sums.pop_back();
      }
    }
    if (!sums) sums = std::make_unique<RangeSums>();
    if (sums->scores.size() < hi - lo) {
      sums->scores.resize(hi - lo, 0.0);
      sums->inside.resize(hi - lo, 0);
    }
    double* const scores = sums->scores.data();
    uint16_t* const inside_words = sums->inside.data();
    std::vector<uint32_t>& mine = sums->touched;
    LengthTable& denominators = sums->denominators;
    LengthTable& ones = sums->ones;
    auto denominator = [mean](uint32_t length) { return length_denominator(length, mean); };
    // The tokens this range passes over, and what they could add to a chunk at most.
    std::vector<char> passed(T, 0);
    std::vector<size_t> passed_tokens;  // largest bound first
    double passed_bound = 0;
    if (const double floor_now = floor.load(std::memory_order_relaxed); floor_now > 0)
      for (const size_t t : by_bound) {
        if ((passed_bound + bounds[t]) * most_factor * (1 + kSlack) >= floor_now) break;
        passed[t] = 1;
        passed_tokens.insert(passed_tokens.begin(), t);
        passed_bound += bounds[t];
      }
    size_t title_segment = S;
    uint32_t title_number = 0;
    double title_reach = 0;
    // Where the lists hit much of the range, the sums are looked through afterwards for
    // the ids hit instead of each first hit being noted as it is added.
    size_t range_entries = 0;
    for (size_t t = 0; t < T; ++t)
      for (size_t s = 0; s < S && !passed[t]; ++s) {
        const Part& part = part_of(r, t, s);
        range_entries += part.own ? part.entries : part.counted.size();
      }
    const bool scan = range_entries >= (hi - lo) / 4;
    for (size_t t = 0; t < T; ++t) {
      const Plan& plan = plans[t];
      if (plan.in_title.empty() || passed[t]) continue;
      // Tokens without a letter or digit at an end are always whole (CJK); the others count
      // the chunks holding them only inside longer words ("42" in "1426", "age" in "package").
      for (size_t s = 0; s < S; ++s) {
        const Part& part = part_of(r, t, s);
        if (part.df == 0) continue;
        const Segment& seg = *segments_[s];
        const char* seg_kept = kept[s];
        // Everything one entry needs, held by value so that the compiler keeps it in
        // registers while the sums are written.
        const double idf = plan.idf;
        const double title_bonus = idf * TITLE_BONUS;
        const uint32_t* const lengths = seg.length_data();
        const uint32_t* const title_numbers = seg.title_number_data();
        // Null when no title holds the token: none is looked up.
        const uint64_t* const title_bits = plan.any_title ? plan.in_title[s].bits.data() : nullptr;
        const bool word_ends = plan.word_ends;
        double* const sums_of_segment = scores + (starts_[s] - lo);
        uint16_t* const inside_of_segment = inside_words + (starts_[s] - lo);
        const uint32_t first = static_cast<uint32_t>(starts_[s] - lo);
        // A count of one, by far the most common, takes its part from a table by length.
        auto one = [&, idf](uint32_t length) { return entry_part(idf, 1, denominators.of(length, denominator)); };
        // inside: 1 when only inside words, 0 when whole.
        auto add = [=, &mine, &denominators, &ones, &one](uint32_t c, uint32_t count, int inside) {
          double& v = sums_of_segment[c];
          if (!scan && v == 0.0) mine.push_back(first + c);
          v += count == 1 ? ones.of(lengths[c], one) : entry_part(idf, count, denominators.of(lengths[c], denominator));
          if (title_bits && ((title_bits[title_numbers[c] >> 6] >> (title_numbers[c] & 63)) & 1)) v += title_bonus;
          if (word_ends && inside > 0) ++inside_of_segment[c];
        };
        if (!part.own) {
          for (const auto& [c, count] : part.counted)
            add(c, count & ~Segment::kInsideOnly, (count & Segment::kInsideOnly) ? 1 : 0);
        } else {
          const bool every = all_kept && all_kept[s];
          part.list.each_batch(part.from, part.to, [&](const uint32_t* items, const uint32_t* counts, const bool* wholes,
                                                       size_t n) {
            for (size_t k = 0; k < n; ++k)
              if (every || seg_kept[items[k]]) add(items[k], counts[k], wholes[k] ? 0 : 1);
          });
        }
        ones.clear();
      }
    }
    std::vector<Hit>& best = found[r];
    if (!limit) best.reserve(mine.size());
    auto take = [&](uint32_t at) {
      double v = scores[at];
      uint16_t inside = inside_words[at];
      scores[at] = 0.0;
      inside_words[at] = 0;
      if (!passed_tokens.empty()) {
        // What the tokens passed over could add to this chunk, from its length and title:
        // then, token by token, what they do add, until the chunk falls below the floor or
        // is scored exactly.
        double floor_at = floor.load(std::memory_order_relaxed);
        if (best.size() == limit && best.front().inside == 0) floor_at = std::max(floor_at, best.front().score);
        auto below = [&](double reach) { return reach * most_factor * (1 + kSlack) < floor_at; };
        if (below(v + passed_bound)) return;
        const size_t id = lo + at;
        const size_t s = S == 1 ? 0 : lists.segment_index(id);
        const uint32_t c = static_cast<uint32_t>(id - starts_[s]);
        const Segment& seg = *segments_[s];
        const uint32_t length = seg.length(c);
        const uint32_t title = seg.title_number(c);
        // What the titles add, for the title of the chunk before (the chunks of a page
        // share theirs), and what the counts can add, by length.
        if (s != title_segment || title != title_number) {
          title_segment = s;
          title_number = title;
          title_reach = 0;
          for (const size_t t : passed_tokens)
            if (plans[t].any_title && plans[t].in_title[s].has(title)) title_reach += plans[t].idf * TITLE_BONUS;
        }
        auto counts_reach = [&](uint32_t) {
          const double d = denominators.of(length, denominator);
          double sum = 0;
          for (const size_t t : passed_tokens)
            if (const uint32_t m = most[t * S + s]) sum += lists.bound_at(t, m, d, false);
          return sum;
        };
        // One segment's chunks share the table; a stack's segments differ in their counts.
        double reach = v + title_reach + (S == 1 ? sums->passed.of(length, counts_reach) : counts_reach(length));
        if (below(reach)) return;
        const double d = denominators.of(length, denominator);
        for (const size_t t : passed_tokens) {
          const uint32_t m = most[t * S + s];
          if (m == 0) continue;
          const bool titled = plans[t].any_title && plans[t].in_title[s].has(title);
          const Part& p = part_of(r, t, s);
          uint32_t count = 0;
          if (p.own) {
            if (const auto found = p.list.find(c)) count = found->first;
          } else {
            auto it = std::lower_bound(p.counted.begin(), p.counted.end(), c,
                                       [](const std::pair<uint32_t, uint32_t>& e, uint32_t value) { return e.first < value; });
            if (it != p.counted.end() && it->first == c) count = it->second & ~Segment::kInsideOnly;
          }
          reach += (count ? lists.bound_at(t, count, d, titled) : 0.0) - lists.bound_at(t, m, d, titled);
          if (below(reach)) return;
        }
        std::tie(v, inside) = lists.exact(id);
      }
      // A full heap takes only what ranks before its worst.
      if (limit && best.size() == limit) {
        const Hit& worst = best.front();
        if (inside > worst.inside || (inside == worst.inside && v * most_factor < worst.score)) return;
      }
      keep_best(best, Hit{lo + at, multiplied(static_cast<uint32_t>(lo + at), v), inside});
    };
    // Either way every id hit is taken once, and the heap's answer does not depend on the
    // order (the ranking is a total order).
    if (scan) {
      for (uint32_t at = 0, end = static_cast<uint32_t>(hi - lo); at < end; ++at)
        if (scores[at] != 0.0) take(at);
    } else {
      for (const uint32_t at : mine) take(at);
      mine.clear();
    }
    sums->passed.clear();
    denominators.clear();
    if (prune && best.size() == limit && best.front().inside == 0) raise_floor(best.front().score);
    std::lock_guard<std::mutex> lock(w.sums_lock);
    w.sums.push_back(std::move(sums));
  }, helpers_welcome(), kHelpAfter);
  std::vector<Hit> ranked;
  if (ranges == 1) {
    ranked = std::move(found[0]);
  } else {
    size_t hits = 0;
    for (const auto& f : found) hits += f.size();
    ranked.reserve(limit ? std::min(limit, hits) : hits);
    for (auto& f : found) {
      for (const Hit& h : f) keep_best(ranked, h);
      std::vector<Hit>().swap(f);
    }
  }
  return answer(ranked);
}

}  // namespace kb::chat
