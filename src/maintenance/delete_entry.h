// POST /api/wiki/delete: removes a summary entry of the live wiki for good, with all that
// would bring it back (its staging copy and retry counter, its source file and images) and
// its traces in other pages (sub-pages, the merge markers of sources merged into it,
// back-links; entity and concept pages left without a link go too, with their node
// sub-pages). A hard delete without backup.
//
// The removal order is kill-safe: the staging copy and its retry counter first (so the
// build loop can never rebuild the entry), the page itself last (so an interrupted delete
// is simply repeated). Runs under the wiki folder's lock.
#pragma once

#include "http/handler.h"

namespace kb::maintenance {

void handle_wiki_delete(http::Handler& h);

}  // namespace kb::maintenance
