// The older cut-off of a limited search (ScoreParams::cut_off): a proof over the whole list
// of ids at once, before the pruned pass of bm25.cpp.
#pragma once

#include <functional>
#include <vector>

#include "chat/index/scoring.h"

namespace kb::chat::scoring {

using KeepBest = std::function<void(std::vector<Hit>&, const Hit&)>;
using Multiplied = std::function<double(uint32_t, double)>;

// The best `limit` chunks found without scoring every chunk that holds a token, exactly as
// the full pass ranks them (max-score): each token's contribution to any chunk is bounded
// (from its idf, its largest count, the smallest length denominator and whether a title
// holds it). Tokens are added up in descending order of bound until the limit-th best sum
// so far beats the bounds of the tokens left; only chunks holding one of the tokens added
// can then beat it. Those are scored exactly (every token, in token order, as the full
// pass adds them) best bound first, until the next bound cannot reach the limit-th best.
// Whether a token sits only inside words comes with its postings, as its count does.
// When the answer cannot be proven this way (the best include chunks holding a token only
// inside words, a negative raw-chunk weight, or too many chunks to score exactly) top_k
// answers false and the caller scores in full.
bool top_k(const Lists& lists, Scratch& w, size_t threads, const char* const* kept, const char* all_kept,
           const ScoreParams& params, size_t limit, const KeepBest& keep_best, const Multiplied& multiplied,
           std::vector<Hit>& best);

}  // namespace kb::chat::scoring
