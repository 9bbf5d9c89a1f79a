/*
 * Keeps conversations as JSON files in a folder, with the folder itself as the only state.
 * Listing, pruning and deleting all go through one reader that parses the candidate files, so they
 * agree on what counts as a conversation; the byte quota goes by file name and size alone, so
 * unparsable files count too. A save checks the id and the quota before it touches the folder, and
 * prunes last, when the new file is already in place.
 */
#include "chat/conversations.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::chat {

namespace {

// Spelled-out ranges keep the answer independent of the locale, and the bytes of non-ASCII UTF-8
// characters fail it.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct Stored {
  std::string id;    // file stem
  fs::path path;
  json record;       // the parsed conversation
  // Stays empty when the file has no string there, which the sort treats as missing.
  std::string updated;
};

// The conversations of a folder (regular "*.json" files that parse to an object with a
// `messages` list), in file-name order.
std::vector<Stored> read_folder(const fs::path& folder) {
  std::vector<Stored> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<fs::path> files;
  // An error during the walk ends it, and the files found so far are still used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (core::is_temp_name(name)) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    files.push_back(p);
  }
  // Directory order is unspecified, so sorting the paths makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    auto text = core::read_file_if_exists(p);
    if (!text) continue;
    auto parsed = core::try_parse_json(*text);
    if (!parsed || !parsed->is_object()) continue;
    auto m = parsed->find("messages");
    if (m == parsed->end() || !m->is_array()) continue;
    Stored s;
    s.id = p.stem().string();
    s.path = p;
    auto u = parsed->find("updated");
    if (u != parsed->end() && u->is_string()) s.updated = u->get<std::string>();
    // Moved last, because `m` and `u` point into the parsed object.
    s.record = std::move(*parsed);
    out.push_back(std::move(s));
  }
  return out;
}

// Newest `updated` first; equal values (and missing ones, last) by file name.
void sort_newest_first(std::vector<Stored>& items) {
  // Times are compared as text, so "2024-05-02" comes before "2024-05-01".
  std::stable_sort(items.begin(), items.end(), [](const Stored& a, const Stored& b) {
    const bool a_missing = a.updated.empty(), b_missing = b.updated.empty();
    if (a_missing != b_missing) return b_missing;
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.path.filename() < b.path.filename();
  });
}

// The bytes of the folder's conversation files other than `except` (by file name).
int64_t bytes_of_others(const fs::path& folder, const std::string& except) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The excepted file is the one a save is about to replace, so its old size must not count.
    // With a limit of 100, others at 60, an old file of 30 and a new text of 40, the sum is 100
    // and the save passes.
    if (name == except || !name.ends_with(".json") || core::is_temp_name(name)) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    if (!fec) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace

// The id becomes a file name, so neither a dot nor a path separator may pass.
bool valid_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), id_char);
}

// Dots are allowed here, so the two special directory names need their own test: ".." would turn
// chats/<user> into the workspace base.
bool valid_chat_user(std::string_view user) {
  if (user.empty() || user.size() > 64 || user == "." || user == "..") return false;
  return std::all_of(user.begin(), user.end(), [](char c) { return id_char(c) || c == '.' || c == '@'; });
}

std::optional<fs::path> chat_folder(const fs::path& workspace_base, std::string_view user) {
  if (!valid_chat_user(user)) return std::nullopt;
  return workspace_base / "chats" / std::string(user);
}

json list_conversations(const fs::path& folder) {
  auto items = read_folder(folder);
  sort_newest_first(items);
  json out = json::array();
  for (auto& s : items) {
    // The file stem replaces any id stored inside, so the id a caller gets leads back to this
    // file.
    s.record["id"] = s.id;
    out.push_back(std::move(s.record));
  }
  return out;
}

SaveResult save_conversation(const fs::path& folder, const std::string& id, const std::string& title,
                             const json& messages, int64_t keep, int64_t max_bytes) {
  if (!valid_conversation_id(id)) throw std::invalid_argument("malformed conversation id");
  const json record = {{"id", id}, {"title", core::cp_prefix(title, 200)}, {"messages", messages},
                       {"updated", core::now_iso()}};
  const std::string text = core::dump_compact(record);
  if (max_bytes > 0 && static_cast<int64_t>(text.size()) + bytes_of_others(folder, id + ".json") > max_bytes)
    throw QuotaExceeded("the conversations would take more than " + std::to_string(max_bytes) + " bytes");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error(ec.message());
  core::atomic_write(folder / (id + ".json"), text);
  return SaveResult{id, prune_conversations(folder, keep, id)};
}

std::vector<std::string> prune_conversations(const fs::path& folder, int64_t keep, const std::string& keep_id) {
  std::vector<std::string> removed;
  if (keep <= 0) return removed;
  auto items = read_folder(folder);
  if (static_cast<int64_t>(items.size()) <= keep) return removed;
  sort_newest_first(items);
  // The conversation just saved stays whatever its time says (a clock set back).
  auto kept = std::find_if(items.begin(), items.end(), [&](const Stored& s) { return s.id == keep_id; });
  // The saved conversation takes one of the places. With keep 3 and five files, four remain after
  // the erase and room is 2, so indexes 2 and 3 go and three files stay. Without a match for
  // keep_id, room stays 3.
  int64_t room = keep;
  if (kept != items.end()) {
    items.erase(kept);
    --room;
  }
  for (size_t i = static_cast<size_t>(std::max<int64_t>(room, 0)); i < items.size(); ++i) {
    std::error_code ec;
    // Remove gives false for a file already gone, so only ids deleted by this call are reported.
    if (fs::remove(items[i].path, ec) && !ec) removed.push_back(items[i].id);
  }
  return removed;
}

std::vector<std::string> delete_conversation(const fs::path& folder, const std::string& id) {
  if (!valid_conversation_id(id)) throw std::invalid_argument("malformed conversation id");
  const fs::path path = folder / (id + ".json");
  std::error_code ec;
  // Looks at the entry itself without following it, so a symbolic link is refused as not regular.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  if (!fs::is_regular_file(status)) throw std::runtime_error("not a regular file");
  if (!fs::remove(path, ec) || ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    throw std::runtime_error(ec ? ec.message() : "not removed");
  }
  return {id};
}

std::vector<std::string> delete_all_conversations(const fs::path& folder) {
  std::vector<std::string> removed;
  for (const auto& s : read_folder(folder)) {
    std::error_code ec;
    if (fs::remove(s.path, ec) && !ec) removed.push_back(s.id);
  }
  return removed;
}

}  // namespace kb::chat
