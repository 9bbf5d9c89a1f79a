// Manual edits and creation of entries, without any model: POST /api/wiki/node/save (an
// entity or concept page from its edited fields), /api/wiki/save (a summary entry) and
// /api/wiki/create (a summary entry made by hand). Pages are rewritten whole through the
// page writers; what is data rather than text is carried over from the old page: the
// back-links of node pages; the outline, key points and relations of summary entries,
// and what entry_rewrite keeps. A page keeps the label language it was written with.
//
// Each read-modify-write runs under the wiki folder's lock.
#pragma once

#include "http/handler.h"

namespace kb::maintenance {

void handle_node_save(http::Handler& h);
void handle_wiki_save(http::Handler& h);
void handle_wiki_create(http::Handler& h);

}  // namespace kb::maintenance
