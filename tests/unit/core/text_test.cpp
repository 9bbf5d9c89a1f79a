/*
 * Holds the text helpers to exact results, from repairing and cutting UTF-8 through trimming, case
 * and normal forms to parsing and writing numbers. Lengths and cuts count code points, not bytes,
 * and ill-formed input is repaired instead of refused. The number parsers are strict by contrast:
 * text they cannot read whole raises ValueError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "core/text.h"

using namespace kb::core;

TEST(Utf8, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "é"},
      {"a\x80z", "a\xEF\xBF\xBDz"},                                // stray continuation
      {"\xE6\x97", "\xEF\xBF\xBD"},                                // truncated 3-byte: one U+FFFD
      {"\xE6\x97" "a", "\xEF\xBF\xBD" "a"},                        // truncated then ASCII
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                            // truncated 4-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong: two
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                            // a real U+FFFD stays
      // Long ASCII runs around a fault (the checks skip ASCII eight bytes at a time).
      {"abcdefghijk\x80lmnopqrstuvw", "abcdefghijk\xEF\xBF\xBDlmnopqrstuvw"},
      {"12345678中文12345678\xE6\x97", "12345678中文12345678\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    // The repaired text must itself pass the validity check, whatever went in.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
  EXPECT_FALSE(is_valid_utf8("\xE6\x97"));
  // The two cut bytes count as the one U+FFFD they would become, plus the letter.
  EXPECT_EQ(cp_length("\xE6\x97" "a"), 2u);
}

TEST(Utf8, CountsAndCutsByCodePoint) {
  // Twelve bytes but five code points: two of three bytes, two of one and one of four, so a cut by
  // bytes would split a character.
  const std::string s = "中文ab😀";
  EXPECT_EQ(cp_length(s), 5u);
  EXPECT_EQ(cp_prefix(s, 2), "中文");
  EXPECT_EQ(cp_slice(s, 2, 2), "ab");
  EXPECT_EQ(cp_slice(s, 4), "😀");
  // A start past the end gives an empty string, not an error.
  EXPECT_EQ(cp_slice(s, 9), "");
  EXPECT_EQ(cp_prefix(s, 100), s);
  EXPECT_EQ(to_utf8(to_u32(s)), s);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000 a b \t\n\u00A0"), "a b");
  EXPECT_EQ(trim("\u2028x\u0085"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_left("  a "), "a ");
  EXPECT_EQ(trim_right("  a "), "  a");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_right("中文\u3000\u3000"), "中文");
  EXPECT_EQ(trim("\u00A0\u00A0"), "");
  // Ill-formed bytes are not blanks; what is kept comes back as valid UTF-8.
  EXPECT_EQ(trim(" a\x80 "), "a\uFFFD");
  // The cut sequence becomes U+FFFD, which is no blank, so the space before it is no longer at the
  // end and stays.
  EXPECT_EQ(trim_right("x \xE6\x97"), "x \uFFFD");
  EXPECT_EQ(trim_left("\t\xC0\xAF "), "\uFFFD\uFFFD ");
}

TEST(Text, CaseAndNormalisation) {
  EXPECT_EQ(lower("ÄBC Straße"), "äbc straße");
  // One code point becomes two here, so lowered text can differ in length from its source and
  // offsets do not carry over.
  EXPECT_EQ(lower("İ"), "i\u0307");
  EXPECT_EQ(nfkc("ＡＢＣ１２３"), "ABC123");
  EXPECT_EQ(nfkc("ﬁ"), "fi");
  EXPECT_EQ(nfkc("㈱"), "(株)");
  // Only A to Z change; the bytes of Ä are left as they are.
  EXPECT_EQ(ascii_lower("ÄB"), "Äb");
}

TEST(Text, OneLineFieldsAndFileNames) {
  // Each break character becomes one space of its own, so the pair \r\n leaves two.
  EXPECT_EQ(one_line("a\r\nb\u2028c\u2029d\u0085e"), "a  b c d e");
  EXPECT_EQ(safe_file_name_text("a\x01" "b\x7f" "c"), "abc");
  std::string long_name(179, 'x');
  // 179 + 3 = 182 bytes, so the whole character goes instead of being cut at byte 180.
  long_name += "中";  // 3 bytes would pass 180
  EXPECT_EQ(safe_file_name_text(long_name), std::string(179, 'x'));
}

TEST(Text, ParseIntFollowsSettingsRules) {
  EXPECT_EQ(parse_int("42"), 42);
  EXPECT_EQ(parse_int(" -7 "), -7);
  EXPECT_EQ(parse_int("+1_000"), 1000);
  // An underscore may stand only singly between digits, and a sign needs a digit after it.
  for (const char* bad : {"", "1.5", "abc", "1__0", "_1", "12a", "-"}) {
    EXPECT_THROW(parse_int(bad), ValueError) << bad;
  }
  try {
    parse_int("x1");
  } catch (const ValueError& e) {
    // The wording is that of Python's int(), quotes included, so changing it breaks this check.
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x1'");
  }
  EXPECT_DOUBLE_EQ(parse_float(" 0.35 "), 0.35);
  EXPECT_THROW(parse_float("0.3x"), ValueError);
  // Not-a-number and infinities are refused, and so is 1e999, which is too large for a double.
  // Underflow is no error: 1e-999 below reads as zero.
  for (const char* bad : {"nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e999", "-1e999", ""})
    EXPECT_THROW(parse_float(bad), ValueError) << bad;
  EXPECT_DOUBLE_EQ(parse_float("1e300"), 1e300);
  EXPECT_EQ(parse_float("1e-999"), 0.0);
  // Fixed decimals are written whole, however many digits stand before the point.
  for (const double v : {0.5, -12.5, 1e61, -1e300, std::numeric_limits<double>::max()})
    EXPECT_DOUBLE_EQ(parse_float(format_fixed(v, 1)), v) << v;
  // 0.25 is exact in binary and so a true tie, which goes to the even digit: 0.2, not 0.3.
  EXPECT_EQ(format_fixed(0.25, 1), "0.2");

  EXPECT_EQ(whole_part(2.9), 2);
  EXPECT_EQ(whole_part(-2.9), -2);
  EXPECT_EQ(whole_part(1e300), INT64_MAX);
  EXPECT_EQ(whole_part(-1e300), INT64_MIN);
  // As a double this literal rounds up to 2^63, one more than int64 holds, so the limit has to be
  // tested before any conversion.
  EXPECT_EQ(whole_part(9223372036854775807.0), INT64_MAX);
  // Finite values are held to the range, but NaN and infinities have no whole part at all.
  EXPECT_EQ(whole_part(std::nan("")), std::nullopt);
  EXPECT_EQ(whole_part(-HUGE_VAL), std::nullopt);
}

TEST(Text, SplitJoinReplace) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
  EXPECT_TRUE(starts_with_ci("English", "en"));
  EXPECT_TRUE(is_ascii_digits("8000"));
  EXPECT_FALSE(is_ascii_digits("80a"));
  // An empty string has no wrong character, yet it does not count as digits.
  EXPECT_FALSE(is_ascii_digits(""));
}
