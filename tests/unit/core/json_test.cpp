/*
 * Holds the JSON helpers to exact results: the bytes the two writers produce, the nesting cap
 * around parsing, and the lenient readers that turn loosely typed values into flags, strings and
 * 64-bit integers. Writer output is compared as whole strings, so key order, blanks and
 * indentation are part of the contract. The table tests print the failing input, so a new row
 * needs no message of its own.
 */
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "core/json.h"

using namespace kb;
using namespace kb::core;

TEST(Json, CompactWriterUsesBlankSeparatorsAndKeepsOrder) {
  json v = json::object();
  v["z"] = 1;
  v["a"] = json::array({1, "中", nullptr, true, 1.5});
  v["e"] = json::object();
  EXPECT_EQ(dump_compact(v), "{\"z\": 1, \"a\": [1, \"中\", null, true, 1.5], \"e\": {}}");
  EXPECT_EQ(dump_compact(v, true), "{\"z\": 1, \"a\": [1, \"\\u4e2d\", null, true, 1.5], \"e\": {}}");
}

TEST(Json, WritersNeverThrowOnIllFormedUtf8) {
  // The string stops after two bytes of a three-byte character.
  json v = {{"k", std::string("a\xE6\x97")}};
  EXPECT_NO_THROW(dump_compact(v));
  EXPECT_NO_THROW(dump_pretty(v));
  // EF BF BD is U+FFFD: the cut character is replaced, not silently dropped.
  EXPECT_NE(dump_compact(v).find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(Json, PrettyWriterIndentsByTwo) {
  json v = {{"a", json::array({1, 2})}, {"b", "é"}};
  EXPECT_EQ(dump_pretty(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"é\"\n}");
}

TEST(Json, ParserCapsNesting) {
  // The brackets balance, so depth is the one reason left to refuse this text.
  std::string deep(kMaxJsonDepth + 10, '[');
  deep += std::string(kMaxJsonDepth + 10, ']');
  EXPECT_FALSE(try_parse_json(deep).has_value());
  EXPECT_TRUE(try_parse_json("[[[1]]]").has_value());
  EXPECT_FALSE(try_parse_json("{bad").has_value());
  // "a" holds a number, so the default comes back instead of the text "1".
  EXPECT_EQ(get_string(parse_json("{\"a\": 1, \"b\": \"x\"}"), "a", "d"), "d");
  EXPECT_EQ(get_string(parse_json("{\"a\": 1, \"b\": \"x\"}"), "b"), "x");
}

TEST(Json, NestingIsToldWithoutParsingBracketsInsideStringsNotCounted) {
  // Each row is a text, a limit, and whether the text goes deeper than that limit. Closed siblings
  // do not add up: in the rows with "a", "b" and "c", the depth of 3 comes from object, array,
  // object under "c".
  const std::tuple<std::string, int, bool> cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"({"a": "[[[[", "b": {"c": 1}})", 2, false},
      {R"(["\"[[[[", {}])", 2, false},   // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, true},      // an escaped backslash does
      {R"({"a": {}, "b": {}, "c": [{}]})", 3, false},
      {R"({"a": {}, "b": {}, "c": [{}]})", 2, true},
      {"", 0, false},
  };
  for (const auto& [text, most, deeper] : cases) EXPECT_EQ(json_nests_deeper(text, most), deeper) << text;
  // A large object of objects parses whole (the depth is checked before, not member by
  // member).
  std::string many = "{";
  for (int k = 0; k < 5000; ++k) many += (k ? ",\"" : "\"") + std::to_string(k) + "\":{\"size\":1}";
  many += "}";
  EXPECT_EQ(parse_json(many).size(), 5000u);
}

TEST(Json, TruthyReadsFlagsLikeALooselyTypedClient) {
  // Containers and strings count by being empty, not by content: "0" and [0] are true, while the
  // bare number 0 is false.
  const std::pair<json, bool> cases[] = {
      {json(nullptr), false}, {json(false), false}, {json(true), true},   {json(0), false},
      {json(0.0), false},     {json(2), true},      {json(-0.5), true},   {json(""), false},
      {json("0"), true},      {json(" "), true},    {json::array(), false}, {json::array({0}), true},
      {json::object(), false}, {json{{"a", 1}}, true},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(truthy(value), want) << value.dump();
}

TEST(Json, WholeNumberIsCutTowardZeroAndHeldToInt64) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
  // Numbers out of range stop at the nearest limit, so 2^64 gives the largest int64. Text and
  // booleans are not converted: "12" gives no value, not 12.
  const std::pair<json, std::optional<int64_t>> cases[] = {
      {json(7), 7},
      {json(-7), -7},
      {json(bottom), bottom},
      {json(9007199254740993u), 9007199254740993},  // past 2^53: read exactly, not through a double
      {json(UINT64_MAX), top},
      {json(18446744073709551616.0), top},
      {json(1e300), top},
      {json(-1e300), bottom},
      {json(1.5), 1},
      {json(-1.5), -1},
      {json("12"), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(whole_number(value), want) << value.dump();
}
