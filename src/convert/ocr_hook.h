// The in-process OCR road. Conversion sits below the OCR engine, so it never calls the
// engine itself: the OCR unit installs its whole-document function here once at start-up
// (kb-server's and kb-convert's main do so), and a scanned PDF is handed to it. Until one
// is installed, in-process OCR fails with the engine-missing text, so the file lands in
// failed/ with a reason instead of as an empty page.
//
// Thread-safety: installing and calling may happen on any threads; the installed function
// is guarded by a mutex and called outside it, so it must itself be safe to call from
// several threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kb::convert {

// Takes the PDF's path, returns the OCR markdown ("## 第 <n> 頁（OCR）" blocks); throws on failure.
using OcrPdfProvider = std::function<std::string(const std::filesystem::path& pdf)>;

// Installs (or, with an empty function, removes) the in-process OCR function.
void set_ocr_pdf_provider(OcrPdfProvider provider);
bool has_ocr_pdf_provider();

// Runs the installed function; throws std::runtime_error with OCR_ENGINE_MISSING when none.
std::string ocr_pdf_in_process(const std::filesystem::path& pdf);

// The text of a build without a working recognition engine.
extern const char* const OCR_ENGINE_MISSING;

}  // namespace kb::convert
