#include <gtest/gtest.h>

#include "core/text.h"
#include "settings/traditional.h"

using namespace kb;
using namespace kb::settings;

TEST(Traditional, ConvertsAndProtectsSixCharacters) {
  ASSERT_TRUE(available());
  EXPECT_EQ(to_traditional("ascii only"), "ascii only");
  EXPECT_EQ(to_traditional("长发和头发"), "長髮和頭髮");
  EXPECT_EQ(to_traditional("臺灣"), "台灣");
  EXPECT_EQ(to_traditional("一只手表"), "一只手表");
  EXPECT_EQ(to_traditional("游戏"), "游戲");
  EXPECT_EQ(to_traditional(""), "");
}

TEST(Traditional, DeepConvertsKeysAndValues) {
  json v = {{"简体", json::array({"发展", 3, nullptr})}, {"n", 1.5}};
  json out = to_traditional_deep(v);
  ASSERT_TRUE(out.contains("簡體"));
  EXPECT_EQ(out["簡體"][0], "發展");
  EXPECT_EQ(out["簡體"][1], 3);
  EXPECT_EQ(out["n"], 1.5);
  // Two keys meeting in one: the later wins.
  json twin = {{"发", 1}, {"發", 2}};
  EXPECT_EQ(to_traditional_deep(twin), (json{{"發", 2}}));
}

TEST(StreamConverterTest, HoldsBackToABoundary) {
  StreamConverter c;
  std::string out;
  const std::u32string chars = U"长发和头发。";
  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    std::string piece;
    kb::core::append_utf8(piece, chars[i]);
    EXPECT_EQ(c.feed(piece), "");
  }
  EXPECT_EQ(c.feed("。"), "長髮和頭髮。");
  EXPECT_EQ(c.flush(), "");
}

TEST(StreamConverterTest, ReleasesAtSixtyCharactersAndFlushesTheRest) {
  StreamConverter c;
  std::string released;
  for (int i = 0; i < 59; ++i) released += c.feed("发");
  EXPECT_EQ(released, "");
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "發";
  EXPECT_EQ(c.feed("发"), sixty);
  EXPECT_EQ(c.feed("头发"), "");
  EXPECT_EQ(c.flush(), "頭髮");
  EXPECT_EQ(c.feed(""), "");
}

TEST(StreamConverterTest, FullWidthPunctuationIsNotABoundary) {
  StreamConverter c;
  EXPECT_EQ(c.feed("头发，"), "");
  EXPECT_EQ(c.feed("好!"), "頭髮，好!");
}
