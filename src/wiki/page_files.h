// Whole page files of a wiki folder written and removed by the maintenance operations:
// an entity or concept page rewritten from its fields, a page file removed, the node
// sub-pages of an entity or concept page removed, and the index of which entity and
// concept pages link which summary page.
//
// Every change of a page file outside the page writers of this folder goes through here,
// so a reader that keeps track of the pages has one place to hook in. Writes replace
// whole files atomically; removals act on regular files and symbolic links (the link, never
// its target), never on folders unless named so. Callers that read-modify-write hold the
// wiki folder's lock (WikiLock).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "wiki/wiki_lock.h"

namespace kb::wiki {

namespace fs = std::filesystem;

// <folder>/<slug>.md of the held wiki folder ("entities" or "concepts"), written atomically
// (the folder is created when missing). Throws core::ValueError for another folder or a
// slug that is not a page name.
fs::path write_node_page(const WikiLock& held, std::string_view folder, const std::string& slug,
                         std::string_view text);

// A new summaries/<slug>.md with the text, claimed by creating it, never by replacing:
// the first free one of <slug>.md, <slug>_2.md, <slug>_3.md, ... (the folder is created
// when missing). Returns the slug claimed. Throws core::ValueError for a slug that is not
// a page name.
std::string create_summary_page(const fs::path& wiki, const std::string& slug, std::string_view text);

// Removes one page file: a regular file or a symbolic link (as the link). False with ec
// set when it cannot be removed; false with ec clear when there was nothing (or only a
// folder) at that name.
bool remove_page(const fs::path& page, std::error_code& ec);

// The node sub-pages folder enrichments/nodes/<folder>/<slug>/ of an entity or concept page;
// empty when the slug is not a page name or the folder is not one of the two.
fs::path node_subpages_dir(const fs::path& wiki, std::string_view folder, const std::string& slug);
// Removes that folder with its contents (links inside removed as links). Returns whether
// it existed and was removed.
bool remove_node_subpages(const fs::path& wiki, std::string_view folder, const std::string& slug,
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
