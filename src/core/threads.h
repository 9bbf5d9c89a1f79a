// Threads for short tasks that come one after another (a request, a probe beside it):
// a task goes to a thread that finished an earlier one and waits for the next, so a busy
// server does not start and end a thread (and map and unmap its stack) for each.
//
// side_by_side runs two tasks at once and waits for both; split_over_cores runs ranges of
// one job on threads of its own.
//
// Thread-safety: run_detached may be called from any thread. A waiting thread holds
// nothing of the tasks it ran: each task is destroyed on its thread once it returns.
#pragma once

#include <cstddef>
#include <functional>

namespace kb::core {

// Runs task on a thread of its own, detached: a waiting thread when there is one, else a
// new one. Threads left without a task for a while end. What the task throws ends only
// that task. Throws std::system_error when no thread could be started (task not run).
void run_detached(std::function<void()> task);

// Runs `beside` on a thread of its own while the calling thread runs `here`, and returns
// once both have ended. What either throws is thrown then, `here`'s first. Throws
// std::system_error when the thread cannot be started (neither run).
void side_by_side(const std::function<void()>& beside, const std::function<void()>& here);

// Calls work(begin, end) over contiguous ranges covering 0..items, on up to `most` threads
// (the caller's one of them; fewer where the process may use fewer cores), or all at once
// on the caller when items are fewer than `grain`; returns once every range is done. For
// many small independent calls into the kernel (a stat or a short read per file). What a
// range throws is thrown here after every thread has ended; where no thread can be
// started, the caller does the ranges itself.
void split_over_cores(size_t items, size_t grain, size_t most, const std::function<void(size_t, size_t)>& work);

}  // namespace kb::core
