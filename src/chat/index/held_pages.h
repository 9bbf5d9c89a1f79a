// The pages of the mapped index that searches hold.
//
// A loaded segment views the server's own copy of the saved file, mapped: the pages a
// search touches stay resident (and count in the process's resident memory) until they are
// let go, and come back from the page cache at the next touch, a page fault each. Letting
// go after every search made a search of a large index spend more time faulting its pages
// back than scoring, so pages are kept while searches come and let go when the file pages
// the process holds have grown past a bound since they were last let go (a burst holds a
// bounded part of the file) or once no search has ended for a quiet second (an idle server
// holds none of it).
//
// Thread-safety: searched() may be called from any thread at once; the quiet period is
// watched by a thread of its own, started at the first call and never ended.
#pragma once

#include <memory>
#include <vector>

namespace kb::chat {

class Segment;

// Called when a search over these segments has ended.
void searched(const std::vector<std::shared_ptr<const Segment>>& segments);

}  // namespace kb::chat
