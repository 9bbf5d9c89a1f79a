// The background warm-up of the live wiki: builds the chunk index, the knowledge-base
// overview, the context block and the product pages of the current wiki folder at start,
// and again after every change its writers or the outside check report, so that a chat
// finds them ready, and keeps the files that carry them over a restart; then folds the index's changed pages into a new base when they have
// grown (chunk_index.h). A chat that comes while a build is under way waits for that build
// (each cache builds once at a time) instead of making a second copy.
//
// Thread-safety: start_warm_up starts one detached thread, once per process; warm_live_wiki
// may be called from any thread.
#pragma once

namespace kb::chat {

// Starts the warm-up thread (a second call does nothing).
void start_warm_up();

// One warm-up pass over the current wiki folder, for the unrestricted reader. `quiet`: the
// wiki has not changed since the pass before, so the overview's file (overview_cache.h) is
// written now if it is behind; while documents keep coming it is written every 30 s.
void warm_live_wiki(bool quiet = false);

}  // namespace kb::chat
