/*
 * Gives the process its one PDF renderer through a shared module slot: pdf_renderer reads it,
 * use_pdf_renderer sets it.
 */
#include "report/pdf_module.h"

#include "core/module.h"

namespace kb::report {

namespace {

using Slot = core::ModuleSlot<PdfRenderer, PdfModuleMissing>;

// Created on first use and deliberately never deleted, so code running during static destruction
// can still reach it.
Slot& slot() {
  static Slot* s = new Slot(PDF_MODULE_FILE, PDF_MODULE_ENTRY, PDF_MODULE_VERSION);
  return *s;
}

}  // namespace

// Shows only the module's file name, not its folder.
PdfModuleMissing::PdfModuleMissing(const std::filesystem::path& module, const std::string& reason)
    : core::BiError("無法載入 PDF 排版模組 " + module.filename().string() + "(" + reason +
                        "),報告沒有 PDF 檔。Word 檔不受影響;請重新建置或安裝本系統。",
                    "The PDF layout module " + module.filename().string() + " could not be loaded (" + reason +
                        "), so the report has no PDF file. The Word file is not affected; rebuild or reinstall "
                        "the server.") {}

const PdfRenderer& pdf_renderer() { return slot().get(); }

void use_pdf_renderer(const PdfRenderer* renderer) { slot().hand_over(renderer); }

}  // namespace kb::report
