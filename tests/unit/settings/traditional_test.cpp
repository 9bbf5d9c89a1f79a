#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstdio>
#include <map>
#include <vector>
#include <algorithm>

#include "core/process.h"
#include "support.h"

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

namespace {

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool has_ideograph(const std::string& text) {
  for (char32_t c : kb::core::to_u32(text))
    if (is_ideograph(c)) return true;
  return false;
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

// The lines converted by the opencc command with a configuration.
std::vector<std::string> opencc_lines(const kb::test::TempDir& dir, const std::vector<std::string>& lines,
                                      const std::string& config) {
  const auto in = dir / (config + ".in"), out = dir / (config + ".out");
  {
    std::ofstream o(in);
    for (const auto& line : lines) o << line << "\n";
  }
  kb::core::ProcessOptions opts;
  opts.argv = {"opencc", "-c", config, "-i", in.string(), "-o", out.string()};
  opts.timeout = std::chrono::seconds(60);
  const auto r = kb::core::run_process(opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_lines(out);
}

std::string protect(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"臺", "台"}, {"隻", "只"}, {"幹", "干"}, {"佈", "布"}, {"錶", "表"}, {"遊", "游"}})
    s = kb::core::replace_all(s, from, to);
  return s;
}

// Ideographs of `want` that `got` has at the same place.
size_t same_ideographs(const std::string& want, const std::string& got) {
  const std::u32string w = kb::core::to_u32(want), g = kb::core::to_u32(got);
  size_t same = 0;
  for (size_t i = 0; i < w.size(); ++i) same += is_ideograph(w[i]) && i < g.size() && g[i] == w[i];
  return same;
}

// Characters of `before` that `after` changed (a changed length counts every character).
size_t changed_chars(const std::string& before, const std::string& after) {
  const std::u32string b = kb::core::to_u32(before), a = kb::core::to_u32(after);
  if (a.size() != b.size()) return b.size();
  size_t n = 0;
  for (size_t i = 0; i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

}  // namespace

// The system's own Chinese lines (messages, prompts, skill files; correct Traditional text)
// are turned Simplified and back. Plain s2tw with the protected characters is the peer: ours
// restores at least as many ideographs, and leaves the Traditional lines themselves alone.
TEST(Traditional, RoundTripOfTheSystemsOwnLinesAtLeastMatchesPlainConversion) {
  ASSERT_TRUE(available());
  const std::vector<std::string> lines =
      read_lines(kb::test::source_path("tests/fixtures/settings/traditional_lines.txt"));
  ASSERT_GT(lines.size(), 1000u);
  kb::test::TempDir dir;
  const std::vector<std::string> simplified = opencc_lines(dir, lines, "t2s.json");
  const std::vector<std::string> peer_back = opencc_lines(dir, simplified, "s2tw.json");
  const std::vector<std::string> peer_same = opencc_lines(dir, lines, "s2tw.json");
  ASSERT_EQ(simplified.size(), lines.size());
  ASSERT_EQ(peer_back.size(), lines.size());
  ASSERT_EQ(peer_same.size(), lines.size());

  size_t ideographs = 0, ours_restored = 0, peer_restored = 0, ours_changed = 0, peer_changed = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    for (char32_t c : kb::core::to_u32(lines[n])) ideographs += is_ideograph(c);
    ours_restored += same_ideographs(lines[n], to_traditional(simplified[n]));
    peer_restored += same_ideographs(lines[n], protect(peer_back[n]));
    const std::string kept = to_traditional(lines[n]);
    ours_changed += changed_chars(lines[n], kept);
    EXPECT_EQ(kept, lines[n]);
    peer_changed += changed_chars(lines[n], protect(peer_same[n]));
  }
  const auto pct = [&](size_t k) { return 100.0 * static_cast<double>(k) / static_cast<double>(ideographs); };
  std::printf("[corpus] %zu lines, %zu ideographs; restored from Simplified: ours %.2f%%, s2tw %.2f%%; "
              "characters of the Traditional lines changed: ours %zu, s2tw %zu\n",
              lines.size(), ideographs, pct(ours_restored), pct(peer_restored), ours_changed, peer_changed);
  EXPECT_GE(ours_restored, peer_restored);
  EXPECT_EQ(ours_changed, 0u);
}

