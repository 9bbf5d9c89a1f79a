// POST /api/wiki/enrich: queues an enrichment of an entry, from an uploaded file
// (multipart/form-data) or from a web address (a JSON body), and wakes the enrichment
// loop. The address form fetches the page on the request's thread.
#pragma once

#include "http/handler.h"

namespace kb::maintenance {

void handle_enrich(http::Handler& h);

}  // namespace kb::maintenance
