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
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace kb::core
