/*
 * Formats local times through one strftime helper and reads the wall and monotonic clocks as
 * fractional seconds.
 */
#include "core/clock.h"

#include <chrono>

namespace kb::core {

std::string format_local(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime gives 0 when the result does not fit the 128-byte buffer, so an overlong result
  // becomes an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string iso_local(std::time_t t) { return format_local(t, "%Y-%m-%dT%H:%M:%S"); }

std::string now_iso() { return iso_local(std::time(nullptr)); }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kb::core
