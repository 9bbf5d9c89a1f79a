#include "chat/index/retrieval.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chat/index/bm25.h"
#include "chat/index/chunk_index.h"
#include "chat/index/parallel.h"
#include "core/files.h"
#include "core/text.h"
#include "kb_workspace.h"
#include "support.h"
#include "test_access.h"
#include "wiki/enrichment_page.h"
#include "wiki/page_changes.h"
#include "wiki/summary_page.h"
#include "wiki/views.h"

namespace kb::chat {
namespace {

using test::KbWorkspace;

std::set<std::string> S(std::initializer_list<const char*> items) {
  std::set<std::string> out;
  for (auto i : items) out.insert(i);
  return out;
}

TEST(Tokenize, MixedChineseAndEnglish) {
  struct Case {
    const char* text;
    std::set<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"中文 abc 字", S({"中", "文", "abc", "字", "中文", "文字"})},
      {"Hello WORLD 2024", S({"hello", "world", "2024"})},
      // Single letters and digits pair with the next one-character token across a word.
      {"a long b", S({"a", "long", "b", "ab"})},
      {"ZT450 手冊", S({"zt450", "手", "冊", "手冊"})},
      {"x中", S({"x", "中", "x中"})},
      {"！？ — ", S({})},
      {"", S({})},
      // Full-width letters are not ASCII runs; ideographs outside U+4E00..U+9FFF are no tokens.
      {"ＡＢ 㐀", S({})},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(TokIn, WholeWordClassesAreDigitsAndLetters) {
  struct Case {
    const char* token;
    const char* text;
    bool in;
  };
  const std::vector<Case> cases = {
      {"px", "px1100", true},   {"1100", "px1100", true}, {"cat", "location", false},
      {"450", "zt4500", false}, {"450", "zt450 手冊", true}, {"zt", "zt450", true},
      {"ab", "中ab文", true},    {"ab", "xab", false},      {"ab", "ab_", true},
      {"ab", "AB", false},      {"a1", "a1b", true},       {"a1", "a12", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tok_in(c.token, c.text), c.in) << c.token << " in " << c.text;
    EXPECT_EQ(tok_pattern(c.token)->test(c.text), c.in) << "pattern " << c.token << " in " << c.text;
  }
}

TEST(TokPattern, EscapesPunctuationAndIsMemoised) {
  EXPECT_TRUE(tok_pattern("a.b")->test("x a.b y"));
  EXPECT_FALSE(tok_pattern("a.b")->test("axb"));
  EXPECT_EQ(tok_pattern("memo"), tok_pattern("memo"));
}

WikiChunk chunk(std::string title, std::string text, bool raw = false) {
  WikiChunk c;
  c.file = "summaries/" + title + ".md";
  c.title = std::move(title);
  c.kind = raw ? RAW_KIND : KIND_SUMMARY;
  c.text = std::move(text);
  c.raw = raw;
  return c;
}

TEST(Bm25, ScoreMatchesHandComputation) {
  // Lengths 12, 18 and 6 (mean 12); "apple" occurs in two of three chunks.
  SearchIndex index({chunk("Fruit", "apple banana"), chunk("Apple tree", "apple apple cherry"), chunk("X", "durian")});
  const auto ranked = index.score({"apple"}, {1, 1, 1}, ScoreParams{});
  ASSERT_EQ(ranked.size(), 2u);
  const double idf = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1);
  const double first = idf * 1 * 2.5 / (1 + 1.5 * (0.25 + 0.75 * 12.0 / 12.0));
  const double second = idf * 2 * 2.5 / (2 + 1.5 * (0.25 + 0.75 * 18.0 / 12.0)) + idf * 1.5;  // title bonus
  EXPECT_EQ(ranked[0].first, 1u);
  EXPECT_NEAR(ranked[0].second, second, 1e-12);
  EXPECT_EQ(ranked[1].first, 0u);
  EXPECT_NEAR(ranked[1].second, first, 1e-12);
}

TEST(Bm25, ShortAndVeryLongChunksScoreByTheSameFormula) {
  // Lengths of a few code points up to past eight thousand, counts of one and more: every
  // part is the formula's, however the scoring keeps the parts it has worked out.
  const std::vector<std::pair<std::string, size_t>> texts = {
      {"apple ", 8185}, {"apple ", 8186}, {"apple apple ", 9000}, {"apple ", 2}, {"apple apple apple ", 1}, {"pear ", 4}};
  ChunkList chunks;
  double total = 0;
  for (const auto& [head, pad] : texts) {
    chunks.push_back(chunk("t", head + std::string(pad, 'x')));
    total += static_cast<double>(head.size() + pad);
  }
  const double mean = total / static_cast<double>(texts.size());
  const double idf = std::log((6 - 5 + 0.5) / (5 + 0.5) + 1);
  const SearchIndex index(chunks);
  const auto ranked = index.score_live({"apple"}, ScoreParams{});
  ASSERT_EQ(ranked.size(), 5u);
  for (const auto& [id, score] : ranked) {
    const double length = static_cast<double>(texts[id].first.size() + texts[id].second);
    const double f = static_cast<double>(texts[id].first.size() / 6);
    EXPECT_NEAR(score, idf * f * 2.5 / (f + 1.5 * (0.25 + 0.75 * length / mean)), 1e-12) << id;
  }
}

TEST(Bm25, StatisticsComeFromTheKeptChunksOnly) {
  SearchIndex index({chunk("A", "apple"), chunk("B", "apple"), chunk("C", "pear")});
  // With B left out: n = 2, df = 1, mean length 4.5 (apple, pear).
  const auto ranked = index.score({"apple"}, {1, 0, 1}, ScoreParams{});
  ASSERT_EQ(ranked.size(), 1u);
  const double idf = std::log((2 - 1 + 0.5) / (1 + 0.5) + 1);
  EXPECT_NEAR(ranked[0].second, idf * 2.5 / (1 + 1.5 * (0.25 + 0.75 * 5 / 4.5)), 1e-12);
}

TEST(Bm25, SubstringCountsAreNonOverlappingAndInsideWords) {
  SearchIndex index({chunk("t", "maintain"), chunk("u", "aaaa"), chunk("v", "zzz")});
  const auto ai = index.score({"ai"}, {1, 1, 1}, ScoreParams{});
  ASSERT_EQ(ai.size(), 1u);
  EXPECT_EQ(ai[0].first, 0u);
  // "aa" occurs twice without overlap in "aaaa": f = 2.
  const auto aa = index.score({"aa"}, {1, 1, 1}, ScoreParams{});
  ASSERT_EQ(aa.size(), 1u);
  const double idf = std::log((3 - 1 + 0.5) / (1 + 0.5) + 1);
  const double avg = (8 + 4 + 3) / 3.0;
  EXPECT_NEAR(aa[0].second, idf * 2 * 2.5 / (2 + 1.5 * (0.25 + 0.75 * 4 / avg)), 1e-12);
}

// The chunks in two segments, the second half first and each segment holding a stale copy
// of a chunk of the other half, masked out; the list order stays that of the chunks.
SearchIndex stacked_index(const ChunkList& chunks) {
  const size_t half = chunks.size() / 2;
  ChunkList second(chunks.begin() + static_cast<std::ptrdiff_t>(half), chunks.end());
  second.push_back(chunks[0]);
  ChunkList first(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(half));
  first.insert(first.begin(), chunks.back());
  std::vector<SearchIndex::SegmentPtr> segments = {std::make_shared<const Segment>(second),
                                                   std::make_shared<const Segment>(first)};
  const size_t total = second.size() + first.size();
  std::vector<char> live(total, 1);
  live[second.size() - 1] = 0;  // the stale copy of chunks[0]
  live[second.size()] = 0;      // the stale copy of chunks.back()
  std::vector<uint32_t> order;
  for (size_t i = 0; i < half; ++i) order.push_back(static_cast<uint32_t>(second.size() + 1 + i));
  for (size_t i = half; i < chunks.size(); ++i) order.push_back(static_cast<uint32_t>(i - half));
  return SearchIndex(std::move(segments), std::move(live), std::move(order));
}

// A keep vector by list position as one by the index's ids.
std::vector<char> stacked_keep(const SearchIndex& index, const std::vector<char>& by_position) {
  std::vector<char> keep(index.size(), 0);
  for (size_t p = 0; p < index.order().size(); ++p) keep[index.order()[p]] = by_position[p];
  return keep;
}

// Ranked ids as list positions.
std::vector<std::pair<size_t, double>> by_position(const SearchIndex& index,
                                                   std::vector<std::pair<size_t, double>> ranked) {
  std::map<size_t, size_t> position;
  for (size_t p = 0; p < index.order().size(); ++p) position[index.order()[p]] = p;
  for (auto& r : ranked) r.first = position.at(r.first);
  return ranked;
}

TEST(Bm25, CountsAndTitleBonusExactlyLikeAPlainSubstringSearchHoweverStacked) {
  std::string many, wide;
  for (int i = 0; i < 300; ++i) many += "ab ";  // more occurrences than an entry's count holds
  for (int i = 0; i < 301; ++i) wide += "文";   // the same for a character and its repeated pair
  const std::vector<std::string> texts = {"maintain", "aaaa", "aaa",    many,          "中文中文字", "文件文件文件",
                                          "x中x",     "The Theme there", "abcabc", "5G 5GHz",  "bab",   "中中中",
                                          "件 提",    "ÀB àb", wide, "中中中中 中中"};
  const std::vector<std::string> tokens = {"ai", "aa",  "ab",  "ba",  "中文", "文字", "中中", "文件", "the",
                                           "them", "abc", "5g", "ghz", "中",   "a",    "zzz",  "件提", "abab", "àb",
                                           "文文", "文", "x中", "中x"};
  ChunkList chunks;
  // Titles hold some of the tokens too (shared by neighbours, as a page's chunks share one).
  auto title_of = [&](size_t i) { return i % 3 == 2 ? "T" + std::to_string(i - 1) + " " + texts[i - 1] : "T" + std::to_string(i) + " " + texts[i]; };
  for (size_t i = 0; i < texts.size(); ++i) chunks.push_back(chunk(title_of(i), texts[i]));
  const SearchIndex whole(chunks);
  const SearchIndex stacked = stacked_index(chunks);
  std::vector<char> keep(texts.size(), 1);
  keep[1] = 0;  // a chunk left out is neither counted nor scored
  double length_sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < texts.size(); ++i)
    if (keep[i]) {
      length_sum += static_cast<double>(core::cp_length(lower_text(texts[i])));
      ++n;
    }
  const double avg = length_sum / static_cast<double>(n);
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    // What the scores must be: BM25 over non-overlapping counts found by plain search.
    std::vector<std::pair<size_t, double>> want;
    std::vector<size_t> f(texts.size(), 0);
    size_t df = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string low = lower_text(texts[i]);
      for (size_t at = low.find(token); keep[i] && at != std::string::npos; at = low.find(token, at + token.size()))
        ++f[i];
      if (f[i]) ++df;
    }
    const double idf = std::log((static_cast<double>(n) - df + 0.5) / (df + 0.5) + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!f[i]) continue;
      const double len = static_cast<double>(core::cp_length(lower_text(texts[i])));
      double score = idf * f[i] * 2.5 / (f[i] + 1.5 * (0.25 + 0.75 * len / avg));
      if (lower_text(title_of(i)).find(token) != std::string::npos) score += idf * 1.5;
      want.emplace_back(i, score);
    }
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.second > b.second; });
    const auto got = whole.score({token}, keep, ScoreParams{});
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].first, want[r].first);
      EXPECT_NEAR(got[r].second, want[r].second, 1e-12);
    }
    // The same chunks in two segments with stale copies masked: the same arithmetic,
    // identical scores, not just close.
    EXPECT_EQ(by_position(stacked, stacked.score({token}, stacked_keep(stacked, keep), ScoreParams{})), got);
  }
}

