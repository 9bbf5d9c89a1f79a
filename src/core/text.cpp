/*
 * Decodes, repairs, slices, trims, folds and parses text held as UTF-8 bytes. decode_one sits at
 * the centre: validation, repair, code point counting, slicing, trimming and line flattening step
 * through bytes with it, so they agree on where a character ends and on how many U+FFFD a broken
 * sequence yields. Case mapping and normalization repair the input first, hand it to ICU as UTF-16
 * and convert back. The separator, replacement, digit and percent-encoding helpers work on plain
 * bytes. The functions keep no state between calls; the number parsers trim first and throw
 * ValueError on bad input.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"

namespace kb::core {
namespace {

// Decodes one code point at s[i]; returns the number of bytes consumed and sets cp (U+FFFD
// for a maximal ill-formed subsequence, which consumes the bytes up to the first that
// cannot continue it). Always inlined: the validity check and the length of every page
// text call it per character.
[[gnu::always_inline]] inline size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need = 0;
  char32_t value = 0;
  // Only the second byte has a range that depends on the lead byte. E0 needs A0 or more and F0
  // needs 90 or more, else the form is overlong; ED stops at 9F to keep surrogates out, and F4
  // stops at 8F to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, the always overlong leads C0 and C1, and F5 to FF cannot begin a
    // character, so each is consumed alone.
    cp = kReplacementChar;
    return 1;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      // Text cut off inside a character: what is left becomes one U+FFFD, and j - i is at least 1,
      // so callers' loops always advance.
      cp = kReplacementChar;
      return j - i;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = (k == 0) ? lo : 0x80;
    const unsigned char h = (k == 0) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, because it may start a character of its own: E2 82 41
      // gives U+FFFD for two bytes, and the next call decodes 41 as 'A'.
      cp = kReplacementChar;
      return j - i;
    }
    // Each continuation byte adds six bits: for E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return j - i;
}

// Repairs before converting, so the number of U+FFFD follows decode_one's rule instead of
// depending on ICU's own handling of broken bytes.
icu::UnicodeString to_icu(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them here keeps the appended
  // bytes well formed whatever the caller passes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Bytes from `i` up to the first non-ASCII byte (or the end), eight at a time.
size_t skip_ascii(std::string_view bytes, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= bytes.size()) {
    uint64_t word;
    // memcpy reads the eight bytes without needing alignment. The mask tests the top bit of each
    // byte, so byte order does not matter; a word with a non-ASCII byte is left to the bytewise
    // loop, which finds its exact position.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    char32_t cp;
    const size_t n = decode_one(bytes, i, cp);
    // Both tests are needed: a broken four-byte sequence such as F0 9F 98 followed by 'a' also
    // consumes three bytes, but its lead is not EF.
    if (cp == kReplacementChar) {
      // A literal U+FFFD is three valid bytes.
      if (!(n == 3 && static_cast<unsigned char>(bytes[i]) == 0xEF)) return false;
    }
    i += n;
  }
  return true;
}

// Valid input is copied unchanged. Otherwise well-formed characters keep their bytes and each
// ill-formed subsequence becomes one U+FFFD, so the result can be longer than the input: a single
// FF grows to three bytes.
std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t n = decode_one(bytes, i, cp);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == kReplacementChar && !(n == 3 && static_cast<unsigned char>(bytes[i]) == 0xEF)) {
      append_utf8(out, kReplacementChar);
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    i += decode_one(utf8, i, cp);
    out.push_back(cp);
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// Counts an ill-formed subsequence as one character, which matches the length of to_u32 for the
// same bytes.
size_t cp_length(std::string_view utf8) {
  size_t count = 0;
  for (size_t i = 0; i < utf8.size(); ++count) {
    char32_t cp;
    i += decode_one(utf8, i, cp);
  }
  return count;
}

// An index past the last character gives the byte size, so the result can go straight to substr.
size_t cp_offset(std::string_view utf8, size_t index) {
  size_t i = 0;
  for (size_t k = 0; k < index && i < utf8.size(); ++k) {
    char32_t cp;
    i += decode_one(utf8, i, cp);
  }
  return i;
}

// Start and count are in code points and are clamped to the text. For 61 C3 A9 62 with start 1 and
// count 1, b is 1 and e is 3, which gives the two bytes of U+00E9. Slicing happens before repair,
// so the offsets refer to the original bytes.
std::string cp_slice(std::string_view utf8, size_t start, size_t count) {
  const size_t b = cp_offset(utf8, start);
  // npos means up to the end; no second walk is needed to find it.
  if (count == std::string::npos) return to_valid_utf8(utf8.substr(b));
  const size_t e = b + cp_offset(utf8.substr(b), count);
  return to_valid_utf8(utf8.substr(b, e - b));
}

std::string cp_prefix(std::string_view utf8, size_t n) { return cp_slice(utf8, 0, n); }

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

namespace {

// Where the leading blanks of `utf8` end.
size_t blank_prefix_end(std::string_view utf8) {
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    const size_t n = decode_one(utf8, i, cp);
    if (!is_white_space(cp)) break;
    i += n;
  }
  return i;
}

// Where the trailing blanks of valid UTF-8 begin, walking back from the end.
size_t blank_suffix_start(std::string_view valid) {
  size_t end = valid.size();
  while (end > 0) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. This finds a real character
    // start only in valid UTF-8, which is why broken input takes the forward walk instead.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(valid[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    decode_one(valid, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return end;
}

// Invalid input: walk forward, remembering the end of the last non-blank character.
size_t blank_suffix_start_forward(std::string_view utf8) {
  // Stays 0 when the text is only blanks, so the caller keeps nothing. U+FFFD is not white space,
  // so broken bytes count as content.
  size_t end = 0;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    const size_t n = decode_one(utf8, i, cp);
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  return end;
}

}  // namespace

std::string trim_left(std::string_view utf8) { return to_valid_utf8(utf8.substr(blank_prefix_end(utf8))); }

std::string trim_right(std::string_view utf8) {
  if (is_valid_utf8(utf8)) return std::string(utf8.substr(0, blank_suffix_start(utf8)));
  return to_valid_utf8(utf8.substr(0, blank_suffix_start_forward(utf8)));
}

std::string trim(std::string_view utf8) {
  // trim_left returns repaired text, so trim_right then finds it valid and can walk back from the
  // end.
  if (!is_valid_utf8(utf8)) return trim_right(trim_left(utf8));
  const std::string_view rest = utf8.substr(blank_prefix_end(utf8));
  return std::string(rest.substr(0, blank_suffix_start(rest)));
}

// chars is a set of bytes, not of characters, so a multi-byte character in it would match byte by
// byte.
std::string trim_chars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string_view utf8) {
  icu::UnicodeString u = to_icu(utf8);
  // The root locale keeps the result independent of the machine's language settings; Turkish
  // rules, for instance, would map 'I' to a dotless i.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string upper(std::string_view utf8) {
  icu::UnicodeString u = to_icu(utf8);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string casefold(std::string_view utf8) {
  icu::UnicodeString u = to_icu(utf8);
  // Full folding is meant for comparison and can lengthen the text: U+00DF becomes "ss", which
  // lower leaves as it is.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

std::string nfkc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  // Without the normalizer data the text comes back repaired but not normalized; no error is
  // reported.
  if (U_FAILURE(status)) return to_valid_utf8(utf8);
  icu::UnicodeString out = norm->normalize(to_icu(utf8), status);
  if (U_FAILURE(status)) return to_valid_utf8(utf8);
  return from_icu(out);
}

// Maps each code point to exactly one, so code point positions still line up with the input. lower
// can expand instead: U+0130 becomes 'i' plus a combining dot there, but a plain 'i' here.
std::string simple_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t cp : to_u32(utf8)) append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  return out;
}

// Bytes of multi-byte characters lie outside 'A' to 'Z', so UTF-8 passes through intact and the
// byte length stays the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each line break character becomes one space, so CR LF gives two. Broken bytes become U+FFFD on
// the way.
std::string one_line(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    const size_t n = decode_one(utf8, i, cp);
    if (cp == '\r' || cp == '\n' || cp == 0x85 || cp == 0x2028 || cp == 0x2029)
      out.push_back(' ');
    else if (cp == kReplacementChar)
      append_utf8(out, cp);
    else
      out.append(utf8.substr(i, n));
    i += n;
  }
  return out;
}

std::string safe_file_name_text(std::string_view utf8, size_t max_bytes) {
  std::string out;
  for (char32_t cp : to_u32(utf8)) {
    if (cp < 0x20 || cp == 0x7F) continue;
    std::string one;
    append_utf8(one, cp);
    // Stops at the first character that does not fit rather than cutting it: with a limit of 3,
    // "ab" followed by U+00E9 yields "ab". Later, shorter characters are not tried.
    if (out.size() + one.size() > max_bytes) break;
    out += one;
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start each time without moving it, so the loop would not
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Adjacent separators give empty pieces: "a,,b" split at "," is "a", "", "b". An empty text
    // gives one empty piece, not an empty list.
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// A final line feed leaves an empty last piece, and a carriage return before a line feed stays in
// its line.
std::vector<std::string> split_lines(std::string_view s) { return split(s, "\n"); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not scanned again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string format_fixed(double value, int digits) {
  // Sized by a first pass: a large value takes over 300 digits before the point.
  const int size = std::snprintf(nullptr, 0, "%.*f", digits, value);
  if (size <= 0) return "";
  std::string out(static_cast<size_t>(size), '\0');
  // The extra byte is for snprintf's terminating null, which lands on the string's own terminator.
  std::snprintf(out.data(), out.size() + 1, "%.*f", digits, value);
  return out;
}

int64_t parse_int(std::string_view text) {
  const std::string t = trim(text);
  auto fail = [&]() -> int64_t {
    throw ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size()) return fail();
  std::string digits;
  bool last_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      last_digit = false;
    } else {
      return fail();
    }
  }
  if (digits.empty()) return fail();
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise look like an overflow
  // here.
  errno = 0;
  const long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return fail();
  // The sign was kept apart from digits, so v is never negative and negating it cannot overflow.
  return negative ? -v : v;
}

double parse_float(std::string_view text) {
  const std::string t = trim(text);
  char* end = nullptr;
  errno = 0;
  // Empty text skips strtod, and the t.empty() test below then rejects it before end, still null,
  // is compared. The end check refuses trailing characters, as in "1.5x"; the finite check refuses
  // "inf", "nan" and overflow such as "1e999".
  const double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v))
    throw ValueError("could not convert string to float: '" + std::string(text) + "'");
  return v;
}

// Drops the fraction towards zero (-2.7 gives -2), clamps values outside the int64_t range to its
// ends, and gives nothing for NaN or an infinity.
std::optional<int64_t> whole_part(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double limit = 9223372036854775808.0;
  if (value >= limit) return std::numeric_limits<int64_t>::max();
  if (value <= -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

std::string percent_encode(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a negative char would make c >> 4 a negative index.
  // Multi-byte characters are encoded byte by byte, so U+00E9 becomes %C3%A9, and a space becomes
  // %20.
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace kb::core
