// The standalone knowledge-base server. Each subsystem attaches its routes and start-up
// hooks here, before the entry runs.
#include "chat/routes.h"
#include "convert/images.h"
#include "convert/vision.h"
#include "http/server.h"
#include "ingest/loops.h"
#include "ingest/orchestrator.h"
#include "ingest/routes.h"
#include "ocr/ocr_worker.h"
#include "ocr/routes.h"
#include "wiki/routes.h"

int main(int argc, char** argv) {
  kb::chat::register_routes(kb::http::service().routes());
  kb::ingest::register_routes(kb::http::service().routes());
  kb::ingest::register_workers();
  kb::ingest::set_image_extractor([](const auto& src, const auto& dir) { kb::convert::extract_images(src, dir); });
  kb::ingest::set_ingest_figures(kb::convert::figure_descriptions);
  kb::wiki::register_view_routes(kb::http::service().routes());
  kb::ocr::register_routes(kb::http::service().routes());
  kb::ocr::install_pdf_ocr();
  return kb::http::run_main(argc, argv);
}
