// POST /api/clear-wiki: deletes every wiki folder of the workspace (`wiki` and `wiki_*`,
// of every model tag) and creates the live wiki folder again, empty, so the build loop
// builds the knowledge base anew from the staging files. A hard delete without backup.
//
// Each folder is renamed out of the way under its wiki lock, so a build that holds the
// lock across one document's page writes finishes them all in the old folder or all in the
// new one; the renamed folder is then deleted without the lock. A symbolic link is moved
// and removed as the link; what it points to is never touched. Leftovers of a clearing
// cut short are deleted by the next one.
#pragma once

#include "http/handler.h"

namespace kb::maintenance {

void handle_clear_wiki(http::Handler& h);

}  // namespace kb::maintenance
