// The recognition engine module (ocr/engine_module.h): the engine with every library it
// needs, opened by the server on the first scan or OCR test. Its only export is the entry
// below; everything else it carries stays inside it, its copies of the settings and
// conversion units included.
#include <exception>

#include "convert/cancel.h"
#include "ocr/linked_engine.h"
#include "settings/config.h"

namespace {

using kb::ocr::EngineModule;
using kb::ocr::fs::path;

// This module's copy of the settings, read again from the environment and the saved file
// the program reads, so it follows the program's own. A setting that cannot be read keeps
// the values read before; the call itself then fails as the program's would.
void fresh_settings() {
  try {
    kb::settings::reload();
  } catch (const std::exception&) {
  }
}

class ModuleEngine final : public EngineModule {
 public:
  std::string ocr_pdf(const path& pdf, const CancelCheck& cancelled,
                      const kb::convert::PageProgress& on_page) const override {
    fresh_settings();
    // The caller's check, installed on this thread for the module's copy of the
    // cancellation unit, which the engine asks between pages.
    kb::convert::CancelScope scope(cancelled);
    return kb::ocr::linked_engine().ocr_pdf(pdf, cancelled, on_page);
  }
  kb::json test(const std::string& filename, std::string_view data, const std::string& model_type, int dpi,
                int max_pages, const std::string& lang) const override {
    fresh_settings();
    return kb::ocr::linked_engine().test(filename, data, model_type, dpi, max_pages, lang);
  }
  kb::json compare(std::string_view recognised, std::string_view truth) const override {
    return kb::ocr::linked_engine().compare(recognised, truth);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* kb_ocr_engine_module(int version) {
  if (version != kb::ocr::ENGINE_MODULE_VERSION) return nullptr;
  static const EngineModule* engine = new ModuleEngine;
  return engine;  // read back as the EngineModule it is
}
