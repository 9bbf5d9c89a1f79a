// The bytes fake-hub serves for a file without scripted content: a fixed pattern of the
// file's path, so tests and benchmarks can compare downloaded bytes without keeping them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kb::fake {

inline uint8_t hub_pattern_seed(std::string_view path) {
  uint32_t h = 2166136261u;
  for (unsigned char c : path) h = (h ^ c) * 16777619u;
  return static_cast<uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

// Bytes [offset, offset + n) of the pattern of a path.
inline std::string hub_pattern(std::string_view path, uint64_t offset, size_t n) {
  const uint8_t seed = hub_pattern_seed(path);
  std::string out(n, '\0');
  for (size_t k = 0; k < n; ++k) {
    const uint64_t i = offset + k;
    out[k] = static_cast<char>(static_cast<uint8_t>(i * 7u + (i >> 9) + seed));
  }
  return out;
}

}  // namespace kb::fake
