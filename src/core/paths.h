// Input that becomes a path. Every name taken from a request, a file, a page, a model or
// the hub passes last_component; every join of outside input into a folder is checked
// with join_inside, which compares canonical paths component by component.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::core {

namespace fs = std::filesystem;

// The last path component of a name, split on both '/' and '\'. Throws ValueError
// "invalid name" for an empty result, ".", "..", or one holding NUL or a control character.
std::string last_component(std::string_view name);
// As last_component, but gives the empty text instead of throwing.
std::string last_component_or_empty(std::string_view name);

// Whether candidate lies inside folder (or is folder itself), after resolving symbolic
// links of both as far as they exist.
bool is_inside(const fs::path& folder, const fs::path& candidate);

// Whether an entry of a folder may be listed or read as workspace content: it is no
// symbolic link, or a link that resolves inside that folder. Every listing and read of
// workspace content applies this one rule.
bool entry_stays_inside(const fs::path& folder, const fs::path& entry);

// The names of a folder's entries that are no folder (a link counts as what it points
// at), unsorted, with entry_stays_inside applied, from one directory read: the entry's own
// type tells a file from a folder or link, so only links (and entries whose type the file
// system does not give) are looked at. `wanted` filters names before any look;
// `regular_only` keeps regular files alone. A missing or unreadable folder lists nothing.
std::vector<std::string> file_names_in(const fs::path& folder, bool (*wanted)(std::string_view name) = nullptr,
                                       bool regular_only = false);

// folder / relative, refused with ValueError "invalid path" when the relative part is
// absolute, holds NUL, or when the result (links resolved) leaves the folder.
fs::path join_inside(const fs::path& folder, std::string_view relative);

// A path of the server's own disk sent in a request, "~" or a leading "~/" standing for
// `home`. Nothing when it holds NUL: no file name can, and the system would read the path
// only up to it (a request for "/tmp<NUL>/etc" would act on /tmp). Every route that takes
// such a path passes it through here before using it.
std::optional<fs::path> request_path(std::string_view sent, const fs::path& home);

// The folder of the running executable.
fs::path executable_dir();

}  // namespace kb::core
