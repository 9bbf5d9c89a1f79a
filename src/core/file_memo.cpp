/*
 * Takes a file's stamp from stat and judges whether its times are old enough to rely on.
 */
#include "core/file_memo.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace kb::core {

namespace {

constexpr int64_t kSettleNs = 2'000'000'000;

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{true, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool stamp_settled(const FileStamp& stamp) {
  if (!stamp.exists) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later time counts, since setting the modification time back still moves the change time; a
  // time in the future is unsettled too.
  const int64_t latest = std::max(stamp.modified_ns, stamp.changed_ns);
  return ns_of(now) - latest > kSettleNs;
}

}  // namespace kb::core
