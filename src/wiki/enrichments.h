// Readers of enrichment sub-pages for the views: the pages that further sources left
// under an entry. A summary entry's sub-pages are `enrichments/<slug>__<n>.md` (an
// enrichment, n digits) and `enrichments/<slug>__from_<source slug>.md` (a merge marker),
// and count only when their `parent` is that slug: a longer slug that merely begins with
// `<slug>__` is another entry's. An entity or concept page's sub-pages are the `.md`
// files of `enrichments/nodes/<entities|concepts>/<slug>/`.
//
// Pure readers; safe from any thread. Unreadable pages are skipped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::wiki {

namespace fs = std::filesystem;

struct EnrichmentEntry {
  std::string file;      // the sub-page's file name
  std::string source;    // front-matter values, empty when absent
  std::string added;
  std::string doc_type;
  std::string summary;   // the lines after the `# ` heading up to the first `## `, trimmed
  std::vector<std::string> key_points;  // the key-points section, in either label language
  // {file, source, added, doc_type, summary, key_points}
  json to_json() const;
};

// One sub-page.
EnrichmentEntry read_enrichment_file(const fs::path& page);
// The sub-pages of a summary entry, read in name order, then ordered by `added` as text.
std::vector<EnrichmentEntry> load_enrichments(const fs::path& wiki_dir, std::string_view main_slug);
// The sub-pages of an entity or concept page (page_dir "entities" or "concepts"), ordered
// by `added`; none for any other page_dir or a slug that is not a page name.
std::vector<EnrichmentEntry> load_node_enrichments(const fs::path& wiki_dir, std::string_view page_dir,
                                                   std::string_view slug);
json to_json(const std::vector<EnrichmentEntry>& entries);

// Whether a file name in enrichments/ is named as a sub-page of that entry (the parent
// check is separate).
bool is_sub_page_name(std::string_view file_name, std::string_view main_slug);

}  // namespace kb::wiki
