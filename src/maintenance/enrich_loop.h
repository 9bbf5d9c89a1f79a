// The enrichment loop: one queued job at a time, the oldest first, while the workspace is
// not paused and the build backend answers its health check. A job's failure is final:
// its line is printed, `last_error` of the progress record set, `<job>.error` written and
// the target record removed; the job file stays beside its `.error` (no longer queued),
// so an upload is never lost to a backend hiccup.
//
// Runs forever on a detached thread of its own (started by the server's start_workers).
// Its pauses wait on a condition variable that a new job (wake_enrich_loop) and the pause
// switch (the build loop's wake-up) end at once. Tests shorten the periods through
// EnrichPeriods and stop the loop through its stop flag.
#pragma once

#include <atomic>
#include <filesystem>

namespace kb::maintenance {

struct EnrichPeriods {
  double poll = 30.0;       // when paused, idle or the backend is down
  double after_job = 1.0;   // after every job
};

// Ends the loop's current pause (a new job, the pause switch).
void wake_enrich_loop();

// Runs one job with its progress and failure handling; never throws.
void run_enrich_job(const std::filesystem::path& job);

// Forever (until stop is set).
void enrich_loop(const EnrichPeriods& periods = {}, const std::atomic<bool>* stop = nullptr);

}  // namespace kb::maintenance