// A list's entries come back the same through every way of reading it: windows that start
// and end on, beside and between its blocks' heads, one item at a time, counts of entries
// in a window, for distances and counts of one to five bytes; an encoding cut, out of
// order, past its items or with a block misplaced is refused.
TEST(PostingList, EveryReadingAcrossBlocksAndEveryDamageRefused) {
  struct Entry {
    uint32_t item, count;
    bool whole;
  };
  std::vector<Entry> entries;
  uint32_t item = 3;
  const uint32_t gaps[] = {1, 2, 127, 128, 16383, 16384, 1u << 21, 5};
  const uint32_t counts[] = {1, 126, 127, 128, 254, 255, 256, 70000, 3};
  for (size_t k = 0; k < 3 * PostingList::kBlock + 7; ++k) {
    entries.push_back({item, counts[k % 9], k % 3 == 0});
    item += gaps[k % 8];
  }
  const uint32_t items = item;
  using Form = PostingList::Form;
  for (const Form form : {Form::CountedWhole, Form::Counted, Form::Plain}) {
    SCOPED_TRACE(static_cast<int>(form));
    for (const size_t n : {size_t{0}, size_t{1}, PostingList::kBlock, PostingList::kBlock + 1, entries.size()}) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> bytes;
      PostingList::encode(
          n, [&](size_t k) { return std::tuple<uint32_t, uint32_t, bool>(entries[k].item, entries[k].count, entries[k].whole); },
          form, bytes);
      PostingList::check(bytes.data(), bytes.data() + bytes.size(), items, form);
      const PostingList list(bytes.data(), form);
      ASSERT_EQ(list.size(), n);
      auto want_of = [&](const Entry& e) {
        if (form == Form::Plain) return std::tuple<uint32_t, uint32_t, bool>(e.item, 0, false);
        return std::tuple<uint32_t, uint32_t, bool>(e.item, e.count, form == Form::CountedWhole && e.whole);
      };
      // Window ends: 0, each item, one before and after it, the end of everything.
      std::vector<uint32_t> ends = {0, ~uint32_t{0}};
      for (size_t k = 0; k < n; ++k)
        for (const uint32_t at : {entries[k].item - 1, entries[k].item, entries[k].item + 1}) ends.push_back(at);
      for (const uint32_t from : ends)
        for (const uint32_t to : {from + 1, from + 200, from + 70000, ~uint32_t{0}}) {
          std::vector<std::tuple<uint32_t, uint32_t, bool>> got, want;
          list.each(from, to, [&](uint32_t i, uint32_t c, bool w) { got.emplace_back(i, c, w); });
          for (size_t k = 0; k < n; ++k)
            if (entries[k].item >= from && entries[k].item < to) want.push_back(want_of(entries[k]));
          ASSERT_EQ(got, want) << from << ".." << to;
          ASSERT_EQ(list.count_in(from, to), want.size()) << from << ".." << to;
          std::vector<std::tuple<uint32_t, uint32_t, bool>> batched;
          list.each_batch(from, to, [&](const uint32_t* is, const uint32_t* cs, const bool* ws, size_t count) {
            ASSERT_GT(count, 0u);
            ASSERT_LE(count, PostingList::kBlock);
            for (size_t k = 0; k < count; ++k) batched.emplace_back(is[k], cs[k], ws[k]);
          });
          ASSERT_EQ(batched, want) << from << ".." << to;
        }
      for (size_t k = 0; k < n; ++k) {
        const auto found = list.find(entries[k].item);
        ASSERT_TRUE(found.has_value()) << k;
        EXPECT_EQ(found->first, std::get<1>(want_of(entries[k])));
        EXPECT_EQ(found->second, std::get<2>(want_of(entries[k])));
        EXPECT_FALSE(list.find(entries[k].item + 1).has_value() && (k + 1 == n || entries[k + 1].item != entries[k].item + 1));
      }
      EXPECT_FALSE(list.find(0).has_value());
      if (n < entries.size()) continue;

      // Damage: each must fail the check, never read past the bytes.
      auto refused = [&](std::vector<uint8_t> bad, uint64_t limit) {
        try {
          PostingList::check(bad.data(), bad.data() + bad.size(), limit, form);
        } catch (const BadRecord&) {
          return true;
        }
        return false;
      };
      EXPECT_TRUE(refused(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), items));
      EXPECT_TRUE(refused(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)), items));
      std::vector<uint8_t> longer = bytes;
      longer.push_back(0);
      EXPECT_TRUE(refused(longer, items));
      EXPECT_TRUE(refused(bytes, entries.back().item));  // the last item past the table's items
      std::vector<uint8_t> moved = bytes;
      moved[2 + 4] ^= 1;  // the second block's place in its head
      EXPECT_TRUE(refused(moved, items));
      std::vector<uint8_t> back = bytes;
      uint32_t head;
      std::memcpy(&head, back.data() + 2, 4);  // the second block's first item, before the first's last
      head = entries[PostingList::kBlock - 1].item;
      std::memcpy(back.data() + 2, &head, 4);
      EXPECT_TRUE(refused(back, items));
    }
  }
}

TEST(Bm25, MultipliersAndStableOrder) {
  // Identical texts score equally: they keep chunk order; the raw one is weighted down and
  // the context title's is raised.
  SearchIndex index({chunk("a", "same words"), chunk("b", "same words"), chunk("c", "same words", true),
                     chunk("d", "same words")});
  auto ranked = index.score({"same"}, {1, 1, 1, 1}, ScoreParams{0.5, ""});
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].first, 0u);
  EXPECT_EQ(ranked[1].first, 1u);
  EXPECT_EQ(ranked[2].first, 3u);
  EXPECT_EQ(ranked[3].first, 2u);
  EXPECT_NEAR(ranked[3].second, ranked[0].second * 0.5, 1e-12);
  ranked = index.score({"same"}, {1, 1, 1, 1}, ScoreParams{0.5, "d"});
  EXPECT_EQ(ranked[0].first, 3u);
  EXPECT_NEAR(ranked[0].second, ranked[1].second * 1.3, 1e-12);
}

// The wiki's chunk list as kept up to date equals one built from nothing (the cache holds
// one wiki folder: using another one drops it).
void expect_list_as_from_nothing(const KbWorkspace& ws) {
  std::vector<json> kept, fresh;
  for (const auto& c : *wiki_chunks(ws.wiki())) kept.push_back(c.to_json());
  wiki_chunks(ws.base() / "wiki_other");
  for (const auto& c : *wiki_chunks(ws.wiki())) fresh.push_back(c.to_json());
  EXPECT_EQ(fresh, kept);
}

