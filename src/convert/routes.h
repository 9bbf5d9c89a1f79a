// The preview route: GET /api/preview?f=<source file> answers the HTML preview of a file
// in sources/ (user role, by the route table). Free functions of the route signature;
// register_routes attaches them to the places the route table holds.
#pragma once

#include "http/handler.h"
#include "http/route_table.h"

namespace kb::convert {

void handle_preview(http::Handler& h);

void register_routes(http::RouteTable& table);

}  // namespace kb::convert
