// The results of a chunked build's finished calls (one per chunk, one per chapter summary),
// kept beside the staging file as `<name>.md.chunks` so that a build interrupted by a
// restart or a backend outage resumes after the last finished call instead of starting
// again. The build removes the file when it ends (built, or moved to failed/).
//
// Each finished call is one appended JSON line {"key", "value"}; the key is the SHA-256 of
// everything the call depends on (prompts and budget), so a changed staging text or
// prompt never reuses a stale result. A line cut short by a crash is ignored.
//
// Thread-safety: one object per build, used by the build loop's thread only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"

namespace kb::ingest {

namespace fs = std::filesystem;

class ChunkCache {
 public:
  explicit ChunkCache(const fs::path& staging_file);

  // The side file of a staging file.
  static fs::path file_for(const fs::path& staging_file);
  // Removes the side file of a staging file (nothing when it is missing).
  static void remove_for(const fs::path& staging_file);

  // The key of one call.
  static std::string key_of(const std::string& system, const std::string& user, int64_t max_tokens);

  // The stored value of a key, if any (null stands for "no usable object").
  std::optional<json> get(const std::string& key) const;
  // Stores a value; a failing write only costs the resumption.
  void put(const std::string& key, const json& value);

 private:
  fs::path file_;
  std::map<std::string, json> values_;
};

}  // namespace kb::ingest
