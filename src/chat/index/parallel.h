// Splitting one job over the cores this process may use: contiguous ranges of items, one
// thread each, so work done per range comes out in item order when the ranges are joined.
// Builds start threads of their own for the length of one job; searches borrow theirs from
// one pool of helper threads the whole process shares (run_ranges_over), so a search
// starts no thread and a burst of searches never holds more helpers than there are cores.
//
// Thread-safety: every call returns after every range is done; the callback runs on
// several threads at once and must only touch what its range owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

namespace kb::chat {

// How many ranges `items` items are worth: one per core, but none under `grain` items.
size_t ranges_for(size_t items, size_t grain);

// Calls work(range, begin, end) for `ranges` contiguous ranges covering 0..items, each on
// its own thread (range 0 on the caller's). The first exception thrown is rethrown here
// after every thread has ended.
void run_ranges(size_t items, size_t ranges, const std::function<void(size_t, size_t, size_t)>& work);

// Calls work(range, begin, end) for the `ranges` contiguous ranges run_ranges would make of
// 0..items, which up to `threads` threads (the caller's one of them) take in turn, lowest
// first; with one thread every range runs on the caller, in order. For work split finer
// than the threads that do it (ranges small enough to stay in a core's cache).
// The threads besides the caller's are helpers of the shared pool that are free at the
// moment: a job never waits for a helper, the caller takes whatever ranges no helper has
// taken. A helper takes its next range only while `welcome` (when given) answers true, so
// a job that began alone gives its helpers back as soon as other work wants the cores.
// With help_after, helpers are offered seats only once the caller has been at the job that
// long (checked after each of its ranges): a short job stays on its caller's core, and only
// a long one borrows the others. Exceptions as run_ranges.
void run_ranges_over(size_t items, size_t ranges, size_t threads,
                     const std::function<void(size_t, size_t, size_t)>& work,
                     const std::function<bool()>& welcome = {},
                     std::chrono::steady_clock::duration help_after = {});

// Calls work(thread, begin, end) for consecutive blocks of `block` items covering
// 0..items, which `threads` threads (numbered from 0, the caller's one of them) take in
// turn as each finishes its last: a thread held up by other work on its core takes fewer,
// instead of holding up the job. For work whose result does not depend on which thread did
// it. Exceptions as run_ranges.
void run_blocks(size_t items, size_t block, size_t threads, const std::function<void(size_t, size_t, size_t)>& work);

}  // namespace kb::chat
