/*
 * Reduces outside names to one component, joins relative paths under a folder and lists a folder's
 * files. The containment checks rest on is_inside, which resolves both paths and compares them;
 * join_inside throws on its answer, while file_names_in reaches it through entry_stays_inside and
 * skips the entry. No state is shared between calls.
 */
#include "core/paths.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>

#include "core/errors.h"

namespace kb::core {

// "a/b\c.txt" gives "c.txt"; "docs/" gives the empty text, as nothing follows the last separator.
std::string last_component_or_empty(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
  if (base.empty() || base == "." || base == "..") return "";
  // Read as unsigned: with a signed char the bytes of UTF-8 names would be negative and count as
  // control characters.
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7F) return "";
  return base;
}

std::string last_component(std::string_view name) {
  std::string base = last_component_or_empty(name);
  if (base.empty()) throw ValueError("invalid name");
  return base;
}

// Whole components are compared, so /data/wiki2 is not inside /data/wiki although the text begins
// alike. A path that cannot be resolved counts as outside.
bool is_inside(const fs::path& folder, const fs::path& candidate) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(fs::absolute(candidate, ec), ec);
  if (ec) return false;
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

bool entry_stays_inside(const fs::path& folder, const fs::path& entry) {
  std::error_code ec;
  const auto status = fs::symlink_status(entry, ec);
  if (ec) return false;
  return !fs::is_symlink(status) || is_inside(folder, entry);
}

std::vector<std::string> file_names_in(const fs::path& folder, bool (*wanted)(std::string_view name),
                                       bool regular_only) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || (wanted && !wanted(name))) continue;
    if (e->d_type == DT_DIR) continue;
    // Only here is the target looked up, as the entry's type does not tell whether it leads to a
    // folder.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      const fs::path entry = folder / name;
      std::error_code ec;
      const fs::file_status target = fs::status(entry, ec);
      if (ec || fs::is_directory(target) || (regular_only && !fs::is_regular_file(target))) continue;
      if (!entry_stays_inside(folder, entry)) continue;
    } else if (regular_only && e->d_type != DT_REG) {
      continue;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

fs::path join_inside(const fs::path& folder, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) throw ValueError("invalid path");
  const fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) throw ValueError("invalid path");
  // For folder /data/w, "../x" resolves to /data/x and is refused, while "a/../b" passes. The
  // joined path is returned as built, not in its resolved form.
  const fs::path joined = folder / rel;
  if (!is_inside(folder, joined)) throw ValueError("invalid path");
  return joined;
}

std::optional<fs::path> request_path(std::string_view sent, const fs::path& home) {
  if (sent.find('\0') != std::string_view::npos) return std::nullopt;
  if (sent.empty() || sent[0] != '~') return fs::path(sent);
  if (sent.size() == 1) return home;
  // The slash is dropped because joining "/docs" to home would replace home. "~bob" falls through
  // and stays a literal name.
  if (sent[1] == '/') return home / sent.substr(2);
  return fs::path(sent);
}

fs::path executable_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fs::current_path();
  buf[n] = '\0';
  return fs::path(buf).parent_path();
}

}  // namespace kb::core
