// Links where the server writes or reads workspace files. Writers never follow a link:
// every file created, appended to or replaced is opened without following a final
// symbolic link, and what stands at the target must be a regular file (for writes into
// the file itself, one with no other hard link); anything else is refused with a console
// line (WriteRefusedError), never followed and never replaced. The reader of workspace
// files takes a file with other hard links only where that is allowed.
//
// Thread-safety: the functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kb::core {

namespace fs = std::filesystem;

// A write refused because its target is a symbolic link, not a regular file, or a file
// with other hard links: writing there would change a file somewhere else.
class WriteRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How open_for_write treats a file that exists.
enum class WriteMode { append, truncate };

// Opens path for writing (and reading), created with `perms` when missing, without
// following a final symbolic link (O_NOFOLLOW). A link, anything but a regular file, or a
// regular file with more than one hard link is refused: a console line names it and
// WriteRefusedError is thrown. Other failures throw std::runtime_error. Answers the open
// descriptor (close-on-exec), which the caller closes.
int open_for_write(const fs::path& path, WriteMode mode, unsigned perms = 0644);

// Renames `from` over `to` (the last step of every replace, and every move of a file into
// a folder): refused as open_for_write refuses when a link or anything but a regular file
// stands at `to`. A regular file with other hard links is replaced as a name (the other
// names keep their content). Throws std::runtime_error when the rename fails; `from` then
// stays.
void move_into_place(const fs::path& from, const fs::path& to);

// Refuses, as open_for_write does, when a link or anything but a regular file stands at
// path (a file about to be written by a library that opens it by name); nothing there
// passes.
void refuse_link_at(const fs::path& path);

// Whether read_file_inside takes a regular file that has other hard links. Such a file can
// be any file of the same disk the server may read; only the wiki folders allow them.
enum class HardLinks { refuse, allow };

// read_file_inside (files.h) with the hard-link rule given: the two-argument form refuses
// them. Defined with the other readers in files.cpp.
std::string read_file_inside(const fs::path& folder, const fs::path& path, HardLinks links);

}  // namespace kb::core
