// The catalogue of a wiki folder: per page folder (summaries/, entities/, concepts/) what
// the writers look up on every document, kept in memory instead of read from every page
// each time: each page's line of index.md, its first `# ` heading, and the name keys of
// its name and aliases.
//
// A folder's catalogue is read whole at its first use; after that only the pages the
// folder's change feed (page_changes.h) names are read again: our writers name theirs as
// they write, changes behind our back once their kernel event is handled (or the outside
// check has looked at a folder without a watch).
//
// Thread-safety: each folder's catalogue has its own mutex, held while it is brought up
// to date and while a lookup or rendering walks it, never while calling out (but for the
// heading key functions, which only compute a key, and a name lookup's wait for the
// change feed's watcher, which takes no catalogue's lock). The shared blocks of index
// lines handed out are never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::wiki {

namespace fs = std::filesystem;

// The lines index.md lists the folder's pages with, in listing order, each ending in a
// line feed: summaries/ gives the summary form, other folders the node form. Handed out
// as pieces to be written one after the other (each a run of consecutive lines, kept by
// the catalogue and shared, never changed), so that a large index is never copied whole.
std::vector<std::shared_ptr<const std::string>> catalogue_index_pieces(const fs::path& folder);

// The stem of the first page (in listing order) that has the name key (norm_name) as its
// name or one of its aliases. When the catalogue knows no such page, it makes sure to know
// the pages written behind the server's back before the call (by the watcher catching up
// with the queued kernel events, or without a watch by a look at the folder for pages it
// has not met yet), so a writer never creates a second page for a name a new page holds.
std::optional<std::string> catalogue_page_for_name(const fs::path& folder, const std::string& key);

// The list GET /api/wiki answers for a summaries folder, as JSON text: for every page in
// listing order that keep(file name) allows (every page when keep is empty), {"file": the
// name, "title": its display title (page_title, the stem as fallback)}; a symbolic link
// that leads out of the folder is left out. Only pages changed since the last use are read;
// the whole list (keep empty) stays joined, shared, until a page changes.
std::shared_ptr<const std::string> catalogue_list_json(const fs::path& folder,
                                                      const std::function<bool(const std::string&)>& keep);

// Saves the catalogues of the live wiki folder's page folders (those read so far) in the
// workspace, for the next start, when a folder changed since the last save; answers
// whether it wrote. At a start, a folder's first read takes each saved entry whose page
// still has the stamp (size, time, inode) it was read at as the folder's change feed saw
// it, and reads only the other pages; a saved file that is damaged, of another layout or
// derived otherwise than this build derives entries is ignored (every page read).
// Throws when the file cannot be written.
bool catalogue_save(const fs::path& wiki_dir);

// How many page texts the catalogues have read since the process started.
uint64_t catalogue_pages_read();

// Brings the folder's catalogue up to date (reading only the pages changed since) and its
// index lines joined, so that the next writer's lookup and index.md do not wait for it.
void catalogue_refresh(const fs::path& folder);

// A key of a page heading (a normal form two headings are compared by). A catalogue keeps,
// for each key function asked for, its pages by the key of their heading, so a lookup by
// key reads no other page's entry.
using HeadingKey = std::string (*)(std::string_view heading);

// The stems of the pages (in listing order) whose heading (the text after the first line
// beginning with "# ", trimmed; none when empty) has the non-empty key `key` under `key_of`.
std::vector<std::string> catalogue_pages_with_heading_key(const fs::path& folder, HeadingKey key_of,
                                                          const std::string& key);

// Every catalogue of a folder named `folder_name` (summaries) keeps its pages by heading
// key under key_of from its first read on, and the catalogues read already make theirs
// now: the first lookup by that key then waits for no pass over every page's heading.
void catalogue_keep_heading_key(const std::string& folder_name, HeadingKey key_of);

// The line of index.md for one page, from its text (exposed for tests).
std::string summary_index_line(const std::string& stem, std::string_view text);
std::string node_index_line(std::string_view folder, const std::string& stem, std::string_view text);

}  // namespace kb::wiki
