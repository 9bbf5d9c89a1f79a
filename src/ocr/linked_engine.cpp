#include "ocr/linked_engine.h"

#include "ocr/ocr_test.h"
#include "ocr/ocr_worker.h"

namespace kb::ocr {

namespace {

class LinkedEngine final : public EngineModule {
 public:
  // In the converter's own process the converting thread's check is in force already
  // (ocr_pdf asks it between pages), so `cancelled` adds nothing here.
  std::string ocr_pdf(const fs::path& pdf, const CancelCheck& cancelled,
                      const convert::PageProgress& on_page) const override {
    return kb::ocr::ocr_pdf(pdf, on_page);
  }
  json test(const std::string& filename, std::string_view data, const std::string& model_type, int dpi,
            int max_pages, const std::string& lang) const override {
    return run(filename, data, model_type, dpi, max_pages, lang);
  }
  json compare(std::string_view recognised, std::string_view truth) const override {
    return kb::ocr::compare(recognised, truth);
  }
};

}  // namespace

const EngineModule& linked_engine() {
  static const LinkedEngine* engine = new LinkedEngine;
  return *engine;
}

}  // namespace kb::ocr
