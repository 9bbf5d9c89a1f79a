// Whole-file changes of entity and concept pages and of their node sub-pages
// (`enrichments/nodes/<folder>/<slug>/<n>.md`) that are not built from one extraction:
// replacing a page with a rendered text, removing a page, and moving one page's
// sub-pages under another page. Every writer of these files goes through here (or
// through ensure_page and rewrite_front), so whatever keeps track of the wiki's pages
// sees each change.
//
// Thread-safety: each function takes the held lock of the page's wiki folder
// (wiki_lock.h); the caller keeps it across its whole read-modify-write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wiki/wiki_lock.h"

namespace kb::wiki {

namespace fs = std::filesystem;

// <wiki>/<folder>/<slug>.md replaced atomically with the text. folder is "entities" or
// "concepts"; throws core::ValueError for another folder or a slug that is not a page
// name.
fs::path write_node_page(const WikiLock& held, const std::string& folder, const std::string& slug,
                         std::string_view text);

// Removes <wiki>/<folder>/<slug>.md when it is a regular file (a missing page is no
// error). Same checks as write_node_page; throws std::filesystem::filesystem_error when
// the removal fails.
void remove_node_page(const WikiLock& held, const std::string& folder, const std::string& slug);

// One moved sub-page, both paths relative to the wiki folder ("enrichments/nodes/...").
struct MovedSubpage {
  std::string from;
  std::string to;
};

// The folder of a node page's sub-pages.
fs::path node_subpage_dir(const fs::path& wiki, const std::string& folder, const std::string& slug);

// Moves the `*.md` sub-pages of from_slug, in file-name order, into to_slug's sub-page
// folder (created when missing), numbered from the highest number `<n>.md` present there
// + 1. A name is claimed without ever replacing a file: a taken number is skipped. The
// emptied folder of from_slug is removed. Returns the moves in order; throws
// std::filesystem::filesystem_error when a folder cannot be made or a file not moved
// (the moves made so far stay).
std::vector<MovedSubpage> move_node_subpages(const WikiLock& held, const std::string& folder,
                                             const std::string& from_slug, const std::string& to_slug);

}  // namespace kb::wiki
