// What a cache derives from each page of one folder, kept up to date by the folder's
// change feed (page_changes.h): the first use reads every page, later uses read again only
// the pages the feed names. For caches over many pages (the chat's overview and product
// pages) that would otherwise read the whole folder after every change.
//
// Thread-safety: one mutex guards the values; the loader runs under it, so it must not
// call back into the same memo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/paths.h"
#include "wiki/folders.h"
#include "wiki/page_changes.h"

namespace kb::wiki {

template <typename T>
class PageMemo {
 public:
  // load(page path) -> the value kept for that page.
  using Loader = std::function<T(const std::filesystem::path&)>;
  explicit PageMemo(Loader load) : load_(std::move(load)) {}

  // Runs fn(values by file name, in listing order) over the folder's pages, up to date.
  // Another folder than the last one's replaces the values.
  template <typename Fn>
  void with_values(const std::filesystem::path& folder, Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (folder != folder_) {
      folder_ = folder;
      generation_ = 0;
      values_.clear();
    }
    if (folder_generation(folder_) != generation_) {
      const FolderChanges changes = changes_since(folder_, generation_);
      if (changes.whole) {
        values_.clear();
        for (const auto& page : list_pages(folder_)) values_.emplace(page.filename().string(), load_(page));
      } else {
        for (const auto& name : changes.names) {
          values_.erase(name);
          std::error_code ec;
          if (std::filesystem::is_regular_file(folder_ / name, ec) && core::entry_stays_inside(folder_, folder_ / name))
            values_.emplace(name, load_(folder_ / name));
        }
      }
      generation_ = changes.generation;
    }
    fn(values_);
  }

 private:
  const Loader load_;
  std::mutex mutex_;
  // Guarded by mutex_: the values of folder_'s pages as of its generation_ (0: none read).
  std::filesystem::path folder_;
  uint64_t generation_ = 0;
  std::map<std::string, T> values_;
};

}  // namespace kb::wiki
