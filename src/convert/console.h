// Console lines of the converters. A line is written whole with one call, so lines of
// conversions on several threads never interleave inside a line.
#pragma once

#include <string_view>

namespace kb::convert {

// Writes the line and a line feed to standard output and flushes.
void say(std::string_view line);

}  // namespace kb::convert
