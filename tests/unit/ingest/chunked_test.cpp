#include "ingest/chunked.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "ingest/extract_call.h"

namespace kb::ingest {
namespace {

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<size_t> lengths(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(core::cp_length(c));
  return out;
}

TEST(ExtractJson, CutsTheObjectOutOfFencesAndProse) {
  struct Case {
    const char* reply;
    const char* want;  // compact JSON, or nullptr for no object
  };
  const Case cases[] = {
      {R"({"a": 1})", R"({"a": 1})"},
      {"```json\n{\"a\": 1}\n```", R"({"a": 1})"},
      {"```json\n{\"a\": 1}\n```\nHope this helps!", R"({"a": 1})"},
      {"  ```\n{\"a\": [1, 2]}```  ", R"({"a": [1, 2]})"},
      {"Here is the answer: {\"t\": \"x\"} — done.", R"({"t": "x"})"},
      {"先想一下 {草稿} 然後 {\"a\": 1}", nullptr},  // first "{" to last "}" is no JSON
      {"{\"a\": {\"b\": 2}}", R"({"a": {"b": 2}})"},
      {"no braces at all", nullptr},
      {"} reversed {", nullptr},
      {"[1, 2, 3]", nullptr},
      {"{\"a\": 1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = extract_json(c.reply);
    if (c.want) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(core::dump_compact(*got), c.want) << c.reply;
    } else {
      EXPECT_FALSE(got) << c.reply;
    }
  }
}

TEST(SplitChunks, FrontMatterIsRemovedAndShortBodiesAreOneChunk) {
  EXPECT_TRUE(split_into_chunks("", 3000, 300, 0).empty());
  EXPECT_TRUE(split_into_chunks("---\nsource: a.pdf\n---\n\n   \n", 3000, 300, 0).empty());
  EXPECT_EQ(split_into_chunks("---\nsource: a.pdf\n---\n\n## 第 1 頁\n內容", 3000, 300, 0),
            (std::vector<std::string>{"## 第 1 頁\n內容"}));
  EXPECT_EQ(_strip_frontmatter("---\r\nsource: x\r\n---\r\nbody"), "body");
  EXPECT_EQ(_strip_frontmatter("--- \nsource: x\n---\nbody"), "--- \nsource: x\n---\nbody");
  EXPECT_EQ(_strip_frontmatter("---\nno closing line"), "---\nno closing line");

  // Exactly the chunk size: one chunk. SINGLE_PASS_UNDER above the size also keeps one.
  const std::string exact = repeat("字", 3000);
  EXPECT_EQ(split_into_chunks(exact, 3000, 300, 0), (std::vector<std::string>{exact}));
  EXPECT_EQ(split_into_chunks(repeat("a", 5000), 3000, 300, 6000).size(), 1u);
}

TEST(SplitChunks, OverLongPiecesAreSlicedWithOverlap) {
  // One character more, no page marker, no empty line: slices of 3000 every 2700.
  const std::string body = repeat("字", 3001);
  const auto chunks = split_into_chunks(body, 3000, 300, 0);
  EXPECT_EQ(lengths(chunks), (std::vector<size_t>{3000, 301}));
  EXPECT_EQ(chunks[1], core::cp_slice(body, 2700));

  std::string digits;
  for (int i = 0; i < 6000; ++i) digits += static_cast<char>('0' + i % 10);
  EXPECT_EQ(lengths(split_into_chunks(digits, 3000, 300, 0)), (std::vector<size_t>{3000, 3000, 600}));
}

TEST(SplitChunks, BlankLinesCutWhenThereAreNoPageMarkers) {
  // Three paragraphs of 40 characters, chunk size 100: two fit with the joining empty line.
  const std::string a = repeat("a", 40), b = repeat("b", 40), c = repeat("c", 40);
  const std::string body = a + "\n\n" + b + "\n \t\n\n" + c;
  const auto chunks = split_into_chunks(body, 100, 10, 0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], a + "\n\n" + b);
  // The new chunk starts with the last 10 characters of the previous one.
  EXPECT_EQ(chunks[1], repeat("b", 10) + "\n\n" + c);

