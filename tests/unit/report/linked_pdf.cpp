// These tests render PDFs with the layout linked into the test program, not through the
// module the server opens beside its executable.
#include "report/linked_pdf.h"

namespace {

const bool kLinked = (kb::report::use_pdf_renderer(&kb::report::linked_pdf_renderer()), true);

}  // namespace
