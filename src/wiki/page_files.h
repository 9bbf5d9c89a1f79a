// Whole-file changes of wiki pages that are not built from one extraction: replacing an
// entity or concept page with a rendered text, creating a summary page by hand, removing
// a page, removing or moving one node page's sub-pages
// (`enrichments/nodes/<folder>/<slug>/<n>.md`); and the index of which node pages link
// which summary. Every writer of these files goes through here (or through ensure_page,
// rewrite_front and write_summary_page), and from here through the change feed of
// page_changes.h (write_page, create_page, remove_page), so the caches over the wiki's
// pages see each change. Removals take regular files and links (as links, never their targets),
// never folders unless named so.
//
// Thread-safety: the functions taking a WikiLock need the held lock of the page's wiki
// folder (wiki_lock.h); the caller keeps it across its whole read-modify-write. The
// others are for callers that hold it too (create_summary_page claims its name by
// creating the file, so it never replaces one even without the lock).
#pragma once

#include <filesystem>
#include <string>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "wiki/page_changes.h"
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

// A new summaries/<slug>.md with the text, claimed by creating it, never by replacing:
// the first free one of <slug>.md, <slug>_2.md, <slug>_3.md, ... (the folder is created
// when missing). Returns the slug claimed. Throws core::ValueError for a slug that is not
// a page name.
std::string create_summary_page(const fs::path& wiki, const std::string& slug, std::string_view text);

// Removes a node page's sub-page folder with its contents (links inside removed as
// links). Returns whether it existed and was removed; false for a folder other than the
// two or a slug that is not a page name.
bool remove_node_subpages(const fs::path& wiki, const std::string& folder, const std::string& slug,
                          std::error_code& ec);

// Which entity and concept pages link each summary page, from one reading of every node
// page, so resets of many entries read each node page once rather than once per entry. A
// page that is gone or no longer links the slug when it is used is the user's to skip.
class BacklinkIndex {
 public:
  explicit BacklinkIndex(const fs::path& wiki);
  // The node pages that linked the summary page, entities first, each in name order.
  std::vector<fs::path> pages_linking(const std::string& summary_slug) const;

 private:
  std::map<std::string, std::vector<fs::path>> by_slug_;
};

// The entity and concept pages that link the summary page now (every node page read).
std::vector<fs::path> pages_linking(const fs::path& wiki, const std::string& summary_slug);

}  // namespace kb::wiki
