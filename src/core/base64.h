// Base64 (RFC 4648, standard alphabet, padded), for data URIs. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kb::core {

std::string base64_encode(std::string_view bytes);

}  // namespace kb::core
