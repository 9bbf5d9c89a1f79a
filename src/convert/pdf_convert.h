// The PDF converter: the text layer page by page, page headings, chapter titles found by
// font size against the body size, and the hand-over of scanned documents to OCR (in
// process through ocr_hook.h, or in a child process running the OCR worker).
//
// Thread-safety: all functions may run on any thread; they share no state (the in-process
// OCR function is guarded by its hook).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "convert/pdf.h"

namespace kb::convert {

namespace fs = std::filesystem;

// Average text-layer characters per page below which a document counts as a scan.
inline constexpr int PDF_TEXT_THRESHOLD = 50;

using TextLine = pdf::TextLine;

// Groups a page's characters into lines by baseline (pdf::LineBuilder's rule).
std::vector<TextLine> pdf_lines(const std::vector<pdf::CharInfo>& chars);

// Page number (from 1) to chapter title, from every page's lines (index 0 = page 1).
std::map<int, std::string> headings_from_lines(const std::vector<std::vector<TextLine>>& page_lines);

// Page number (from 1) to the page's chapter title: the first line of at most 40
// characters set at least 2 points above the body size. Never throws for a page whose
// characters cannot be read (that page has no heading).
std::map<int, std::string> detect_pdf_headings(const pdf::Document& doc);

// The markdown of a PDF: "## 第 <n> 頁" blocks of the text layer, or OCR when the document
// averages fewer than 50 characters per page; where the recognised text holds fewer
// characters (white space aside) than the text layer, the text layer's blocks. Throws pdf::PdfError when the file cannot be
// opened, the OCR road's errors, and Cancelled between pages once the conversion is no
// longer wanted (cancel.h).
std::string convert_pdf(const fs::path& src);

// Characters other than white space that OCR markdown read, its page headings left out.
size_t ocr_text_chars(const std::string& markdown);

// OCR of a whole PDF. KB_OCR_PYTHON (trimmed, surrounding double quotes removed) naming an
// existing regular file runs the worker in a child process with it as the runner;
// otherwise the in-process function of ocr_hook.h runs.
std::string ocr_pdf(const fs::path& src);
// The same with the worker entry given (tests; ocr_pdf uses ocr_worker_path()).
std::string ocr_pdf(const fs::path& src, const fs::path& worker);

// The OCR worker program beside this executable.
fs::path ocr_worker_path();

// Runs `runner worker src`, at most KB_OCR_TIMEOUT seconds (default 3600), and returns its
// standard output with CR LF as LF. The child is killed and Cancelled thrown as soon as this
// thread's cancel check says so (cancel.h); its temporary files are removed either way. As
// the child's progress lines arrive, the thread's page listener (ocr_hook.h) is told the page
// after each one read (page 1 goes untold: the child names its count with its first page). Throws with "找不到 OCR 工作程式:<worker>" when the
// worker is missing, the last four lines of standard error (or "OCR 子行程失敗(exit <code>)")
// on a non-zero exit, and a time-out text when killed for running too long.
std::string ocr_pdf_subprocess(const fs::path& src, const fs::path& runner, const fs::path& worker);

// Runs the worker program itself on `src` in a child process, with the same time limit,
// progress lines and error texts as ocr_pdf_subprocess. The conversion command recognises
// scans this way, so it loads the recognition libraries only for a document that needs them.
std::string ocr_pdf_worker(const fs::path& src, const fs::path& worker);

}  // namespace kb::convert