wiki::SummaryPage page_with(const std::string& title, const std::string& summary) {
  wiki::SummaryPage p;
  p.source = title + ".pdf";
  p.title = title;
  p.summary = summary;
  return p;
}

TEST(WikiChunks, EveryKindInBuilderOrder) {
  KbWorkspace ws;
  wiki::SummaryPage p = page_with("Alpha Guide", "What alpha does.");
  p.source = "alpha.pdf";
  p.doc_type = "法規";
  p.outline = {{"Intro", "Opening words."}, {"Usage", "How to use it."}};
  p.attributes = json{{"voltage", "5 V"}, {"size", "10 cm"}};
  p.key_points = {"Point one"};
  p.relations = {{"Alpha", "uses", "Beta"}};
  p.entities = {"beta"};
  ws.summary("alpha", p);
  ws.node("entities", "beta", "Beta Corp", {"alpha"});
  ws.node("concepts", "gamma", "Gamma idea", {"alpha"});
  ws.page("enrichments/alpha__1.md",
          "---\ntype: enrichment\nparent: alpha\nsource: extra.pdf\nadded: 2026-01-02T00:00:00\n---\n\n# 補充來源:extra.pdf\n\n"
          "More about alpha.\n\n## 關鍵知識點\n\n- Extra point\n");
  ws.page("enrichments/lost__1.md",
          "---\ntype: enrichment\nparent: lost\nsource: orphan.pdf\nadded: 2026-01-02T00:00:00\n---\n\n# x\n\nOrphan text.\n");
  ws.staged("alpha.md", "## Page 1\n\nRaw words of alpha.");

  const auto chunks = wiki_chunks(ws.wiki());
  std::vector<std::string> kinds;
  for (const auto& c : *chunks) kinds.push_back(c.kind);
  const std::vector<std::string> expected = {KIND_SUMMARY, KIND_OUTLINE, KIND_CHAPTER,  KIND_CHAPTER,
                                             KIND_FIELD,   KIND_FIELD,   KIND_KEY_POINT, KIND_RELATION,
                                             KIND_ENTITY,  KIND_CONCEPT, KIND_ENRICH,    KIND_ENRICH_POINT,
                                             KIND_ENRICH,  RAW_KIND,       RAW_KIND};
  ASSERT_EQ(kinds, expected);
  const auto& c = *chunks;
  EXPECT_EQ(c[0].text, "Alpha Guide\nWhat alpha does.");
  EXPECT_EQ(c[1].text, "Alpha Guide 全文共有 2 個章節,依序為:Intro、Usage");
  EXPECT_EQ(c[2].text, "Alpha Guide 的「Intro」:Opening words.");
  EXPECT_EQ(c[4].text, "Alpha Guide — voltage:5 V");
  EXPECT_EQ(c[6].text, "Alpha Guide — Point one");
  EXPECT_EQ(c[7].text, "Alpha Guide — Alpha uses Beta");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c[i].file, "summaries/alpha.md");
    EXPECT_EQ(c[i].doc_type, std::optional<std::string>("法規"));
  }
  EXPECT_EQ(c[8].title, "Beta Corp");
  EXPECT_EQ(c[8].file, "entities/beta.md");
  EXPECT_FALSE(c[8].doc_type.has_value());
  EXPECT_EQ(c[9].file, "concepts/gamma.md");
  // An enrichment belongs to its parent entry when the parent page exists.
  EXPECT_EQ(c[10].file, "summaries/alpha.md");
  EXPECT_EQ(c[10].title, "Alpha Guide");
  EXPECT_EQ(c[10].text, "Alpha Guide(來源:extra.pdf) More about alpha.");
  EXPECT_EQ(c[11].text, "Alpha Guide — Extra point");
  EXPECT_FALSE(c[10].doc_type.has_value());
  EXPECT_EQ(c[12].file, "enrichments/lost__1.md");
  EXPECT_EQ(c[12].title, "orphan.pdf");
  // Raw chunks carry their owner's file and type; the staging header is a section too.
  EXPECT_EQ(c[13].title, "alpha");
  EXPECT_EQ(c[14].file, "summaries/alpha.md");
  EXPECT_EQ(c[14].title, "alpha · Page 1");
  EXPECT_EQ(c[14].text, "Raw words of alpha.");
  EXPECT_TRUE(c[14].raw);
  EXPECT_EQ(c[14].raw_file, "alpha.md");
  EXPECT_EQ(c[14].doc_type, std::optional<std::string>("法規"));
  // Every reader gets the same stored list.
  EXPECT_EQ(wiki_chunks(ws.wiki()).get(), chunks.get());
}

TEST(WikiChunks, HundredTwentyAttributesGiveOneChunkEach) {
  KbWorkspace ws;
  wiki::SummaryPage p = page_with("Board", "");
  for (int i = 0; i < 120; ++i) p.attributes["field" + std::to_string(i)] = "value" + std::to_string(i);
  p.attributes["field77"] = "quetzal";
  ws.summary("board", p);
  size_t fields = 0;
  for (const auto& c : *wiki_chunks(ws.wiki())) fields += c.kind == std::string(KIND_FIELD);
  EXPECT_EQ(fields, 120u);
  const auto hits = search_wiki(ws.wiki(), "quetzal");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].text, "Board — field77:quetzal");
  EXPECT_EQ(hits.size(), 1u);
}

TEST(RawChunks, SectionsSlicesAndOwnerless) {
  KbWorkspace ws;
  wiki::SummaryPage owned = page_with("Owned", "s");
  owned.source = "owned.docx";
  ws.summary("owned", owned);
  std::string long_text;
  for (int i = 0; i < 4000; ++i) long_text += (i % 2 ? "字" : "a");
  // No summary names "free.pdf": its chunks have no owner.
  fs::create_directories(ws.staging());
  test::write_file(ws.staging() / "free.md", long_text);
  ws.staged("owned.md", "# First\n# Second\nbody two\n\n## Third\n\n   \n");
  test::write_file(ws.staging() / "owned.md.retry", "2");
  test::write_file(ws.staging() / "headings.md", "# only\n## headings\n");

  const ChunkList raw = build_raw_chunks(ws.wiki());
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& c : raw) got.emplace_back(c.title, core::cp_length(c.text));
  const std::vector<std::pair<std::string, size_t>> want = {
      {"free", 1800}, {"free", 1800}, {"free", 400},
      // A file of headings only is sliced whole with an empty heading.
      {"headings", 19},
      // Front matter forms the first section; "First" has no lines and is dropped.
      {"owned", 25}, {"owned · Second", 8}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(raw[0].file, "");
  EXPECT_EQ(raw[0].doc_type, std::optional<std::string>(""));
  EXPECT_EQ(raw[4].file, "summaries/owned.md");
  EXPECT_EQ(raw[4].text, "---\nsource: owned.pdf\n---");
}

TEST(RawChunks, AMergedCopyBelongsToTheEntryItIsFiledUnder) {
  KbWorkspace ws;
  wiki::SummaryPage entry = page_with("Scan", "s");
  entry.source = "scan.pdf";
  entry.doc_type = "法規";
  ws.summary("scan", entry);
  wiki::SummaryPage own = page_with("Own", "s");
  own.source = "both.docx";
  ws.summary("own", own);
  auto marker = [&](const std::string& name, const std::string& parent, const std::string& source) {
    ws.page("enrichments/" + name,
            "---\ntype: enrichment\nparent: " + parent + "\nsource: " + source + "\n---\n\n# 補充來源:" + source + "\n");
  };
  marker("scan__from_clean.md", "scan", "clean.docx");     // filed under an entry that exists
  marker("scan__from_both.md", "scan", "both.docx");       // a summary page names it as well
  marker("gone__from_lost.md", "gone", "lost.docx");       // its entry is gone
  marker("scan__from_other.md", "own", "other.docx");      // the parent is another entry's
  marker("scan__2.md", "scan", "extra.docx");              // an enrichment, not a marker
  for (const char* stem : {"clean", "both", "lost", "other", "extra"})
    ws.staged(std::string(stem) + ".md", std::string("## Part\n\nzorbel ") + stem + "\n");

  const std::map<std::string, std::pair<std::string, std::optional<std::string>>> want = {
      {"clean · Part", {"summaries/scan.md", "法規"}}, {"both · Part", {"summaries/own.md", ""}},
      {"lost · Part", {"", ""}},   {"other · Part", {"", ""}}, {"extra · Part", {"", ""}}};
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> backfill, searched;
  for (const auto& c : build_raw_chunks(ws.wiki()))
    if (c.title.ends_with(" · Part")) backfill[c.title] = {c.file, c.doc_type};  // not the front matter's
  for (const auto& c : search_wiki(ws.wiki(), "zorbel", 20)) searched[c.title] = {c.file, c.doc_type};
  EXPECT_EQ(backfill, want);
  EXPECT_EQ(searched, want);
}

TEST(RawChunks, NoStagingFolderGivesNone) {
  KbWorkspace ws;
  ws.summary("a", page_with("A", "s"));
  EXPECT_TRUE(build_raw_chunks(ws.wiki()).empty());
}

