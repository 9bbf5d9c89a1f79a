#include "chat/index/top_k.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "chat/index/parallel.h"

namespace kb::chat::scoring {
namespace {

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

bool top_k(const Lists& lists, Scratch& w, size_t threads, const char* const* kept, const char* all_kept,
           const ScoreParams& params, size_t limit, const KeepBest& keep_best, const Multiplied& multiplied,
           std::vector<Hit>& best) {
  TopK cut{{lists}, w, threads, kept, all_kept, params, limit, {}};
  const bool proven = cut.run(keep_best, multiplied);
  best = std::move(cut.best);
  return proven;
}

}  // namespace kb::chat::scoring
