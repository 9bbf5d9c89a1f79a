// The standalone knowledge-base server. Each subsystem attaches its routes and start-up
// hooks here, before the entry runs.
#include "chat/routes.h"
#include "convert/routes.h"
#include "http/server.h"
#include "ingest/routes.h"
#include "ocr/ocr_worker.h"
#include "ocr/routes.h"
#include "wiki/routes.h"

int main(int argc, char** argv) {
  kb::chat::register_routes(kb::http::service().routes());
  kb::ingest::register_routes(kb::http::service().routes());
  kb::ingest::register_workers();
  kb::wiki::register_view_routes(kb::http::service().routes());
  kb::ocr::register_routes(kb::http::service().routes());
  kb::convert::register_routes(kb::http::service().routes());
  kb::ocr::install_pdf_ocr();
  return kb::http::run_main(argc, argv);
}
