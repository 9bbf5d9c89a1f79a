/*
 * Publishes one pango font map for the chosen font and hands it to later callers.
 * _register_pdf_font finds a file, has private_config wrap it in a fontconfig configuration,
 * builds a FreeType-backed map over that and stores map and path in g_registered. A failure at any
 * step stores nothing, so a later call starts afresh.
 */
#include "report/pdf_font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <atomic>
#include <string>

namespace kb::report {
namespace {

namespace fs = std::filesystem;

struct Registration {
  PangoFontMap* font_map;
  fs::path file;
};

// Set once from null, then neither replaced nor freed, so a loaded pointer stays valid.
std::atomic<Registration*> g_registered{nullptr};

// A private configuration: the font file alone, its Traditional face renamed to the "cjk"
// family and its Simplified face to "cjk-sc" (one face may be both).
FcConfig* private_config(const fs::path& file) {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return nullptr;
  // append_last adds the family after the font's own names instead of replacing them, so a face
  // picked for both scripts answers to both.
  const auto rename = [](int face, const char* family) {
    return "<match target=\"scan\"><test name=\"index\" compare=\"eq\"><int>" + std::to_string(face) +
           "</int></test><edit name=\"family\" mode=\"append_last\"><string>" + family + "</string></edit></match>";
  };
  const std::string conf = "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>" +
                           rename(face_for_script(file, false), PDF_FONT_FAMILY) +
                           rename(face_for_script(file, true), PDF_FONT_FAMILY_SC) + "</fontconfig>";
  // Scan rules apply while a font file is being added, so they have to be loaded before the file.
  if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(conf.c_str()), FcFalse) ||
      !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()))) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

}  // namespace

std::optional<RegisteredFont> _register_pdf_font(const FontSearch& search) {
  if (Registration* r = g_registered.load(std::memory_order_acquire)) return RegisteredFont{r->font_map, r->file};
  const auto file = _find_cjk_font(search);
  if (!file) return std::nullopt;
  FcConfig* config = private_config(*file);
  if (config == nullptr) return std::nullopt;
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (map == nullptr) {
    FcConfigDestroy(config);
    return std::nullopt;
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
  FcConfigDestroy(config);  // the font map holds its own reference
  auto* mine = new Registration{map, *file};
  Registration* expected = nullptr;
  // On a lost race the exchange puts the winner in expected; this thread's map and record were
  // never published, so nobody else can hold them and they are freed here.
  if (!g_registered.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    g_object_unref(map);
    delete mine;
    return RegisteredFont{expected->font_map, expected->file};
  }
  return RegisteredFont{map, *file};
}

}  // namespace kb::report
