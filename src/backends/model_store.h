// The local model store below MODEL_DIR: PyTorch models as folders under pytorch/ (a folder
// counts only with config.json), GGUF models as files in the GGUF roots (the writable
// gguf/ folder first, then the shipped read-only one), possibly split into numbered shards,
// beside multimodal projector files. It lists them, tells which GGUF sets are complete and
// deletes local models.
//
// The name rules are pure functions. ModelStore reads the folders afresh on every call and
// keeps no state of its own; the seams it is given (running models, the running download)
// must be safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::backends {

namespace fs = std::filesystem;

// A numbered shard: "<base>-NNNNN-of-MMMMM.gguf".
struct ShardName {
  std::string base;
  int number = 0;
  int count = 0;
};
// The shard parts of a name; `any_case` matches the ending without regard to case.
std::optional<ShardName> shard_of(const std::string& name, bool any_case);

// A projector: the name less its extension holds "mmproj" (any case) at its start or
// right after "-", "_" or ".".
bool is_mmproj(const std::string& name);

// Whether a name ends in ".gguf", without regard to case.
bool is_gguf_name(const std::string& name);

// The trimmed repository id (blanks and slashes trimmed at both ends) when it holds a "/"
// and every segment is [A-Za-z0-9][A-Za-z0-9._-]* other than "." and ".."; else nothing.
std::optional<std::string> checked_repo_id(const std::string& repo_id);

// Whether a path listed by the hub may be written below a folder: not absolute, no
// backslash, no empty, "." or ".." segment, no control character.
bool is_safe_hub_path(const std::string& path);

// The local folder name of a repository: the part after its last slash, every character
// that is not a letter, a digit, "_", "." or "-" (any script) replaced by "_".
std::string _safe_model_name(const std::string& repo_id);

// The set's base of a shard name (ending matched in any case), else the name less its last
// five characters.
std::string _shard_base(const std::string& file_name);

// Every member of the file's shard set among the repository's names (same base, same
// count, the shard ending; any case), in name order; the file alone when it is no shard.
std::vector<std::string> _shard_siblings(const std::string& file_name, const std::vector<std::string>& repo_files);

// Whether a repository path matches a skip pattern: "*" stands for any run of
// characters, slashes included; the pattern must cover the whole path.
bool matches_pattern(const std::string& path, const std::string& pattern);

// The byte sum of every regular file below a folder (files that vanish while counted are
// skipped); `skip_git` leaves out whatever lies under a folder named ".git".
uint64_t folder_bytes(const fs::path& folder, bool skip_git = false);

struct ModelStoreSeams {
  fs::path model_dir;
  // The GGUF roots, writable first (missing ones left out).
  std::function<std::vector<fs::path>()> gguf_roots;
  // The model the PyTorch child and the llama.cpp child run, when any.
  std::function<std::optional<std::string>()> running_pytorch;
  std::function<std::optional<std::string>()> running_gguf;
  // What the running download writes: a PyTorch folder name, and the GGUF file names it
  // places in the writable folder. Empty when none runs.
  std::function<std::optional<std::string>()> downloading_pytorch;
  std::function<std::vector<std::string>()> downloading_gguf;
};

class ModelStore {
 public:
  explicit ModelStore(ModelStoreSeams seams) : seams_(std::move(seams)) {}

  fs::path pytorch_dir() const { return seams_.model_dir / "pytorch"; }
  fs::path gguf_dir() const { return seams_.model_dir / "gguf"; }

  json list_models() const;
  json list_gguf_models() const;
  json list_mmproj() const;
  std::set<std::string> gguf_complete_names() const;

  // Deletes a local model; {"deleted": [...]}. Throws BiValueError (no name),
  // BiFileNotFoundError (not found), BiRuntimeError (running or being downloaded) and
  // core::ValueError "unknown backend: <backend>".
  json delete_model(const std::string& backend, const std::string& file) const;

 private:
  // Each ".gguf" file directly in the roots, one per name (the first root's wins).
  std::vector<fs::path> gguf_files() const;
  ModelStoreSeams seams_;
};

}  // namespace kb::backends
