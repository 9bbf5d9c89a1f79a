// The routes that act on whole entries and stores of the workspace: re-analysis,
// deletion, manual edits and creation, staging clean-up and wiki clearing.
#pragma once

#include "http/route_table.h"

namespace kb::maintenance {

void register_entry_routes(http::RouteTable& table);

}  // namespace kb::maintenance
