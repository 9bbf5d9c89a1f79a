// Digests, random bytes, encodings (hexadecimal, Base64) and password hashing (OpenSSL 3).
//
// Everything here is thread-safe. random_bytes draws from OpenSSL's cryptographic source
// and throws when it cannot deliver; nothing falls back to a weaker source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kb::core {

// Digests of bytes, as lower-case hexadecimal text.
std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
// The SHA-256 of a file's bytes, read in blocks (bounded memory); nothing when it cannot
// be read.
std::optional<std::string> sha256_file_hex(const std::string& path);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view data);
// Decodes standard Base64 (blanks and line breaks ignored); throws std::runtime_error on
// anything else.
std::string base64_decode(std::string_view text);
// n bytes from the cryptographic random source; throws std::runtime_error on failure.
std::string random_bytes(size_t n);

// Lower-case hexadecimal text of bytes, and back (either case accepted; nothing when the
// text is not an even number of hexadecimal digits).
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// URL-safe Base64 (A-Z a-z 0-9 - _) without padding.
std::string base64url_nopad(std::string_view bytes);

// PBKDF2 with HMAC-SHA256: the password is taken by its length (a NUL byte counts), the
// salt as raw bytes; key_length bytes of derived key. Throws std::invalid_argument for an
// iteration count below 1 and std::runtime_error when OpenSSL fails.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                               size_t key_length = 32);

// Whether two byte strings are equal, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kb::core
