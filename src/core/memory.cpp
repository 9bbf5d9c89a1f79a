#include "core/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/process.h"

namespace kb::core {

void cap_malloc_arenas() {
  // One arena per core the index build runs on (at most 8): fewer make its reader threads
  // wait on each other's arena locks.
  long arenas = static_cast<long>(std::clamp<size_t>(usable_cores(), 4, 8));
  if (const char* v = std::getenv("KB_MALLOC_ARENAS"); v && *v) {
    try {
      arenas = std::stol(v);
    } catch (...) {
    }
  }
  if (arenas > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  // Fixed thresholds: left dynamic, freeing one large block raises them up to 32 MB and
  // 64 MB, and each arena then keeps that much freed memory at its top. Blocks of 256 KiB
  // and more are mapped on their own.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // No fast bins: a small block freed into one is merged with its neighbours only when the
  // arena is next consolidated, and trimming consolidates a thread arena without giving
  // its top back, so an index build's hundreds of thousands of small strings left tens of
  // megabytes resident per arena. Merged at once, an emptied arena shrinks as it empties.
  ::mallopt(M_MXFAST, 0);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace kb::core
