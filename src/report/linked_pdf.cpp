/*
 * Forwards the PdfRenderer interface to the free function render_pdf through one shared, stateless
 * object.
 */
#include "report/linked_pdf.h"

#include "report/pdf.h"

namespace kb::report {

namespace {

class LinkedPdf final : public PdfRenderer {
 public:
  std::filesystem::path render_pdf(const ReportDoc& report, const std::filesystem::path& path,
                                   const FontSearch& search) const override {
    return kb::report::render_pdf(report, path, search);
  }
};

}  // namespace

const PdfRenderer& linked_pdf_renderer() {
  // Never deleted, so the reference stays usable even while static destructors run.
  static const LinkedPdf* renderer = new LinkedPdf;
  return *renderer;
}

}  // namespace kb::report
