// Password hashing, random bytes and the encodings the account store and sessions rely on.
#include <gtest/gtest.h>

#include <set>

#include "core/digest.h"
#include "core/text.h"

namespace kb::core {
namespace {

TEST(Digest, Pbkdf2HmacSha256MatchesThePublishedVectors) {
  // The PBKDF2-HMAC-SHA256 test vectors of RFC 7914, section 11.
  EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // The high count checks the chaining of iterations, which a count of 1 never reaches.
  EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Digest, APasswordCountsByItsLengthSoANulByteMatters) {
  // The length is passed because a plain C string would end at the NUL: four bytes, the NUL and
  // four more make 9.
  const std::string with_nul("pass\0word", 9);
  // If the password were cut at the NUL, both sides would hash "pass" and be equal.
  EXPECT_NE(pbkdf2_hmac_sha256(with_nul, "salt", 2), pbkdf2_hmac_sha256("pass", "salt", 2));
  EXPECT_EQ(pbkdf2_hmac_sha256(with_nul, "salt", 2).size(), 32u);
  EXPECT_NE(pbkdf2_hmac_sha256("", "salt", 2), pbkdf2_hmac_sha256("x", "salt", 2));
  EXPECT_THROW(pbkdf2_hmac_sha256("p", "salt", 0), std::invalid_argument);
}

TEST(Digest, HexAndUrlSafeBase64) {
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  // Odd length and non-hex digits give no value, while the empty string decodes to an empty
  // result, so callers can tell the two apart.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_EQ(hex_decode(""), "");
  // The inputs cover every remainder modulo 3. For FB FF the six-bit groups are 62, 63 and 60,
  // which gives "-_8" in the URL alphabet.
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
               {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
  for (const auto& c : cases) EXPECT_EQ(base64url_nopad(c.in), c.out) << c.in;
}

TEST(Digest, RandomBytesAndConstantTimeComparison) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_bytes(32).size(), 32u);
  const std::string token = base64url_nopad(random_bytes(32));
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Text, SimpleLowerMapsOneCodePointToOne) {
  // Both capital sigmas become σ, since a mapping by single code points cannot see that the last
  // one ends a word.
  EXPECT_EQ(simple_lower("ADMIN Ärger ΣΑΣ"), "admin ärger σασ");
  // The full mapping turns U+0130 into two code points; the simple one keeps one.
  EXPECT_EQ(cp_length(simple_lower("\u0130")), 1u);
  EXPECT_EQ(cp_length(lower("\u0130")), 2u);
  EXPECT_EQ(simple_lower("管理員"), "管理員");
}

}  // namespace
}  // namespace kb::core
