// The status view of the pipeline (GET /api/status): the queues, what each worker is doing
// with its estimated time, the failed items with their reasons, and the active backend.
//
// The backend records come from the backend managers through a hook; until they are
// registered the view reports what the health probes of the two local URLs tell.
// Everything is read afresh per call but for the names of the entries, which follow the
// summaries folder's change feed; safe from any request thread.
#pragma once

#include <cstddef>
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

// The light form a screen polls, which at every size stays small: the same record with each
// name list (inbox, staging, llm_pending, failed, done, merged) and failed_info cut to its
// first LIGHT_NAMES items, each failure's `error` to its first LIGHT_ERROR_CHARS characters
// (`truncated` then true), and `counts`, the whole length of each of those lists. The full
// lists and texts are for the views that show them.
inline constexpr size_t LIGHT_NAMES = 10;
inline constexpr size_t LIGHT_ERROR_CHARS = 300;
json light_status(json status);
// The light form for a viewer who reads everything, as JSON text.
std::string light_status_text();

}  // namespace kb::ingest
