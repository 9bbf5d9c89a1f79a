/*
 * Hooks the maintenance features into the server: one function fills the route table, the other
 * sets up the enrichment worker.
 */
#include "maintenance/routes.h"

#include "http/server.h"
#include "ingest/loops.h"
#include "maintenance/enrich_loop.h"
#include "maintenance/enrich_route.h"
#include "maintenance/entry_routes.h"
#include "maintenance/lint.h"
#include "maintenance/merge_route.h"

namespace kb::maintenance {

void register_routes(http::RouteTable& table) {
  table.set_handler("POST", "/api/wiki/enrich", handle_enrich);
  register_entry_routes(table);
  table.set_handler("POST", "/api/wiki/merge-dupes", handle_merge_dupes);
  table.set_handler("GET", "/api/lint", handle_lint);
}

void register_workers() {
  // A wake of the build loop is passed on to the enrichment loop through this callback.
  ingest::on_build_loop_wake(wake_enrich_loop);
  // Only stores the function; the loop does not run during registration.
  http::startup_hooks().workers.enrich_loop = [] { enrich_loop(); };
}

}  // namespace kb::maintenance
