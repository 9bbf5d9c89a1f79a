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

namespace kb::ingest {
namespace {

// Three parts that become three chunks at the default chunk size, each made of lines.
std::string three_parts() {
  std::string text;
  for (const char* word : {"Alderwick", "Birchmont", "Cedarholt"}) {
    std::string part = std::string(word) + "\n";
    for (int i = 0; i < 25; ++i) part += repeat("x", 99) + "\n";
    text += part + "\n";
  }
  return text;
}

std::string record_naming(const std::string& user) {
  for (const char* word : {"Alderwick", "Birchmont", "Cedarholt"})
    if (core::contains(user, word)) return std::string(R"({"entities": [{"name": ")") + word + R"("}]})";
  return R"({"key_points": ["a half without a name"]})";
}

TEST(ChunkRefusals, TooLargeIsSplitOtherRefusalsSkippedAndNeitherWaits) {
  struct Call {
    std::string user;
    int64_t max_tokens;
  };
  std::vector<Call> calls;
  // The second chunk does not fit the server's context, and of its halves the second is
  // refused for another reason; the third chunk's answer is cut by a full context (not by
  // its budget), which only a smaller piece can help.
  const CallFn call = [&](const std::string&, const std::string& user, int64_t max_tokens,
                          const std::optional<std::string>&) -> LlmReply {
    calls.push_back({user, max_tokens});
    if (core::contains(user, "第 2/3 段,"))
      throw CallRefused("HTTP Error 400: Bad Request (request (5000 tokens) exceeds the available context size)", true);
    if (core::contains(user, "第 2/3(2/2) 段")) throw CallRefused("HTTP Error 404: Not Found (model not loaded)", false);
    if (core::contains(user, "第 3/3 段,")) return LlmReply{"{\"entities\": [", "length", true};
    return LlmReply{record_naming(user), "stop"};
  };
  int waits = 0;
  std::vector<std::string> log;
  ChunkRun run;
  run.wait_backend = [&] { return ++waits > 0; };
  run.backend_up = [] { return true; };
  ChunkTally tally;
  const auto merged = extract_chunked(three_parts(), call, "sys", {}, 1000, std::nullopt, {}, {},
                                      [&](const std::string& l) { log.push_back(l); }, "zh", run, &tally);
  ASSERT_TRUE(merged);
  std::vector<std::string> names;
  for (const auto& e : (*merged)["entities"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alderwick", "Birchmont", "Cedarholt"}));
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(tally.skipped, (std::vector<std::string>{
                               "第 2/3(2/2) 段被後端拒絕,已略過(HTTP Error 404: Not Found (model not loaded))"}));
  const std::string joined = core::join(log, "\n");
  EXPECT_TRUE(core::contains(joined, "  [chunk] 第 2/3 段超出模型的上下文,切成兩半再試:")) << joined;
  EXPECT_TRUE(core::contains(joined, "  [warn] 第 2/3(2/2) 段被後端拒絕,略過:")) << joined;
  // Every call ran once with the chunk's budget: nothing was retried with twice of it.
  std::vector<std::string> order;
  for (const auto& c : calls) {
    EXPECT_EQ(c.max_tokens, 1000) << c.user.substr(0, 40);
    order.push_back(c.user.substr(0, c.user.find(',')));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"(這是整份文件的第 1/3 段", "(這是整份文件的第 2/3 段",
                                             "(這是整份文件的第 2/3(1/2) 段", "(這是整份文件的第 2/3(2/2) 段",
                                             "(這是整份文件的第 3/3 段", "(這是整份文件的第 3/3(1/2) 段",
                                             "(這是整份文件的第 3/3(2/2) 段"}));
  // Each half holds its own lines of the chunk, cut at a line end.
  const std::string& half = calls[2].user;
  EXPECT_TRUE(core::contains(half, "Birchmont\n")) << half;
  EXPECT_FALSE(half.ends_with("x\nx"));
}

TEST(ChunkRefusals, RefusalWhileTheBackendIsDownIsAnOutage) {
  const CallFn call = [](const std::string&, const std::string&, int64_t, const std::optional<std::string>&) -> LlmReply {
    throw CallRefused("HTTP Error 400: Bad Request", false);
  };
  int waits = 0;
  bool comes_back = false;
  ChunkRun run;
  run.wait_backend = [&] {
    ++waits;
    return comes_back;
  };
  run.backend_up = [] { return false; };
  auto extract = [&] {
    extract_chunked("Alderwick short text", call, "sys", {}, 1000, std::nullopt, {}, {}, [](const std::string&) {},
                    "zh", run);
  };
  // Down and staying away: the build fails as for any outage.
  EXPECT_THROW(extract(), BackendDown);
  EXPECT_EQ(waits, 1);
  // Back, and still refusing: a refusal after all. Every chunk was refused while the backend
  // was up, so the document fails as one that another attempt cannot build.
  comes_back = true;
  EXPECT_THROW(extract(), DocumentRefused);
  EXPECT_EQ(waits, 2);
  // Refused while up: no wait.
  run.backend_up = [] { return true; };
  EXPECT_THROW(extract(), DocumentRefused);
  EXPECT_EQ(waits, 2);
}

// A refusal for size as llama-server gives it: the prompt's tokens against the slot's.
CallRefused size_refusal(int64_t prompt, int64_t ctx) {
  return CallRefused("HTTP Error 400: Bad Request (request (" + std::to_string(prompt) +
                         " tokens) exceeds the available context size (" + std::to_string(ctx) + " tokens))",
                     true, prompt, ctx);
}

TEST(ChunkRefusals, WhenHalvingShowsThatThePromptAloneIsOverTheContextTheDocumentFailsAtOnce) {
  // The prompt around the text costs 1,200 tokens of a 512-token slot: halving a chunk of
  // 4,000 text tokens leaves 1,200 + 2,000, and no piece of any size can fit.
  int calls = 0;
  const CallFn call = [&](const std::string&, const std::string& user, int64_t, const std::optional<std::string>&) -> LlmReply {
    ++calls;
    const int64_t text = static_cast<int64_t>(core::cp_length(user)) * 4000 / 1000;
    throw size_refusal(1200 + text, 512);
  };
  ChunkRun run;
  run.backend_up = [] { return true; };
  std::vector<std::string> log;
  try {
    extract_chunked(three_parts(), call, "sys", {}, 1000, std::nullopt, {}, {},
                    [&](const std::string& l) { log.push_back(l); }, "zh", run);
    FAIL() << "no refusal";
  } catch (const DocumentRefused& e) {
    EXPECT_TRUE(core::contains(e.en(), "exceeds the available context size (512 tokens)")) << e.en();
    EXPECT_TRUE(core::contains(e.zh(), "這份文件無法整理")) << e.zh();
  }
  EXPECT_EQ(calls, 2) << core::join(log, "\n");  // the first chunk and one half of it
}

TEST(ChunkRefusals, APieceThatFitsKeepsTheSplittingGoing) {
  // The same refusals, but a half once went through: pieces do fit, and the document is
  // built from what fitted.
  const CallFn call = [&](const std::string&, const std::string& user, int64_t, const std::optional<std::string>&) -> LlmReply {
    if (core::contains(user, "第 1/3 段,")) return LlmReply{record_naming(user), "stop"};
    throw size_refusal(3000, 512);
  };
  ChunkRun run;
  run.backend_up = [] { return true; };
  const auto merged = extract_chunked(three_parts(), call, "sys", {}, 1000, std::nullopt, {}, {},
                                      [](const std::string&) {}, "zh", run);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["entities"].size(), 1u);
}

TEST(ChunkRefusals, AServerThatWantsAKeyStopsTheExtractionWithoutSkippingOrWaiting) {
  int calls = 0, waits = 0;
  const CallFn call = [&](const std::string&, const std::string&, int64_t, const std::optional<std::string>&) -> LlmReply {
    ++calls;
    throw ClientRefused("要金鑰", "wants a key");
  };
  ChunkRun run;
  run.wait_backend = [&] { return ++waits > 0; };
  run.backend_up = [] { return true; };
  ChunkTally tally;
  EXPECT_THROW(extract_chunked(three_parts(), call, "sys", {}, 1000, std::nullopt, {}, {}, [](const std::string&) {},
                               "zh", run, &tally),
               ClientRefused);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(tally.skipped.empty());
}

TEST(ChunkContention, ACallPushedOutOfASharedCacheWaitsForRoomAndIsMadeAgain) {
  // Two rounds of contention, then the call goes through: no chunk skipped, no outage.
  int calls = 0, room_waits = 0, backend_waits = 0;
  const CallFn call = [&](const std::string&, const std::string& user, int64_t, const std::optional<std::string>&) -> LlmReply {
    if (core::contains(user, "第 2/3 段,") && ++calls <= 2) throw ContextContention("Context size has been exceeded.");
    return LlmReply{record_naming(user), "stop"};
  };
  ChunkRun run;
  run.wait_backend = [&] { return ++backend_waits > 0; };
  run.backend_up = [] { return true; };
  run.wait_for_room = [&] { return ++room_waits > 0; };
  ChunkTally tally;
  std::vector<std::string> log;
  const auto merged = extract_chunked(three_parts(), call, "sys", {}, 1000, std::nullopt, {}, {},
                                      [&](const std::string& l) { log.push_back(l); }, "zh", run, &tally);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["entities"].size(), 3u);
  EXPECT_EQ(room_waits, 2);
  EXPECT_EQ(backend_waits, 0);
  EXPECT_TRUE(tally.skipped.empty());
  EXPECT_TRUE(core::contains(core::join(log, "\n"), "  [wait] 第 2/3 段被其他工作擠出共用的上下文,等它們結束後重試:"));

  // A call broken off every time, however long it waits, is too large for the cache itself:
  // it is split like a refusal for size, never an outage.
  room_waits = 0;
  const CallFn always = [&](const std::string&, const std::string& user, int64_t, const std::optional<std::string>&) -> LlmReply {
    if (core::contains(user, "第 2/3 段,")) throw ContextContention("Context size has been exceeded.");
    return LlmReply{record_naming(user), "stop"};
  };
  log.clear();
  const auto split = extract_chunked(three_parts(), always, "sys", {}, 1000, std::nullopt, {}, {},
                                     [&](const std::string& l) { log.push_back(l); }, "zh", run, &tally);
  ASSERT_TRUE(split);
  EXPECT_EQ((*split)["entities"].size(), 3u);  // Birchmont came with a half
  EXPECT_EQ(room_waits, CONTENTION_ROUNDS - 1);
  EXPECT_EQ(backend_waits, 0);
  EXPECT_TRUE(core::contains(core::join(log, "\n"), "  [chunk] 第 2/3 段超出模型的上下文,切成兩半再試:"));
}

}  // namespace
}  // namespace kb::ingest