TEST(RawChunks, HeadingsLoseOnlyTheirLeadingMarks) {
  KbWorkspace ws;
  ws.staged("lang.md", "## C#\nsharp body\n### Notes ##\nnote body\n#\nbare body\n");
  std::vector<std::string> titles;
  for (const auto& c : build_raw_chunks(ws.wiki())) titles.push_back(c.title);
  const std::vector<std::string> want = {"lang", "lang · C#", "lang · Notes ##", "lang"};
  EXPECT_EQ(titles, want);
}

wiki::Reader restricted(std::set<std::string> readable) {
  return test::CountingReader({"dt:4"}, std::move(readable)).reader;
}

TEST(SearchWiki, ReaderFiltersBeforeScoring) {
  KbWorkspace ws;
  ws.summary("open", page_with("Open", "shared word"));
  ws.summary("closed", page_with("Closed", "shared word"));
  fs::create_directories(ws.staging());
  test::write_file(ws.staging() / "stray.md", "shared word in a stray staging file");
  const wiki::Reader reader = restricted({"summaries/open.md"});

  const auto all = search_wiki(ws.wiki(), "shared", 10);
  EXPECT_EQ(all.size(), 3u);
  const auto mine = search_wiki(ws.wiki(), "shared", 10, "", 4, "", &reader);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].file, "summaries/open.md");
  // Statistics are those of the one readable chunk: n = 1, df = 1, idf ln(0.5 / 1.5 + 1).
  EXPECT_DOUBLE_EQ(*mine[0].score, std::round(std::log(4.0 / 3.0) * 1e4) / 1e4);
  // Nobody may read anything: an empty answer, not an error.
  const wiki::Reader none = restricted({});
  EXPECT_TRUE(search_wiki(ws.wiki(), "shared", 10, "", 4, "", &none).empty());
}

TEST(SearchWiki, OneReadDecisionPerFileCoversItsRawChunksToo) {
  KbWorkspace ws;
  for (const std::string name : {"Open", "Closed"}) {
    wiki::SummaryPage p = page_with(name, "shared summary");
    p.key_points = {"shared point"};
    ws.summary(core::ascii_lower(name), p);
    ws.staged(name + ".md", "shared raw text");  // owned by the page, after every wiki chunk
  }
  ws.staged("Stray.md", "shared stray text");
  std::map<std::string, int> asked;
  test::CountingReader counting({"dt:4"}, {});
  counting.access->readable = [&asked](const std::string& key) {
    ++asked[key];
    return key == "summaries/open.md";
  };
  const wiki::Reader& reader = counting.reader;
  const auto hits = search_wiki(ws.wiki(), "shared", 20, "", 4, "", &reader);
  std::multiset<std::string> kinds;
  for (const auto& h : hits) {
    EXPECT_EQ(h.file, "summaries/open.md");
    kinds.insert(h.kind);
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{KIND_SUMMARY, KIND_KEY_POINT, RAW_KIND}));
  // Each file is asked about once, however its chunks are spread (the ownerless one too).
  EXPECT_EQ(asked, (std::map<std::string, int>{{"", 1}, {"summaries/closed.md", 1}, {"summaries/open.md", 1}}));
}

TEST(SearchWiki, EmptyAndTokenFreeQueries) {
  KbWorkspace ws;
  ws.summary("a", page_with("A", "text"));
  EXPECT_TRUE(search_wiki(ws.wiki(), "").empty());
  EXPECT_TRUE(search_wiki(ws.wiki(), "?! —", 6, "A").empty());
}

TEST(SearchWiki, TypedSearchComparesTypeIds) {
  KbWorkspace ws;
  wiki::SummaryPage zh = page_with("Rule zh", "safety rule");
  zh.doc_type = "法規";
  wiki::SummaryPage en = page_with("Rule en", "safety rule");
  en.doc_type = "Regulation";
  wiki::SummaryPage other = page_with("Paper", "safety rule");
  other.doc_type = "研究論文";
  ws.summary("rzh", zh);
  ws.summary("ren", en);
  ws.summary("paper", other);
  ws.node("entities", "safety", "safety rule", {"rzh"});
  const auto hits = search_wiki(ws.wiki(), "safety", 10, "", 4, "Regulation");
  std::set<std::string> files;
  for (const auto& h : hits) files.insert(h.file);
  EXPECT_EQ(files, (std::set<std::string>{"summaries/rzh.md", "summaries/ren.md"}));
}

TEST(SearchWiki, PinnedPageChunksComeFirstUpToTheCap) {
  KbWorkspace ws;
  wiki::SummaryPage p = page_with("Manual", "nothing relevant");
  for (int i = 0; i < 14; ++i) p.key_points.push_back("point " + std::to_string(i));
  ws.summary("manual", p);  // 15 chunks
  ws.summary("other", page_with("Other", "zebra facts"));
  const auto hits = search_wiki(ws.wiki(), "zebra", 10, "Manual", 12);
  ASSERT_EQ(hits.size(), 13u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(hits[i].title, "Manual");
    EXPECT_EQ(hits[i].score, std::optional<double>(0.0));
  }
  EXPECT_EQ(hits[12].title, "Other");
  EXPECT_GT(*hits[12].score, 0.0);
  // A scored chunk of the page is not pinned a second time under the same (file, kind).
  const auto own = search_wiki(ws.wiki(), "relevant", 10, "Manual", 12);
  ASSERT_FALSE(own.empty());
  for (const auto& h : own)
    if (h.kind == std::string(KIND_SUMMARY)) {
      EXPECT_GT(*h.score, 0.0);
    }
}

TEST(SearchWiki, LimitAndRoundedScores) {
  KbWorkspace ws;
  for (int i = 0; i < 8; ++i) ws.summary("p" + std::to_string(i), page_with("P" + std::to_string(i), "kiwi"));
  const auto hits = search_wiki(ws.wiki(), "kiwi", 3);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(*h.score, std::round(*h.score * 1e4) / 1e4);
  EXPECT_EQ(hits[0].title, "P0");  // equal scores keep chunk order
}

TEST(ChunkCache, FollowsPageWritesWithoutRestart) {
  KbWorkspace ws;
  ws.summary("a", page_with("A", "first text"));
  const auto before = wiki_chunks(ws.wiki());
  const ChunkSignature sig = chunks_signature(ws.wiki());
  EXPECT_TRUE(search_wiki(ws.wiki(), "walrus").empty());

  ws.summary("b", page_with("B", "walrus"));
  EXPECT_NE(chunks_signature(ws.wiki()), sig);
  const auto hits = search_wiki(ws.wiki(), "walrus");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].file, "summaries/b.md");
  EXPECT_NE(wiki_chunks(ws.wiki()).get(), before.get());
  // The old list stays valid and unchanged for whoever still holds it.
  EXPECT_EQ(before->size(), 1u);

  // A rename keeps the count and the file's time; the names still tell.
  const ChunkSignature s2 = chunks_signature(ws.wiki());
  fs::rename(ws.wiki() / "summaries" / "b.md", ws.wiki() / "summaries" / "c.md");
  EXPECT_NE(chunks_signature(ws.wiki()), s2);
  EXPECT_EQ(search_wiki(ws.wiki(), "walrus")[0].file, "summaries/c.md");

  // Staging files count; their retry counters do not.
  const ChunkSignature s3 = chunks_signature(ws.wiki());
  fs::create_directories(ws.staging());
  test::write_file(ws.staging() / "x.md.retry", "1");
  EXPECT_EQ(chunks_signature(ws.wiki()), s3);
  ws.staged("x.md", "narwhal");
  EXPECT_NE(chunks_signature(ws.wiki()), s3);
  EXPECT_EQ(search_wiki(ws.wiki(), "narwhal").size(), 1u);
}

TEST(SignatureScope, OneStatePerScopeAndAFreshOneForTheNext) {
  KbWorkspace ws;
  ws.summary("a", page_with("A", "first text"));
  const fs::path other = ws.base() / "wiki_other";
  test::write_file(other / "summaries" / "o.md", "# O\n");
  const ChunkSignature other_before = chunks_signature(other);
  ChunkSignature inside;
  {
    const SignatureScope scope;
    inside = chunks_signature(ws.wiki());
    EXPECT_TRUE(search_wiki(ws.wiki(), "walrus").empty());
    ws.summary("b", page_with("B", "walrus"));
    // Within the scope the request keeps the state it started with.
    EXPECT_EQ(chunks_signature(ws.wiki()), inside);
    EXPECT_TRUE(search_wiki(ws.wiki(), "walrus").empty());
    {
      const SignatureScope nested;
      EXPECT_EQ(chunks_signature(ws.wiki()), inside);
    }
    EXPECT_EQ(chunks_signature(ws.wiki()), inside);  // closing the inner scope keeps the outer memo
    // Another folder's signature is taken at its own first use; another thread sees the
    // disk as it is.
    test::write_file(other / "summaries" / "p.md", "# P\n");
    EXPECT_NE(chunks_signature(other), other_before);
    ChunkSignature elsewhere;
    std::thread([&] { elsewhere = chunks_signature(ws.wiki()); }).join();
    EXPECT_NE(elsewhere, inside);
  }
  // The page written during the last request is seen by the next one.
  EXPECT_NE(chunks_signature(ws.wiki()), inside);
  {
    const SignatureScope next;
    const auto hits = search_wiki(ws.wiki(), "walrus");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file, "summaries/b.md");
  }
  ws.summary("c", page_with("C", "narwhal"));
  EXPECT_EQ(search_wiki(ws.wiki(), "narwhal").size(), 1u);
}

