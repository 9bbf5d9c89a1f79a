// The OCR model routes: GET /api/ocr-model (the resolved choice and the choices in the UI
// language) and POST /api/ocr-model (the administrator's choice). Free functions of the
// route signature; register_routes attaches them to the places the route table holds.
// The roles are the table's (user for GET, administrator for POST).
#pragma once

#include "http/handler.h"
#include "http/route_table.h"

namespace kb::ocr {

void handle_get_ocr_model(http::Handler& h);
void handle_post_ocr_model(http::Handler& h);

void register_routes(http::RouteTable& table);

}  // namespace kb::ocr
