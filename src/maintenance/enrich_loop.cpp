/*
 * Works through the enrichment queue on one thread, a job per round. Each round notes the wake-up
 * counter, then checks the pause file, the queue and the model's health; if one of them stops it,
 * pause_for sleeps until time runs out, stop is set or the counter moves. run_enrich_job turns a
 * failure into a progress message and an error record and takes the job out of the queue.
 */
#include "maintenance/enrich_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "ingest/progress.h"
#include "llm/health.h"
#include "maintenance/enrich.h"
#include "maintenance/enrich_queue.h"
#include "settings/config.h"

namespace kb::maintenance {
namespace {

using core::say;

std::mutex wake_mutex;
std::condition_variable wake_cv;
uint64_t wake_generation = 0;  // guarded by wake_mutex

uint64_t wake_seen() {
  std::lock_guard<std::mutex> lock(wake_mutex);
  return wake_generation;
}

// Sleeps for `seconds`, until stopped, or (when wakeable) until a wake-up after the
// generation `seen`, taken before the look that found nothing to do, so a wake-up that
// came meanwhile is not missed.
void pause_for(double seconds, const std::atomic<bool>* stop, std::optional<uint64_t> seen) {
  std::unique_lock<std::mutex> lock(wake_mutex);
  // The steady clock keeps a change of the system time from stretching or cutting the pause.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  while (std::chrono::steady_clock::now() < until) {
    if (stop && stop->load()) return;
    if (seen && wake_generation != *seen) return;
    // Setting the stop flag does not notify the condition variable, so the wait is cut into slices
    // of 200 ms, after which the flag is looked at again.
    wake_cv.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(
                                 until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  }
}

bool paused() {
  // If the pause file cannot be queried, the loop counts as not paused.
  std::error_code ec;
  return fs::exists(settings::paths_for().base / ".pause", ec);
}

}  // namespace

void wake_enrich_loop() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    ++wake_generation;
  }
  wake_cv.notify_all();
}

void run_enrich_job(const fs::path& job) {
  const std::string name = job.filename().string();
  std::string target_name;
  try {
    // Read here just for the name to display; a damaged record throws again inside
    // _process_enrich_job, where the failure is reported.
    if (auto t = read_target(job)) target_name = t->main_file;
  } catch (const std::exception&) {
  }
  ingest::enrich_started(name, target_name);
  try {
    _process_enrich_job(job, [](int idx, int total) { ingest::enrich_chunk(idx, total); });
  } catch (const std::exception& e) {
    const std::string text = e.what();
    say("  [enrich] 失敗:" + name + ":" + text);
    std::string zh = text, en = text;
    if (auto* bi = dynamic_cast<const core::BiError*>(&e)) {
      zh = bi->zh();
      en = bi->en();
    }
    ingest::enrich_failed(target_name.empty() ? name : target_name, zh, en);
    try {
      core::atomic_write(error_path(job), core::failure_record(e));
    } catch (const std::exception&) {
    }
    std::error_code ec;
    // Without this the failed job would stay first in the queue and be run again each round. It
    // happens even when the error record could not be written.
    fs::remove(target_path(job), ec);
  }
  ingest::enrich_finished();
}

void enrich_loop(const EnrichPeriods& periods, const std::atomic<bool>* stop) {
  say("  [enrich] 加深知識庫執行緒啟動");
  while (!(stop && stop->load())) {
    const uint64_t seen = wake_seen();
    try {
      if (paused()) {
        pause_for(periods.poll, stop, seen);
        continue;
      }
      const auto jobs = queued_jobs();
      // The health check is made only when a job is waiting.
      if (jobs.empty() || !llm::healthcheck()) {
        pause_for(periods.poll, stop, seen);
        continue;
      }
      run_enrich_job(jobs.front());
      // Without a generation to compare, a wake-up does not shorten this pause; only the stop flag
      // does.
      pause_for(periods.after_job, stop, std::nullopt);
    } catch (const std::exception&) {
      pause_for(periods.poll, stop, seen);
    }
  }
}

}  // namespace kb::maintenance
