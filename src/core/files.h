// File helpers: the one atomic replace of a file's content, reading whole files,
// appending text, private temporary folders, and the process-wide lock of a folder.
//
// Thread-safety: the functions are safe to call from any thread. Two writers replacing
// one file concurrently each replace it whole; the later rename wins and no reader ever
// sees a mixture. Read-modify-write sequences take the folder's mutex (folder_mutex).
#pragma once

#include <filesystem>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kb::core {

namespace fs = std::filesystem;

// Writes data to a uniquely named temporary file in the same folder (a dot-name ending in
// ".tmp", which no listing or worker loop picks up), flushes it, then renames it over path
// (move_into_place, links.h: a link there is refused). owner_only creates the temporary
// file with mode 0600 before the first byte (secrets). The folder must exist. Throws
// std::runtime_error on failure; the old content then stays in place.
void atomic_write(const fs::path& path, std::string_view data, bool owner_only = false);
// The same for data given as pieces written one after the other, without joining them
// first (a file of many megabytes kept in parts by its writer). A large file is written
// past the page cache where the file system allows: for files the program does not read
// back soon.
void atomic_write_pieces(const fs::path& path, std::span<const std::string_view> pieces, bool owner_only = false);

// The leading block of a text file as read_file would give its start: when the file begins
// with a "---" line, everything through the next "---" line (at most max_bytes); else its
// first line. Reads only that much, however large the file; nothing when the file is
// missing or unreadable.
std::optional<std::string> read_leading_block(const fs::path& path, size_t max_bytes = 1 << 20);

// Creates a folder readable by the server's account only (0700, whatever the umask), and
// the missing folders above it as usual; a folder that exists is left as it is. Throws
// std::runtime_error when it cannot be created.
void create_private_dir(const fs::path& path);

// Creates path with the whole data, never replacing: the data goes to a temporary file
// first, which is then linked under the name. Returns false (and writes nothing) when the
// name is taken; throws std::runtime_error on other failures. The folder must exist.
bool create_new_file(const fs::path& path, std::string_view data);

// The whole content of a file; throws NotFoundError when it does not exist and
// std::runtime_error when it cannot be read.
std::string read_file(const fs::path& path);
// The content, or nothing when the file is absent or unreadable.
std::optional<std::string> read_file_if_exists(const fs::path& path);
// The content of a regular file inside folder: a symbolic link (of the file or a folder
// between) leading out of it, or a file with other hard links (links.h), reads as missing
// (NotFoundError), as for the views; std::runtime_error when it cannot be read. The one
// reader of workspace files that come from a listing or from page text.
std::string read_file_inside(const fs::path& folder, const fs::path& path);

// Appends text to a file (created when missing; opened as links.h's open_for_write). When
// the file is not empty and does not end in a line feed, a line feed is written first.
void append_text(const fs::path& path, std::string_view text);

// Copies a file over `to` (creating its folder; a link at `to` is refused, links.h),
// keeping the modification time. Throws std::filesystem::filesystem_error.
void copy_keeping_times(const fs::path& from, const fs::path& to);
// As copy_keeping_times, but the copy appears whole or not at all: it is written to a
// temporary name beside `to` (one is_temp_name recognises), flushed, then renamed over
// `to`. Backups that an interruption must never leave half-written use it. Throws
// std::runtime_error or std::filesystem::filesystem_error; `to` then stays as it was.
void copy_whole(const fs::path& from, const fs::path& to);
// Removes what stands at path: a folder with everything inside it, or a file or symbolic
// link as itself. Links are never followed, neither at path nor inside the folder, so
// nothing outside it is touched. Returns the number of entries removed (0 when there was
// nothing); ec is set when a removal failed.
std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec);
// Whether the path is a regular file; never throws.
bool is_file(const fs::path& path);

// A folder's absolute, lexically normalised path without a trailing separator: the key of
// per-folder tables (locks, change feeds, catalogues).
std::string folder_key(const fs::path& folder);

// The one mutex of a folder (by its folder_key), for the whole process.
std::mutex& folder_mutex(const fs::path& folder);

// Whether a temporary name written by atomic_write.
bool is_temp_name(std::string_view file_name);
// The id of the process that wrote a temporary file of this server, read from its name:
// a dot-name whose last part before ".tmp" is "<pid>-<n>-<hex>" (atomic_write, copy_whole),
// "<pid>-<n>", "<pid>_<n>" or "<pid>" (the other writers of temporaries beside their
// target). Nothing for any other name.
std::optional<long> temp_name_writer(std::string_view file_name);
// Removes, below root (links never followed), the temporary files that a process of this
// server left when it ended before the rename: names temp_name_writer recognises whose
// writer is no longer running. Returns how many were removed; never throws.
size_t remove_stale_temps(const fs::path& root);

// The file that sits beside `file` under its name plus `suffix` ("x.md" + ".retry"). A
// name too long for the file system's 255-byte limit with the suffix is cut (on a character
// boundary) so the side file can always be written; the same file always gives the same
// side file.
fs::path side_file(const fs::path& file, std::string_view suffix);

// A folder only this process's user can enter, made under the system's temporary folder
// (TMPDIR) as "<prefix>XXXXXX", removed with everything inside it when the object goes.
// Throws std::runtime_error when it cannot be made.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(const std::string& prefix);
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace kb::core
