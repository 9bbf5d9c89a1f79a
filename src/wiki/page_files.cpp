/*
 * Creates, replaces, moves and removes page files of one wiki folder, and finds the node pages
 * that link a summary. The node functions build their paths from a folder and a slug that are
 * checked before the disk is touched. Every change is then told to the change feed: write_page,
 * create_page and remove_page do so themselves, while renames and the removal of a whole folder
 * are followed by note_page_changed here. The backlink lookups write nothing; they search the text
 * of the entity and concept pages for summary links, either once for many slugs or afresh for one.
 */
#include "wiki/page_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"

namespace kb::wiki {
namespace {

// Throws before any path is joined, so a slug that is not a page name cannot lead a write or
// removal to another place.
fs::path node_page_path(const fs::path& wiki, const std::string& folder, const std::string& slug) {
  if (folder != ENTITIES && folder != CONCEPTS) throw core::ValueError("invalid page folder: '" + folder + "'");
  if (!is_page_slug(slug)) throw core::ValueError("invalid page name: '" + slug + "'");
  return wiki / folder / (slug + ".md");
}

// The number of a sub-page file name "<digits>.md", or 0.
long subpage_number(const std::string& name) {
  if (!name.ends_with(".md")) return 0;
  const std::string stem = name.substr(0, name.size() - 3);
  // At most nine digits keeps the value within a 32-bit long, so stol cannot overflow. "12.md"
  // gives 12 and "007.md" gives 7; "notes.md" or a ten-digit name gives 0 and does not count
  // towards the highest number.
  if (!core::is_ascii_digits(stem) || stem.size() > 9) return 0;
  return std::stol(stem);
}

// Renames without replacing: false when the target name is taken.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel tests and claims the target in one step; a separate existence check would leave a
  // gap in which another file could take the name and be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS mean that the no-replace flag or the call itself is not supported, so the
  // hard link below is tried; other errors are real failures.
  if (errno != EINVAL && errno != ENOSYS)
    throw fs::filesystem_error("cannot move sub-page", from, to, std::error_code(errno, std::generic_category()));
  // A file system without the no-replace rename: a hard link claims the name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw fs::filesystem_error("cannot move sub-page", from, to, std::error_code(errno, std::generic_category()));
  }
  ::unlink(from.c_str());
  return true;
}

constexpr std::string_view LINK_OPEN = "[[summaries/";

// The slugs of every summary link in the text, each once.
std::set<std::string> linked_slugs(std::string_view text) {
  // A set, so that a page linking the same summary twice yields its slug once and BacklinkIndex
  // lists the page once under it.
  std::set<std::string> out;
  for (size_t at = text.find(LINK_OPEN); at != std::string_view::npos; at = text.find(LINK_OPEN, at)) {
    at += LINK_OPEN.size();
    const size_t close = text.find("]]", at);
    if (close == std::string_view::npos) break;
    const std::string_view slug = text.substr(at, close - at);
    // A name that runs over a line break is not taken as a link. For "[[summaries/a]] and
    // [[summaries/b]]" the result is a and b; an opening without a closing "]]" ends the search.
    if (slug.find('\n') == std::string_view::npos) out.emplace(slug);
    at = close;
  }
  return out;
}

}  // namespace

fs::path write_node_page(const WikiLock& held, const std::string& folder, const std::string& slug,
                         std::string_view text) {
  const fs::path page = node_page_path(held.wiki(), folder, slug);
  fs::create_directories(page.parent_path());
  write_page(page, text);
  return page;
}

void remove_node_page(const WikiLock& held, const std::string& folder, const std::string& slug) {
  const fs::path page = node_page_path(held.wiki(), folder, slug);
  std::error_code ec;
  // symlink_status does not follow links, so a link at this name is left alone, as are a folder
  // and a missing page.
  if (!fs::is_regular_file(fs::symlink_status(page, ec))) return;
  // False with ec clear means the page vanished after the check above, which counts as done; only
  // a set ec is an error.
  if (!remove_page(page, ec) && ec) throw fs::filesystem_error("remove", page, ec);
}

fs::path node_subpage_dir(const fs::path& wiki, const std::string& folder, const std::string& slug) {
  // Called for its checks alone: it throws on a bad folder or slug, and the path it returns is not
  // needed.
  node_page_path(wiki, folder, slug);
  return wiki / ENRICHMENTS / "nodes" / folder / slug;
}

