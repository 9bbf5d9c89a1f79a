// The PDF layout module of reports (report/pdf_module.h): cairo and pango with every
// library behind them, opened by the server on the first report it saves. Its only export
// is the entry below; everything else it carries stays inside it.
#include "report/linked_pdf.h"

extern "C" __attribute__((visibility("default"))) const void* kb_report_pdf_module(int version) {
  if (version != kb::report::PDF_MODULE_VERSION) return nullptr;
  return &kb::report::linked_pdf_renderer();  // read back as the PdfRenderer it is
}
