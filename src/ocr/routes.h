// The OCR routes: GET /api/ocr-model (the resolved choice and the choices in the UI
// language), POST /api/ocr-model (the administrator's choice), and the test tool's
// POST /api/ocr-test and POST /api/ocr-compare. Free functions of the
// route signature; register_routes attaches them to the places the route table holds.
// The roles are the table's (user for GET, administrator for POST).
#pragma once

#include "http/handler.h"
#include "http/route_table.h"

namespace kb::ocr {

void handle_get_ocr_model(http::Handler& h);
void handle_post_ocr_model(http::Handler& h);
// POST /api/ocr-test (multipart: one file, dpi, model) and POST /api/ocr-compare (JSON
// recognised and truth), both administrator routes.
void handle_ocr_test(http::Handler& h);
void handle_ocr_compare(http::Handler& h);

void register_routes(http::RouteTable& table);

}  // namespace kb::ocr
