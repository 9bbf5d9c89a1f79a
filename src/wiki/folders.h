// The wiki store's shared vocabulary: the wiki folders of a workspace, page slugs, name
// keys for matching entity and concept names, wiki links and file keys.
//
// A workspace base holds one wiki folder per model tag, `wiki_<tag>`, each with
// summaries/, entities/, concepts/ and enrichments/ beside index.md, log.md and the schema
// file. Every function here is pure or reads the file system only, and is safe to call
// from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::wiki {

namespace fs = std::filesystem;

// The suffixes slugify removes, tried in this order; at most one is removed.
extern const std::vector<std::string> SLUG_EXTS;

// The page folders of a wiki folder that wiki links name.
inline constexpr const char* SUMMARIES = "summaries";
inline constexpr const char* ENTITIES = "entities";
inline constexpr const char* CONCEPTS = "concepts";
inline constexpr const char* ENRICHMENTS = "enrichments";

// The tags of the wiki folders directly in the workspace base, in name order (a folder
// named `wiki_` gives the empty tag; a link to a folder counts as that folder). Files and
// folders that merely contain `wiki_` further in are not wiki folders.
std::vector<std::string> list_wiki_tags(const fs::path& base);
// The same for the configured workspace base.
std::vector<std::string> list_wiki_tags();

// The wiki folder a `tag` query parameter selects: the current wiki folder for an empty
// tag, `wiki_<tag>` only when that tag is among list_wiki_tags, else nothing. The tag is
// never joined into a path before that test.
std::optional<fs::path> wiki_folder_for_tag(const std::string& tag);

// The file stem of a page made from a name: trimmed; one known suffix removed (any case),
// unless nothing would remain; every character that is not a Unicode letter or decimal
// digit, `_`, `-` or in U+4E00..U+9FFF replaced by `_`. An empty or blank name gives
// the empty slug, for which no page is ever written; every other name gives a non-empty
// slug that does not begin with a dot.
std::string slugify(std::string_view name);

// The key names are matched by: NFKC, trimmed, lower-cased, white-space runs as one blank.
std::string norm_name(std::string_view text);

// [[<folder>/<slug>]]
std::string wiki_link(std::string_view folder, std::string_view slug);

// A file key with every backslash read as `/`.
std::string normalize_file_key(std::string_view key);

// Whether the slug names one page file of a folder: non-empty, a single path component,
// not beginning with a dot. Slugs read from pages or requests are checked with it before
// they are joined into a path.
bool is_page_slug(std::string_view slug);

// The `*.md` pages of a folder in code-point order of their names: regular files only,
// hidden and temporary files skipped. A missing folder gives none.
std::vector<fs::path> list_pages(const fs::path& folder);

}  // namespace kb::wiki
