#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "core/links.h"

namespace kb::core {
namespace {

// The name cut to at most `room` bytes on a character boundary.
std::string name_within(std::string name, size_t room) {
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}


constexpr size_t kMaxNameBytes = 255;

std::string unique_suffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << getpid() << '-' << counter.fetch_add(1) << '-' << std::hex << (rng() & 0xFFFFFFFF);
  return s.str();
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Files this large are written past the page cache (O_DIRECT), in whole blocks through an
// aligned buffer: the pages of a replaced file are freed with it, and allocating them
// afresh for every new version costs more than the copy itself.
constexpr size_t kPastCacheFrom = size_t{1} << 20;
constexpr size_t kDirectBlock = 4096;
constexpr size_t kDirectBuffer = size_t{1} << 20;

// The pieces written past the page cache where the file system takes direct writes; the
// tail that is no whole block, and everything where direct writes are refused, the usual
// way. False, having written nothing, when direct writes cannot even be asked for.
bool write_past_cache(int fd, std::span<const std::string_view> pieces, const fs::path& path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  void* mem = nullptr;
  if (::posix_memalign(&mem, kDirectBlock, kDirectBuffer) != 0) return false;
  const std::unique_ptr<char, void (*)(void*)> buf(static_cast<char*>(mem), &std::free);
  if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return false;
  bool direct = true;
  auto usual_way = [&] {
    direct = false;
    ::fcntl(fd, F_SETFL, flags);
  };
  // The first n bytes of the buffer (whole blocks while direct).
  auto drain = [&](size_t n) {
    size_t done = 0;
    while (direct && done < n) {
      const ssize_t w = ::write(fd, buf.get() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EINVAL) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
      if (w > 0) done += static_cast<size_t>(w);
      if (w <= 0 || done % kDirectBlock != 0) usual_way();  // refused, or cut short of a block
    }
    if (done < n) write_all(fd, std::string_view(buf.get() + done, n - done), path);
  };
  size_t fill = 0;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const size_t take = std::min(piece.size(), kDirectBuffer - fill);
      std::memcpy(buf.get() + fill, piece.data(), take);
      fill += take;
      piece.remove_prefix(take);
      if (fill == kDirectBuffer) {
        drain(fill);
        fill = 0;
      }
    }
  }
  const size_t whole = direct ? fill / kDirectBlock * kDirectBlock : 0;
  drain(whole);
  if (direct) usual_way();
  if (fill > whole) write_all(fd, std::string_view(buf.get() + whole, fill - whole), path);
  return true;
}

// The pieces one after the other, up to IOV_MAX of them per system call.
void write_all(int fd, std::span<const std::string_view> pieces, const fs::path& path) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t at = 0;
  while (at < pieces.size()) {
    iov.clear();
    for (size_t i = at; i < pieces.size() && iov.size() < IOV_MAX; ++i)
      if (!pieces[i].empty()) iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
    const size_t taken = std::min(pieces.size() - at, static_cast<size_t>(IOV_MAX));
    size_t left = 0;
    for (const auto& v : iov) left += v.iov_len;
    size_t first = 0;  // the first iovec not yet written whole
    while (left > 0) {
      const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
      }
      left -= static_cast<size_t>(n);
      for (size_t done = static_cast<size_t>(n); done > 0;) {
        const size_t step = std::min(done, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        done -= step;
        if (iov[first].iov_len == 0) ++first;
      }
    }
    at += taken;
  }
}

}  // namespace

fs::path side_file(const fs::path& file, std::string_view suffix) {
  const size_t room = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
  return file.parent_path() / (name_within(file.filename().string(), room) + std::string(suffix));
}

bool is_temp_name(std::string_view file_name) {
  return file_name.size() > 5 && file_name.front() == '.' && file_name.ends_with(".tmp");
}

