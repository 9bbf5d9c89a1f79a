/*
 * Keeps one in-memory record of what the conversion, ingest and enrichment work is doing, for
 * other threads to read. A start call names the current item and stamps its time, page or chunk
 * calls refine it, and a finish call clears it. Writers change the record in place under one
 * mutex, while readers get a whole copy and so never see a half-made update.
 */
#include "ingest/progress.h"

#include <mutex>

#include "core/clock.h"

namespace kb::ingest {
namespace {

// Not recursive: a function here that holds it must not call another one that locks it.
std::mutex progress_mutex;
ProgressRecord progress;  // guarded by progress_mutex

}  // namespace

// The return value is copied before the lock is released, so the caller can read it without
// locking.
ProgressRecord progress_snapshot() {
  std::lock_guard<std::mutex> lock(progress_mutex);
  return progress;
}

void convert_started(const std::string& name) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.convert.current = name;
  progress.convert.started = core::now_seconds();
  progress.convert.page.reset();
}

// A page report that arrives when no conversion is current is dropped, so it cannot leave a page
// number without a file.
void convert_page(int page, int pages) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  if (progress.convert.current) progress.convert.page = ScanPage{page, pages};
}

// A failed conversion clears the current file but leaves the count and the recent times alone.
void convert_finished(bool succeeded, double seconds) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.convert.current.reset();
  progress.convert.page.reset();
  if (!succeeded) return;
  ++progress.convert.done_session;
  // Conversions of 0.3 s or less count as done but stay out of the recent times.
  if (seconds > 0.3) {
    auto& recent = progress.convert.recent;
    recent.push_back(seconds);
    // Drops from the front, so the newest RECENT_CONVERSIONS times remain, oldest first.
    if (recent.size() > RECENT_CONVERSIONS) recent.erase(recent.begin(), recent.end() - RECENT_CONVERSIONS);
  }
}

void convert_held(const json& reason) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.convert.held = reason;
}

// Only builds the value and touches no shared state, so it needs no lock.
json disk_full_hold(const std::optional<std::string>& file) {
  const std::string zh = "工作區的磁碟已滿,轉檔暫停;騰出空間後會自動繼續";
  const std::string en = "The workspace disk is full, so conversion is paused; it resumes by itself once space is freed";
  if (!file) return json{{"zh", zh}, {"en", en}, {"file", nullptr}};
  return json{{"zh", zh + "(" + *file + " 仍在佇列中)"}, {"en", en + " (" + *file + " stays queued)"}, {"file", *file}};
}

void ingest_held(const json& reason) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.ingest.held = reason;
}

void ingest_started(const std::string& name) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.ingest.current = name;
  progress.ingest.started = core::now_seconds();
  progress.ingest.chunk.reset();
}

void ingest_chunk(int idx, int total) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.ingest.chunk = ChunkProgress{idx, total};
}

void ingest_finished() {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.ingest.current.reset();
  progress.ingest.chunk.reset();
}

void enrich_started(const std::string& job, const std::string& target) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.enrich.current = job;
  progress.enrich.started = core::now_seconds();
  progress.enrich.target = target;
  progress.enrich.chunk.reset();
  // The last failure stays readable until the next job starts; enrich_finished leaves it in place.
  progress.enrich.last_error = nullptr;
}

void enrich_chunk(int idx, int total) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.enrich.chunk = ChunkProgress{idx, total};
}

void enrich_failed(const std::string& target, const std::string& zh, const std::string& en) {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.enrich.last_error = json{{"target", target}, {"zh", zh}, {"en", en}, {"at", core::now_seconds()}};
}

void enrich_finished() {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress.enrich.current.reset();
  progress.enrich.target.reset();
  progress.enrich.chunk.reset();
}

void reset_progress() {
  std::lock_guard<std::mutex> lock(progress_mutex);
  progress = ProgressRecord{};
}

// Without a chunk the result is JSON null, not an empty object.
json chunk_json(const std::optional<ChunkProgress>& chunk) {
  if (!chunk) return nullptr;
  return json{{"idx", chunk->idx}, {"total", chunk->total}};
}

}  // namespace kb::ingest