// Model output that mixes Simplified words into Traditional text comes back as s2tw gives it:
// a word written in characters both scripts share is still converted when the dictionary
// knows it as Simplified.
TEST(Traditional, MixedModelOutputComesBackAsS2twGivesIt) {
  ASSERT_TRUE(available());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"這個產品的制作過程很複雜。", "這個產品的製作過程很複雜。"},
      {"麵包店買的面粉很好。", "麵包店買的麵粉很好。"},
      {"請您放松心情。", "請您放鬆心情。"},
      {"晶圓制程良率報告。", "晶圓製程良率報告。"},
      {"请先联系我们,再放松一下", "請先聯繫我們,再放鬆一下"},
      {"這個关系很重要", "這個關係很重要"},
      {"吃面", "吃麵"},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.first);
  kb::test::TempDir dir;
  const std::vector<std::string> peer = opencc_lines(dir, inputs, "s2tw.json");
  ASSERT_EQ(peer.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(to_traditional(cases[i].first), cases[i].second) << cases[i].first;
    EXPECT_EQ(to_traditional(cases[i].first), protect(peer[i])) << cases[i].first;
  }
}

// The correct Traditional words s2tw would rewrite stay as written, each in a sentence; the
// same characters inside another dictionary word are converted as s2tw converts them.
TEST(Traditional, KeepsTheTraditionalWordsS2twWouldRewrite) {
  ASSERT_TRUE(available());
  const std::pair<const char*, const char*> cases[] = {
      {"這說明了問題", "這說明了問題"},
      {"證明了這點", "證明了這點"},
      {"為了解決問題,先了解需求", "為了解決問題,先了解需求"},
      {"他很克制", "他很克制"},
      {"濃郁的香味", "濃郁的香味"},
      {"郁金香花園", "郁金香花園"},
      {"禁止吸菸,不准進入", "禁止吸菸,不准進入"},
      {"申請獲准", "申請獲准"},
      {"准許出境", "准許出境"},
      {"准考證號碼", "准考證號碼"},
      {"里長辦公室", "里長辦公室"},
      {"鄰里關係", "鄰里關係"},
      {"各村里的活動", "各村里的活動"},
      // Simplified text around the same characters.
      {"说明了问题", "說明了問題"},
      {"为了解决", "為了解決"},
      {"这个产品不准确", "這個產品不準確"},
      {"放松克服困难", "放鬆克服困難"},
      {"忧郁", "憂鬱"},
      {"这里", "這裡"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(to_traditional(in), want) << in;
    EXPECT_EQ(to_traditional(to_traditional(in)), want) << in;
  }
}

// The web page's own Chinese texts (correct Traditional, with 台 and the other protected
// forms) pass unchanged: the Chinese side of every ['中文', 'English'] pair of its string tables.
TEST(Traditional, ThePagesOwnChineseTextsAreUnchanged) {
  ASSERT_TRUE(available());
  std::vector<std::string> texts;
  for (const char* file : {"frontend/src/strings.js", "frontend/src/strings_admin.js", "frontend/src/strings_maint.js"}) {
    for (const std::string& line : read_lines(kb::test::source_path(file))) {
      const size_t open = line.find(": ['");
      if (open == std::string::npos) continue;
      std::string text;
      for (size_t i = open + 4; i < line.size() && line[i] != '\''; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        text += line[i];
      }
      if (has_ideograph(text)) texts.push_back(text);
    }
  }
  ASSERT_GT(texts.size(), 300u);
  std::string paragraph;
  for (const auto& t : texts) {
    EXPECT_EQ(to_traditional(t), t);
    paragraph += t + "。";
  }
  EXPECT_EQ(to_traditional(paragraph), paragraph);
}
