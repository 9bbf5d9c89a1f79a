// libFuzzer entry: multipart bodies through both parsers. The first byte chooses the
// boundary's length so the boundary itself varies too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t boundary_len = 1 + data[0] % 8;
  if (size < 1 + boundary_len) return 0;
  const std::string_view boundary(reinterpret_cast<const char*>(data) + 1, boundary_len);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + boundary_len, size - 1 - boundary_len);
  const auto form = kb::http::parse_multipart_full(body, boundary);
  for (const auto& [name, bytes] : form.files)
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) __builtin_trap();
  kb::http::multipart_files(body, boundary);
  kb::http::multipart_boundary(body);
  return 0;
}
