#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/regex.h"

using namespace kb::core;

TEST(Regex, UnicodeClassesAndGroups) {
  Regex r(R"((\w+)\s+(\d+))");
  auto m = r.search("型號 ＡＢ１２　３４");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "ＡＢ１２");
  EXPECT_EQ(m->str(2), "３４");
  EXPECT_FALSE(r.match("  x 1"));
  EXPECT_TRUE(Regex("^a.c$", Regex::kIgnoreCase).full_match("ABC"));
}

TEST(Regex, FindAllReplaceSplit) {
  Regex digits(R"(\d+)");
  auto all = digits.find_all("a1b22c333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].str(), "333");
  EXPECT_EQ(digits.replace("a1b22", "<$0>"), "a<1>b<22>");
  EXPECT_EQ(digits.replace("a1b22", [](const Match& m) { return std::to_string(m.str().size()); }), "a1b2");
  EXPECT_EQ(Regex(R"(\s*,\s*)").split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Regex("x*").replace("中文", "-"), "-中-文-");  // empty matches step whole characters
  EXPECT_EQ(Regex("(?<y>\\d{4})").replace("in 2026", "${y}!"), "in 2026!");
}

TEST(Regex, IllFormedSubjectDoesNotFail) {
  Regex r("b");
  EXPECT_TRUE(r.search(std::string("a\xE6" "b")));
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

TEST(Regex, MultilineAnchors) {
  Regex r("^## (.+)$", Regex::kMultiline);
  auto all = r.find_all("# t\n## a\ntext\n## b");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str(1), "b");
}

TEST(Regex, LongRepeatsOfAGroupStillMatch) {
  // Thousands of repeats of an alternation, as in a long front-matter block or list.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "abb";
  EXPECT_TRUE(Regex("^(?:a|bb)*c").test(many + "c"));
  EXPECT_FALSE(Regex("^(?:a|bb)*c").test(many + "d"));
  std::string lines = "---\n";
  for (int i = 0; i < 5000; ++i) lines += "key" + std::to_string(i) + ": value\n";
  EXPECT_TRUE(Regex("-{3,}[ \\t]*\\n(?:[ \\t]*[^\\n:]{1,60}:[^\\n]*\\n)+[ \\t]*-{3,}").full_match(lines + "---"));
}

TEST(Regex, CatastrophicBacktrackingEndsAsNoMatch) {
  // Exponential on this subject without a step bound; each call must return promptly.
  const std::string subject = std::string(5000, 'a') + "!";
  for (const char* pattern : {"(a+)+$", "(a|a)+$", "(?:(a*)*)*b"}) {
    Regex r(pattern);
    EXPECT_FALSE(r.test(subject)) << pattern;
    EXPECT_TRUE(r.find_all(subject).empty()) << pattern;
  }
  // A bound that hits only a later search keeps the earlier matches.
  Regex r("x|(a+)+$");
  EXPECT_EQ(r.find_all("x" + subject).size(), 1u);
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  // Each thread matches with its own stack; a long subject makes every call use it.
  const Regex re("^(?:a|bb)*c");
  std::string subject;
  for (int i = 0; i < 5000; ++i) subject += "abb";
  subject += "c";
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (re.test(subject)) ++found;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8 * 20);
}