TEST(ChunkCache, ConcurrentSearchesShareOneList) {
  KbWorkspace ws;
  for (int i = 0; i < 30; ++i) ws.summary("p" + std::to_string(i), page_with("P" + std::to_string(i), "common"));
  std::vector<std::thread> threads;
  std::vector<size_t> sizes(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { sizes[t] = search_wiki(ws.wiki(), "common", 50).size(); });
  for (auto& th : threads) th.join();
  for (size_t s : sizes) EXPECT_EQ(s, 30u);
}

Overview sample_overview() {
  return {{"Product spec", {{"ZT 450 Manual", "summaries/zt.md"}, {"Alpha 控制器規格", "summaries/alpha.md"}}},
          {"法規", {{"資安法規 2024", "summaries/law.md"}, {"AB", "summaries/ab.md"}}}};
}

TEST(NamedEntries, CoresAndWholeWordTokens) {
  const Overview ov = sample_overview();
  struct Case {
    const char* question;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"zt450 手冊", {"summaries/zt.md"}},
      {"zt4500 手冊", {}},
      {"ZT 450 manual please", {"summaries/zt.md"}},
      // The core of a title is at least 4 characters and found as a substring.
      {"alpha 控制器規格有哪些", {"summaries/alpha.md"}},
      // The type name is removed from the title: "資安 2024" is the core.
      {"資安 2024 的重點", {"summaries/law.md"}},
      {"ab", {"summaries/ab.md"}},
      {"abc", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (const auto& item : named_entries(c.question, ov)) files.push_back(item.file);
    EXPECT_EQ(files, c.files) << c.question;
  }
}

WikiChunk hit(std::string file, std::string title, double score) {
  WikiChunk c;
  c.file = std::move(file);
  c.title = std::move(title);
  c.score = score;
  return c;
}

