// POST /api/staging/clean: deletes every staging markdown file `staging/*.md` and retry
// counter `staging/*.md.retry`, keeping the wikis and the source files; with a truthy
// `dry` only counts them. A hard delete without backup, of regular files and links (as
// links) found directly in staging/, never of folders or anything outside it.
#pragma once

#include "http/handler.h"

namespace kb::maintenance {

void handle_staging_clean(http::Handler& h);

}  // namespace kb::maintenance
