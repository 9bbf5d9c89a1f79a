// The CJK font of the PDF rendering: finding a usable one on the machine and registering
// it with the layout under the family "cjk".
//
// A font is usable when FreeType opens face 0 of the file and that face has a glyph for
// every character of the probe text, Latin and CJK alike. The candidates are tried in
// order, then (on Linux) the font configuration's best sans-serif match for zh-tw through
// `fc-match`, which runs with a 5-second limit.
//
// Registration builds a private fontconfig configuration holding only that font, with its
// Traditional Chinese face named "cjk" and its Simplified face "cjk-sc" (in a collection
// such as Noto Sans CJK face 0 is Japanese, whose shapes differ from Traditional ones; a
// single-face font is both), and a pango font map over it. It happens once per process: the map is
// published through an atomic pointer; no lock is held while searching, so two first
// reports may both register, and one map wins (the other is released).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct _PangoFontMap PangoFontMap;

namespace kb::report {

inline constexpr const char* FONT_PROBE_TEXT = "資安韌性法案彙整 Regulation (EU) 2024/2847";
inline constexpr const char* PDF_FONT_FAMILY = "cjk";
inline constexpr const char* PDF_FONT_FAMILY_SC = "cjk-sc";

struct FontSearch {
  std::vector<std::filesystem::path> candidates;  // tried in order
  std::string fc_match = "fc-match";              // the font-configuration program; empty: none
  int fc_match_timeout_ms = 5000;
};

// The candidate list and program used by the renderer.
const FontSearch& default_font_search();

// Whether face 0 of the file has a glyph for every probe character.
bool font_usable(const std::filesystem::path& path);

// The face of a font file for Traditional (false) or Simplified (true) Chinese: the first
// whose family name ends in " TC" or " TW" (then " HK"), or in " SC" or " CN"; else 0.
int face_for_script(const std::filesystem::path& file, bool simplified);

// The registered family for a report language: "cjk-sc" for zh-CN (zh-Hans, zh-SG), else "cjk".
const char* pdf_font_family(const std::string& lang);

std::optional<std::filesystem::path> _find_cjk_font(const FontSearch& search = default_font_search());

// The registered font map and its font file, once a font was registered in this process;
// otherwise searches and registers. Nothing when no usable font was found (the next call
// searches again).
struct RegisteredFont {
  PangoFontMap* font_map = nullptr;  // owned by the registration, lives for the process
  std::filesystem::path file;
};
std::optional<RegisteredFont> _register_pdf_font(const FontSearch& search = default_font_search());

}  // namespace kb::report