TEST(DropWeakHits, RelativeCutoffPerEntry) {
  const std::vector<WikiChunk> hits = {hit("a.md", "A", 10), hit("b.md", "B", 3), hit("a.md", "A", 1),
                                       hit("", "C", 4), hit("p.md", "Pinned", 0), hit("q.md", "Q", 0)};
  const auto kept = drop_weak_hits(hits, "Pinned");
  std::vector<std::pair<std::string, double>> got;
  for (const auto& h : kept) got.emplace_back(h.title, *h.score);
  // Cut-off 3.5: B goes, A keeps even its weak chunk, C (keyed by title) stays.
  const std::vector<std::pair<std::string, double>> want = {{"A", 10}, {"A", 1}, {"C", 4}, {"Pinned", 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(drop_weak_hits(hits).size(), 3u);
  const std::vector<WikiChunk> zeros = {hit("a.md", "A", 0), hit("b.md", "B", 0)};
  EXPECT_EQ(drop_weak_hits(zeros).size(), 2u);
}

TEST(FocusHits, KeepsTheFocusedEntryOrEverything) {
  const std::vector<WikiChunk> hits = {hit("a.md", "A", 2), hit("b.md", "B", 1), hit("a.md", "A", 1)};
  EXPECT_EQ(focus_hits(hits, {"A", "a.md"}).size(), 2u);
  EXPECT_EQ(focus_hits(hits, {"Z", "z.md"}).size(), 3u);
  EXPECT_EQ(focus_hits(hits, {"A", ""}).size(), 3u);
}

TEST(WikiChunkJson, AbsentMembersAreLeftOut) {
  WikiChunk c = hit("entities/x.md", "X", 1.25);
  c.kind = KIND_ENTITY;
  c.text = "t";
  const json j = c.to_json();
  EXPECT_FALSE(j.contains("doc_type"));
  EXPECT_FALSE(j.contains("raw"));
  EXPECT_EQ(j["_score"], 1.25);
  c.doc_type = "";
  c.raw = true;
  c.raw_file = "x.md";
  EXPECT_EQ(c.to_json()["doc_type"], "");
  EXPECT_EQ(c.to_json()["raw_file"], "x.md");
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

// With no change events and an outside check period longer than the test, only what the
// store's writers name is read again: a page changed behind their back keeps its old
// chunks until a look.
TEST(ChunkCache, RereadsOnlyThePagesTheWritersNameAndWhatDependsOnThem) {
  KbWorkspace ws;
  const test::EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  const test::EnvGuard events("KB_WIKI_EVENTS", "0");
  ws.summary("a", page_with("Alpha", "kiwi"));
  ws.summary("b", page_with("Beta", "plum"));
  ws.page("enrichments/a__1.md", wiki::render_enrichment_page("a", "memo.txt", "2026-01-01T10:00:00", "lychee", {}, ""));
  fs::create_directories(ws.staging());
  ws.staged("x.md", "quince");
  ASSERT_EQ(search_wiki(ws.wiki(), "kiwi").size(), 1u);
  EXPECT_EQ(search_wiki(ws.wiki(), "quince")[0].file, "");

  ws.summary("a", page_with("Alpha", "mango"));  // behind the writers' back
  wiki::SummaryPage beta = page_with("Beta", "papaya");
  beta.ingested = "2026-01-01T10:00:00";
  wiki::write_summary_page(ws.wiki(), "b", wiki::render_summary_page(beta));
  EXPECT_EQ(search_wiki(ws.wiki(), "papaya").size(), 1u);
  EXPECT_TRUE(search_wiki(ws.wiki(), "plum").empty());
  EXPECT_EQ(search_wiki(ws.wiki(), "kiwi").size(), 1u);  // a was not read again
  EXPECT_TRUE(search_wiki(ws.wiki(), "mango").empty());

  wiki::check_all_folders();
  EXPECT_EQ(search_wiki(ws.wiki(), "mango").size(), 1u);
  EXPECT_TRUE(search_wiki(ws.wiki(), "kiwi").empty());

  // A renamed entry: its enrichment chunks take the new title; a new entry naming the staged
  // source becomes the owner of its raw chunks.
  wiki::SummaryPage alpha = page_with("Alpha Two", "mango");
  alpha.ingested = "2026-01-01T10:00:00";
  wiki::write_summary_page(ws.wiki(), "a", wiki::render_summary_page(alpha));
  wiki::SummaryPage x = page_with("Xeno", "other words");
  x.source = "x.pdf";
  x.doc_type = "手冊";
  x.ingested = "2026-01-01T10:00:00";
  wiki::write_summary_page(ws.wiki(), "c", wiki::render_summary_page(x));
  const auto lychee = search_wiki(ws.wiki(), "lychee");
  ASSERT_EQ(lychee.size(), 1u);
  EXPECT_EQ(lychee[0].title, "Alpha Two");
  EXPECT_EQ(lychee[0].file, "summaries/a.md");
  const auto quince = search_wiki(ws.wiki(), "quince");
  ASSERT_EQ(quince.size(), 1u);
  EXPECT_EQ(quince[0].file, "summaries/c.md");
  EXPECT_EQ(quince[0].doc_type, "手冊");

  // Removed through the store: gone from the index, and its enrichment falls back to itself.
  std::error_code ec;
  ASSERT_TRUE(wiki::remove_page(ws.wiki() / "summaries" / "a.md", ec));
  EXPECT_TRUE(search_wiki(ws.wiki(), "mango").empty());
  EXPECT_EQ(search_wiki(ws.wiki(), "lychee")[0].file, "enrichments/a__1.md");

  // The list kept up page by page equals a build from nothing.
  expect_list_as_from_nothing(ws);
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

// Whole-word matches rank above matches inside longer words; scores stay BM25's.
TEST(SearchWiki, WholeTokensRankAboveMatchesInsideWords) {
  KbWorkspace ws;
  for (const std::string n : {"1426", "1042", "424", "42"})
    ws.node("entities", "entity_" + n, "Entity " + n, {}, "Entity " + n + " notes. Entity " + n + ".");
  ws.summary("pack", page_with("Package", "package voltage package voltage package"));
  std::string long_text = "the age limit";
  for (int i = 0; i < 40; ++i) long_text += " and other words";
  ws.summary("ages", page_with("Limits", long_text));
  ws.summary("cjk", page_with("機房", "機房巡檢規定"));
  const struct {
    const char* query;
    const char* first;
  } cases[] = {
      {"Entity 42", "entities/entity_42.md"},
      {"age", "summaries/ages.md"},
      {"巡檢", "summaries/cjk.md"},
      {"entity 1042", "entities/entity_1042.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto hits = search_wiki(ws.wiki(), c.query, 10);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].file, c.first);
  }
  // The substring match is still found, after the whole one, though its BM25 score is higher.
  const auto age = search_wiki(ws.wiki(), "age", 10);
  ASSERT_EQ(age.size(), 2u);
  EXPECT_EQ(age[1].file, "summaries/pack.md");
  EXPECT_GT(*age[1].score, *age[0].score);
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

// The index kept up to date page by page (a base with the changed pages laid out beside
// it, then one base again after a compaction) ranks exactly like one built from nothing.
TEST(ChunkCache, KeptUpToDateRanksExactlyLikeAFreshBuild) {
  KbWorkspace ws;
  const test::EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  fs::create_directories(ws.staging());
  const std::vector<std::string> words = {"apple", "banana", "電源", "規格", "cherry", "測試", "12", "kiwi"};
  auto text_of = [&](int i, int salt) {
    std::string t;
    for (int k = 0; k < 4 + (i + salt) % 5; ++k) t += words[static_cast<size_t>(i * 7 + k * 3 + salt) % words.size()] + " ";
    return t;
  };
  auto summary = [&](int i, int salt, const std::string& source) {
    wiki::SummaryPage p = page_with("Page " + std::to_string(i), text_of(i, salt));
    p.source = source;
    p.doc_type = i % 2 ? "手冊" : "法規";
    p.key_points = {text_of(i + 1, salt)};
    p.ingested = "2026-01-01T10:00:00";
    return p;
  };
  for (int i = 0; i < 24; i += 2) ws.summary("p" + std::to_string(10 + i), summary(i, 0, "s" + std::to_string(i) + ".pdf"));
  for (int i = 0; i < 6; ++i) ws.staged("s" + std::to_string(i) + ".md", "## 第 1 頁\n\n" + text_of(i, 9) + "\n");
  ws.node("entities", "e1", "Kiwi Corp", {"p10"});

  const std::vector<std::string> queries = {"apple 電源", "kiwi", "規格 12", "banana cherry", "page 14", "電", "測試 apple"};
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const auto index = cached_index(ws.wiki());
    const SearchIndex fresh(index->chunks());
    for (const auto& q : queries)
      for (const std::string context : {"", "Page 12"}) {
        const std::set<std::string> tokens = tokenize(q);
        const ScoreParams params{0.75, context};
        const auto want = fresh.score(tokens, std::vector<char>(fresh.size(), 1), params);
        EXPECT_EQ(by_position(*index, index->score(tokens, index->live(), params)), want) << q;
        EXPECT_EQ(by_position(*index, index->score_live(tokens, params)), want) << q;
        EXPECT_EQ(by_position(*index, index->score_live(tokens, params, 3)),
                  decltype(want)(want.begin(), want.begin() + std::min<size_t>(3, want.size())))
            << q;
        // The cut-off's bounds come from the layers' statistics, masked chunks and all.
        ScoreParams cut = params;
        cut.cut_off = true;
        EXPECT_EQ(by_position(*index, index->score_live(tokens, cut, 3)),
                  decltype(want)(want.begin(), want.begin() + std::min<size_t>(3, want.size())))
            << q;
      }
    return index;
  };
  check("first build");
  std::error_code ec;
  for (int step = 0; step < 6; ++step) {
    // Changed, new (between existing names) and removed pages, a staged file, and a
    // summary naming another source, which moves the raw chunks' owner.
    wiki::write_summary_page(ws.wiki(), "p" + std::to_string(10 + 2 * step),
                             wiki::render_summary_page(summary(step, step + 1, "s" + std::to_string(step) + ".pdf")));
    wiki::write_summary_page(ws.wiki(), "p" + std::to_string(11 + 2 * step),
                             wiki::render_summary_page(summary(step + 30, step, "s" + std::to_string(5 - step) + ".pdf")));
    if (step % 2) {
      ASSERT_TRUE(wiki::remove_page(ws.wiki() / "summaries" / ("p" + std::to_string(8 + 2 * step) + ".md"), ec));
    }
    ws.staged("s" + std::to_string(step) + ".md", "## 第 2 頁\n\n" + text_of(step, step + 4) + "\n");
    wiki::check_all_folders();
    const auto index = check("step " + std::to_string(step));
    EXPECT_EQ(index->segments().size(), 2u);  // the base and the changed pages
    if (step != 3) continue;
    {
      const ChunkList before = index->chunks();
      ASSERT_TRUE(compact_index(ws.wiki(), true));
      const auto compacted = check("compacted");
      EXPECT_EQ(compacted->segments().size(), 1u);
      EXPECT_EQ(compacted->size(), compacted->order().size());
      std::vector<json> a, b;
      for (const auto& c : before) a.push_back(c.to_json());
      for (const auto& c : compacted->chunks()) b.push_back(c.to_json());
      EXPECT_EQ(a, b);
    }
  }
  // The list itself equals a build from nothing.
  expect_list_as_from_nothing(ws);
}

// The owner of a staged file's raw chunks follows the summary pages and merge markers as
// they come, change and go, one build after another, as a look at every page finds it.
TEST(ChunkCache, RawChunksFollowTheirOwnerFromBuildToBuild) {
  KbWorkspace ws;
  const test::EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  fs::create_directories(ws.staging());
  auto summary = [&](const std::string& slug, const std::string& source, const std::string& doc_type) {
    wiki::SummaryPage p = page_with("Entry " + slug, "text of " + slug);
    p.source = source;
    p.doc_type = doc_type;
    ws.summary(slug, p);
  };
  auto marker = [&](const std::string& name, const std::string& parent, const std::string& source) {
    ws.page("enrichments/" + name,
            "---\ntype: enrichment\nparent: " + parent + "\nsource: " + source + "\n---\n\n# 補充來源:" + source + "\n");
  };
  std::error_code ec;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a summary names x", [&] { summary("b", "x.pdf", "手冊"); summary("e", "e.pdf", "法規"); }},
      {"an earlier name names x too", [&] { summary("a", "x.pdf", "規格"); }},
      {"the earlier one goes", [&] { ASSERT_TRUE(wiki::remove_page(ws.wiki() / "summaries" / "a.md", ec)); }},
      {"a marker files y", [&] { marker("e__from_y.md", "e", "y.docx"); }},
      {"x moves from a summary to a marker",
       [&] {
         summary("b", "other.pdf", "手冊");
         marker("e__from_x.md", "e", "x.docx");
       }},
      {"the markers' entry changes type", [&] { summary("e", "e.pdf", "手冊"); }},
      {"the markers' entry goes", [&] { ASSERT_TRUE(wiki::remove_page(ws.wiki() / "summaries" / "e.md", ec)); }},
  };
  for (const char* stem : {"x", "y"}) ws.staged(std::string(stem) + ".md", std::string("## Part\n\nzorbel ") + stem + "\n");
  ASSERT_EQ(search_wiki(ws.wiki(), "zorbel", 20).size(), 2u);
  std::set<std::string> owners_seen;
  for (const auto& [step, change] : steps) {
    SCOPED_TRACE(step);
    change();
    wiki::check_all_folders();
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> want, got;
    for (const auto& c : build_raw_chunks(ws.wiki()))
      if (c.title.ends_with(" · Part")) want[c.title] = {c.file, c.doc_type};
    for (const auto& c : search_wiki(ws.wiki(), "zorbel", 20)) got[c.title] = {c.file, c.doc_type};
    EXPECT_EQ(got, want);
    for (const auto& [title, owner] : want) owners_seen.insert(owner.first + "|" + owner.second.value_or("-"));
  }
  // The steps moved the owners through every kind there is.
  EXPECT_EQ(owners_seen, (std::set<std::string>{"|", "summaries/a.md|規格", "summaries/b.md|手冊", "summaries/e.md|法規",
                                                "summaries/e.md|手冊"}));
  expect_list_as_from_nothing(ws);
}

// Documents coming one after another, each laid out in a segment with the smaller ones it
// takes in: the segments beside the base stay a few (their sizes grow by the take factor
// from one to the next), so a search looks at a handful of layers rather than one for
// every few documents since the last compaction, and the index still ranks exactly like
// one built from nothing.
TEST(ChunkCache, DocumentsComingOneAfterAnotherKeepAFewSegments) {
  KbWorkspace ws;
  const test::EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  fs::create_directories(ws.staging());
  const std::vector<std::string> words = {"valve", "pump", "閥門", "巡檢", "sensor", "維護", "30", "seal"};
  ws.summary("u0", page_with("Unit 0", "valve pump 巡檢"));
  ASSERT_EQ(cached_index(ws.wiki())->segments().size(), 1u);
  size_t most = 0, chunks = 0;
  for (int doc = 0; doc < 150; ++doc) {
    std::string body;
    for (int k = 0; k < 20; ++k) {
      body += "## 第 ";
      body += std::to_string(k + 1);
      body += " 頁\n\n";
      body += words[static_cast<size_t>(doc + k) % words.size()];
      body += " d";
      body += std::to_string(doc);
      body += "\n\n";
    }
    std::string name = "d";
    name += std::to_string(doc);
    ws.staged(name + ".md", body);
    wiki::check_all_folders();
    const auto index = cached_index(ws.wiki());
    most = std::max(most, index->segments().size());
    chunks = index->size();
  }
  // Some 3,000 chunks beside the base, short of a compaction.
  ASSERT_GE(chunks, 3000u);
  EXPECT_LE(most, 8u);
  const auto index = cached_index(ws.wiki());
  const SearchIndex fresh(index->chunks());
  for (const std::string q : {"valve 閥門", "d17", "巡檢 30", "seal sensor d149"}) {
    const std::set<std::string> tokens = tokenize(q);
    const ScoreParams params{0.75, ""};
    const auto want = fresh.score(tokens, std::vector<char>(fresh.size(), 1), params);
    EXPECT_EQ(by_position(*index, index->score_live(tokens, params)), want) << q;
  }
  expect_list_as_from_nothing(ws);
}

// A large change followed by small ones leaves the large change's segment where it is and
// lays the small ones out beside it: an index of several segments besides the base, which
// still ranks exactly like one built from nothing, also once a page of the base moves out
// (the staged file's owner changes).
TEST(ChunkCache, SmallChangesBesideALargeOneRankExactlyLikeAFreshBuild) {
  KbWorkspace ws;
  const test::EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  fs::create_directories(ws.staging());
  const std::vector<std::string> words = {"valve", "pump", "閥門", "巡檢", "sensor", "維護", "30", "seal"};
  auto text_of = [&](int i) {
    std::string t;
    for (int k = 0; k < 3 + i % 4; ++k) t += words[static_cast<size_t>(i * 5 + k * 3) % words.size()] + " ";
    return t;
  };
  for (int i = 0; i < 8; ++i) {
    wiki::SummaryPage p = page_with("Unit " + std::to_string(i), text_of(i));
    p.source = "s" + std::to_string(i) + ".pdf";
    ws.summary("u" + std::to_string(i), p);
  }
  auto sections = [&](int count) {
    std::string body;
    for (int k = 0; k < count; ++k) body += "## 第 " + std::to_string(k + 1) + " 頁\n\n" + text_of(k) + "\n\n";
    return body;
  };
  ws.staged("s0.md", sections(1500));
  ASSERT_EQ(cached_index(ws.wiki())->segments().size(), 1u);
  ws.staged("s1.md", sections(700));
  wiki::check_all_folders();
  ASSERT_EQ(cached_index(ws.wiki())->segments().size(), 2u);
  const std::vector<std::string> queries = {"valve 閥門", "pump", "巡檢 30", "seal sensor", "unit 3", "維"};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    wiki::SummaryPage p = page_with("Unit " + std::to_string(step), text_of(step + 11));
    p.source = "s" + std::to_string(step) + ".pdf";
    // The last one takes the base's staged file over (a name before "u0").
    ws.summary(step == 2 ? "a0" : "u" + std::to_string(step), p);
    wiki::check_all_folders();
    const auto index = cached_index(ws.wiki());
    if (step < 2) {
      EXPECT_EQ(index->segments().size(), 3u);  // the base, the large change, the small ones
    }
    const SearchIndex fresh(index->chunks());
    for (const auto& q : queries) {
      const std::set<std::string> tokens = tokenize(q);
      const ScoreParams params{0.75, "Unit 1"};
      const auto want = fresh.score(tokens, std::vector<char>(fresh.size(), 1), params);
      EXPECT_EQ(by_position(*index, index->score_live(tokens, params)), want) << q;
      EXPECT_EQ(by_position(*index, index->score_live(tokens, params, 3)),
                decltype(want)(want.begin(), want.begin() + std::min<size_t>(3, want.size())))
          << q;
    }
  }
  expect_list_as_from_nothing(ws);
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

// Lower-casing text of ASCII and caseless characters bytewise gives what full case mapping
// gives, and anything else still goes through it.
TEST(LowerText, AgreesWithFullCaseMapping) {
  const std::vector<std::string> texts = {
      "ZT450 電源規格、「測試」— 5 °C。",  "ＡＢＣ full-width ＺＴ", "Ärger ÀB", "ΣΑΣ final sigma",
      "İstanbul", "한국어 ABC", "ｶﾀｶﾅ Ｘ", "\xC0\x80 overlong A", "\xF0\x84\xB8\x80 overlong ideograph B",
      "\xE4\xB8 cut C", "plain ascii"};
  for (const auto& t : texts) EXPECT_EQ(lower_text(t), core::lower(t)) << t;
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

std::vector<json> chunk_json(const ChunkList& chunks) {
  std::vector<json> out;
  for (const auto& c : chunks) out.push_back(c.to_json());
  return out;
}

// The index saved in the workspace serves the first build after a start: only what differs
// from it by name, size, time or inode is read again, and a damaged file is never used.
TEST(IndexCacheFile, ServesTheFirstBuildAndIsCheckedAgainstThePages) {
  KbWorkspace ws;
  for (int i = 0; i < 12; ++i)
    ws.summary("p" + std::to_string(i), page_with("Page " + std::to_string(i), "kiwi 電源 " + std::to_string(i)));
  ws.node("entities", "e1", "Kiwi Corp", {"p1"});
  ws.staged("Page 1.md", "## 第 1 頁\n\n原文 kiwi raw\n");  // owned by p1, whose source is "Page 1.pdf"
  const fs::path file = ws.base() / ".search_index.cache";
  const fs::path other = ws.base() / "wiki_other";
  auto restart = [&] { cached_index(other); };  // the cache holds one folder: this drops it
  auto fresh_list = [&] {
    const auto index = cached_index(ws.wiki());
    std::vector<json> got = chunk_json(index->chunks());
    // A build from nothing: the file moved away for it, then back.
    fs::rename(file, ws.base() / "moved");
    restart();
    std::vector<json> want = chunk_json(cached_index(ws.wiki())->chunks());
    fs::rename(ws.base() / "moved", file);
    EXPECT_EQ(got, want);
  };

  const auto built = cached_index(ws.wiki());
  auto hits_json = [&](const char* query) {
    std::vector<json> out;
    for (const auto& h : search_wiki(ws.wiki(), query, 50)) out.push_back(h.to_json());
    return out;
  };
  const auto before = hits_json("kiwi 電源 raw");
  ASSERT_TRUE(save_index_cache(ws.wiki()));
  EXPECT_FALSE(save_index_cache(ws.wiki()));  // nothing new
  ASSERT_TRUE(fs::exists(file));
  // From then on the index is the file's, mapped, in place of the one laid out in memory,
  // and answers alike.
  EXPECT_NE(cached_index(ws.wiki()), built);
  EXPECT_EQ(hits_json("kiwi 電源 raw"), before);
  EXPECT_EQ(chunk_json(cached_index(ws.wiki())->chunks()), chunk_json(built->chunks()));

  // A page rewritten in place with its size, time and inode kept is taken from the file
  // (which shows the file served the build); one whose size changed is read again.
  const fs::path p3 = ws.wiki() / "summaries" / "p3.md";
  const auto time3 = fs::last_write_time(p3);
  std::string text3 = core::read_file(p3);
  const size_t at = text3.find("kiwi");
  ASSERT_NE(at, std::string::npos);
  text3.replace(at, 4, "lime");
  { std::ofstream(p3, std::ios::binary | std::ios::trunc) << text3; }
  fs::last_write_time(p3, time3);
  ws.summary("p4", page_with("Page 4", "papaya and more words"));
  ws.summary("p20", page_with("Page 20", "quince"));
  ASSERT_TRUE(fs::remove(ws.wiki() / "summaries" / "p5.md"));
  restart();
  EXPECT_TRUE(search_wiki(ws.wiki(), "lime").empty());
  EXPECT_EQ(search_wiki(ws.wiki(), "papaya").size(), 1u);
  EXPECT_EQ(search_wiki(ws.wiki(), "quince").size(), 1u);
  for (const auto& h : search_wiki(ws.wiki(), "kiwi", 50)) EXPECT_NE(h.file, "summaries/p5.md");
  const auto raw = search_wiki(ws.wiki(), "原文");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].file, "summaries/p1.md");

  // A damaged, cut or foreign file is ignored and the index built from the pages.
  ws.summary("p3", page_with("Page 3", "lime"));
  const std::string good = core::read_file(file);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x5A;
  for (const std::string& bad : {flipped, good.substr(0, good.size() / 3), std::string("KBSEARCH"), std::string()}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << bad; }
    restart();
    EXPECT_EQ(search_wiki(ws.wiki(), "lime").size(), 1u);
    EXPECT_EQ(search_wiki(ws.wiki(), "quince").size(), 1u);
  }
  // The next save replaces it, and a start from it gives the list a build from nothing does.
  ASSERT_TRUE(compact_index(ws.wiki(), true));
  ASSERT_TRUE(save_index_cache(ws.wiki()));
  restart();
  fresh_list();
}

// Searches read the live index in place from a mapping. The saved file cut short in place
// while the server runs (to nothing or to half), right after a save or after a start that
// loaded it, never reaches a search: the answers stay those of the pages.
TEST(IndexCacheFile, ASavedFileCutShortInPlaceNeverFaultsASearch) {
  KbWorkspace ws;
  for (int i = 0; i < 40; ++i)
    ws.summary("p" + std::to_string(i), page_with("Page " + std::to_string(i), "kiwi 電源 " + std::to_string(i)));
  const fs::path file = ws.base() / ".search_index.cache";
  auto restart = [&] { cached_index(ws.base() / "wiki_other"); };
  auto hits = [&] {
    std::vector<json> out;
    for (const auto& h : search_wiki(ws.wiki(), "kiwi 電源", 50)) out.push_back(h.to_json());
    return out;
  };
  const auto want = hits();
  ASSERT_EQ(want.size(), 40u);
  for (const bool halve : {false, true}) {
    SCOPED_TRACE(halve ? "cut to half" : "cut to nothing");
    // Served from the save's own copy.
    restart();
    cached_index(ws.wiki());
    ASSERT_TRUE(save_index_cache(ws.wiki()));
    const auto size = fs::file_size(file);
    ASSERT_EQ(::truncate(file.c_str(), halve ? static_cast<off_t>(size / 2) : 0), 0);
    EXPECT_EQ(hits(), want);
    // Served from what a start loaded from the file.
    restart();
    cached_index(ws.wiki());
    ASSERT_TRUE(save_index_cache(ws.wiki()));
    restart();
    EXPECT_EQ(hits(), want);
    ASSERT_EQ(::truncate(file.c_str(), halve ? static_cast<off_t>(size / 2) : 0), 0);
    EXPECT_EQ(hits(), want);
    // The next start takes the short file for damaged and builds from the pages.
    restart();
    EXPECT_EQ(hits(), want);
  }
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

// Lists long enough to be scored over several id ranges at once give the sums, order and
// cut of one plain pass over every chunk.
TEST(Bm25, LongListsScoredInPartsRankLikeOnePlainPass) {
  const std::vector<std::string> words = {"電", "源", "規格", "power", "age", "package", "的", "42", "x42", "測試", "2"};
  ChunkList chunks;
  uint64_t seed = 7;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  // Enough chunks that the lists of these tokens hold several hundred thousand entries.
  for (int i = 0; i < 60000; ++i) {
    std::string text;
    for (int k = 0; k < 6 + static_cast<int>(next() % 10); ++k) text += words[next() % words.size()] + (next() % 3 ? "" : " ");
    chunks.push_back(chunk("T" + std::to_string(i / 7) + (i % 5 ? "" : " 電源"), text, i % 11 == 0));
  }
  const SearchIndex index(chunks);
  // Pairs of a digit and an ideograph stand as whole words only where no digit is beside.
  const std::set<std::string> tokens = {"電", "源", "電源", "age", "42", "的", "規格", "2的", "的2"};
  const ScoreParams params{0.5, "T3 電源"};

  // The plain pass, in the index's own arithmetic order.
  const size_t n = chunks.size();
  std::vector<std::string> low(n);
  double length_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    low[i] = lower_text(chunks[i].text);
    length_sum += static_cast<double>(core::cp_length(low[i]));
  }
  const double avg = length_sum / static_cast<double>(n);
  std::vector<double> score(n, 0);
  std::vector<int> inside(n, 0);
  std::vector<char> hit(n, 0);
  for (const auto& t : tokens) {
    std::vector<uint32_t> f(n, 0);
    size_t df = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t at = low[i].find(t); at != std::string::npos; at = low[i].find(t, at + t.size())) ++f[i];
      df += f[i] > 0;
    }
    const double idf = std::log((static_cast<double>(n) - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
    const bool word_ends = std::isalnum(static_cast<unsigned char>(t.front())) || std::isalnum(static_cast<unsigned char>(t.back()));
    for (size_t i = 0; i < n; ++i) {
      if (!f[i]) continue;
      const double fd = f[i];
      const double norm = static_cast<double>(core::cp_length(low[i])) / avg;
      score[i] += idf * fd * (BM25_K1 + 1.0) / (fd + BM25_K1 * (1.0 - BM25_B + BM25_B * norm));
      if (lower_text(chunks[i].title).find(t) != std::string::npos) score[i] += idf * TITLE_BONUS;
      if (word_ends && !tok_in(t, low[i])) ++inside[i];
      hit[i] = 1;
    }
  }
  std::vector<std::pair<size_t, double>> want;
  for (size_t i = 0; i < n; ++i) {
    if (!hit[i]) continue;
    double v = score[i];
    if (chunks[i].raw) v *= params.raw_weight;
    if (chunks[i].title == params.context_title) v *= CONTEXT_TITLE_BOOST;
    want.emplace_back(i, v);
  }
  std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
    return inside[a.first] != inside[b.first] ? inside[a.first] < inside[b.first] : a.second > b.second;
  });
  ASSERT_GT(want.size(), 50000u);
  EXPECT_EQ(index.score_live(tokens, params), want);
  EXPECT_EQ(index.score_live(tokens, params, 25), decltype(want)(want.begin(), want.begin() + 25));
  ScoreParams cut = params;
  cut.cut_off = true;
  EXPECT_EQ(index.score_live(tokens, cut, 25), decltype(want)(want.begin(), want.begin() + 25));
}

}  // namespace
}  // namespace kb::chat

