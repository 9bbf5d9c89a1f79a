// The chunk index of the live wiki folder, kept up to date page by page.
//
// The index (the chunk list and its SearchIndex) is kept for one wiki folder and staging
// folder pair with the generations of their page folders (wiki/page_changes.h) it was
// built at. When a generation moved, only the pages named by the change feed are read and
// chunked again (with the enrichment pages of a changed entry, whose chunks carry the
// entry's title); every other page's chunks are carried over, and the raw-source chunks
// take their owners afresh. The SearchIndex is then built over the new list.
//
// Thread-safety: the cache entry has its mutex; one build runs at a time (its own mutex),
// so concurrent requests and the background warm-up wait for the build under way instead
// of building a second copy. Entries are immutable once stored and shared by pointer.
#pragma once

#include <filesystem>
#include <memory>

#include "chat/retrieval.h"

namespace kb::chat {

class SearchIndex;

// The index of the wiki folder as of this thread's signature (SignatureScope): the stored
// one when it is at least that recent, else brought up to date first.
std::shared_ptr<const SearchIndex> cached_index(const std::filesystem::path& wiki_dir);

}  // namespace kb::chat
