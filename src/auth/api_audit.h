// The API audit log: api_audit.jsonl in the workspace base folder, one JSON line of
// metadata per chat call (who, from where, status, timing, token count, model, skill and
// counts of sources and files; never the question or the answer), rotated to
// api_audit.jsonl.1 once it grows past KB_API_AUDIT_MAX_BYTES. The views read only the
// tail of the file, backwards in blocks of 65536 bytes, never the whole of it.
//
// The three API settings (KB_API_AUDIT_MAX_BYTES, KB_API_LOG_KEEP, KB_API_LOG_MAX_CHARS)
// are read once, when first used; a value that is not a whole number keeps its default.
//
// Thread-safety: one process-wide lock (audit_mutex in the source) makes the size check,
// the rotation and the append of one line a single step, so lines never interleave and a
// rotation never loses one. Readers take no lock; a line being appended may be skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::auth {

namespace fs = std::filesystem;

inline constexpr const char* AUDIT_FILE = "api_audit.jsonl";
inline constexpr size_t AUDIT_BLOCK = 65536;

struct ApiSettings {
  int64_t audit_max_bytes = 5242880;
  int64_t log_keep = 200;
  int64_t log_max_chars = 200000;
  // From the environment, defaults for what is unset or not a whole number.
  static ApiSettings from_environment();
};
// The settings, read on the first call.
const ApiSettings& api_settings();

// Appends one line {"time", fields in their order (null ones left out)} to the audit log
// of base, rotating first when the file is strictly larger than max_bytes. Never throws:
// a failure prints one "[api_audit]" line.
void audit_log(const fs::path& base, const json& fields, int64_t max_bytes = api_settings().audit_max_bytes);

// The newest `limit` parsable lines of the log, oldest first; blank, cut and damaged lines
// are skipped. A missing file or a read error gives none.
std::vector<json> _read(const fs::path& base, size_t limit);
// The newest `limit` lines, newest first; with a name, the newest `limit` lines of that
// account among the newest max(limit, 500).
json recent(const fs::path& base, size_t limit = 100, const std::string& user = "");
// Per-account totals over the newest `limit` lines of the last `days` days (at least 1):
// [{user, calls, ok, failed, tokens, last, truncated, avg_sec}], latest `last` first.
json summary(const fs::path& base, int days = 7, size_t limit = 5000);
// The same over lines already read, with the cut-off time text (format "%Y-%m-%dT%H:%M:%S").
json summarize(const std::vector<json>& lines, const std::string& since);

}  // namespace kb::auth
