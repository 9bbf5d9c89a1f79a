#include "chat/warm_up.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "chat/index/chunk_index.h"
#include "chat/context.h"
#include "chat/overview_cache.h"
#include "chat/products.h"
#include "chat/index/retrieval.h"
#include "core/clock.h"
#include "core/memory.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "wiki/catalogue.h"
#include "wiki/folders.h"
#include "wiki/page_changes.h"
#include "wiki/wiki_lock.h"

namespace kb::chat {

void warm_live_wiki(bool quiet) {
  const fs::path wiki = settings::paths_for().wiki;
  cached_index(wiki);
  kb_overview(wiki, 60, nullptr);
  kb_context(wiki, settings::lang(), nullptr);
  _all_products(wiki, nullptr);
  // The catalogue the next document's filing uses, brought up to date page by page.
  for (const char* folder : {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS}) wiki::catalogue_refresh(wiki / folder);
  // Last, when the chat's caches are warm: the changed pages folded into a new base when
  // they have grown (a chat meanwhile keeps using the index as it is).
  compact_index(wiki);
  save_index_cache(wiki);
  // The overview's and the catalogue's files are written whole, which costs as much as a
  // document's own work at 100,000 pages: once enough pages changed since the last save for
  // a restart to read a sizeable share again (at most every 30 s while documents keep
  // coming, at once when the wiki is quiet), and on a quiet pass 10 minutes after the last
  // save whatever changed. Each is written only when its folders changed since its last save.
  static std::atomic<double> saved_at{-1e9};
  const double now = core::monotonic_seconds();
  const double since = now - saved_at.load();
  if ((quiet && since >= 600) || ((quiet || since >= 30) && overview_cache_due(wiki))) {
    const bool overview = save_overview_cache(wiki);
    if (wiki::catalogue_save(wiki) || overview) saved_at.store(now);
  }
}

namespace {

// Asking the allocator how much it holds free walks all its free blocks, which after a
// build over a large wiki costs as much as a document's own work: asked on a quiet pass,
// and while changes keep coming at most every 10 s.
void release_when_grown(bool quiet) {
  static size_t held_after = 0;    // the warm-up thread's own
  static double asked_at = -1e9;  // likewise
  const double now = core::monotonic_seconds();
  if (!quiet && now - asked_at < 10) return;
  asked_at = now;
  const size_t held = ::mallinfo2().fordblks;
  if (held < held_after + (size_t{32} << 20)) return;
  core::release_free_memory();
  held_after = ::mallinfo2().fordblks;
}

}  // namespace

void start_warm_up() {
  static std::once_flag started;
  std::call_once(started, [] {
    // The saved index is read while the first pass looks at the folders.
    read_saved_index_early();
    std::thread([] {
      bool quiet = false;  // the last pass found no change since the one before
      for (;;) {
        const uint64_t seen = wiki::change_count();
        try {
          warm_live_wiki(quiet);
          // A build leaves the previous index's memory freed but held by the allocator, and
          // so does a burst of chats: given back at a pass (at least every 10 s) when the
          // memory held free grew since the last time. Giving back walks every free block
          // and interrupts every core the process runs on, so an idle pass skips it.
          release_when_grown(quiet);
        } catch (const std::exception&) {
          // The next change tries again; a chat meanwhile builds what it needs itself.
        }
        quiet = !wiki::wait_for_change(seen, std::chrono::seconds(10));
        if (quiet) continue;
        // One document's pages are written under the wiki folder's lock: wait for the
        // writer under way to finish, so that one build follows one document.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        try {
          const wiki::WikiLock barrier(settings::paths_for().wiki);
        } catch (const std::exception&) {
        }
      }
    }).detach();
  });
}

}  // namespace kb::chat
