#include "maintenance/entry_routes.h"

#include "core/errors.h"
#include "http/handler.h"

#include "maintenance/clear_wiki.h"
#include "maintenance/delete_entry.h"
#include "maintenance/manual_edit.h"
#include "maintenance/reanalyze.h"
#include "maintenance/staging_clean.h"

namespace kb::maintenance {

namespace {

// An edit that cannot be written (a full disk, a folder that cannot be made) is answered
// 500 with the reason instead of leaving the connection unanswered.
http::RouteHandler answering_write_failures(void (*route)(http::Handler&)) {
  return [route](http::Handler& h) {
    try {
      route(h);
    } catch (const http::HttpError&) {
      throw;
    } catch (const std::exception& e) {
      if (h.answered()) throw;
      const std::string why = core::error_text(e, h._ui_lang());
      h._send(500, json{{"error", h._m("儲存失敗:" + why, "Save failed: " + why)}});
    }
  };
}

}  // namespace

void register_entry_routes(http::RouteTable& table) {
  table.set_handler("POST", "/api/wiki/reanalyze", handle_reanalyze);
  table.set_handler("POST", "/api/wiki/delete", handle_wiki_delete);
  table.set_handler("POST", "/api/wiki/node/save", answering_write_failures(handle_node_save));
  table.set_handler("POST", "/api/wiki/save", answering_write_failures(handle_wiki_save));
  table.set_handler("POST", "/api/wiki/create", answering_write_failures(handle_wiki_create));
  table.set_handler("POST", "/api/staging/clean", handle_staging_clean);
  table.set_handler("POST", "/api/clear-wiki", handle_clear_wiki);
}

}  // namespace kb::maintenance