namespace kb::chat {
namespace {

// With a limit, the best chunks are found without scoring every chunk that holds a token
// (common tokens bounded and left out, whole-word checks only for the best): the answer is
// exactly the head of the full ranking, scores to the last bit and ties in list order, for
// every kind of query: common, rare and absent tokens, tokens inside longer words, one
// token on thousands of equal scores, multipliers above and below one, chunks left out and
// stale copies in a second segment.
TEST(Bm25, TopLimitIsExactlyTheHeadOfTheFullRanking) {
  // Word frequencies from every chunk down to a handful, so that the lists differ widely.
  const std::vector<std::pair<std::string, int>> words = {
      {"的", 1},   {"文件", 2},   {"電源", 5},  {"規格", 9},   {"power", 13}, {"42", 17},  {"x42", 23},
      {"1426", 29}, {"package", 31}, {"age", 37}, {"稀有", 401}, {"測試", 7},  {"Mode", 11}, {"ｚ", 997}};
  ChunkList chunks;
  uint64_t seed = 11;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int i = 0; i < 30000; ++i) {
    std::string text = "的";
    for (int k = 0; k < 3 + static_cast<int>(next() % 9); ++k) {
      const auto& [word, every] = words[next() % words.size()];
      if (next() % static_cast<uint64_t>(every) == 0) text += word + (next() % 2 ? " " : "");
      else text += "字";
    }
    // Pages of a few chunks; some titles hold query tokens.
    const std::string title = "T" + std::to_string(i / 4) + (i % 9 ? "" : " 電源") + (i % 13 ? "" : " package");
    chunks.push_back(chunk(title, text, i % 7 == 3));
  }
  const SearchIndex whole(chunks);
  const SearchIndex stacked = stacked_index(chunks);
  std::vector<char> keep(chunks.size(), 1);
  for (size_t i = 0; i < keep.size(); i += 3) keep[i] = 0;
  const std::vector<char> keep_stacked = stacked_keep(stacked, keep);

