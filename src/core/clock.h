// Time stamps: local ISO 8601 date-times to the second, and other local formats.
#pragma once

#include <ctime>
#include <string>

namespace kb::core {

// "2026-12-16T08:06:16" in local time.
std::string now_iso();
std::string iso_local(std::time_t t);
// strftime of a local time.
std::string format_local(std::time_t t, const char* format);
// Seconds since the epoch with fractions (wall clock) and a monotonic clock in seconds.
double now_seconds();
double monotonic_seconds();

}  // namespace kb::core