  // Pending + piece + 2 exactly at the size still joins; one more character flushes.
  const std::string p48 = repeat("x", 48), q50 = repeat("y", 50);
  EXPECT_EQ(split_into_chunks(p48 + "\n\n" + q50 + "\n\nz", 100, 0, 0),
            (std::vector<std::string>{p48 + "\n\n" + q50, "z"}));
  const std::string p49 = repeat("x", 49);
  EXPECT_EQ(split_into_chunks(p49 + "\n\n" + q50, 100, 0, 0), (std::vector<std::string>{p49, q50}));
}

TEST(SplitChunks, NearLimitPieceArrivingWithEmptyPendingMakesNoEmptyChunk) {
  for (size_t below : {1u, 2u}) {
    const std::string big = repeat("p", 100 - below);
    const auto chunks = split_into_chunks(big + "\n\n" + "tail", 100, 20, 0);
    ASSERT_EQ(chunks.size(), 2u) << below;
    EXPECT_EQ(chunks[0], big);
    EXPECT_EQ(chunks[1], repeat("p", 20) + "\n\ntail");
  }
}

TEST(SplitChunks, PageMarkersAreTheOnlyCutsWhenPresent) {
  const std::string page1 = "## 第 1 頁\n" + repeat("甲", 30) + "\n\n" + repeat("乙", 30);
  const std::string page2 = "## 第 2 頁\n" + repeat("丙", 50);
  const std::string page3 = "## 第 3 頁\n" + repeat("丁", 250);  // longer than a chunk: sliced
  const std::string body = "前言\n\n" + page1 + "\n" + page2 + "\n## 第 x 頁 不是頁標\n" + page3;
  const auto chunks = split_into_chunks(body, 100, 0, 0);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0], "前言\n\n" + page1);  // the empty lines inside page 1 are no cut
  EXPECT_EQ(chunks[1], page2 + "\n## 第 x 頁 不是頁標");
  EXPECT_EQ(lengths({chunks[2], chunks[3], chunks[4]}), (std::vector<size_t>{100, 100, 59}));
  EXPECT_TRUE(chunks[2].starts_with("## 第 3 頁\n"));
}

TEST(SplitChunks, OverlapIsClampedBelowTheChunkSize) {
  // An overlap as large as the size would never advance; a negative one would skip text.
  const std::string body = repeat("a", 25);
  EXPECT_EQ(split_into_chunks(body, 10, 10, 0).size(), 25u);  // advances one character a time
  EXPECT_EQ(lengths(split_into_chunks(body, 10, -5, 0)), (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(lengths(split_into_chunks("abc", 0, 0, 0)), (std::vector<size_t>{1, 1, 1}));
}

TEST(Merges, NamedItemsMergeCaseInsensitivelyKeepingTheFirstForm) {
  const json items = json::parse(R"([
    {"name": " Acme Corp ", "kind": "", "note": "short", "aliases": ["ACME", " "]},
    "not a map", {"name": "  "}, {"kind": "product"},
    {"name": "acme corp", "kind": "organization", "note": "a much longer note", "aliases": ["愛克美", "ACME"]},
    {"name": "ACME CORP", "kind": "product", "note": "tiny", "aliases": "Acme"},
    {"name": "Widget"}
  ])");
  EXPECT_EQ(core::dump_compact(_merge_named(items)),
            R"([{"name": "Acme Corp", "kind": "organization", "note": "a much longer note", "aliases": ["ACME", "愛克美", "Acme"]}, )"
            R"({"name": "Widget", "kind": "", "note": "", "aliases": []}])");
}

TEST(Merges, ListsDeduplicateByTheirOwnRules) {
  EXPECT_EQ(core::dump_compact(_merge_related(json::parse(R"([" Alpha ", "alpha", "", 3, "Beta", "BETA "])"))),
            R"(["Alpha", "Beta"])");
  EXPECT_EQ(core::dump_compact(_merge_key_points(json::parse(R"(["A is 1.", " A is 1. ", "a is 1.", "", null])"))),
            R"(["A is 1.", "a is 1."])");
  EXPECT_EQ(core::dump_compact(_merge_relations(json::parse(R"([
      {"subject": " X ", "predicate": "owns", "object": "Y"},
      {"subject": "x", "predicate": "OWNS", "object": "y "},
      {"subject": "X", "predicate": "", "object": "Y"},
      {"subject": "Y", "predicate": "owns", "object": "X"}, "text"])"))),
            R"([{"subject": "X", "predicate": "owns", "object": "Y"}, {"subject": "Y", "predicate": "owns", "object": "X"}])");
}

}  // namespace
}  // namespace kb::ingest
