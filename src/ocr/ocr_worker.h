// The OCR worker: the one cached engine of the process, recognition of image files and of
// whole PDFs (each page rendered at OCR_DPI), the self-test, the worker's command line
// (the kb-ocr-worker program) and the hand-over of in-process OCR to the converter.
//
// The cached engine is released once it has not been asked for during the idle period
// (settings: KB_OCR_IDLE_UNLOAD_SEC, default 60 s; 0 keeps it) and nobody holds it; the
// next call builds it again. A background thread, started with the first engine, does it.
//
// Thread-safety: the convert loop, the enrichment loop and request threads share the
// cached engine. The pair (engine, model id) is guarded by one mutex; an engine is built
// outside it, so two threads may both build one after a change of the setting and the
// last one stays cached. Engines are re-entrant, so callers use theirs without a lock.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/ocr_hook.h"
#include "ocr/engine.h"

namespace kb::ocr {

namespace fs = std::filesystem;

// Page render resolution, from KB_OCR_DPI (default 200; a value that is not a positive
// whole number counts as the default), read once when this unit loads.
extern const int OCR_DPI;

// The engine could not be built. what() is the user's text (convert::OCR_ENGINE_MISSING),
// the same in process and from the worker program; cause() says what was wrong, for the
// self-test and whoever maintains the installation.
class EngineMissingError : public std::runtime_error {
 public:
  explicit EngineMissingError(std::string cause);
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The engine for the current model choice, built on first use and again whenever the
// resolved choice changes, made ready to read `pages_at_once` pages at once (its models
// loaded side by side, see Engine::prepare). Throws EngineMissingError when the engine
// cannot be built.
std::shared_ptr<const Engine> make_ocr(int pages_at_once = 1);
// Whether an engine is cached now (it goes after the idle period).
bool engine_loaded();

// The recognised lines' texts of one image file, in the engine's order; with `document`,
// the image is a page of that document (see DocumentScript).
std::vector<std::string> ocr_lines(const Engine& ocr, const fs::path& img_path, DocumentScript* document = nullptr);

// The markdown of a scanned PDF: one "## 第 <n> 頁（OCR）" block per page, blocks joined
// by an empty line. At most KB_OCR_MAX_PAGES pages (default 2000, 0: all) are recognised;
// when pages were left out and some text was read, a closing note says so in Chinese and
// English. Page images live in a private temporary folder only while their page is
// recognised; the folder is removed in every case. Up to eight pages are read at once (one
// per usable core), and the pages read so far tell the engine which script the next ones
// are likely printed in. Between pages, Cancelled is thrown once this thread's conversion
// is no longer wanted (convert/cancel.h). Progress lines (pages done of all) go to
// standard error, and `on_page` is told which page reading has got to (page 1 as reading
// starts, page k + 1 once k pages are read; from the reading threads, one call at a time).
std::string ocr_pdf(const fs::path& src, const convert::PageProgress& on_page = {});

// ocr_pdf as the worker program reads a document: the same markdown, progress lines and
// pages told to `on_page` (from this thread), with each reader a process of its own forked
// once one model of each script is loaded, so
// that the readers start with copies of those instead of each loading its own (a load takes
// as long as reading a page or two). For the worker program alone: the readers are forked,
// so no other thread of the program may hold what they use (the cached engine's release
// thread holds nothing they touch), and a reader ends with the program. A document one reader
// reads, or a machine that can start no process, is read as ocr_pdf reads it. Throws std::runtime_error with a reader's failure, or when a
// reader ended before its pages were read.
std::string ocr_pdf_in_processes(const fs::path& src, const convert::PageProgress& on_page = {});

// Recognises a drawn test line; prints the verdict to standard error. 0 when usable.
int selftest();

// The worker's command line (arguments after the program name). Writes the markdown to
// standard output and everything else to standard error; returns the exit code.
int worker_main(const std::vector<std::string>& args);

// Makes this unit's ocr_pdf the converter's in-process OCR road (convert/ocr_hook.h), with
// the converting thread's page listener.
void install_pdf_ocr();

}  // namespace kb::ocr
