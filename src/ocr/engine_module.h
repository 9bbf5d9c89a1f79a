// The recognition engine as a module: what a program that does not link the engine (the
// server) asks of it, and where it finds it.
//
// The engine, with Tesseract, Leptonica, OpenCV and everything behind them, is built as a
// shared library of its own (ENGINE_MODULE_FILE, beside the executables). engine_module()
// opens it on first use, so a program starts, listens and converts every other format
// without those libraries mapped; a program that links the engine itself hands its own
// implementation over once (use_engine) and nothing is opened. The module keeps its own
// copy of the settings and conversion units it needs: it reads the settings afresh from
// the same environment and saved file at every call, and a scanned PDF's conversion is
// cancelled through the caller's check and tells the caller's listener of its pages, both
// passed with the call (the caller's thread-local ones are not the module's).
//
// Errors cross the boundary as the exceptions they are (core::BiError, pdf::PdfError,
// convert::Cancelled, ...): the module is built with the same compiler and library as the
// program. A module that cannot be opened, or one of another build, fails the call with
// EngineModuleMissing, in Chinese and English; the next call tries again.
//
// Thread-safety: engine_module() and use_engine() may be called from any thread; the
// interface's functions are safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "convert/ocr_hook.h"
#include "core/errors.h"
#include "core/json.h"

namespace kb::ocr {

namespace fs = std::filesystem;

// Raised by a change of this interface, so a module of another build is refused.
inline constexpr int ENGINE_MODULE_VERSION = 2;
inline constexpr const char* ENGINE_MODULE_FILE = "kb-ocr-engine.so";
// The one function the module exports: the engine for this interface version, or null
// when the module was built for another one.
inline constexpr const char* ENGINE_MODULE_ENTRY = "kb_ocr_engine_module";

class EngineModule {
 public:
  // Whether the caller's conversion is no longer wanted (convert/cancel.h).
  using CancelCheck = std::function<bool()>;

  // The markdown of a scanned PDF (ocr_worker.h's ocr_pdf), checking `cancelled` between
  // pages and telling `on_page` (may be empty) which page reading has got to.
  virtual std::string ocr_pdf(const fs::path& pdf, const CancelCheck& cancelled,
                              const convert::PageProgress& on_page) const = 0;
  // The OCR test tool's run and comparison (ocr_test.h).
  virtual json test(const std::string& filename, std::string_view data, const std::string& model_type, int dpi,
                    int max_pages, const std::string& lang) const = 0;
  virtual json compare(std::string_view recognised, std::string_view truth) const = 0;

 protected:
  ~EngineModule() = default;
};

// The module could not be opened or is of another build. what() is the English text.
class EngineModuleMissing : public core::BiError {
 public:
  EngineModuleMissing(const fs::path& module, const std::string& reason);
};

// The engine of this process: the one handed over with use_engine, else the module beside
// the executable, opened on first use. Throws EngineModuleMissing.
const EngineModule& engine_module();
// Makes `engine` (it outlives every call) the engine of this process; null goes back to the module.
void use_engine(const EngineModule* engine);
// The module's path: ENGINE_MODULE_FILE in the executable's folder.
fs::path engine_module_path();

// Makes the engine module the converter's in-process OCR road (convert/ocr_hook.h), with
// the converting thread's cancel check and page listener passed along.
void install_module_pdf_ocr();

}  // namespace kb::ocr
