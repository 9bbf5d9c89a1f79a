// What a cache derives from each page of one folder, kept up to date by the folder's
// change feed (page_changes.h): the first use reads every page, later uses read again only
// the pages the feed names. For caches over many pages (the chat's overview and product
// pages) that would otherwise read the whole folder after every change.
//
// The values can outlive the process: `stamped` hands them out with the stamp (size, time,
// inode) each page had when it was read, and `offer` takes such values back (from a file
// saved by an earlier start); the next whole read then takes the offered value of every
// page whose stamp is still the same instead of reading the page.
//
// A memo can also keep an index over its values (the pages of each document type, the
// pages that have a value at all, a running total), told of every value added and removed,
// so that a question about many pages is answered from the index instead of a walk over
// every value.
//
// Thread-safety: one mutex guards the values and the index; the loader runs under it, so
// it must not call back into the same memo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/paths.h"
#include "wiki/folders.h"
#include "wiki/page_changes.h"

namespace kb::wiki {

// The index of a memo that keeps none. An index type has add(name, value) and
// remove(name, value), called for every value as it enters and leaves the memo, and
// starts empty when default-made.
template <typename T>
struct NoPageIndex {
  void add(const std::string&, const T&) {}
  void remove(const std::string&, const T&) {}
};

template <typename T, typename Index = NoPageIndex<T>>
class PageMemo {
 public:
  // load(page path) -> the value kept for that page.
  using Loader = std::function<T(const std::filesystem::path&)>;
  // Values by file name with the stamp of the page each was read from.
  using Stamped = std::map<std::string, std::pair<PageStamp, T>>;
  explicit PageMemo(Loader load) : load_(std::move(load)) {}

  // Runs fn(values by file name, in listing order) over the folder's pages, up to date.
  // Another folder than the last one's replaces the values.
  template <typename Fn>
  void with_values(const std::filesystem::path& folder, Fn&& fn) {
    std::lock_guard lock(mutex_);
    bring_up_to_date(folder);
    fn(values_);
  }

  // Runs fn(values by file name, the index over them) over the folder's pages, up to date.
  template <typename Fn>
  void with_index(const std::filesystem::path& folder, Fn&& fn) {
    std::lock_guard lock(mutex_);
    bring_up_to_date(folder);
    fn(std::as_const(values_), std::as_const(index_));
  }

  // Runs fn(each, count, the folder's generation they are up to date with), where
  // each(visit) calls visit(name, stamp, value) for the `count` values read from a page
  // that had a stamp, in name order. Nothing is copied: fn runs under the memo's lock.
  template <typename Fn>
  void stamped(const std::filesystem::path& folder, Fn&& fn) {
    std::lock_guard lock(mutex_);
    bring_up_to_date(folder);
    // Both maps are in name order, and every stamp's page has a value unless its load
    // failed: one walk through both.
    const auto each = [this](auto&& visit) {
      auto v = values_.cbegin();
      for (const auto& [name, stamp] : stamps_) {
        while (v != values_.cend() && v->first < name) ++v;
        if (v == values_.cend()) return;
        if (v->first == name) visit(name, stamp, v->second);
      }
    };
    size_t count = 0;
    each([&](const std::string&, const PageStamp&, const T&) { ++count; });
    fn(each, count, generation_);
  }

  // Values kept from an earlier read of the folder, for its next whole read (ignored when
  // the folder has been read already).
  void offer(const std::filesystem::path& folder, Stamped saved) {
    std::lock_guard lock(mutex_);
    if (folder == folder_ && generation_ != 0) return;
    offered_folder_ = folder;
    offered_ = std::move(saved);
  }

 private:
  // Caller holds mutex_.
  void bring_up_to_date(const std::filesystem::path& folder) {
    if (folder != folder_) {
      folder_ = folder;
      generation_ = 0;
      clear();
    }
    if (folder_generation(folder_) == generation_) return;
    const FolderChanges changes = changes_since(folder_, generation_);
    if (changes.whole) {
      clear();
      if (offered_folder_ != folder_) offered_.clear();
      for (const auto& [name, stamp] : folder_page_stamps(folder_)) take(name, stamp);
      offered_.clear();
    } else {
      for (const auto& name : changes.names) {
        erase(name);
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder_ / name, ec) && core::entry_stays_inside(folder_, folder_ / name))
          take(name, folder_page_stamp(folder_, name));
      }
    }
    generation_ = changes.generation;
  }

  // Caller holds mutex_. The stamp (the feed's, none when it knows no such page) is taken
  // before the read: a change during the read leaves a stamp that differs from the page's
  // next one, so the value is never kept past it.
  void take(const std::string& name, const std::optional<PageStamp>& stamp) {
    if (stamp) {
      auto it = offered_.find(name);
      if (it != offered_.end() && it->second.first == *stamp) {
        stamps_.emplace(name, *stamp);
        add(name, std::move(it->second.second));
        return;
      }
      stamps_.emplace(name, *stamp);
    }
    add(name, load_(folder_ / name));
  }

  // Caller holds mutex_: the value and the index change together.
  void add(const std::string& name, T value) {
    const auto [it, added] = values_.emplace(name, std::move(value));
    if (added) index_.add(it->first, it->second);
  }
  void erase(const std::string& name) {
    stamps_.erase(name);
    auto it = values_.find(name);
    if (it == values_.end()) return;
    index_.remove(it->first, it->second);
    values_.erase(it);
  }
  void clear() {
    values_.clear();
    stamps_.clear();
    index_ = Index{};
  }

  const Loader load_;
  std::mutex mutex_;
  // Guarded by mutex_: the values of folder_'s pages as of its generation_ (0: none read),
  // the index over them, the stamps they were read at, and the values offered for the next
  // whole read.
  std::filesystem::path folder_;
  uint64_t generation_ = 0;
  std::map<std::string, T> values_;
  Index index_;
  std::map<std::string, PageStamp> stamps_;
  std::filesystem::path offered_folder_;
  Stamped offered_;
};

}  // namespace kb::wiki
