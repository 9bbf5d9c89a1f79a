/*
 * Keeps finished call results in a map backed by a side file that grows by appending: the
 * constructor replays the file, put updates both, and get reads the map alone.
 */
#include "ingest/chunk_cache.h"

#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::ingest {

fs::path ChunkCache::file_for(const fs::path& staging_file) { return core::side_file(staging_file, ".chunks"); }

void ChunkCache::remove_for(const fs::path& staging_file) {
  // The error code overload reports a failed removal in ec, which is ignored, instead of throwing.
  std::error_code ec;
  fs::remove(file_for(staging_file), ec);
}

ChunkCache::ChunkCache(const fs::path& staging_file) : file_(file_for(staging_file)) {
  const auto text = core::read_file_if_exists(file_);
  if (!text) return;
  for (const auto& line : core::split(*text, "\n")) {
    auto rec = core::try_parse_json(line);
    if (!rec || !rec->is_object()) continue;
    auto key = rec->find("key");
    auto value = rec->find("value");
    if (key == rec->end() || !key->is_string() || value == rec->end()) continue;
    // Lines are replayed in file order, so the later one wins when a key was stored twice.
    values_[key->get<std::string>()] = *value;
  }
}

std::string ChunkCache::key_of(const std::string& system, const std::string& user, int64_t max_tokens) {
  // The parts joined by a unit separator, which prompts do not carry.
  return core::sha256_hex(system + '\x1f' + user + '\x1f' + std::to_string(max_tokens));
}

std::optional<json> ChunkCache::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ChunkCache::put(const std::string& key, const json& value) {
  // The map comes first, so this build can still read the value when the append throws.
  values_[key] = value;
  try {
    core::append_text(file_, core::dump_compact(json{{"key", key}, {"value", value}}) + "\n");
  } catch (const std::exception&) {
  }
}

}  // namespace kb::ingest
