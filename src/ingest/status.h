// The status view of the pipeline (GET /api/status): the queues, what each worker is doing
// with its estimated time, the failed items with their reasons, and the active backend.
//
// The backend records come from the backend managers through a hook; until they are
// registered the view reports what the health probes of the two local URLs tell.
// Everything is read afresh per call but for the names of the entries, which follow the
// summaries folder's change feed; safe from any request thread.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace kb::ingest {

// The BackendStatus records of the PyTorch and the llama.cpp backend, in that order.
using BackendStatusFn = std::function<json()>;
void set_backend_status_source(BackendStatusFn fn);

// The status record as the JSON text GET /api/status sends to a viewer who reads everything.
std::string status_text();
// The same record as JSON, for a view that cuts its lists.
json build_status();

}  // namespace kb::ingest
