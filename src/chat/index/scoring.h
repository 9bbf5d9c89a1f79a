// The pieces one scoring call of the keyword search is made of (bm25.cpp and the cut-off,
// top_k.cpp): the length part of the BM25 denominator and values kept per length, the sums
// of one range of ids, the pooled scratch, the turns the searches take on the cores, the
// lists of a call per range, token and segment with the bounds and exact scores worked
// out from them. Internal to the index: nothing outside chat/index includes it.
//
// Thread-safety: ScratchUse and ScoringTurn are process-wide, each behind its own lock;
// everything else belongs to one scoring call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "chat/index/bm25.h"
#include "chat/index/segment.h"
#include "core/process.h"

namespace kb::chat::scoring {

// The length part of the BM25 denominator of a chunk of `length` code points among chunks
// of mean length `mean`: k1 * (1 - b + b * length / mean). It grows with the length, so
// the shortest chunk's is the smallest.
inline double length_denominator(uint32_t length, double mean) {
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
inline constexpr auto kHelpAfter = std::chrono::milliseconds(8);

// What a helper of the shared pool asks before each range of a search.
inline const std::function<bool()>& helpers_welcome() {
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
inline constexpr size_t kRangeIds = size_t{1} << 15;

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
inline constexpr double kSlack = 1e-9;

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

}  // namespace kb::chat::scoring
