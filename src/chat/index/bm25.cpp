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
#include "chat/index/scoring.h"
#include "chat/index/top_k.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::chat {

using namespace scoring;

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
    std::vector<Hit> best;
    if (top_k(lists, w, threads, kept, all_kept, params, limit, keep_best, multiplied, best)) return answer(best);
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
