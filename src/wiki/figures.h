// The side files of an images folder `sources/images/<source stem>/`: the section map
// `_sections.json` (image file name to the chapter heading in force on its page, or null)
// and the figure descriptions `_descriptions.json` ({lang, at, images: name -> text}).
// Both begin with an underscore, so listings of the images skip them.
//
// Readers only, for the views and the conversion; they never fail: a missing or
// malformed file gives an empty map. Safe from any thread; the side files are rewritten
// whole by their writer, so a reader sees the old or the new file.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kb::wiki {

namespace fs = std::filesystem;

inline constexpr const char* SECTIONS_FILE = "_sections.json";
inline constexpr const char* DESC_FILE = "_descriptions.json";

// The `images` object of _descriptions.json: file name to description text (numbers and
// booleans as their JSON text; null and nested values skipped).
std::map<std::string, std::string> load_descriptions(const fs::path& folder);

// _sections.json: file name to section title; names mapped to null (no heading yet) or to
// anything that is not text are left out.
std::map<std::string, std::string> load_sections(const fs::path& folder);

}  // namespace kb::wiki
