// The scoring side of the keyword search: the lower-cased texts of one chunk list laid out
// for fast substring counting, and BM25 (k1 1.5, b 0.75) with the title bonus and the
// multipliers of raw-source chunks and of the open page.
//
// A SearchIndex is built once per cached chunk list and is immutable afterwards, so any
// number of threads may score against it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/retrieval.h"

namespace kb::chat {

inline constexpr double BM25_K1 = 1.5;
inline constexpr double BM25_B = 0.75;
inline constexpr double TITLE_BONUS = 1.5;
inline constexpr double CONTEXT_TITLE_BOOST = 1.3;

struct ScoreParams {
  double raw_weight = 0.75;    // multiplier of raw-source chunks
  std::string context_title;   // chunks with exactly this title score x1.3; empty: none
};

class SearchIndex {
 public:
  // Lists of at least pair_chunks_max chunks get no pair lists (see below); tests lower it
  // to compare both ways of narrowing.
  static constexpr size_t kPairChunksMax = size_t{1} << 24;
  explicit SearchIndex(ChunkList chunks, size_t pair_chunks_max = kPairChunksMax);

  const ChunkList& chunks() const { return chunks_; }
  // The distinct `file` values of the chunks numbered 0..file_count()-1 in order of first
  // occurrence, and each chunk's number: a per-file decision (such as a reader's) is then
  // made once per file and looked up by index rather than by hashing every chunk's key.
  const std::vector<uint32_t>& file_numbers() const { return file_numbers_; }
  size_t file_count() const { return file_count_; }

  // (chunk index, score) of every chunk with keep[i] set in which at least one token
  // occurs: first those holding fewer of the tokens only inside longer words (so "42" finds
  // "entity_42" before "entity_1426", "age" a word "age" before "package"), then by
  // descending score, equal scores in chunk order; only the first `limit` of
  // them when limit is not 0. The statistics (number of chunks, mean length, document
  // frequencies) are those of the kept chunks.
  std::vector<std::pair<size_t, double>> score(const std::set<std::string>& tokens, const std::vector<char>& keep,
                                               const ScoreParams& params, size_t limit = 0) const;

 private:
  // A chunk holding a code point, and how often.
  struct Posting {
    uint32_t chunk;
    uint32_t count;
  };
  // The chunks in which a token occurs, with their non-overlapping occurrence counts.
  void occurrences(const std::string& token, const std::vector<char>& keep,
                   std::vector<std::pair<uint32_t, uint32_t>>& out) const;

  ChunkList chunks_;
  std::string haystack_;            // lower-cased texts, each followed by a NUL
  std::vector<size_t> starts_;      // offset of each text in haystack_, then its size
  std::vector<uint32_t> lengths_;    // code points of each lower-cased text
  std::vector<uint32_t> file_numbers_;  // per chunk: the number of its file
  // Per chunk: the number of its lower-cased title (the chunks of one page share one).
  // The title bonus is decided per distinct title: the code points and adjacent pairs of
  // the distinct titles list which titles hold them (key: pair_key, or a code point with
  // kSingleKey set), so a token is tested against the few titles that may hold it rather
  // than against the title of every chunk it occurs in.
  static constexpr uint64_t kSingleKey = uint64_t{1} << 63;
  std::vector<uint32_t> title_numbers_;
  std::vector<std::string> distinct_titles_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> title_grams_;
  // in[n] set for every distinct title n that holds the token.
  void titles_holding(const std::string& token, std::vector<char>& in) const;
  size_t file_count_ = 0;
  // Code point -> the chunks whose lower-cased text holds it, in chunk order. A token can
  // only occur in a chunk that holds every one of its code points; a one-character token
  // is counted from them, longer ones narrow by them when there are no pair lists.
  // Code points of the Basic Multilingual Plane are looked up by index, the rest by hash.
  const std::vector<Posting>* postings_of(char32_t cp) const;
  std::vector<std::vector<Posting>> bmp_postings_;
  std::unordered_map<char32_t, std::vector<Posting>> other_postings_;
  // (code point, next code point) -> the chunks whose lower-cased text holds that pair, in
  // chunk order. A longer token can only occur where every adjacent pair of it does, which
  // narrows the counting far more than single code points (ASCII words share their letters
  // with nearly every chunk). A token of two different code points cannot overlap itself,
  // so its count is the pair's count. Each entry packs the chunk number (high 24 bits) and
  // the count (low 8 bits, kPairCountUnknown when it did not fit) into 32 bits, as there
  // are several entries per chunk; a list of 2^24 chunks or more has no pair lists and
  // narrows by code points alone.
  static constexpr uint32_t kPairCountUnknown = 0xFF;
  static uint64_t pair_key(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
  const std::vector<uint32_t>* pair_postings_of(uint64_t key) const;
  // Non-overlapping occurrences of the token in each candidate, candidates with none left out.
  void count_in(const std::string& token, const std::vector<uint32_t>& candidates,
                std::vector<std::pair<uint32_t, uint32_t>>& out) const;
  uint32_t count_in(const std::string& token, uint32_t chunk) const;
  // Whether the token occurs in the chunk at least once as a whole word.
  bool whole_in(const std::string& token, uint32_t chunk) const;
  bool has_pairs_ = false;
  std::unordered_map<uint64_t, std::vector<uint32_t>> pair_postings_;
};

// Python-style str.lower() of UTF-8 text, with a fast path for ASCII.
std::string lower_text(const std::string& text);

}  // namespace kb::chat
