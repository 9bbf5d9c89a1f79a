/*
 * Keeps one process-wide OCR function behind a mutex and one page listener per thread; the
 * function runs on its caller's thread.
 */
#include "convert/ocr_hook.h"

#include <mutex>
#include <stdexcept>

namespace kb::convert {

const char* const OCR_ENGINE_MISSING =
    "這份文件是掃描檔或照片,需要文字辨識(OCR)才能匯入,但這個版本的辨識元件沒有正確安裝。\n"
    "    請洽提供本系統的人員。\n"
    "    其他格式(Word / Excel / PowerPoint,以及有文字層的 PDF)不受影響。";

namespace {
std::mutex provider_mutex;
OcrPdfProvider provider;  // guarded by provider_mutex
thread_local PageProgress page_listener;
}  // namespace

PageProgressScope::PageProgressScope(PageProgress on_page) : previous_(std::move(page_listener)) {
  page_listener = std::move(on_page);
}

// Scopes must end in reverse order on the thread that opened them, or the wrong listener is put
// back.
PageProgressScope::~PageProgressScope() { page_listener = std::move(previous_); }

// Returns a copy, which still works on other threads, where page_listener itself is a different
// variable.
PageProgress page_progress() { return page_listener; }

void tell_page(const PageProgress& on_page, int page, int pages) {
  if (!on_page) return;
  try {
    on_page(page, pages);
  } catch (...) {
    // A listener that fails changes nothing of the recognition.
  }
}

void set_ocr_pdf_provider(OcrPdfProvider p) {
  std::lock_guard<std::mutex> lock(provider_mutex);
  provider = std::move(p);
}

bool has_ocr_pdf_provider() {
  std::lock_guard<std::mutex> lock(provider_mutex);
  return static_cast<bool>(provider);
}

std::string ocr_pdf_in_process(const std::filesystem::path& pdf) {
  OcrPdfProvider p;
  {
    std::lock_guard<std::mutex> lock(provider_mutex);
    // Calling a copy lets set_ocr_pdf_provider replace the function during a long recognition
    // without waiting for it.
    p = provider;
  }
  if (!p) throw std::runtime_error(OCR_ENGINE_MISSING);
  return p(pdf);
}

}  // namespace kb::convert