std::optional<long> temp_name_writer(std::string_view name) {
  if (!is_temp_name(name)) return std::nullopt;
  const std::string_view stem = name.substr(1, name.size() - 5);  // without "." and ".tmp"
  const size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view last = stem.substr(dot + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto hex = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t cut = last.find_first_of("-_", from);
    parts.push_back(last.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  const bool ours = (parts.size() == 3 && last.find('_') == std::string_view::npos && digits(parts[0]) &&
                     digits(parts[1]) && hex(parts[2])) ||
                    (parts.size() == 2 && digits(parts[0]) && digits(parts[1])) ||
                    (parts.size() == 1 && digits(parts[0]));
  if (!ours) return std::nullopt;
  return {std::stol(std::string(parts[0]))};
}

size_t remove_stale_temps(const fs::path& root) {
  size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<long> pid = temp_name_writer(name);
    if (!pid) continue;
    std::error_code fec;
    if (it->is_symlink(fec) || !it->is_regular_file(fec)) continue;
    // A writer that may still be running (this process, a child, another server) keeps it.
    if (*pid == ::getpid() || *pid <= 1 || ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// The data in a uniquely named, flushed temporary file beside path (a name is_temp_name
// recognises); returns its path.
fs::path write_temp_beside(const fs::path& path, std::span<const std::string_view> data, bool owner_only,
                           bool past_cache = false) {
  // The temporary name must fit where the file's own name fits: the name part is cut (on a
  // character boundary) so that the whole stays within the usual 255-byte limit.
  const std::string suffix = "." + unique_suffix() + ".tmp";
  const std::string name = name_within(path.filename().string(), kMaxNameBytes - 1 - suffix.size());
  const fs::path tmp = path.parent_path() / ("." + name + suffix);
  const mode_t mode = owner_only ? 0600 : 0644;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string() + ": " + std::strerror(errno));
  try {
    if (owner_only) ::fchmod(fd, 0600);  // the umask may not narrow it; make sure
    size_t total = 0;
    for (const auto piece : data) total += piece.size();
    if (!past_cache || total < kPastCacheFrom || !write_past_cache(fd, data, tmp)) write_all(fd, data, tmp);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot flush " + tmp.string() + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  return tmp;
}

}  // namespace

namespace {

void replace_with_temp(const fs::path& tmp, const fs::path& path) {
  try {
    move_into_place(tmp, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view data, bool owner_only) {
  replace_with_temp(write_temp_beside(path, std::span(&data, 1), owner_only), path);
}

void atomic_write_pieces(const fs::path& path, std::span<const std::string_view> pieces, bool owner_only) {
  replace_with_temp(write_temp_beside(path, pieces, owner_only, true), path);
}

std::optional<std::string> read_leading_block(const fs::path& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::string line;
  bool in_block = false;
  while (text.size() < max_bytes && std::getline(in, line)) {
    const bool had_newline = !in.eof();
    text += line;
    if (had_newline) text += '\n';
    std::string_view l(line);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    const bool rule = l == "---";
    if (!in_block) {
      if (!rule) break;  // no block: the first line is all
      in_block = true;
    } else if (rule) {
      break;
    }
  }
  if (in.bad()) return std::nullopt;
  return text;
}

void create_private_dir(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), S_IRWXU) == 0) {
    // mkdir applies the umask, which can only take bits away; chmod makes it exact.
    ::chmod(path.c_str(), S_IRWXU);
    return;
  }
  const int err = errno;
  if (err == EEXIST && fs::is_directory(path, ec)) return;
  throw std::runtime_error("cannot create folder " + path.string() + ": " + std::strerror(err));
}

bool create_new_file(const fs::path& path, std::string_view data) {
  const fs::path tmp = write_temp_beside(path, std::span(&data, 1), false);
  // link() fails when the name exists, so the claim and the whole content arrive together
  // and nothing is ever replaced.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(err));
}

namespace {

// The rest of an open file (closed on the way out).
std::string read_open_file(int fd, const fs::path& path) {
  // Sized once from the file's length (read on to the end in case it grew meanwhile):
  // thousands of pages are read without a stream or a growing buffer each.
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) text.resize(static_cast<size_t>(st.st_size) + 1);
  if (text.empty()) text.resize(4096);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

[[noreturn]] void missing(const fs::path& path) {
  throw NotFoundError("No such file or directory: '" + path.string() + "'");
}

// Whether the file open as fd lies inside folder (where folder itself really is).
bool open_file_inside(int fd, const fs::path& folder) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const fs::path real = fs::read_symlink(link, ec);
  if (ec) return false;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  auto r = root.begin();
  auto t = real.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == real.end() || *r != *t) return false;
  return t != real.end();
}

}  // namespace

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::error_code ec;
    if (!fs::exists(path, ec)) missing(path);
    throw std::runtime_error("cannot read " + path.string());
  }
  return read_open_file(fd, path);
}

