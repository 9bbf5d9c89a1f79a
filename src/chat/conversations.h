// Saved conversations: one JSON file per conversation in chats/<user>/ of the workspace,
// written by the browser's save and read back by its list. The server stores what the
// browser sends and never looks inside the messages.
//
// A file counts as a conversation only when it holds a JSON object whose `messages` is a
// list; other files of the folder are left alone by listing, pruning and deleting. Saves
// replace the file atomically, so a reader never sees half a conversation and the last of
// two overlapping saves wins. Pruning keeps the newest by the `updated` value the server
// wrote (ties by file name), never the conversation just saved.
//
// Thread-safety: nothing is held in memory; every function works on the folder and
// tolerates files that vanish meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::chat {

namespace fs = std::filesystem;

// Whether an id has the form of a conversation id: 1 to 64 of A-Z a-z 0-9 _ -.
bool valid_conversation_id(std::string_view id);
// Whether a user name gives a conversation folder: 1 to 64 of A-Z a-z 0-9 . _ @ -, and
// neither "." nor "..".
bool valid_chat_user(std::string_view user);

// chats/<user> of the workspace base; nothing when the name gives no folder.
std::optional<fs::path> chat_folder(const fs::path& workspace_base, std::string_view user);

// Every conversation of the folder, each with `id` set to its file stem, newest `updated`
// first (a missing value last). A missing folder gives an empty list.
json list_conversations(const fs::path& folder);

struct SaveResult {
  std::string id;
  std::vector<std::string> pruned;
};

// The folder's conversations together would take more than their byte quota.
class QuotaExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes {id, title (cut to 200 characters), messages, updated: now} to <id>.json, then
// prunes to keep conversations (0 or less keeps all). With max_bytes above 0, the saved
// file and the folder's other conversation files may take at most that many bytes
// together; a save beyond it throws QuotaExceeded and writes nothing. Throws
// std::runtime_error when the file cannot be written. The id must be valid.
SaveResult save_conversation(const fs::path& folder, const std::string& id, const std::string& title,
                             const json& messages, int64_t keep, int64_t max_bytes = 0);

// Deletes the oldest conversations beyond keep, never keep_id; returns the removed ids.
// Files that cannot be deleted are skipped.
std::vector<std::string> prune_conversations(const fs::path& folder, int64_t keep, const std::string& keep_id = "");

// Deletes <id>.json; the removed ids ([] when there was none). Throws std::runtime_error
// when the file exists but cannot be deleted.
std::vector<std::string> delete_conversation(const fs::path& folder, const std::string& id);
// Deletes every conversation of the folder; files that cannot be deleted are skipped.
std::vector<std::string> delete_all_conversations(const fs::path& folder);

}  // namespace kb::chat
