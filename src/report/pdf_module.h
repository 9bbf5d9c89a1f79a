// The PDF layout of reports as a module: cairo and pango, with glib, pixman, harfbuzz and
// the X libraries behind them, are built into a shared library of their own
// (PDF_MODULE_FILE, beside the executables), opened on the first PDF a program renders,
// so the server starts without them. A program that links the layout itself hands its own
// implementation over once (use_pdf_renderer) and nothing is opened.
//
// The module carries its own copies of the units it needs; the layout reads no settings.
// Errors cross the boundary as the exceptions they are. A module that cannot be opened,
// or one of another build, fails the rendering with PdfModuleMissing, in Chinese and
// English (the report is saved without its PDF); the next rendering tries again.
//
// Thread-safety: pdf_renderer() and use_pdf_renderer() may be called from any thread; the
// renderer's functions are safe from several threads at once (pdf.h serialises the layout).
#pragma once

#include <filesystem>

#include "core/errors.h"
#include "report/pdf_font.h"
#include "report/report_doc.h"

namespace kb::report {

// Raised by a change of this interface, so a module of another build is refused.
inline constexpr int PDF_MODULE_VERSION = 1;
inline constexpr const char* PDF_MODULE_FILE = "kb-report-pdf.so";
inline constexpr const char* PDF_MODULE_ENTRY = "kb_report_pdf_module";

class PdfRenderer {
 public:
  // pdf.h's render_pdf.
  virtual std::filesystem::path render_pdf(const ReportDoc& report, const std::filesystem::path& path,
                                           const FontSearch& search) const = 0;

 protected:
  ~PdfRenderer() = default;
};

class PdfModuleMissing : public core::BiError {
 public:
  PdfModuleMissing(const std::filesystem::path& module, const std::string& reason);
};

// The renderer handed over with use_pdf_renderer, else the module beside the executable,
// opened on first use. Throws PdfModuleMissing.
const PdfRenderer& pdf_renderer();
// Makes `renderer` (it outlives every call) this process's; null goes back to the module.
void use_pdf_renderer(const PdfRenderer* renderer);

}  // namespace kb::report
