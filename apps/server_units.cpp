/*
 * Joins the server's subsystems at start-up: their routes go to the one HTTP service, and
 * callbacks carry work between them. The gate is made first, because the organisation, API and
 * access registrations all take it. Through the callbacks the chat hands its audit entries to the
 * account unit, ingest borrows image extraction and figure descriptions from conversion, and
 * document types ask the account unit for records, visible types and grants. The lambdas set here
 * hold work for later calls, so nothing inside them runs at the point where it is written.
 */
#include "server_units.h"

#include "auth/api_routes.h"
#include "auth/access.h"
#include "auth/gate.h"
#include "auth/custom_org.h"
#include "auth/org_routes.h"
#include "backends/management.h"
#include "backends/routes.h"
#include "chat/chat.h"
#include "chat/context.h"
#include "chat/routes.h"
#include "chat/tool_run.h"
#include "chat/warm_up.h"
#include "convert/images.h"
#include "convert/routes.h"
#include "convert/vision.h"
#include "core/json.h"
#include "doctypes/routes.h"
#include "http/server.h"
#include "ingest/intake.h"
#include "ingest/loops.h"
#include "ingest/orchestrator.h"
#include "ingest/routes.h"
#include "maintenance/routes.h"
#include "ocr/engine_module.h"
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
  kb::auth::register_access(*gate);
  kb::chat::register_routes(kb::http::service().routes());
  kb::chat::install_agent_tools();
  // Not started here: the command line may still change the workspace (and so the
  // environment) before the server runs.
  // The chat's caches and the intake's kept index, each made on a thread of its own.
  kb::http::startup_hooks().workers.warm_up = [] {
    kb::chat::start_warm_up();
    kb::ingest::warm_import_index();
  };
  kb::ingest::register_routes(kb::http::service().routes());
  kb::ingest::register_workers();
  kb::ingest::set_image_extractor([](const auto& src, const auto& dir) { kb::convert::extract_images(src, dir); });
  kb::ingest::set_ingest_figures(kb::convert::figure_descriptions);
  kb::doctypes::register_routes(kb::http::service().routes());
  kb::doctypes::install_seed_hooks();
  // A change of types empties the chat's context cache, so later chats do not answer from context
  // built with the old types.
  kb::doctypes::set_types_changed_hook(kb::chat::clear_kb_context_cache);
  kb::doctypes::set_visible_doctype_ids(kb::auth::visible_doctype_ids);
  // The records are loaded inside the callback, so each call reads them anew instead of keeping a
  // start-up copy.
  kb::doctypes::set_org_records([] {
    kb::doctypes::OrgRecords records;
    records.departments = kb::auth::load_records("dept");
    records.titles = kb::auth::load_records("title");
    return records;
  });
  // The accounts whose grants list the type: a delete must not strand them.
  kb::doctypes::set_granted_accounts([gate](const std::string& type_id) {
    // The lambda holds its own copy of the gate handle, since it is called after this function has
    // returned.
    std::vector<std::string> names;
    for (const auto& user : gate->store().list_users()) {
      const auto grants = user.find("grants");
      if (grants == user.end() || !grants->is_array()) continue;
      for (const auto& g : *grants) {
        // The whole id must match: "dt:1" does not find "dt:10". The break names an account once
        // even if its grants repeat the type, as in ["dt:1", "dt:1"].
        if (g.is_string() && g.get<std::string>() == type_id) {
          names.push_back(kb::core::get_string(user, "username"));
          break;
        }
      }
    }
    return names;
  });
  kb::wiki::register_view_routes(kb::http::service().routes());
  kb::ocr::register_routes(kb::http::service().routes());
  kb::convert::register_routes(kb::http::service().routes());
  kb::ocr::install_module_pdf_ocr();
  kb::report::register_routes(kb::http::service().routes());
  kb::backends::register_routes(kb::http::service().routes());
  kb::backends::install();
  kb::maintenance::register_routes(kb::http::service().routes());
  kb::maintenance::register_workers();
}

}  // namespace kb::apps
