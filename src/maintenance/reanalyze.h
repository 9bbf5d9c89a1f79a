// POST /api/wiki/reanalyze: returns one summary entry, or every entry of the live wiki, to
// the pending state so the build loop extracts it again from its source. Each entry goes
// through the ingest's entry reset into one backup folder deleted/reanalyze_<stamp>/ (removed
// again when nothing was reset); the node pages of an all-entries run are indexed once.
//
// Runs on the request's thread; each reset holds the wiki folder's lock.
#pragma once

#include "http/handler.h"

namespace kb::maintenance {

void handle_reanalyze(http::Handler& h);

}  // namespace kb::maintenance
