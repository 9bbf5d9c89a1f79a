// The front-matter block at the top of every wiki page, its readers and its writer, and
// the readers built on it: names of entity and concept pages, the alias index, the first
// heading and the names behind a list of slugs.
//
// The block is `---`, one `key: value` line per key, `---`, an empty line, then the body;
// lists are `[a, b]`; a nested block is a key line with nothing after the colon followed
// by lines indented by two blanks. The readers differ in scope on purpose:
//   - read_front reads only the block at the very top, and front_first its first value
//     of a key (the keys that decide access, doc_type, source and parent, are read only
//     this way);
//   - front_val and front_list search the whole page text line by line from the top;
//   - front_attrs reads the `attributes:` nested block.
// Readers decode invalid UTF-8 with the replacement character and never fail on
// malformed text. All functions are safe to call from any thread; none of them locks.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kb::wiki {

namespace fs = std::filesystem;

// Keys of a leading block in order of first appearance; a later duplicate replaces the
// value in place.
class FrontMatter {
 public:
  void set(const std::string& key, const std::string& value);
  // The value, or the fallback when the key is absent.
  std::string get(const std::string& key, const std::string& fallback = "") const;
  bool has(const std::string& key) const;
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  json to_json() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The leading block of a page text (see above). Not indented lines holding a colon give
// a key and a value, both trimmed; lines without a colon and indented lines are skipped.
// A text that does not begin with `---` and a line end gives an empty map.
FrontMatter read_front_text(std::string_view text);
// The same for a page file; a missing or unreadable file gives an empty map.
FrontMatter read_front(const fs::path& page);
// The value of the FIRST line of the leading block that gives the key (the block as
// read_front_text finds it), trimmed; empty when the key is absent or its value is empty
// (never the next line's text).
std::string front_first(std::string_view text, std::string_view key);

// The value of the first line anywhere in the text that begins with `key:`, trimmed; the
// blanks skipped after the colon may include line ends. The fallback when there is none.
std::string front_val(std::string_view text, std::string_view key, const std::string& fallback = "");
// The items of the first line that begins with `key:`, optional blanks and `[`: the text
// up to the first `]`, split on `,`, trimmed, empty items dropped.
std::vector<std::string> front_list(std::string_view text, std::string_view key);
// The entries of the first `attributes:` block: name to value, one pair of enclosing
// double quotes removed from a value. A JSON object of texts, in the page's order.
json front_attrs(std::string_view text);
// The same over the text's page_line_views.
json front_attrs(const std::vector<std::string_view>& lines);

// A list value: trimmed, one pair of enclosing brackets removed, split on `,`, items
// trimmed, empty items dropped.
std::vector<std::string> parse_list_fm(std::string_view value);
// The `name` value followed by the `aliases` items of an entity or concept page.
std::vector<std::string> page_all_names(const FrontMatter& front);

// Name key to page stem over the `*.md` pages of an entities or concepts folder, visited
// in name order; the first page that claims a key keeps it. Built afresh on every call.
std::map<std::string, std::string> alias_index(const fs::path& folder);

// The text after `# ` of the first line whose trimmed form begins with `# `, trimmed;
// the fallback when there is none or the file cannot be read.
std::string first_heading_text(std::string_view text, const std::string& fallback);
std::string first_heading(const fs::path& page, const std::string& fallback);

struct ResolvedName {
  std::string slug;
  std::string name;
};
// One {slug, name} per slug in the given order: the `name` of <folder>/<slug>.md (the
// slug when it has none), or the slug when the page does not exist. folder is
// "entities" or "concepts"; a slug that is not a page name is never joined into a path.
std::vector<ResolvedName> resolve_names(const fs::path& wiki, std::string_view folder,
                                        const std::vector<std::string>& slugs);
json to_json(const std::vector<ResolvedName>& names);

// --- Writing -------------------------------------------------------------------------

// A front-matter value as written: one line (line breaks become blanks).
std::string fm_value(std::string_view value);
// `[a, b]` of one-line items.
std::string fm_list(const std::vector<std::string>& items);
// `---`, the lines, `---`, each ending in a line feed.
std::string render_front(const std::vector<std::string>& lines);

// The page file as text, invalid UTF-8 replaced; throws core::NotFoundError when missing.
std::string read_page(const fs::path& page);
// The same for a page found in a folder (by a listing, a change feed or a name taken from
// page text): a link leading out of the page's folder reads as missing, as the views
// answer it, and so does a file with other hard links outside the wiki folders.
std::string read_listed_page(const fs::path& page);
// Page lines split on line feeds, a trailing carriage return dropped from each.
std::vector<std::string> page_lines(std::string_view text);
// The same lines viewed in the text, which must outlive them.
std::vector<std::string_view> page_line_views(std::string_view text);
// The index of the first body line: the line after the closing `---` of a block that
// opens on the first line, else 0 (also for a block that never closes).
size_t body_start(const std::vector<std::string>& lines);
size_t body_start(const std::vector<std::string_view>& lines);
// The part of a page text read_front_text looks at: the leading block up to and with its
// closing line, or the whole text when it has no closed block. read_front_text gives the
// same for it as for the whole text, without going through the body.
std::string_view front_block(std::string_view text);

}  // namespace kb::wiki
