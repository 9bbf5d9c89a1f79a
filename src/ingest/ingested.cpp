/*
 * Decides whether a staged document is already in a wiki. The free functions turn a staging file
 * into a source name, then a slug, and look on disk for a summary page or merge marker on each
 * call. WikiHoldings answers the same question for many documents: its constructor collects the
 * markers once, and later lookups ask the folder feed for summaries and that fixed set for
 * markers.
 */
#include "ingest/ingested.h"

#include <fstream>
#include <optional>

#include "core/files.h"
#include "core/text.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"

namespace kb::ingest {

std::string source_name_of(const fs::path& staging_file) {
  if (auto text = core::read_leading_block(staging_file)) {
    for (const auto& line : core::split_lines(*text)) {
      if (line.starts_with("source:")) {
        std::string value = core::trim(core::to_valid_utf8(std::string_view(line).substr(7)));
        if (!value.empty()) return value;
        // An empty value ends the search, so a later "source:" line is not used and the file name
        // is returned.
        break;
      }
    }
  }
  return staging_file.filename().string();
}

bool is_ocr_staging(const fs::path& staging_file) {
  std::ifstream in(staging_file, std::ios::binary);
  std::string head(8192, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to the bytes really read; a file that cannot be opened leaves an empty head and gives
  // false.
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find("頁（OCR）\n") != std::string::npos;
}

bool already_ingested(const std::string& source_name, const fs::path& wiki) {
  const std::string slug = wiki::slugify(source_name);
  if (!wiki::is_page_slug(slug)) return false;
  std::error_code ec;
  if (fs::exists(wiki / wiki::SUMMARIES / (slug + ".md"), ec)) return true;
  return wiki::has_merge_marker(wiki, slug);
}

bool is_ingested(const fs::path& staging_file, const fs::path& wiki) {
  return already_ingested(source_name_of(staging_file), wiki);
}

WikiHoldings::WikiHoldings(const fs::path& wiki) : wiki_(wiki) {
  // The summaries as of now (the change feed's look where there is no other): each
  // holds() asks the feed instead of the disk.
  wiki::folder_generation(wiki / wiki::SUMMARIES);
  // A marker is "<entry>__from_<source slug>.md"; every split of its name is a candidate,
  // taken unless the marker's parent names another entry (wiki::merge_markers_of's rule).
  static const std::string kFrom = "__from_";
  for (const auto& page : wiki::list_pages(wiki / wiki::ENRICHMENTS)) {
    const std::string stem = page.stem().string();
    std::optional<wiki::FrontMatter> front;
    // Starting at 1 keeps the entry part non-empty. "a__from_b__from_c" yields source "b__from_c"
    // under "a", then "c" under "a__from_b"; a parent of "a" keeps only the first.
    for (size_t at = stem.find(kFrom, 1); at != std::string::npos; at = stem.find(kFrom, at + 1)) {
      const std::string source = stem.substr(at + kFrom.size());
      if (source.empty()) continue;
      if (!front) front = wiki::read_front(page);
      if (front->has("parent") && front->get("parent") != stem.substr(0, at)) continue;
      merged_.insert(source);
      // emplace keeps the first entry found when several markers name one source.
      entry_of_.emplace(source, stem.substr(0, at));
    }
  }
}

bool WikiHoldings::holds(const std::string& source_name, std::string* merged_into) const {
  return holds_slug(wiki::slugify(source_name), merged_into);
}

bool WikiHoldings::holds_slug(const std::string& slug, std::string* merged_into) const {
  if (!wiki::is_page_slug(slug)) return false;
  if (wiki::folder_has_page(wiki_ / wiki::SUMMARIES, slug + ".md")) return true;
  if (merged_.count(slug) == 0) return false;
  // at() cannot throw here: the constructor fills both containers with the same slugs.
  if (merged_into) *merged_into = entry_of_.at(slug);
  return true;
}

bool WikiHoldings::holds_staging(const fs::path& staging_file, std::string* merged_into) const {
  return holds(source_name_of(staging_file), merged_into);
}

}  // namespace kb::ingest
