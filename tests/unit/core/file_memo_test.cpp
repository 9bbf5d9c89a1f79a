#include "core/file_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/files.h"
#include "support.h"

using namespace kb::core;
using kb::test::TempDir;
using kb::test::write_file;

namespace {

using namespace std::chrono_literals;

// Puts a file's modification time back to what an earlier stat saw.
void restore_time(const fs::path& path, const struct stat& before) {
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A memo over a file's text that counts its reads.
struct CountingMemo {
  std::atomic<int> reads{0};
  FileMemo<std::string> memo{[this](const fs::path& p) {
    ++reads;
    return read_file_if_exists(p).value_or("<none>");
  }};
};

}  // namespace

TEST(FileMemo, FollowsEveryKindOfChange) {
  TempDir tmp;
  const fs::path file = tmp / "store.json";
  CountingMemo m;

  // Absent: the absence is kept, and the file's creation is seen at once.
  EXPECT_EQ(*m.memo.get(file), "<none>");
  EXPECT_EQ(*m.memo.get(file), "<none>");
  EXPECT_EQ(m.reads, 1);
  write_file(file, "one");
  EXPECT_EQ(*m.memo.get(file), "one");

  // Just written: two rewrites of the same length within the clock's tick are both seen.
  write_file(file, "two");
  EXPECT_EQ(*m.memo.get(file), "two");
  write_file(file, "six");
  EXPECT_EQ(*m.memo.get(file), "six");

  // Settled (left alone past the two seconds): read once however often it is asked for.
  std::this_thread::sleep_for(2100ms);
  const int before = m.reads;
  const auto kept = m.memo.get(file);
  EXPECT_EQ(*kept, "six");
  EXPECT_EQ(m.memo.get(file).get(), kept.get());
  EXPECT_EQ(m.reads, before + 1);

  // A rewrite in place of the same length, its old modification time put back, still moves
  // the change time.
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  write_file(file, "ten");
  restore_time(file, old);
  EXPECT_EQ(*m.memo.get(file), "ten");
  // An atomic replace gives a new inode, a removal the absence.
  atomic_write(file, "new");
  EXPECT_EQ(*m.memo.get(file), "new");
  fs::remove(file);
  EXPECT_EQ(*m.memo.get(file), "<none>");

  // Another path replaces the kept one.
  const fs::path other = tmp / "other.json";
  write_file(other, "other");
  EXPECT_EQ(*m.memo.get(other), "other");
}

TEST(FileMemo, AFailedReadKeepsNothing) {
  TempDir tmp;
  const fs::path file = tmp / "store.json";
  write_file(file, "x");
  int calls = 0;
  FileMemo<int> memo([&](const fs::path&) -> int {
    if (++calls == 1) throw std::runtime_error("busy");
    return calls;
  });
  EXPECT_THROW(memo.get(file), std::runtime_error);
  EXPECT_EQ(*memo.get(file), 2);
}
