// The allocator's footprint: how many malloc arenas threads share, and giving freed memory
// back to the system. With one arena per thread (glibc's default, up to 8 per core) every
// burst of concurrent requests leaves its arenas' peaks resident long after.
//
// Thread-safety: cap_malloc_arenas is for the start of main, before other threads;
// release_free_memory may be called from any thread.
#pragma once

namespace kb::core {

// Caps the arenas at KB_MALLOC_ARENAS (default one per usable core, from 4 to 8; 0 keeps
// the allocator's own choice) and fixes when freed memory is merged and goes back to the
// system.
void cap_malloc_arenas();

// Returns the allocator's free memory to the system (after a burst or an index build).
void release_free_memory();

}  // namespace kb::core
