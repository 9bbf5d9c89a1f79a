// Entity and concept pages: `entities/<slug>.md` and `concepts/<slug>.md`, one per thing
// or topic shared by every entry, found again across documents through its name and
// aliases, and listing every summary page that mentions it under `## 出現於`.
//
// Thread-safety: ensure_page and rewrite_front are read-modify-write sequences and run
// under the wiki folder's lock (wiki_lock.h); parsing and rendering are pure.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "wiki/wiki_lock.h"

namespace kb::wiki {

namespace fs = std::filesystem;

// The two node section headings, Chinese in both knowledge-base languages.
inline constexpr const char* BACKLINKS_HEADING = "出現於";
inline constexpr const char* DEEP_HEADING = "深入內容";

struct Backlink {
  std::string slug;    // the summary page it points to
  std::string source;  // the source file name
  std::string note;
  json to_json() const;
  bool operator==(const Backlink&) const = default;
};

struct ParsedNodePage {
  std::string name;
  std::string kind;
  std::string type;
  std::vector<std::string> aliases;
  std::string note;
  std::string extra;  // unrecognised sections, headings included
  std::vector<std::string> deep_points;
  std::vector<Backlink> backlinks;
  json to_json() const;
};

// `- [[summaries/<slug>]] — <source>`, then `：<note>` when the note is non-empty.
std::string backlink_line(const std::string& summary_slug, const std::string& source, const std::string& note);

// Creates or updates the page of `name` in folder ("entities" or "concepts") and makes it
// link back to the summary page; returns the slug of the page that now holds the
// back-link. The name is found through the alias index (its name key first, then each
// alias's); a new page takes slugify(name), capped at 180 bytes of UTF-8 on a character
// boundary, or <slug>_<n> when another name holds it.
// Throws core::ValueError for a name that is empty after trimming.
std::string ensure_page(const fs::path& wiki, const std::string& folder, const std::string& name,
                        const std::string& kind, const std::string& note, const std::string& summary_slug,
                        const std::string& source_name, const std::string& page_type,
                        const std::vector<std::string>& aliases = {});
std::string ensure_page(const WikiLock& held, const std::string& folder, const std::string& name,
                        const std::string& kind, const std::string& note, const std::string& summary_slug,
                        const std::string& source_name, const std::string& page_type,
                        const std::vector<std::string>& aliases = {});

// Merges the updates into the page's leading block in place (values one line each);
// the rest of the page stays as it is. For entity and concept pages, whose front matter
// has no nested blocks. The first form locks the page's wiki folder (the folder above its
// entities or concepts folder).
void rewrite_front(const fs::path& page, const std::map<std::string, std::string>& updates);
void rewrite_front(const WikiLock& held, const fs::path& page, const std::map<std::string, std::string>& updates);
// The text rewrite_front would write.
std::string rewrite_front_text(std::string_view text, const std::vector<std::pair<std::string, std::string>>& updates);

// The existing aliases followed by each incoming name whose name key is new (neither the
// canonical name's nor an alias's).
std::vector<std::string> merge_alias_list(const std::string& canonical, const std::vector<std::string>& existing,
                                          const std::vector<std::string>& incoming);

ParsedNodePage parse_node_page(std::string_view text);

// The page rebuilt from its parsed form with the given deep points (node enrichment,
// duplicate merging): user sections are kept before `## 出現於`.
std::string render_node_page(const ParsedNodePage& page, const std::vector<std::string>& deep_points);
// The page rebuilt from edited fields (manual save); the kept back-link lines are
// written verbatim.
std::string render_node_page(const std::string& name, const std::string& page_type, const std::string& kind,
                             const std::vector<std::string>& aliases, const std::string& note,
                             const std::vector<std::string>& deep_points,
                             const std::vector<std::string>& kept_backlink_lines, const std::string& extra = "");
// The non-empty lines under the page's `## 出現於` heading (up to the next `## `), as
// they stand, for render_node_page from edited fields.
std::vector<std::string> kept_backlink_lines(std::string_view text);

}  // namespace kb::wiki
