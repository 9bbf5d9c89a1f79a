// Text helpers: UTF-8 decoding with replacement, counting and cutting by code point,
// Unicode trimming, case mapping and NFKC (through ICU), one-line fields and small
// string utilities. Text is std::string holding UTF-8 everywhere in the program; lengths
// that users see are code points, never bytes. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Valid UTF-8 of any bytes: each maximal ill-formed subsequence becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Code points of (possibly ill-formed) UTF-8, with the same replacement rule.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Number of code points (ill-formed sequences count as one each).
size_t cp_length(std::string_view utf8);
// The code points [start, start + count) of the text, like a slice of a string.
std::string cp_slice(std::string_view utf8, size_t start, size_t count = std::string::npos);
// The first n code points.
std::string cp_prefix(std::string_view utf8, size_t n);
// Byte offset of code point index `index` (the text's size when past the end).
size_t cp_offset(std::string_view utf8, size_t index);

// Unicode White_Space (U+3000 included).
bool is_white_space(char32_t cp);
std::string trim(std::string_view utf8);
std::string trim_left(std::string_view utf8);
std::string trim_right(std::string_view utf8);
// Trims the listed ASCII characters only.
std::string trim_chars(std::string_view s, std::string_view chars);

// Full Unicode case mapping (root locale) and compatibility normalisation.
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);
std::string nfkc(std::string_view utf8);
// Full Unicode case folding (for comparing keys: "Straße" and "STRASSE" meet).
std::string casefold(std::string_view utf8);
std::string ascii_lower(std::string_view s);
// The Unicode simple lower-case mapping, one code point for one ("İ" stays one character,
// unlike lower()): the form account names are stored in.
std::string simple_lower(std::string_view utf8);

// A one-line field: CR, LF, U+0085, U+2028 and U+2029 become a blank.
std::string one_line(std::string_view utf8);
// A file name from model or user text: drops U+0000-U+001F and U+007F, caps the result at
// max_bytes of UTF-8, cut on a character boundary.
std::string safe_file_name_text(std::string_view utf8, size_t max_bytes = 180);

bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
bool is_ascii_digits(std::string_view s);                            // non-empty, 0-9 only
bool contains(std::string_view s, std::string_view part);

std::vector<std::string> split(std::string_view s, std::string_view sep);
// Lines split on "\n" (a trailing "\r" stays with its line), like splitting on a line feed.
std::vector<std::string> split_lines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The number with exactly `digits` decimals ("%.*f"): 12.35 with 1 gives "12.3" or "12.4" as
// the binary value lies.
std::string format_fixed(double value, int digits);

// A whole decimal number as a settings text is read: blanks around it allowed, an optional
// sign, digits (an underscore between digits allowed). Anything else throws ValueError
// "invalid literal for int() with base 10: '<text>'".
int64_t parse_int(std::string_view text);
// A finite decimal number; throws ValueError "could not convert string to float: '<text>'"
// for anything else, "nan", "inf" and a value beyond the range of a double included.
double parse_float(std::string_view text);
// A finite number cut toward zero, held to the range of int64_t (1e300 gives its largest
// value); nothing for NaN and the infinities.
std::optional<int64_t> whole_part(double value);

// The bytes as a URL or header parameter carries them: letters, digits and "_.-~" as they
// are, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);

}  // namespace kb::core
