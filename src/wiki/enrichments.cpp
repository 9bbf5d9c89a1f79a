/*
 * Turns the enrichment pages under an entry into EnrichmentEntry values for the views.
 * load_enrichments picks a summary entry's pages by name and then by `parent`, while
 * load_node_enrichments takes a whole folder that belongs to one entity or concept. Both parse
 * with read_enrichment_file, drop a page whose reading throws, and finish in ordered_by_added.
 */
#include "wiki/enrichments.h"

#include <algorithm>

#include "core/text.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/summary_page.h"

namespace kb::wiki {
namespace {

// The sort is stable, so entries with the same `added` keep the name order that list_pages gave
// them. Values compare as text, and entries without `added` come first.
std::vector<EnrichmentEntry> ordered_by_added(std::vector<EnrichmentEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EnrichmentEntry& a, const EnrichmentEntry& b) { return a.added < b.added; });
  return entries;
}

}  // namespace

json EnrichmentEntry::to_json() const {
  return json{{"file", file},         {"source", source},   {"added", added},
              {"doc_type", doc_type}, {"summary", summary}, {"key_points", key_points}};
}

json to_json(const std::vector<EnrichmentEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  return list;
}

EnrichmentEntry read_enrichment_file(const fs::path& page) {
  EnrichmentEntry entry;
  entry.file = page.filename().string();
  const std::string text = read_page(page);
  const FrontMatter front = read_front_text(text);
  entry.source = front.get("source");
  entry.added = front.get("added");
  entry.doc_type = front.get("doc_type");

  const std::vector<std::string> lines = page_lines(text);
  const size_t start = body_start(lines);
  std::vector<std::string> summary;
  bool in_summary = false;
  bool in_points = false;
  bool summary_done = false;
  // Walks the body with three flags: lines before the first `# ` heading are ignored, lines after
  // it go to the summary, and the first `## ` heading closes the summary for good.
  for (size_t i = start; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("## ")) {
      summary_done = true;
      in_summary = false;
      // Set anew at each `## ` heading, so a section after the key points ends their list.
      in_points = is_heading(core::trim(std::string_view(line).substr(3)), "key_points");
      continue;
    }
    // Opens the summary once; a further `# ` line inside the summary is kept as summary text.
    if (!summary_done && !in_summary && line.starts_with("# ")) {
      in_summary = true;
      continue;
    }
    if (in_summary) {
      summary.push_back(line);
    } else if (in_points) {
      const std::string t = core::trim(line);
      // The line is trimmed first, so indented points count too. Other lines of the section are
      // skipped.
      if (t.starts_with("- ")) {
        const std::string point = core::trim(std::string_view(t).substr(2));
        if (!point.empty()) entry.key_points.push_back(point);
      }
    }
  }
  entry.summary = core::trim(core::join(summary, "\n"));
  return entry;
}

bool is_sub_page_name(std::string_view file_name, std::string_view main_slug) {
  if (main_slug.empty() || !file_name.ends_with(".md")) return false;
  const std::string prefix = std::string(main_slug) + "__";
  if (!file_name.starts_with(prefix)) return false;
  // The prefix ends in `_` and the name in `.md`, so the two cannot overlap and the length cannot
  // go below zero. For "A", `A__from_B.md` has 12 characters, less 3 and 3, which leaves "from_B".
  const std::string_view rest = file_name.substr(prefix.size(), file_name.size() - prefix.size() - 3);
  if (core::is_ascii_digits(rest)) return true;
  return rest.starts_with("from_") && rest.size() > 5;
}

std::vector<EnrichmentEntry> load_enrichments(const fs::path& wiki_dir, std::string_view main_slug) {
  std::vector<EnrichmentEntry> entries;
  if (!is_page_slug(main_slug)) return entries;
  for (const auto& page : list_pages(wiki_dir / ENRICHMENTS)) {
    if (!is_sub_page_name(page.filename().string(), main_slug)) continue;
    // The try stands inside the loop so that a failed read costs that page and not the whole list.
    try {
      const std::string text = read_page(page);
      // Checked before the body is parsed. A name match is not enough, since a longer slug can
      // begin with this slug and `__`.
      if (read_front_text(text).get("parent") != main_slug) continue;
      entries.push_back(read_enrichment_file(page));
    } catch (...) {
    }
  }
  return ordered_by_added(std::move(entries));
}

std::vector<EnrichmentEntry> load_node_enrichments(const fs::path& wiki_dir, std::string_view page_dir,
                                                   std::string_view slug) {
  std::vector<EnrichmentEntry> entries;
  // Both values become folder names in the path below, so they are tested before they are joined.
  if ((page_dir != ENTITIES && page_dir != CONCEPTS) || !is_page_slug(slug)) return entries;
  // No parent check is needed here: the folder itself names the owner.
  for (const auto& page : list_pages(wiki_dir / ENRICHMENTS / "nodes" / std::string(page_dir) / std::string(slug))) {
    try {
      entries.push_back(read_enrichment_file(page));
    } catch (...) {
    }
  }
  return ordered_by_added(std::move(entries));
}

}  // namespace kb::wiki
