// The chunk index of the live wiki folder, kept up to date page by page.
//
// The index (a SearchIndex over the chunk list) is kept for one wiki folder and staging
// folder pair with the generations of their page folders (wiki/page_changes.h) it was
// built at. When a generation moved, only the pages named by the change feed are read and
// chunked again (with the enrichment pages of a changed entry, whose chunks carry the
// entry's title, and the staging pages whose owner changed); every other page's chunks are
// carried over. The first build lays every chunk out in one base segment; later builds
// lay out only the changed pages (with those of the smaller segments outside the base) in
// a new segment and mask the stale chunks, so a change costs work in proportion to what
// it changed: the segments outside the base grow by a factor from one to the next, and a
// build lays out again only a few times its own chunks. compact_index folds everything
// into a new base when the part outside it has grown (the warm-up does so in the
// background).
//
// Thread-safety: the cache entry has its mutex; one build runs at a time (its own mutex),
// so concurrent requests and the background warm-up wait for the build under way instead
// of building a second copy; a compaction takes the build mutex only to store its result.
// Entries are immutable once stored and shared by pointer.
#pragma once

#include <filesystem>
#include <memory>

#include "chat/index/retrieval.h"

namespace kb::chat {

class SearchIndex;

// The index of the wiki folder as of this thread's signature (SignatureScope): the stored
// one when it is at least that recent, else brought up to date first.
std::shared_ptr<const SearchIndex> cached_index(const std::filesystem::path& wiki_dir);

// Lays the stored index of the wiki folder out again as one base segment when the chunks
// outside its base have grown past an eighth of it (or at least 4096), or always with
// force. The new base is made without holding the build lock; pages changed meanwhile
// keep the chunks their build made. Answers whether a new index was stored.
bool compact_index(const std::filesystem::path& wiki_dir, bool force = false);

// Writes the stored index of the live wiki folder to its cache file in the workspace
// (atomically) when it is one base segment not saved yet. The first build after a start
// copies that file into an unnamed file of the server's own and maps the copy instead of
// reading every page (the index's arrays are used where the mapping has them): only the
// pages whose name, size, time or inode differ from it are read again, and a file that is
// short, damaged (its size, digest or layout) or made for other folders is ignored and
// the index built from the pages. The named file is never mapped, so whatever is done to
// it (cut short in place included) never reaches a search. Once written, the stored index
// is replaced by the same index served from an unnamed copy, mapped (unless a newer one
// was stored meanwhile). Answers whether it wrote; throws when the file cannot be written.
bool save_index_cache(const std::filesystem::path& wiki_dir);

// Begins reading the live wiki's saved index on a thread of its own (once, before its
// first build), so that the first build finds it read instead of reading it after the
// folders' first looks: the pages are still compared with it only once their folders'
// change feeds have looked at them.
void read_saved_index_early();

}  // namespace kb::chat
