// Which pages of a folder changed: a generation counter per page folder (summaries/,
// entities/, concepts/, enrichments/ of a wiki folder, and the staging folder), with the
// names of the pages each step changed, so that caches over many pages (the chunk index,
// the catalogue behind index.md) re-read only the pages that changed instead of listing and
// stat-ing the whole folder on every use.
//
// Two sources feed it. Our own writers go through write_page and remove_page (or call
// note_page_changed after writing a page some other way), which bump the folder's
// generation at once. Changes made behind the server's back (an editor, a copy into the
// folder) are told by the kernel: each folder in use has an inotify watch, and an event
// naming a page makes the page be looked at (its size, time and inode compared with the
// last look, so our own writes, already noted, step nothing twice). A folder without a
// watch (KB_WIKI_EVENTS=0, the kernel's limit of watches reached, the folder missing or
// moved away) is looked at whole once per KB_WIKI_CHECK_MS (default 30000 ms) by a
// background thread, which also sets its watch again when it can; a watched folder costs
// that thread one stat of the folder itself. A reader that must not miss an outside change
// made just before it (the catalogue's lookup of a name it does not know) waits for the
// watcher to handle the events queued so far instead of listing the folder. With
// KB_WIKI_CHECK_MS 0 there are no threads and every folder_generation call looks (for
// tests and tools that write files directly and read at once).
//
// Pages are the listing's pages: names ending in ".md" (longer than that), not beginning
// with a dot, regular files. A folder of other files (the kept source documents) has a
// feed of its own, asked for with Entries::files: every regular file but the temporary
// ones (core::is_temp_name), told by events and looks alike; our writers note nothing
// there.
//
// Thread-safety: every function may be called from any thread. The table of folders has
// its own mutex; each folder's page stamps and change log have the folder's mutex, and its
// generation is atomic, so reading a generation never waits for a look at the disk (but
// for a folder's first use, which makes its first look one folder at a time: a second
// thread wanting the same folder meanwhile waits for that look instead of making its own).
// The watches have the watcher's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kb::wiki {

namespace fs = std::filesystem;

// What a folder's feed follows: its pages, or all its files.
enum class Entries { pages, files };

// What changed in a folder since an earlier generation.
struct FolderChanges {
  uint64_t generation = 0;  // the folder's generation the names lead up to
  bool whole = false;       // the earlier generation is unknown or too old: read the folder whole
  std::vector<std::string> names;  // file names of changed, added or removed pages, sorted, distinct
};

// The folder's current generation (at least 1). The first call for a folder looks at it.
uint64_t folder_generation(const fs::path& folder, Entries entries = Entries::pages);
// The same with every change made to the folder before the call in it: the watcher has
// caught up with the kernel's events when the folder is watched, else the folder is looked
// at whole now. For a reader that must see an outside change made just before it.
uint64_t folder_generation_now(const fs::path& folder, Entries entries = Entries::pages);

// The changes since `since` (0: none known, so whole).
FolderChanges changes_since(const fs::path& folder, uint64_t since, Entries entries = Entries::pages);

// The file names of the folder's pages as its feed knows them (the last look, our writers'
// notes and the events since), in listing order: a listing that reads nothing of the
// folder. With `after`, only the names after it; at most `most` of them.
std::vector<std::string> folder_page_names(const fs::path& folder, const std::string& after = "",
                                           size_t most = SIZE_MAX, Entries entries = Entries::pages);
// Whether the folder's feed knows the page, as of its last folder_generation or listing.
bool folder_has_page(const fs::path& folder, const std::string& name, Entries entries = Entries::pages);

// A page's size, modification time and inode as its feed last saw them: what a value
// derived from the page and kept elsewhere (a file saved for the next start) is checked
// against before it is used again.
struct PageStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  bool operator==(const PageStamp&) const = default;
};
// Nothing when the feed knows no such page.
std::optional<PageStamp> folder_page_stamp(const fs::path& folder, const std::string& name,
                                           Entries entries = Entries::pages);

// Every page's stamp as the feed knows it, in listing order (one look at the feed, for a
// reader that checks many saved values at once).
std::vector<std::pair<std::string, PageStamp>> folder_page_stamps(const fs::path& folder,
                                                                  Entries entries = Entries::pages);

// Our writers: a page was written, replaced, renamed in or removed.
void note_page_changed(const fs::path& page);

// Replaces a page atomically and notes it.
void write_page(const fs::path& page, std::string_view text);
// Creates a page with the whole text, never replacing one (core::create_new_file); false
// when the name is taken.
bool create_page(const fs::path& page, std::string_view text);
// Removes a page (a regular file, or a link as the link; never a folder) and notes it. False
// with ec clear when there was nothing, or only a folder, at that name; false with ec set
// when it could not be removed.
bool remove_page(const fs::path& page, std::error_code& ec);

// A count of every generation step of every folder, and a wait for it to move past `seen`
// (true when it did before the time-out); for background work that follows changes.
uint64_t change_count();
bool wait_for_change(uint64_t seen, std::chrono::milliseconds timeout);

// Looks at the page folders of a wiki folder now (summaries/, entities/, concepts/,
// enrichments/), for a writer that replaced or removed them whole behind the feeds (the
// wiki clearing): a reader after the call never sees a page of before.
void look_at_wiki_folder(const fs::path& wiki_folder);

// Looks at every known folder now, whole (what the background thread does once a period
// for the folders without a watch).
void check_all_folders();

// True when changes behind our back in the folder reach its feed as kernel events.
bool folder_is_watched(const fs::path& folder);

// Waits until every kernel event queued before the call has reached its folder's feed, so
// that a change made behind our back to a watched folder before the call is in the
// folder's generation when this returns true. False when that cannot be told: events off,
// the watcher stopped, or still busy after 2 s. The waiting costs the caller no look at
// the disk (the watcher stats each page an event names).
bool catch_up_with_events();

}  // namespace kb::wiki
