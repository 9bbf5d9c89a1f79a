// The maintenance subsystem's routes and worker loop, attached to the server's route
// table and start-up hooks by the program's registrations.
#pragma once

#include "http/route_table.h"

namespace kb::maintenance {

void register_routes(http::RouteTable& table);
// The enrichment loop on the start-up hooks; it also wakes with the build loop (the
// pause switch).
void register_workers();

}  // namespace kb::maintenance
