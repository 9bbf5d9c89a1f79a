// The scoring side of the keyword search: BM25 (k1 1.5, b 0.75) with the title bonus and
// the multipliers of raw-source chunks and of the open page, over one state of the chunk
// list.
//
// A SearchIndex is a stack of immutable segments (segment.h): usually one large base and a
// small one holding the pages changed since, with the base's chunks of changed or removed
// pages masked out. A chunk is named by its id (its segment's offset plus its number
// there); the chunk list's order (by which equal scores are ranked and which chunks()
// gives) is kept beside. Scores and statistics are those of the live chunks whatever the
// stacking, so an index kept up to date page by page ranks exactly like one built afresh.
//
// A SearchIndex never changes after it is made, so any number of threads may score
// against it at once; chunks() is made at its first use, once. At most one scoring call
// per core runs at a time, process-wide (the others wait), and one uses helper threads
// only while it is the only one running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chat/index/retrieval.h"
#include "chat/index/segment.h"

namespace kb::chat {

inline constexpr double BM25_K1 = 1.5;
inline constexpr double BM25_B = 0.75;
inline constexpr double TITLE_BONUS = 1.5;
inline constexpr double CONTEXT_TITLE_BOOST = 1.3;

struct ScoreParams {
  double raw_weight = 0.75;    // multiplier of raw-source chunks
  std::string context_title;   // chunks with exactly this title score x1.3; empty: none
  // true: a limited search looks for the best without scoring every hit (bm25.cpp, TopK).
  // Scoring from postings made the plain pass the faster one on the chat's questions, so it
  // is the default; the cut-off pays only where a rare token's best can be proven without
  // adding up the lists of very common ones.
  bool cut_off = false;
};

class SearchIndex {
 public:
  using SegmentPtr = std::shared_ptr<const Segment>;
  // One segment over the list, every chunk live: ids are list positions.
  explicit SearchIndex(const ChunkList& chunks);
  // The segments in id order, which ids are live, and the live ids in list order.
  SearchIndex(std::vector<SegmentPtr> segments, std::vector<char> live, std::vector<uint32_t> order);

  // Ids run from 0 to size()-1; only live ones are part of the list.
  size_t size() const { return live_.size(); }
  const std::vector<char>& live() const { return live_; }
  // The live ids in list order.
  const std::vector<uint32_t>& order() const { return order_; }
  const std::vector<SegmentPtr>& segments() const { return segments_; }
  size_t segment_start(size_t s) const { return starts_[s]; }

  struct Ref {
    const Segment* segment;
    uint32_t chunk;
  };
  Ref at(uint32_t id) const {
    const size_t s = segment_of(id);
    return {segments_[s].get(), static_cast<uint32_t>(id - starts_[s])};
  }
  // Whether the chunk is a raw-source one.
  bool raw(uint32_t id) const { return raw_[id] != 0; }
  WikiChunk chunk(uint32_t id) const {
    const Ref r = at(id);
    return r.segment->chunk(r.chunk);
  }
  // A number per page run of the segments (runs_count() in all) and each id's: a per-file
  // decision (such as a reader's) is made once per run and looked up by index.
  size_t run_count() const { return run_starts_.back(); }
  uint32_t run_of(uint32_t id) const {
    const size_t s = segment_of(id);
    return static_cast<uint32_t>(run_starts_[s] + segments_[s]->run(static_cast<uint32_t>(id - starts_[s])));
  }

  // The live chunks in list order, as one list (made at the first call).
  const ChunkList& chunks() const;
  // The live ids whose title is exactly this one, in list order; found through the
  // titles' postings, without comparing every chunk's title.
  std::vector<uint32_t> titled(const std::string& title) const;

  // (id, score) of every id with keep[id] set in which at least one token occurs: first
  // those holding fewer of the tokens only inside longer words (so "42" finds "entity_42"
  // before "entity_1426", "age" a word "age" before "package"), then by descending score,
  // equal scores in list order; only the first `limit` of them when limit is not 0. The
  // statistics (number of chunks, mean length, document frequencies) are those of the kept
  // chunks. keep has size() entries; ids that are not live never count. With a limit the
  // best are found, where that can be proven, without scoring every chunk that holds a
  // token (bm25.cpp, TopK); the answer is always the head of the full ranking.
  std::vector<std::pair<size_t, double>> score(const std::set<std::string>& tokens, const std::vector<char>& keep,
                                               const ScoreParams& params, size_t limit = 0) const;
  // The same over every live chunk, with the statistics worked out when the index was made.
  std::vector<std::pair<size_t, double>> score_live(const std::set<std::string>& tokens, const ScoreParams& params,
                                                    size_t limit = 0) const;

  size_t bytes() const;

 private:
  size_t segment_of(uint32_t id) const {
    size_t s = 0;
    while (id >= starts_[s + 1]) ++s;
    return s;
  }
  std::vector<SegmentPtr> segments_;
  std::vector<size_t> starts_;      // per segment its first id, then size()
  std::vector<size_t> run_starts_;  // per segment its first run number, then run_count()
  std::vector<char> live_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> rank_;  // per id: its place in the list (ties rank by it)
  std::vector<char> raw_;       // per id: a raw-source chunk
  // The statistics of the live chunks: per id the length part of the BM25 denominator,
  // k1 * (1 - b + b * length / mean length), 0 for ids not live.
  size_t live_count_ = 0;
  std::vector<char> all_live_;  // per segment: no chunk of it is masked
  std::vector<double> live_denominators_;
  double live_min_denominator_ = 0;
  // kept: keep[id] && live; denominators: as above for the kept chunks; n: how many.
  // all_kept: per segment whether every chunk of it is kept, or nullptr for none.
  // min_denominator: the smallest of denominators over the kept chunks.
  std::vector<std::pair<size_t, double>> score_kept(const std::set<std::string>& tokens, const char* kept,
                                                    const char* all_kept, const double* denominators,
                                                    double min_denominator, size_t n, const ScoreParams& params,
                                                    size_t limit) const;
  mutable std::once_flag list_once_;
  mutable ChunkList list_;
};

}  // namespace kb::chat
