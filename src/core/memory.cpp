#include "core/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <string>

namespace kb::core {

void cap_malloc_arenas() {
  long arenas = 4;
  if (const char* v = std::getenv("KB_MALLOC_ARENAS"); v && *v) {
    try {
      arenas = std::stol(v);
    } catch (...) {
    }
  }
  if (arenas > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  // Fixed thresholds: left dynamic, freeing one large block raises them up to 32 MB and
  // 64 MB, and each arena then keeps that much freed memory at its top, which trimming
  // does not give back outside the main arena (an index build over several threads
  // left some 140 MB so). Blocks of 256 KiB and more are mapped on their own.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace kb::core
