// Enrichment pages under enrichments/: a further source filed under an entry. A merge
// marker `enrichments/<entry slug>__from_<source slug>.md` stands for a document whose
// title equals an existing entry's; `<entry slug>__<n>.md` enriches a summary entry and
// `nodes/<entities|concepts>/<slug>/<n>.md` an entity or concept.
//
// Rendering is pure; merge_as_source replaces its marker atomically. Safe from any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kb::wiki {

namespace fs = std::filesystem;

// The page text: front matter type, parent, source, added, doc_type (when non-empty);
// the heading `# <補充來源 / Additional source><colon><source label>`; the summary when
// non-empty; the key points under their heading when any. label_lang empty: the
// knowledge-base language.
std::string render_enrichment_page(const std::string& parent, const std::string& source_label,
                                   const std::string& added, const std::string& summary,
                                   const std::vector<std::string>& key_points = {},
                                   const std::string& doc_type = "", const std::string& label_lang = "");

// enrichments/<entry stem>__from_<source slug>.md
fs::path merge_marker_path(const fs::path& wiki, const std::string& entry_slug, const std::string& source_slug);
// The merge markers of a document: files `<entry>__from_<source slug>.md` of enrichments/
// whose leading-block `parent`, when present, is that <entry>. The parent check keeps the
// marker of "Report (from HR).pdf" (…__from_Report__from_HR_.md) from passing for "HR .pdf".
std::vector<fs::path> merge_markers_of(const fs::path& wiki, const std::string& source_slug);
// Whether the file name is a merge marker under that entry: `<entry>__from_<source slug>.md`
// with a source slug. The name alone: the caller checks the page's `parent` itself.
bool is_merge_marker_name(std::string_view file_name, std::string_view entry_slug);
// Whether enrichments/ holds a merge marker of the document.
bool has_merge_marker(const fs::path& wiki, const std::string& source_slug);

// Files the document as a further source of the existing summary page: writes its merge
// marker (replacing one of that name) in the knowledge-base language's labels, with
// `added` now when empty. The entry's own page is not changed; returns it. Throws
// core::ValueError when the source slug or the page's stem is not a page name.
fs::path merge_as_source(const fs::path& wiki, const fs::path& existing_page, const std::string& source_slug,
                         const std::string& source_name, const std::string& summary,
                         const std::vector<std::string>& key_points, const std::string& doc_type = "",
                         const std::string& added = "");

// The enrichment pages of a summary entry, in name order: `<slug>__<digits>.md` and
// `<slug>__from_<source>.md` whose leading-block `parent` is the slug. A longer slug that
// merely begins with `<slug>__` is another entry's.
std::vector<fs::path> entry_enrichment_pages(const fs::path& wiki, const std::string& entry_slug);

}  // namespace kb::wiki
