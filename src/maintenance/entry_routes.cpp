#include "maintenance/entry_routes.h"

#include "maintenance/clear_wiki.h"
#include "maintenance/delete_entry.h"
#include "maintenance/manual_edit.h"
#include "maintenance/reanalyze.h"
#include "maintenance/staging_clean.h"

namespace kb::maintenance {

void register_entry_routes(http::RouteTable& table) {
  table.set_handler("POST", "/api/wiki/reanalyze", handle_reanalyze);
  table.set_handler("POST", "/api/wiki/delete", handle_wiki_delete);
  table.set_handler("POST", "/api/wiki/node/save", handle_node_save);
  table.set_handler("POST", "/api/wiki/save", handle_wiki_save);
  table.set_handler("POST", "/api/wiki/create", handle_wiki_create);
  table.set_handler("POST", "/api/staging/clean", handle_staging_clean);
  table.set_handler("POST", "/api/clear-wiki", handle_clear_wiki);
}

}  // namespace kb::maintenance
