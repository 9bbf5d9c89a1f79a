// PROGRESS: the live record of what the worker loops are doing, written by the convert,
// build and enrichment threads and read by the status view and the idle unloading.
//
// Thread-safety: one mutex guards the whole record; every read returns a copy taken under
// it and every write changes it under it, so no reader ever sees a half-written entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::ingest {

struct ChunkProgress {
  int idx = 0;
  int total = 0;
};

// The page of a scan that recognition has got to.
struct ScanPage {
  int page = 0;  // from 1
  int pages = 0;
};

struct ConvertProgress {
  std::optional<std::string> current;
  double started = 0.0;
  std::optional<ScanPage> page;  // while the current document is read by OCR
  std::vector<double> recent;  // durations over 0.3 s, at most 20
  int64_t done_session = 0;
  json held;  // null, or {zh, en, file}: why conversion waits (a full disk)
};

struct IngestProgress {
  std::optional<std::string> current;
  double started = 0.0;
  std::optional<ChunkProgress> chunk;
  json held;  // null, or {zh, en}: why the build waits (a server that wants a key)
};

struct EnrichProgress {
  std::optional<std::string> current;
  double started = 0.0;
  std::optional<std::string> target;
  std::optional<ChunkProgress> chunk;
  json last_error;  // null, or {target, zh, en, at}
};

struct ProgressRecord {
  ConvertProgress convert;
  IngestProgress ingest;
  EnrichProgress enrich;
};

inline constexpr size_t RECENT_CONVERSIONS = 20;

// A copy of the whole record.
ProgressRecord progress_snapshot();

void convert_started(const std::string& name);
// Recognition of the current document has got to page `page` of `pages` (from any thread;
// nothing while no conversion runs).
void convert_page(int page, int pages);
// Ends the current conversion; a successful one counts, and one that took more than
// 0.3 s adds its duration (the oldest beyond 20 dropped).
void convert_finished(bool succeeded, double seconds);
// Sets (a record {zh, en, file}) or clears (null) the reason conversion waits.
void convert_held(const json& reason);
// The reason conversion waits on a full disk, naming the file that waits; without a file
// (for a viewer who may not see it) the texts name none and `file` is null.
json disk_full_hold(const std::optional<std::string>& file);

void ingest_started(const std::string& name);
void ingest_chunk(int idx, int total);
void ingest_finished();
// Sets (a record {zh, en}) or clears (null) the reason the build waits.
void ingest_held(const json& reason);

void enrich_started(const std::string& job, const std::string& target);
void enrich_chunk(int idx, int total);
void enrich_failed(const std::string& target, const std::string& zh, const std::string& en);
void enrich_finished();

// Back to the record of a fresh start (tests).
void reset_progress();

json chunk_json(const std::optional<ChunkProgress>& chunk);

}  // namespace kb::ingest
