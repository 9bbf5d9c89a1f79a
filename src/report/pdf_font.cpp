/*
 * Chooses the font file for Chinese text, and the face within it, by opening files with FreeType.
 * _find_cjk_font puts candidates through font_usable until one passes and, outside Windows, then
 * asks the font-configuration program; face_for_script and pdf_font_family pick the face number
 * and the family name for a script. Each FreeType function here makes its own library handle and
 * frees it before returning, so calls share no font state.
 */
#include "report/pdf_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::report {
namespace {

namespace fs = std::filesystem;

// Whether a family name ends in one of the marks (" TC", " TW", ...), case ignored.
bool family_marked(const std::string& family, const std::vector<std::string>& marks) {
  // Only the family is lowered, so marks must come in lower case with their leading blank: "Noto
  // Sans CJK TC" ends in " tc", while a name merely ending in those letters does not match.
  const std::string f = core::lower(family);
  for (const auto& m : marks)
    if (f.size() >= m.size() && f.compare(f.size() - m.size(), m.size(), m) == 0) return true;
  return false;
}

}  // namespace

const FontSearch& default_font_search() {
  static const FontSearch search{
      {"C:\\Windows\\Fonts\\msjh.ttc", "C:\\Windows\\Fonts\\mingliu.ttc", "C:\\Windows\\Fonts\\kaiu.ttf",
       "C:\\Windows\\Fonts\\simsun.ttc", "/usr/share/fonts/truetype/arphic/uming.ttc",
       "/usr/share/fonts/truetype/arphic/ukai.ttc", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
       "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
       "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc", "/System/Library/Fonts/PingFang.ttc"},
      "fc-match",
      5000};
  return search;
}

bool font_usable(const fs::path& path) {
  if (!core::is_file(path)) return false;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return false;
  bool ok = false;
  FT_Face face = nullptr;
  if (FT_New_Face(lib, path.c_str(), 0, &face) == 0) {
    ok = true;
    for (char32_t cp : core::to_u32(FONT_PROBE_TEXT)) {
      // Glyph index 0 is FreeType's missing glyph, so one unmapped probe character rejects the
      // font.
      if (FT_Get_Char_Index(face, cp) == 0) {
        ok = false;
        break;
      }
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return ok;
}

int face_for_script(const fs::path& file, bool simplified) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return 0;
  // Collections name their faces by region: Noto's "... CJK TC", Arphic's "... TW".
  const std::vector<std::vector<std::string>> marks =
      simplified ? std::vector<std::vector<std::string>>{{" sc", " cn"}}
                 : std::vector<std::vector<std::string>>{{" tc", " tw"}, {" hk"}};
  std::vector<std::string> families;
  FT_Face face = nullptr;
  // Index -1 selects no face; the handle serves only to read num_faces.
  if (FT_New_Face(lib, file.c_str(), -1, &face) == 0) {
    const FT_Long count = face->num_faces;
    FT_Done_Face(face);
    for (FT_Long i = 0; i < count && i < 64; ++i) {
      std::string family;
      if (FT_New_Face(lib, file.c_str(), i, &face) == 0) {
        if (face->family_name != nullptr) family = face->family_name;
        FT_Done_Face(face);
      }
      // A face that fails to open still adds an empty name, which keeps list positions equal to
      // face numbers.
      families.push_back(family);
    }
  }
  FT_Done_FreeType(lib);
  // Each group is tried over all faces before the next: with faces JP, HK, TC a Traditional search
  // returns 2, not 1, because " hk" counts only after " tc" and " tw" failed everywhere.
  for (const auto& wanted : marks)
    for (size_t i = 0; i < families.size(); ++i)
      if (family_marked(families[i], wanted)) return static_cast<int>(i);
  return 0;
}

const char* pdf_font_family(const std::string& lang) {
  const std::string l = core::lower(lang);
  return l.starts_with("zh-cn") || l.starts_with("zh-hans") || l.starts_with("zh-sg") ? PDF_FONT_FAMILY_SC
                                                                                       : PDF_FONT_FAMILY;
}

std::optional<fs::path> _find_cjk_font(const FontSearch& search) {
  for (const auto& candidate : search.candidates)
    if (font_usable(candidate)) return candidate;
#ifndef _WIN32
  if (search.fc_match.empty()) return std::nullopt;
  try {
    core::ProcessOptions opts;
    opts.argv = {search.fc_match, "-f", "%{file}", "sans-serif:lang=zh-tw"};
    opts.timeout = std::chrono::milliseconds(search.fc_match_timeout_ms);
    opts.max_capture = 64 * 1024;
    const core::ProcessResult r = core::run_process(opts);
    if (r.timed_out || r.exit_code != 0) return std::nullopt;
    const fs::path found = core::trim(r.out);
    // The program names a best match even when that font lacks some characters, so its answer must
    // pass the same probe as a candidate.
    if (!found.empty() && font_usable(found)) return found;
  } catch (const std::exception&) {
    // A missing or failing program counts as no match.
  }
#endif
  return std::nullopt;
}

}  // namespace kb::report
