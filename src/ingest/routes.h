// The pipeline's HTTP routes: upload and folder import, the folder browser, the queue
// switches (pause, clear, failed items), the staging and source views, status and metrics.
#pragma once

#include "http/route_table.h"

namespace kb::ingest {

void register_routes(http::RouteTable& table);
// The worker loops of the pipeline on the server's start-up hooks.
void register_workers();

}  // namespace kb::ingest
