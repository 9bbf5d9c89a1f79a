#include "ocr/engine_module.h"

#include <dlfcn.h>

#include <mutex>

#include "convert/cancel.h"
#include "convert/ocr_hook.h"
#include "core/paths.h"

namespace kb::ocr {

namespace {

using Entry = const EngineModule* (*)(int version);

std::mutex engine_mutex;
const EngineModule* handed_over = nullptr;  // guarded by engine_mutex
const EngineModule* opened = nullptr;       // guarded by engine_mutex; the module is never closed

// The loader's reason without the module's path in front of it.
std::string reason_of(const char* error, const fs::path& module) {
  std::string reason = error ? error : "unknown error";
  const std::string prefix = module.string() + ": ";
  if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
  return reason;
}

const EngineModule& open_module() {
  const fs::path path = engine_module_path();
  // RTLD_LOCAL: the module's own copies of the units it carries stay its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw EngineModuleMissing(path, reason_of(::dlerror(), path));
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, ENGINE_MODULE_ENTRY));
  if (!entry) throw EngineModuleMissing(path, reason_of(::dlerror(), path));
  const EngineModule* engine = entry(ENGINE_MODULE_VERSION);
  if (!engine) throw EngineModuleMissing(path, "built for another version of this program");
  return *engine;
}

}  // namespace

EngineModuleMissing::EngineModuleMissing(const fs::path& module, const std::string& reason)
    : core::BiError("無法載入文字辨識(OCR)模組 " + module.filename().string() + "(" + reason +
                        "),掃描檔與照片無法辨識。其他格式不受影響;請重新建置或安裝本系統。",
                    "The text recognition (OCR) module " + module.filename().string() + " could not be loaded (" +
                        reason + "), so scans and photos cannot be recognised. Other formats are not affected; "
                        "rebuild or reinstall the server.") {}

fs::path engine_module_path() { return core::executable_dir() / ENGINE_MODULE_FILE; }

const EngineModule& engine_module() {
  std::lock_guard lock(engine_mutex);
  if (handed_over) return *handed_over;
  if (!opened) opened = &open_module();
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
