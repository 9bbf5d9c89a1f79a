// libFuzzer entry: request heads as the HTTP layer parses them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto request = kb::http::parse_request_head(bytes)) {
    if (request->path.size() > request->target.size()) __builtin_trap();
  }
  return 0;
}
