/*
 * Builds the text of an enrichment page and files a merged document as one under an existing
 * entry, then finds those files again by name. The name carries both slugs around `__from_`, and
 * since slugs may hold that text themselves, the searches also compare the `parent` value inside
 * the page with the entry cut from the name. Writing goes from merge_as_source through
 * render_enrichment_page and merge_marker_path to write_page. The finders list enrichments/ afresh
 * on every call, so nothing is kept in memory between calls.
 */
#include "wiki/enrichment_page.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "settings/labels.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"

namespace kb::wiki {

std::string render_enrichment_page(const std::string& parent, const std::string& source_label,
                                   const std::string& added, const std::string& summary,
                                   const std::vector<std::string>& key_points, const std::string& doc_type,
                                   const std::string& label_lang) {
  const std::string ll = label_lang.empty() ? settings::lang() : label_lang;
  std::vector<std::string> fm = {"type: enrichment"};
  // An empty value leaves its key out altogether, so a reader gets its own fallback for it.
  // fm_value keeps the value on one line; a line feed inside it could otherwise start another key
  // or close the block early.
  auto add = [&fm](const char* key, const std::string& value) {
    if (!value.empty()) fm.push_back(std::string(key) + ": " + fm_value(value));
  };
  add("parent", parent);
  add("source", source_label);
  add("added", added);
  add("doc_type", doc_type);
  std::string text = render_front(fm) + "\n# " + settings::L("enrich_source", ll) + settings::colon(ll) +
                     core::one_line(source_label) + "\n\n";
  if (!summary.empty()) text += summary + "\n\n";
  if (!key_points.empty()) {
    text += "## " + settings::L("key_points", ll) + "\n\n";
    // One line per point: read_enrichment_file takes a point from a single line that begins with
    // "- ", so a wrapped point would lose its tail.
    for (const auto& point : key_points) text += "- " + core::one_line(point) + "\n";
    text += "\n";
  }
  while (text.size() > 1 && text.ends_with("\n\n")) text.pop_back();
  // The parts above end in a blank line; by here the surplus is removed and the page ends in one
  // line feed.
  return text;
}

// Entry "Plan" and source "Memo" give enrichments/Plan__from_Memo.md. The slugs are joined
// unchecked, so callers check them first, as merge_as_source does with is_page_slug.
fs::path merge_marker_path(const fs::path& wiki, const std::string& entry_slug, const std::string& source_slug) {
  return wiki / ENRICHMENTS / (entry_slug + "__from_" + source_slug + ".md");
}

std::vector<fs::path> merge_markers_of(const fs::path& wiki, const std::string& source_slug) {
  std::vector<fs::path> out;
  if (source_slug.empty()) return out;
  const std::string tail = "__from_" + source_slug + ".md";
  for (const auto& page : list_pages(wiki / ENRICHMENTS)) {
    const std::string name = page.filename().string();
    // Equal sizes mean that nothing stands before `__from_`, so there is no entry. For source "B"
    // the tail `__from_B.md` has 11 characters; `A__from_B.md` has 12, which leaves "A" as the
    // entry.
    if (!name.ends_with(tail) || name.size() == tail.size()) continue;
    const std::string entry = name.substr(0, name.size() - tail.size());
    const FrontMatter front = read_front(page);
    // For source "C", `A__from_B__from_C.md` gives the entry "A__from_B". If its parent says "A",
    // the marker belongs to source "B__from_C" and is skipped. A page without a parent counts by
    // its name alone.
    if (front.has("parent") && front.get("parent") != entry) continue;
    out.push_back(page);
  }
  return out;
}

bool is_merge_marker_name(std::string_view file_name, std::string_view entry_slug) {
  constexpr std::string_view from = "__from_", ending = ".md";
  if (entry_slug.empty() || !file_name.starts_with(entry_slug) || !file_name.ends_with(ending)) return false;
  const std::string_view rest = file_name.substr(entry_slug.size());
  // The size test asks for at least one character of source slug: under entry "A", `A__from_B.md`
  // leaves 11 characters against the 10 of `__from_` and `.md`, while `A__from_.md` leaves exactly
  // 10 and fails.
  return rest.starts_with(from) && rest.size() > from.size() + ending.size();
}

bool has_merge_marker(const fs::path& wiki, const std::string& source_slug) {
  return !merge_markers_of(wiki, source_slug).empty();
}

fs::path merge_as_source(const fs::path& wiki, const fs::path& existing_page, const std::string& source_slug,
                         const std::string& source_name, const std::string& summary,
                         const std::vector<std::string>& key_points, const std::string& doc_type,
                         const std::string& added) {
  const std::string entry = existing_page.stem().string();
  // Both slugs become part of a file name, so they are checked before the folder is made or
  // anything is written.
  if (!is_page_slug(entry) || !is_page_slug(source_slug))
    throw core::ValueError("invalid page name: '" + entry + "__from_" + source_slug + "'");
  fs::create_directories(wiki / ENRICHMENTS);
  const std::string text = render_enrichment_page(entry, source_name, added.empty() ? core::now_iso() : added,
                                                  summary, key_points, doc_type);
  write_page(merge_marker_path(wiki, entry, source_slug), text);
  return existing_page;
}

std::vector<fs::path> entry_enrichment_pages(const fs::path& wiki, const std::string& entry_slug) {
  std::vector<fs::path> out;
  if (entry_slug.empty()) return out;
  const std::string head = entry_slug + "__";
  for (const auto& page : list_pages(wiki / ENRICHMENTS)) {
    const std::string stem = page.stem().string();
    if (!stem.starts_with(head)) continue;
    const std::string tail = stem.substr(head.size());
    // The 5 is the length of "from_", so a source slug has to follow it.
    if (!core::is_ascii_digits(tail) && !(tail.starts_with("from_") && tail.size() > 5)) continue;
    // Under entry "A", the page `A__from_B__2.md` passes the name test though it may be number 2
    // of entry "A__from_B"; the parent decides. Unlike in merge_markers_of, a page without a
    // parent is left out.
    if (read_front(page).get("parent") != entry_slug) continue;
    out.push_back(page);
  }
  return out;
}

}  // namespace kb::wiki
