// The lock of one wiki folder. Every read-modify-write of a page, index.md or log.md runs
// under the folder's process-wide mutex (core::folder_mutex of the wiki folder path), so
// the build loop, the enrichment loop and the edit routes never lose each other's
// changes. Writers that take the lock themselves have a variant taking a WikiLock for
// callers that already hold it across several steps; the mutex is not recursive, so a
// holder must use those variants.
#pragma once

#include <filesystem>
#include <mutex>

#include "core/files.h"

namespace kb::wiki {

class WikiLock {
 public:
  explicit WikiLock(const std::filesystem::path& wiki) : wiki_(wiki), lock_(core::folder_mutex(wiki)) {}
  WikiLock(const WikiLock&) = delete;
  WikiLock& operator=(const WikiLock&) = delete;
  const std::filesystem::path& wiki() const { return wiki_; }

 private:
  std::filesystem::path wiki_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kb::wiki
