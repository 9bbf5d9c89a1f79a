#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

namespace fs = std::filesystem;

bool has_ideograph(const std::u32string& s) {
  for (char32_t c : s)
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
}

// A corpus of correct Traditional text: every line with an ideograph in the system's own
// sources and data (its messages, prompts and skill files), plus the file named by
// KB_TRAD_CORPUS when set.
std::vector<std::string> traditional_corpus() {
  std::vector<fs::path> files;
  for (const char* dir : {"src", "data/skills"}) {
    const fs::path root = kb::test::source_path(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".md")) files.push_back(it->path());
    }
  }
  if (const char* extra = std::getenv("KB_TRAD_CORPUS"); extra && *extra) files.emplace_back(extra);
  std::vector<std::string> lines;
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);)
      if (kb::core::is_valid_utf8(line) && has_ideograph(kb::core::to_u32(line))) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Traditional text passes unchanged (the protected characters aside), and the Simplified
// form of the same text comes back to it almost everywhere.
TEST(Traditional, IdempotentOnACorpusAndRestoresItsSimplifiedForm) {
  ASSERT_TRUE(available());
  // Correct Traditional phrases that a whole-text conversion rewrites.
  for (const char* t : {"說明了", "為了", "乾燥的麵包", "一隻手錶"}) {
    const std::string once = to_traditional(t);
    EXPECT_EQ(to_traditional(once), once) << t;
  }
  EXPECT_EQ(to_traditional("說明了"), "說明了");
  EXPECT_EQ(to_traditional("这说明了问题"), "這說明了問題");

  const std::vector<std::string> corpus = traditional_corpus();
  ASSERT_GT(corpus.size(), 500u);
  kb::test::TempDir dir;
  {
    std::ofstream out(dir / "trad.txt");
    for (const auto& line : corpus) out << line << "\n";
  }
  kb::core::ProcessOptions opts;
  opts.argv = {"opencc", "-c", "t2s.json", "-i", (dir / "trad.txt").string(), "-o", (dir / "simp.txt").string()};
  opts.timeout = std::chrono::seconds(60);
  const auto r = kb::core::run_process(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> simplified;
  {
    std::ifstream in(dir / "simp.txt");
    for (std::string s; std::getline(in, s);) simplified.push_back(s);
  }
  ASSERT_EQ(simplified.size(), corpus.size());

  const std::string protected_forms = "臺隻幹佈錶遊";
  std::map<std::string, int> changed;  // "from→to" -> count
  size_t total = 0, same = 0;
  for (size_t n = 0; n < corpus.size(); ++n) {
    const std::u32string in = kb::core::to_u32(corpus[n]), out = kb::core::to_u32(to_traditional(corpus[n]));
    const std::u32string simp = kb::core::to_u32(simplified[n]);
    ASSERT_EQ(in.size(), out.size()) << corpus[n];
    for (size_t i = 0; i < in.size(); ++i) {
      // A character the Simplified conversion leaves alone and ours changes was written
      // Simplified in the corpus (a source that quotes both forms): not Traditional input.
      if (in[i] == out[i] || (simp.size() == in.size() && simp[i] == in[i])) continue;
      std::string from, to;
      kb::core::append_utf8(from, in[i]);
      kb::core::append_utf8(to, out[i]);
      ++changed[from + "→" + to];
      EXPECT_NE(protected_forms.find(from), std::string::npos) << "changed " << from << "→" << to << " in: " << corpus[n];
    }
    const std::u32string back = kb::core::to_u32(to_traditional(simplified[n]));
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] < 0x4E00 || in[i] > 0x9FFF) continue;
      ++total;
      same += back.size() == in.size() && back[i] == in[i];
    }
  }
  for (const auto& [pair, count] : changed) std::cout << "[corpus] changed " << pair << " x" << count << "\n";
  const double share = static_cast<double>(same) / static_cast<double>(total);
  std::cout << "[corpus] " << corpus.size() << " lines, " << total << " ideographs, restored " << share * 100 << "%\n";
  EXPECT_GE(share, 0.99);
}
