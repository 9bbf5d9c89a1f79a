// The PDF layout of this library (pdf.h) behind the module interface (pdf_module.h): what
// the PDF module exports, and what a program that links the layout hands over with
// use_pdf_renderer.
#pragma once

#include "report/pdf_module.h"

namespace kb::report {

// The one instance, alive until the process ends.
const PdfRenderer& linked_pdf_renderer();

}  // namespace kb::report
