// Console lines. A line is written whole with one call and flushed, so lines printed by the
// worker loops, the converters and request threads at once never interleave inside a line.
#pragma once

#include <string_view>

namespace kb::core {

// Writes the line and a line feed to standard output and flushes.
void say(std::string_view line);

}  // namespace kb::core