std::vector<MovedSubpage> move_node_subpages(const WikiLock& held, const std::string& folder,
                                             const std::string& from_slug, const std::string& to_slug) {
  const fs::path from_dir = node_subpage_dir(held.wiki(), folder, from_slug);
  const fs::path to_dir = node_subpage_dir(held.wiki(), folder, to_slug);
  std::vector<MovedSubpage> moved;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from_dir, ec))) return moved;
  // The names are collected before the first rename, since a directory that changes while it is
  // being iterated may or may not show the changed entries.
  std::vector<fs::path> pages;
  for (fs::directory_iterator it(from_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code file_ec;
    if (name.ends_with(".md") && name.front() != '.' && it->is_regular_file(file_ec)) pages.push_back(it->path());
  }
  if (pages.empty()) {
    fs::remove(from_dir, ec);
    return moved;
  }
  // The order is that of text, not of numbers: "10.md" comes before "2.md". With 1.md, 10.md and
  // 2.md to move and 3.md the highest in the target, they become 4.md, 5.md and 6.md in that
  // order.
  std::sort(pages.begin(), pages.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  fs::create_directories(to_dir);
  long next = 0;
  for (fs::directory_iterator it(to_dir, ec), end; !ec && it != end; it.increment(ec))
    next = std::max(next, subpage_number(it->path().filename().string()));
  const std::string rel_from = std::string(ENRICHMENTS) + "/nodes/" + folder + "/" + from_slug + "/";
  const std::string rel_to = std::string(ENRICHMENTS) + "/nodes/" + folder + "/" + to_slug + "/";
  for (const fs::path& page : pages) {
    std::string name;
    // next grows on every try, so a taken number is passed over and never tried again. The source
    // stays where it is until a rename succeeds.
    do {
      name = std::to_string(++next) + ".md";
    } while (!rename_no_replace(page, to_dir / name));
    // Both names are noted, as one page went and another appeared, and right after each rename, so
    // that moves made before a later failure are already in the feed.
    note_page_changed(page);
    note_page_changed(to_dir / name);
    moved.push_back({rel_from + page.filename().string(), rel_to + name});
  }
  fs::remove(from_dir, ec);  // only when nothing else is left in it
  return moved;
}

std::string create_summary_page(const fs::path& wiki, const std::string& slug, std::string_view text) {
  if (!is_page_slug(slug)) throw core::ValueError("invalid page name: '" + slug + "'");
  const fs::path folder = wiki / SUMMARIES;
  fs::create_directories(folder);
  std::string claimed = slug;
  // create_page is both the test and the claim, so two callers cannot end up with the same name.
  // With report.md and report_2.md present, "report" becomes report_3.
  for (int n = 2; !create_page(folder / (claimed + ".md"), text); ++n) claimed = slug + "_" + std::to_string(n);
  return claimed;
}

bool remove_node_subpages(const fs::path& wiki, const std::string& folder, const std::string& slug,
                          std::error_code& ec) {
  ec.clear();
  // Checked here first because node_subpage_dir throws on the same input, whereas this function
  // answers false with ec clear.
  if ((folder != ENTITIES && folder != CONCEPTS) || !is_page_slug(slug)) return false;
  const fs::path dir = node_subpage_dir(wiki, folder, slug);
  std::vector<fs::path> pages;
  std::error_code list_ec;
  // Listed before the removal, because afterwards the names to note can no longer be read from the
  // folder.
  for (fs::directory_iterator it(dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) pages.push_back(it->path());
  const bool removed = core::remove_tree(dir, ec) > 0 && !ec;
  // Noted even when the removal failed, since part of the pages may be gone by then.
  for (const fs::path& page : pages) note_page_changed(page);
  return removed;
}

BacklinkIndex::BacklinkIndex(const fs::path& wiki) {
  for (const char* folder : {ENTITIES, CONCEPTS}) {
    for (const auto& page : list_pages(wiki / folder)) {
      std::string text;
      try {
        text = read_page(page);
      } catch (const std::exception&) {
        // A page that cannot be read is left out of the index instead of failing the whole build.
        continue;
      }
      for (const auto& slug : linked_slugs(text)) by_slug_[slug].push_back(page);
    }
  }
}

std::vector<fs::path> BacklinkIndex::pages_linking(const std::string& summary_slug) const {
  auto it = by_slug_.find(summary_slug);
  return it == by_slug_.end() ? std::vector<fs::path>{} : it->second;
}

// Reads the node pages at each call, so it sees their present text, unlike BacklinkIndex, which
// answers from its one reading.
std::vector<fs::path> pages_linking(const fs::path& wiki, const std::string& summary_slug) {
  const std::string link = wiki_link(SUMMARIES, summary_slug);
  std::vector<fs::path> out;
  for (const char* folder : {ENTITIES, CONCEPTS}) {
    for (const auto& page : list_pages(wiki / folder)) {
      try {
        if (core::contains(read_page(page), link)) out.push_back(page);
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

}  // namespace kb::wiki
