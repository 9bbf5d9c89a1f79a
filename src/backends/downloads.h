// Model downloads from the hub into the local model store: one at a time for both kinds
// together, each on a worker thread of its own with a progress thread beside it, and the
// one DownloadState record the admin screens poll.
//
// Locks: start_lock_ makes the test "is a download running" and the switch to
// "downloading" one step (held from the busy test through the file listing until the
// state is set). The state record has its own mutex, held only for whole reads and
// writes, so a status read never waits on a start or on the hub. The workers share the
// state through a shared pointer and may outlive a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::backends {

namespace fs = std::filesystem;

// The files a PyTorch download never fetches.
const std::vector<std::string>& SKIP_PATTERNS();

struct DownloadOptions {
  // MODEL_DIR, read at each use; settings::current() when empty.
  std::function<fs::path()> model_dir;
  std::chrono::milliseconds poll{2000};
  // Free bytes of the volume of MODEL_DIR, nothing when unreadable; the volume's own when
  // empty.
  std::function<std::optional<uint64_t>(const fs::path&)> free_space;
};

class Downloads {
 public:
  explicit Downloads(DownloadOptions options = {});

  // A copy of the DownloadState: status, repo, name, percent, total_gb, downloaded_gb,
  // error, then downloaded_bytes, total_bytes, speed_mb_s, error_en.
  json download_status() const;

  // Each throws core::BiValueError or core::BiRuntimeError for its refusals, before any
  // state changes or any byte is written; list_gguf_repo_files and start_gguf_download
  // let a HubError of the file list through unchanged.
  json start_download(const std::string& repo_id, const std::string& token);
  json list_gguf_repo_files(const std::string& repo_id, const std::string& token);
  json start_gguf_download(const std::string& repo_id, const std::string& file_name, const std::string& token);

  // While a download runs: the PyTorch folder it writes, or the GGUF file names it places.
  std::optional<std::string> downloading_pytorch() const;
  std::vector<std::string> downloading_gguf() const;

  // Tests: waits until no download runs (at most `limit`); false when one still does.
  bool wait_until_idle(std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  fs::path model_dir() const;
  DownloadOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kb::backends
