// The scoring side of the keyword search: BM25 (k1 1.5, b 0.75) with the title bonus and
// the multipliers of raw-source chunks and of the open page, over one state of the chunk
// list.
//
// A SearchIndex is a stack of immutable segments (segment.h): usually one large base and a
// small one holding the pages changed since, with the base's chunks of changed or removed
// pages masked out. A chunk is named by its id (its segment's offset plus its number
// there); the chunk list's order (by which equal scores are ranked and which chunks()
// gives) is kept as a place per id outside the base (the base's ids are in list order).
// Scores and statistics are those of the live chunks whatever the stacking, so an index
// kept up to date page by page ranks exactly like one built afresh. The per-segment live
// flags and sums are shared with the index made before, and a chunk's length part of the
// denominator is worked out as it is scored, so making an index costs in proportion to
// the segments it changed, not to the chunks it holds.
//
// A SearchIndex never changes after it is made, so any number of threads may score
// against it at once; live(), order() and chunks() are made at their first use, once. At most one scoring call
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

  // One segment of an index, which of its chunks are live and what the statistics need of
  // them. Layers are shared between indexes: one whose chunks all stay as they were is
  // taken into the next index as it is.
  struct Layer {
    SegmentPtr segment;
    std::shared_ptr<const std::vector<char>> live;  // per chunk of the segment
    size_t live_count = 0;
    uint64_t live_length = 0;   // code points of the live chunks, in all
    uint32_t least_length = 0;  // no live chunk is shorter
    // Every chunk of the segment live.
    static Layer whole(SegmentPtr segment);
    // The same layer with the chunks of these runs (first, count) no longer live.
    Layer masked(const std::vector<std::pair<uint32_t, uint32_t>>& runs) const;
  };

  // One segment over the list, every chunk live: ids are list positions.
  explicit SearchIndex(const ChunkList& chunks);
  // The segments in id order, which ids are live, and the live ids in list order (the
  // first segment's in id order).
  SearchIndex(std::vector<SegmentPtr> segments, std::vector<char> live, std::vector<uint32_t> order);
  // The layers in id order and, per id of the layers after the first, its place in the
  // list among the first layer's (whose ids are in list order): the first layer's id that
  // comes after it << 32 | its place among the ids after the first layer. Only live ids'
  // places count.
  SearchIndex(std::vector<Layer> layers, std::vector<uint64_t> places);

  // Ids run from 0 to size()-1; only live ones are part of the list.
  size_t size() const { return starts_.back(); }
  // Per id whether it is live (made at the first call).
  const std::vector<char>& live() const;
  size_t live_count() const { return live_count_; }
  // The live ids in list order (made at the first call).
  const std::vector<uint32_t>& order() const;
  const std::vector<SegmentPtr>& segments() const { return segments_; }
  const std::vector<Layer>& layers() const { return layers_; }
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
  bool raw(uint32_t id) const {
    const Ref r = at(id);
    return r.segment->raw(r.chunk);
  }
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
  // best are found without scoring every chunk that holds a token: each range of ids
  // passes over the tokens that cannot lift a chunk to the best found before it, looking
  // them up only for the chunks that could still make it (bm25.cpp); with cut_off, first
  // the older proof over the whole list (TopK). The answer is always the head of the full
  // ranking.
  std::vector<std::pair<size_t, double>> score(const std::set<std::string>& tokens, const std::vector<char>& keep,
                                               const ScoreParams& params, size_t limit = 0) const;
  // The same over every live chunk, with the statistics kept with the layers.
  std::vector<std::pair<size_t, double>> score_live(const std::set<std::string>& tokens, const ScoreParams& params,
                                                    size_t limit = 0) const;

  size_t bytes() const;

 private:
  size_t segment_of(uint32_t id) const {
    size_t s = 0;
    while (id >= starts_[s + 1]) ++s;
    return s;
  }
  // Ordered like the ids' places in the list.
  uint64_t place(size_t id) const {
    return id < starts_[1] ? (static_cast<uint64_t>(id) << 32 | 0xFFFFFFFFu) : places_[id - starts_[1]];
  }
  std::vector<Layer> layers_;
  std::vector<SegmentPtr> segments_;
  std::vector<size_t> starts_;      // per segment its first id, then size()
  std::vector<size_t> run_starts_;  // per segment its first run number, then run_count()
  std::vector<uint64_t> places_;    // per id past the first layer: place() of it
  // The statistics of the live chunks, summed over the layers.
  size_t live_count_ = 0;
  double live_mean_ = 0;            // mean length
  double live_min_denominator_ = 0;
  std::vector<char> all_live_;      // per segment: no chunk of it is masked
  std::vector<const char*> live_of_;  // per segment: its live flags
  // kept: per segment its chunks' flags (keep and live); all_kept: per segment whether
  // every chunk of it is kept, or nullptr for none; mean: the kept chunks' mean length;
  // min_denominator: at most the smallest length denominator of a kept chunk; n: how many.
  std::vector<std::pair<size_t, double>> score_kept(const std::set<std::string>& tokens, const char* const* kept,
                                                    const char* all_kept, double mean, double min_denominator,
                                                    size_t n, const ScoreParams& params, size_t limit) const;
  mutable std::once_flag live_once_, order_once_, list_once_;
  mutable std::vector<char> live_;
  mutable std::vector<uint32_t> order_;
  mutable ChunkList list_;
};

}  // namespace kb::chat
