// Digests of bytes, as lower-case hexadecimal text, and Base64 (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace kb::core {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view data);
// Decodes standard Base64 (blanks and line breaks ignored); throws std::runtime_error on
// anything else.
std::string base64_decode(std::string_view text);

}  // namespace kb::core