  const std::vector<std::set<std::string>> queries = {
      S({"的", "文件", "電源"}), S({"電源", "規格", "的", "文件", "測試"}), S({"42"}),       S({"age", "package"}),
      S({"稀有", "的"}),         S({"power", "的", "文件", "42"}),         S({"的"}),        S({"zzz", "的"}),
      S({"mode", "ｚ", "文"}),   S({"稀有"}),                              S({"age", "的"}), S({"42", "x42", "1426", "的"})};
  const std::vector<ScoreParams> params = {{0.75, ""}, {0.5, "T3 電源"}, {1.4, ""}, {0.0, "T9 電源 package"}};
  for (const auto& tokens : queries)
    for (const auto& p : params)
      for (const size_t limit : {size_t{1}, size_t{10}, size_t{40}}) {
        SCOPED_TRACE(core::join(std::vector<std::string>(tokens.begin(), tokens.end()), " ") + " | raw " +
                     std::to_string(p.raw_weight) + " | " + p.context_title + " | " + std::to_string(limit));
        auto head = [limit](std::vector<std::pair<size_t, double>> all) {
          if (all.size() > limit) all.resize(limit);
          return all;
        };
        ScoreParams every_hit = p, cut = p;
        every_hit.cut_off = false;
        cut.cut_off = true;
        EXPECT_EQ(whole.score_live(tokens, cut, limit), whole.score_live(tokens, every_hit, limit));
        EXPECT_EQ(whole.score_live(tokens, cut, limit), head(whole.score_live(tokens, p)));
        EXPECT_EQ(whole.score(tokens, keep, cut, limit), head(whole.score(tokens, keep, p)));
        EXPECT_EQ(stacked.score_live(tokens, cut, limit), head(stacked.score_live(tokens, p)));
        EXPECT_EQ(stacked.score(tokens, keep_stacked, cut, limit), head(stacked.score(tokens, keep_stacked, p)));
        EXPECT_EQ(stacked.score(tokens, keep_stacked, every_hit, limit), head(stacked.score(tokens, keep_stacked, p)));
      }
}

TEST(RunBlocks, EveryItemOnceOnANumberedThreadAndTheFirstFailureRethrown) {
  struct Case {
    size_t items, block, threads;
  } cases[] = {{0, 16, 4}, {1, 16, 4}, {100, 16, 4}, {100, 7, 1}, {100, 1, 8}, {5, 0, 0}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(c.items);
    std::atomic<bool> numbered{true};
    run_blocks(c.items, c.block, c.threads, [&](size_t thread, size_t begin, size_t end) {
      if (thread >= std::max<size_t>(c.threads, 1) || begin >= end || end > c.items) numbered = false;
      for (size_t k = begin; k < end; ++k) ++seen[k];
    });
    EXPECT_TRUE(numbered) << c.items << " " << c.block << " " << c.threads;
    for (size_t k = 0; k < c.items; ++k) EXPECT_EQ(seen[k], 1) << c.items << " item " << k;
  }
  EXPECT_THROW(run_blocks(64, 4, 4, [](size_t, size_t begin, size_t) {
                 if (begin == 32) throw std::runtime_error("block 32");
               }),
               std::runtime_error);
}

}  // namespace
}  // namespace kb::chat
