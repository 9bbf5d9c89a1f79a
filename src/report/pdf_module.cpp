#include "report/pdf_module.h"

#include <mutex>

#include "core/module.h"

namespace kb::report {

namespace {

std::mutex renderer_mutex;
const PdfRenderer* handed_over = nullptr;  // guarded by renderer_mutex
const PdfRenderer* opened = nullptr;       // guarded by renderer_mutex

const PdfRenderer& open_renderer() {
  const std::filesystem::path path = core::module_path(PDF_MODULE_FILE);
  try {
    return *static_cast<const PdfRenderer*>(core::open_module(path, PDF_MODULE_ENTRY, PDF_MODULE_VERSION));
  } catch (const core::ModuleError& e) {
    throw PdfModuleMissing(path, e.what());
  }
}

}  // namespace

PdfModuleMissing::PdfModuleMissing(const std::filesystem::path& module, const std::string& reason)
    : core::BiError("無法載入 PDF 排版模組 " + module.filename().string() + "(" + reason +
                        "),報告沒有 PDF 檔。Word 檔不受影響;請重新建置或安裝本系統。",
                    "The PDF layout module " + module.filename().string() + " could not be loaded (" + reason +
                        "), so the report has no PDF file. The Word file is not affected; rebuild or reinstall "
                        "the server.") {}

const PdfRenderer& pdf_renderer() {
  std::lock_guard lock(renderer_mutex);
  if (handed_over) return *handed_over;
  if (!opened) opened = &open_renderer();
  return *opened;
}

void use_pdf_renderer(const PdfRenderer* renderer) {
  std::lock_guard lock(renderer_mutex);
  handed_over = renderer;
}

}  // namespace kb::report
