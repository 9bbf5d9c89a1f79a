// The catalogue of a wiki folder: per page folder (summaries/, entities/, concepts/) what
// the writers look up on every document, kept in memory instead of read from every page
// each time: each page's line of index.md, its first `# ` heading, and the name keys of
// its name and aliases.
//
// A folder's catalogue is read whole at its first use; after that only the pages the
// folder's change feed (page_changes.h) names are read again: our writers name theirs as
// they write, changes behind our back are named once the outside check has looked.
//
// Thread-safety: each folder's catalogue has its own mutex, held while it is brought up
// to date and while a lookup or rendering walks it, never while calling out.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kb::wiki {

namespace fs = std::filesystem;

// The lines index.md lists the folder's pages with, in listing order, each ending in a
// line feed: summaries/ gives the summary form, other folders the node form.
std::string catalogue_index_lines(const fs::path& folder);

// The stem of the first page (in listing order) that has the name key (norm_name) as its
// name or one of its aliases.
std::optional<std::string> catalogue_page_for_name(const fs::path& folder, const std::string& key);

// The stem of the first page (in listing order) whose heading (the text after the first
// line beginning with "# ", trimmed; empty when none) passes the test.
std::optional<std::string> catalogue_first_heading(const fs::path& folder,
                                                   const std::function<bool(const std::string& stem,
                                                                            const std::string& heading)>& test);

// The line of index.md for one page, from its text (exposed for tests).
std::string summary_index_line(const std::string& stem, std::string_view text);
std::string node_index_line(std::string_view folder, const std::string& stem, std::string_view text);

}  // namespace kb::wiki
