/*
 * Keeps the recognition engine behind one process-wide slot and, once the provider is installed,
 * sends each PDF the converter hands it to the engine that slot yields.
 */
#include "ocr/engine_module.h"

#include "convert/cancel.h"
#include "convert/ocr_hook.h"
#include "core/module.h"

namespace kb::ocr {

namespace {

using Slot = core::ModuleSlot<EngineModule, EngineModuleMissing>;

Slot& slot() {
  // Never deleted, so code that runs while static objects are destroyed at exit can still reach
  // it.
  static Slot* s = new Slot(ENGINE_MODULE_FILE, ENGINE_MODULE_ENTRY, ENGINE_MODULE_VERSION);
  return *s;
}

}  // namespace

EngineModuleMissing::EngineModuleMissing(const fs::path& module, const std::string& reason)
    : core::BiError("無法載入文字辨識(OCR)模組 " + module.filename().string() + "(" + reason +
                        "),掃描檔與照片無法辨識。其他格式不受影響;請重新建置或安裝本系統。",
                    "The text recognition (OCR) module " + module.filename().string() + " could not be loaded (" +
                        reason + "), so scans and photos cannot be recognised. Other formats are not affected; "
                        "rebuild or reinstall the server.") {}

fs::path engine_module_path() { return core::module_path(ENGINE_MODULE_FILE); }

const EngineModule& engine_module() { return slot().get(); }

void use_engine(const EngineModule* engine) { slot().hand_over(engine); }

void install_module_pdf_ocr() {
  convert::set_ocr_pdf_provider([](const fs::path& pdf) {
    // The engine is looked up per PDF, so installing the provider opens no module and a failed
    // load surfaces in the conversion itself.
    return engine_module().ocr_pdf(pdf, [] { return convert::cancel_requested(); }, convert::page_progress());
  });
}

}  // namespace kb::ocr
