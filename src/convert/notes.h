// Notes (footnotes and endnotes) in markdown as pandoc's gfm writer writes them: "[^n]" at
// the reference, and at the end of the document one "[^n]: text" block per note, its
// further lines indented by four blanks so they stay inside the note.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kb::convert {

std::string note_reference(size_t number);
// The definition block of note `number` holding the note's markdown (blocks joined by
// empty lines).
std::string note_definition(size_t number, std::string_view text);

}  // namespace kb::convert
