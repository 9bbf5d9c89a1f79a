#include "ocr/engine_module.h"

#include <mutex>

#include "convert/cancel.h"
#include "convert/ocr_hook.h"
#include "core/module.h"

namespace kb::ocr {

namespace {

std::mutex engine_mutex;
const EngineModule* handed_over = nullptr;  // guarded by engine_mutex
const EngineModule* opened = nullptr;       // guarded by engine_mutex

const EngineModule& open_engine() {
  const fs::path path = engine_module_path();
  try {
    return *static_cast<const EngineModule*>(core::open_module(path, ENGINE_MODULE_ENTRY, ENGINE_MODULE_VERSION));
  } catch (const core::ModuleError& e) {
    throw EngineModuleMissing(path, e.what());
  }
}

}  // namespace

EngineModuleMissing::EngineModuleMissing(const fs::path& module, const std::string& reason)
    : core::BiError("無法載入文字辨識(OCR)模組 " + module.filename().string() + "(" + reason +
                        "),掃描檔與照片無法辨識。其他格式不受影響;請重新建置或安裝本系統。",
                    "The text recognition (OCR) module " + module.filename().string() + " could not be loaded (" +
                        reason + "), so scans and photos cannot be recognised. Other formats are not affected; "
                        "rebuild or reinstall the server.") {}

fs::path engine_module_path() { return core::module_path(ENGINE_MODULE_FILE); }

const EngineModule& engine_module() {
  std::lock_guard lock(engine_mutex);
  if (handed_over) return *handed_over;
  if (!opened) opened = &open_engine();
  return *opened;
}

void use_engine(const EngineModule* engine) {
  std::lock_guard lock(engine_mutex);
  handed_over = engine;
}

void install_module_pdf_ocr() {
  convert::set_ocr_pdf_provider([](const fs::path& pdf) {
    return engine_module().ocr_pdf(pdf, [] { return convert::cancel_requested(); });
  });
}

}  // namespace kb::ocr