std::string read_file_inside(const fs::path& folder, const fs::path& path) {
  return read_file_inside(folder, path, HardLinks::refuse);
}

std::string read_file_inside(const fs::path& folder, const fs::path& path, HardLinks links) {
  // An entry of the folder that is no link is inside it whatever the folder's own path
  // leads through; anything else is judged by where the opened file really is, so a link
  // swapped in between a look and the read is caught too.
  const bool entry = path.parent_path() == folder;
  int fd = entry ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (fd < 0 && (!entry || errno == ELOOP)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !open_file_inside(fd, folder)) {
      ::close(fd);
      missing(path);
    }
  }
  if (fd < 0) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) missing(path);
    if (!fs::exists(path, ec)) missing(path);  // a dangling link
    throw std::runtime_error("cannot read " + path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    missing(path);
  }
  if (st.st_nlink > 1 && links == HardLinks::refuse) {
    ::close(fd);
    throw NotFoundError("Refused: '" + path.string() + "' has more than one hard link");
  }
  return read_open_file(fd, path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void append_text(const fs::path& path, std::string_view text) {
  const int fd = open_for_write(path, WriteMode::append);
  struct stat st {};
  std::string prefix;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') prefix = "\n";
  }
  try {
    write_all(fd, prefix + std::string(text), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void copy_keeping_times(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw fs::filesystem_error("cannot copy", from, to, std::error_code(errno, std::generic_category()));
  int out = -1;
  try {
    // Written through a descriptor that follows no link and shares no other file's bytes.
    out = open_for_write(to, WriteMode::truncate);
  } catch (...) {
    ::close(in);
    throw;
  }
  int err = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      // Where the kernel cannot copy between the two, through a buffer.
      std::string buf(size_t{1} << 16, '\0');
      for (;;) {
        const ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        try {
          write_all(out, std::string_view(buf.data(), static_cast<size_t>(r)), to);
        } catch (const std::exception&) {
          err = errno ? errno : EIO;
          break;
        }
      }
      break;
    }
    if (n < 0) err = errno;
    if (n <= 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) throw fs::filesystem_error("cannot copy", from, to, std::error_code(err, std::generic_category()));
  std::error_code ec;
  fs::last_write_time(to, fs::last_write_time(from), ec);
}

void copy_whole(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  const fs::path tmp = write_temp_beside(to, {}, false);
  try {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::last_write_time(tmp, fs::last_write_time(from), ec);
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot flush " + tmp.string() + ": " + std::strerror(err));
    }
    ::close(fd);
    move_into_place(tmp, to);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  (void)fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return 0;
  }
  // remove_all removes a link as the link, at the top and inside the folder alike.
  const std::uintmax_t n = fs::remove_all(path, ec);
  return n == static_cast<std::uintmax_t>(-1) ? 0 : n;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  std::string k = abs.lexically_normal().string();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

std::mutex& folder_mutex(const fs::path& folder) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;  // guarded by table_mutex
  const std::string k = folder_key(folder);
  std::lock_guard<std::mutex> lock(table_mutex);
  auto& slot = table[k];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

PrivateTempDir::PrivateTempDir(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (prefix + "XXXXXX")).string();
  // mkdtemp makes the folder 0700.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder in " + base.string());
  path_ = templ;
}

PrivateTempDir::~PrivateTempDir() {
  std::error_code ec;
  remove_tree(path_, ec);
}

}  // namespace kb::core
