#include "server_units.h"

#include "auth/api_routes.h"
#include "auth/gate.h"
#include "auth/org_routes.h"
#include "backends/management.h"
#include "backends/routes.h"
#include "chat/chat.h"
#include "chat/routes.h"
#include "chat/tool_run.h"
#include "convert/images.h"
#include "convert/routes.h"
#include "convert/vision.h"
#include "http/server.h"
#include "ingest/loops.h"
#include "ingest/orchestrator.h"
#include "ingest/routes.h"
#include "ocr/ocr_worker.h"
#include "ocr/routes.h"
#include "report/routes.h"
#include "wiki/routes.h"

namespace kb::apps {

void register_server_units() {
  const auto gate = kb::auth::register_gate();
  kb::auth::register_org(*gate, kb::http::service().routes());
  kb::auth::register_api_routes(*gate, kb::http::service().routes());
  kb::chat::set_chat_audit_hook([](kb::http::Handler& h, const kb::chat::ChatAudit& a) {
    kb::auth::_audit_chat(h, a.done, a.ok, a.status, a.format, a.error, a.request, a.text);
  });
  kb::chat::register_routes(kb::http::service().routes());
  kb::chat::install_agent_tools();
  kb::ingest::register_routes(kb::http::service().routes());
  kb::ingest::register_workers();
  kb::ingest::set_image_extractor([](const auto& src, const auto& dir) { kb::convert::extract_images(src, dir); });
  kb::ingest::set_ingest_figures(kb::convert::figure_descriptions);
  kb::wiki::register_view_routes(kb::http::service().routes());
  kb::ocr::register_routes(kb::http::service().routes());
  kb::convert::register_routes(kb::http::service().routes());
  kb::ocr::install_pdf_ocr();
  kb::report::register_routes(kb::http::service().routes());
  kb::backends::register_routes(kb::http::service().routes());
  kb::backends::install();
}

}  // namespace kb::apps
