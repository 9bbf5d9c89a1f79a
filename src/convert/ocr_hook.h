// The in-process OCR road. Conversion sits below the OCR engine, so it never calls the
// engine itself: the OCR unit installs its whole-document function here once at start-up
// (kb-server's and kb-convert's main do so), and a scanned PDF is handed to it. Until one
// is installed, in-process OCR fails with the engine-missing text, so the file lands in
// failed/ with a reason instead of as an empty page.
//
// The converting thread may also listen for the pages of its scans (PageProgressScope): the
// installed function asks page_progress() on that thread and hands the listener to the
// engine, which tells it which page it has got to.
//
// Thread-safety: installing and calling may happen on any threads; the installed function
// is guarded by a mutex and called outside it, so it must itself be safe to call from
// several threads at once. A listener belongs to the thread that installed it
// (thread-local), but the engine calls it from its reading threads, one call at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kb::convert {

// Takes the PDF's path, returns the OCR markdown ("## 第 <n> 頁（OCR）" blocks); throws on failure.
using OcrPdfProvider = std::function<std::string(const std::filesystem::path& pdf)>;

// Told that recognition has got to page `page` of `pages` (from 1; the pages before it in
// reading are read): called with 1, 2, ... in turn, up to `pages`. Its failures are ignored.
using PageProgress = std::function<void(int page, int pages)>;

// Installs `on_page` as this thread's listener until the scope ends (scopes nest; the
// inner one counts while it lasts).
class PageProgressScope {
 public:
  explicit PageProgressScope(PageProgress on_page);
  ~PageProgressScope();
  PageProgressScope(const PageProgressScope&) = delete;
  PageProgressScope& operator=(const PageProgressScope&) = delete;

 private:
  PageProgress previous_;
};

// This thread's listener; empty without a scope.
PageProgress page_progress();
// Tells `on_page` (when set) of page `page` of `pages`, ignoring its failures.
void tell_page(const PageProgress& on_page, int page, int pages);

// Installs (or, with an empty function, removes) the in-process OCR function.
void set_ocr_pdf_provider(OcrPdfProvider provider);
bool has_ocr_pdf_provider();

// Runs the installed function; throws std::runtime_error with OCR_ENGINE_MISSING when none.
std::string ocr_pdf_in_process(const std::filesystem::path& pdf);

// The text of a build without a working recognition engine.
extern const char* const OCR_ENGINE_MISSING;

}  // namespace kb::convert
