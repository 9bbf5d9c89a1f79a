// The program's version and product name.
#pragma once

#include <array>
#include <string>

namespace kb::settings {

inline constexpr const char* VERSION = "1.2.3";
inline constexpr const char* APP_NAME = "Veltrano";

// The first three dot-separated segments, each reduced to its digits (none counts 0),
// then a fourth 0: "1.2.3" gives {1, 2, 3, 0}.
std::array<int, 4> version_tuple(const std::string& version = VERSION);
// "Veltrano 1.2.3".
std::string build_label();

}  // namespace kb::settings
