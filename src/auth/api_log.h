// Per-account API records: api_logs/<account folder>/<id>.json in the workspace base
// folder, one file per JSON-format chat call with the request's messages and the whole
// answer, so that an account can see afterwards what the model really answered. Only the
// account that made a call reads its records: every reader compares the stored `user`
// with the caller's name, since different names can share one folder.
//
// Records are written atomically (a listing never reads half of one); each save prunes its
// folder to the newest KB_API_LOG_KEEP records (0 keeps all), deleting regular files only
// and never the record just written.
//
// Thread-safety: no lock; each call writes its own file, and a file a concurrent prune
// removed is skipped by readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kb::auth {

namespace fs = std::filesystem;

inline constexpr const char* API_LOG_DIR = "api_logs";
inline constexpr size_t MESSAGE_MAX_CHARS = 20000;
inline constexpr size_t RECORD_MESSAGES = 12;

// A missing value as empty text, another non-text as its JSON form; a text longer than
// limit characters keeps its first limit ones, a line feed and a note of the full length.
std::string clip(const json& value, size_t limit);
// The account's folder name: A-Z a-z 0-9 _ . - kept, every other character "_", at most
// 64 characters; "_unknown" when that leaves nothing or only dots.
std::string folder_name(std::string_view account);
// "%Y%m%d_%H%M%S_<6 hex digits>" in local time.
std::string record_id(std::time_t now);

struct RequestFacts {
  json messages = json::array();
  std::string ip, lang, format;
  json max_tokens;  // as sent; null when missing
};

struct ResponseFacts {
  std::string text;
  json files = json::array();
  json sources = json::array();
  std::string model, skill;
  json metrics = json::object();
  int status = 200;
  bool ok = true;
  std::string error;
};

struct RecordLimits {
  int64_t keep;
  int64_t max_chars;
  static RecordLimits from_settings();
};

// Writes one record and prunes the folder; the record's id, or the empty text on failure
// (after one "[api_log]" line). Never throws.
std::string save_record(const fs::path& base, const std::string& account, const RequestFacts& request,
                        const ResponseFacts& response, RecordLimits limits = RecordLimits::from_settings());
// Summaries of the account's newest records (at most max(1, min(limit, 500))), newest first.
json listing(const fs::path& base, const std::string& account, int64_t limit = 50);
// The account's record of that id, or nothing.
std::optional<json> read_one(const fs::path& base, const std::string& account, std::string_view id);

}  // namespace kb::auth
