/*
 * Builds note markers and definition blocks, each block opening with the same marker its reference
 * uses.
 */
#include "convert/notes.h"

#include "core/text.h"

namespace kb::convert {

std::string note_reference(size_t number) { return "[^" + std::to_string(number) + "]"; }

std::string note_definition(size_t number, std::string_view text) {
  std::string block = note_reference(number) + ":";
  bool first = true;
  for (const std::string& line : core::split(text, "\n")) {
    if (first) {
      if (!line.empty()) block += " " + line;
      first = false;
    } else {
      // Empty lines get no indent: "a\n\nb" becomes "a", a bare empty line, then "    b".
      block += line.empty() ? "\n" : "\n    " + line;
    }
  }
  return block;
}

}  // namespace kb::convert
