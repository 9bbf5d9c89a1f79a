// The pruned pass of a limited search against the full pass, on an index of several
// ranges of ids (the floor that prunes comes from the ranges scored before), with tokens in
// every chunk, in most, in some and in a few, words found inside longer words, many
// chunks of equal score spread over the ranges, raw chunks, the open page's title, chunks
// left out and a second segment over stale copies.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chat/index/bm25.h"
#include "chat/index/segment.h"
#include "core/text.h"

namespace kb::chat {
namespace {

WikiChunk make_chunk(const std::string& title, const std::string& text, bool raw) {
  WikiChunk c;
  c.file = "summaries/" + title + ".md";
  c.title = title;
  c.kind = raw ? RAW_KIND : KIND_SUMMARY;
  c.text = text;
  c.raw = raw;
  return c;
}

// The chunks: about five ranges of ids. Every 4,099th chunk is the same short text, so
// that a question of its words has dozens of equal best scores, one in each stretch of ids.
ChunkList generated_chunks() {
  struct Word {
    const char* text;
    int one_in;  // how often it is drawn
  };
  const std::vector<Word> words = {{"文件", 1},  {"電源", 5},    {"規格", 9},  {"溫度", 20},
                                   {"power", 8}, {"package", 15}, {"age", 60}, {"稀有", 700}};
  ChunkList chunks;
  uint64_t seed = 20261217;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  const size_t n = 5 * 32768 + 1234;
  for (size_t i = 0; i < n; ++i) {
    std::string title = "T";
    title += std::to_string(i / 4);
    if (i % 9 == 0) title += " 電源";
    if (i % 31 == 0) title += " package";
    if (i % 4099 == 17) {
      chunks.push_back(make_chunk("Same", "稀有 電源 的 age", false));
      continue;
    }
    std::string text = "的";
    for (int k = 0, words_here = 2 + static_cast<int>(next() % 10); k < words_here; ++k) {
      const Word& w = words[next() % words.size()];
      if (next() % static_cast<uint64_t>(w.one_in) != 0) {
        text += "字";
        continue;
      }
      text += w.text;
      if (next() % 2) text += ' ';
    }
    chunks.push_back(make_chunk(title, text, i % 7 == 3));
  }
  return chunks;
}

// The same chunks over two segments in another order, with a stale copy of the first and
// the last chunk left in, not live.
SearchIndex stacked(const ChunkList& chunks) {
  const size_t half = chunks.size() / 2;
  ChunkList second(chunks.begin() + static_cast<std::ptrdiff_t>(half), chunks.end());
  second.push_back(chunks.front());
  ChunkList first(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(half));
  first.insert(first.begin(), chunks.back());
  std::vector<SearchIndex::SegmentPtr> segments = {std::make_shared<const Segment>(second),
                                                   std::make_shared<const Segment>(first)};
  std::vector<char> live(second.size() + first.size(), 1);
  live[second.size() - 1] = 0;
  live[second.size()] = 0;
  std::vector<uint32_t> order;
  for (size_t i = 0; i < half; ++i) order.push_back(static_cast<uint32_t>(second.size() + 1 + i));
  for (size_t i = half; i < chunks.size(); ++i) order.push_back(static_cast<uint32_t>(i - half));
  return SearchIndex(std::move(segments), std::move(live), std::move(order));
}

std::vector<std::pair<size_t, double>> head(std::vector<std::pair<size_t, double>> all, size_t limit) {
  if (all.size() > limit) all.resize(limit);
  return all;
}

TEST(PrunedScoring, TheBestOfALimitedSearchAreTheHeadOfTheFullPass) {
  const ChunkList chunks = generated_chunks();
  const SearchIndex whole(chunks);
  const SearchIndex two = stacked(chunks);
  ASSERT_GT(whole.size(), size_t{4} * 32768);  // several ranges: later ones are pruned
  std::vector<char> keep(chunks.size(), 1);
  for (size_t i = 0; i < keep.size(); i += 3) keep[i] = 0;
  std::vector<char> keep_two(two.size(), 0);
  for (size_t p = 0; p < two.order().size(); ++p) keep_two[two.order()[p]] = keep[p];

  struct Case {
    const char* what;
    std::set<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"common words and a middling one", {"的", "文", "件", "文件", "電", "源", "電源"}},
      {"a rare word among common ones, its best tied", {"稀", "有", "稀有", "的", "文件"}},
      {"many words of every frequency", {"電源", "規格", "溫度", "的", "文件", "稀有", "power"}},
      {"a word found inside a longer one", {"age", "package", "的", "文件"}},
      {"a word found only inside longer ones at the top", {"age", "的"}},
      {"an ASCII word and a common pair", {"power", "文件", "的"}},
      {"one token in every chunk", {"的"}},
      {"two middling words", {"溫度", "電源", "規格"}},
      {"a token no chunk holds beside common ones", {"zzz", "的", "文件"}},
  };
  const std::vector<ScoreParams> params = {{0.75, ""}, {1.4, "T3 電源"}, {0.0, ""}, {0.5, "Same"}};
  for (const auto& c : cases)
    for (const auto& p : params) {
      // The full pass (no limit) prunes nothing.
      const auto full = whole.score_live(c.tokens, p);
      const auto full_kept = whole.score(c.tokens, keep, p);
      const auto full_two = two.score_live(c.tokens, p);
      const auto full_two_kept = two.score(c.tokens, keep_two, p);
      ASSERT_FALSE(full.empty()) << c.what;
      for (const size_t limit : {size_t{1}, size_t{10}, size_t{40}}) {
        SCOPED_TRACE(std::string(c.what) + " | raw " + std::to_string(p.raw_weight) + " | " + p.context_title +
                     " | limit " + std::to_string(limit));
        EXPECT_EQ(whole.score_live(c.tokens, p, limit), head(full, limit));
        EXPECT_EQ(whole.score(c.tokens, keep, p, limit), head(full_kept, limit));
        EXPECT_EQ(two.score_live(c.tokens, p, limit), head(full_two, limit));
        EXPECT_EQ(two.score(c.tokens, keep_two, p, limit), head(full_two_kept, limit));
      }
    }
}

}  // namespace
}  // namespace kb::chat
