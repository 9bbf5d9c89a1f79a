// Digests of bytes, as lower-case hexadecimal text (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace kb::core {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

}  // namespace kb::core
