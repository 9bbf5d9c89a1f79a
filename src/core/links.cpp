/*
 * Opens, checks and renames files so that a write lands only in the file the name itself stands
 * for. open_for_write opens first, judges the open descriptor and only then empties the file;
 * move_into_place checks the target's name before the rename. Refusals from both paths end in
 * refuse_write, which prints a console line and throws.
 */
#include "core/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/console.h"

namespace kb::core {
namespace {

const char* const kIsLink = "它是符號連結";
const char* const kNotPlain = "它不是一般檔案";
const char* const kOtherLinks = "它還有其他硬連結";

[[noreturn]] void refuse_write(const fs::path& path, const std::string& what) {
  say("  [files] 拒絕寫入 " + path.string() + ":" + what + ",不會跟隨也不會取代它");
  throw WriteRefusedError("refused to write " + path.string() + ": " + what);
}

}  // namespace

int open_for_write(const fs::path& path, WriteMode mode, unsigned perms) {
  // O_NONBLOCK keeps a FIFO planted at the name from holding the writer; it changes
  // nothing for a regular file.
  const int flags =
      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (mode == WriteMode::append ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perms));
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) refuse_write(path, kIsLink);
    // Opening a socket gives ENXIO and opening a folder for writing EISDIR; both are refusals, not
    // plain failures.
    if (err == ENXIO || err == EISDIR) refuse_write(path, kNotPlain);
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(err));
  }
  // The descriptor is examined, not the name, so the file checked is the one written even if the
  // name is changed meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(err));
  }
  const char* unfit = !S_ISREG(st.st_mode) ? kNotPlain : st.st_nlink > 1 ? kOtherLinks : nullptr;
  if (unfit) {
    ::close(fd);
    refuse_write(path, unfit);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Emptied only after the checks: O_TRUNC in the open call would wipe a file with other hard
  // links before it could be refused.
  if (mode == WriteMode::truncate && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot empty " + path.string() + ": " + std::strerror(err));
  }
  return fd;
}

void refuse_link_at(const fs::path& path) {
  // lstat looks at the link itself; stat would follow it and the link test could never hold.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) refuse_write(path, kIsLink);
  if (!S_ISREG(st.st_mode)) refuse_write(path, kNotPlain);
}

void move_into_place(const fs::path& from, const fs::path& to) {
  refuse_link_at(to);
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("cannot replace " + to.string() + ": " + std::strerror(errno));
}

}  // namespace kb::core
