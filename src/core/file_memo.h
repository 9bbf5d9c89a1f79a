// A value derived from one small file (the type store, a backend's saved settings), kept
// between uses and derived again only when the file changed, so that a request path that
// consults such a file many times reads and parses it once per change.
//
// A change is seen through the file's stamp: device, inode, size, modification and change
// times, or its absence. An atomic replace gives a new inode; a write in place moves the
// times. The file system's clock ticks coarsely, though, and two writes within one tick
// can leave size and times alike; so a file modified within the last two seconds is not
// trusted and is read at every use until it has been quiet that long.
//
// Thread-safety: FileMemo may be used from any thread; its mutex guards the kept value,
// and the loader runs outside it (two threads may both read a file that just changed).
// The values handed out are shared and immutable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace kb::core {

namespace fs = std::filesystem;

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of whatever is at path (following links); a missing or unreadable path has
// the stamp of absence.
FileStamp file_stamp(const fs::path& path);

// Whether a value read at this stamp can be kept: true for an absent file, else when the
// file was last modified or changed more than two seconds ago.
bool stamp_settled(const FileStamp& stamp);

template <typename T>
class FileMemo {
 public:
  // load(path) -> the value; whatever it throws reaches the caller and nothing is kept.
  using Loader = std::function<T(const fs::path&)>;
  explicit FileMemo(Loader load) : load_(std::move(load)) {}

  // The value of the file at path as it is now. One path is kept; another replaces it.
  std::shared_ptr<const T> get(const fs::path& path) {
    // Taken before the read: a change during the read leaves a stamp that differs.
    const FileStamp stamp = file_stamp(path);
    {
      std::lock_guard lock(mutex_);
      if (value_ && settled_ && path_ == path && stamp_ == stamp) return value_;
    }
    auto value = std::make_shared<const T>(load_(path));
    std::lock_guard lock(mutex_);
    path_ = path;
    stamp_ = stamp;
    settled_ = stamp_settled(stamp);
    value_ = value;
    return value;
  }

 private:
  const Loader load_;
  std::mutex mutex_;
  // Guarded by mutex_: the value read from path_ at stamp_.
  fs::path path_;
  FileStamp stamp_;
  bool settled_ = false;
  std::shared_ptr<const T> value_;
};

}  // namespace kb::core
