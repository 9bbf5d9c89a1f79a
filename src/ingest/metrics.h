// metrics.csv: one row per build that took the generic extraction road, in the workspace
// base, shared by every model tag; and the views computed from it.
//
// The file is UTF-8 with a byte-order mark, comma-separated with minimal quoting, rows
// ended by CR LF, one header row (METRICS_FIELDS). Rows are appended only by the build
// loop; request threads read the file. An older file whose header differs is rewritten
// with the current columns before the next append (atomically, so a reader sees the old
// or the new file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "llm/client.h"

namespace kb::ingest {

namespace fs = std::filesystem;

extern const std::vector<std::string> METRICS_FIELDS;

// The metrics file of a wiki folder: metrics.csv in its parent, the workspace base.
fs::path metrics_file_for(const fs::path& wiki);

// Appends one row for a build of `source` (out_chars = reply length).
void log_metrics(const fs::path& wiki, const std::string& source, int64_t out_chars, const llm::CallMeta& meta);
// Brings an older file to the current columns; any failure leaves it unchanged.
void _migrate_metrics_header(const fs::path& file);

// The mean build time in seconds (one decimal) of the current model tag's rows with an
// elapsed time above 0; nothing when there is none or the file cannot be read.
std::optional<double> avg_ingest_sec(const fs::path& metrics_file);
// The answer of GET /api/metrics.
json build_metrics(const fs::path& metrics_file);

// CSV of the file: rows of cells (minimal quoting, CR LF or LF line ends, BOM skipped).
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
std::string csv_row(const std::vector<std::string>& cells);

// Rounding of the views: to `digits` decimals, halves to the even neighbour.
double round_to(double value, int digits);

}  // namespace kb::ingest
