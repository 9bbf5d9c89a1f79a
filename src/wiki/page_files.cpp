#include "wiki/page_files.h"

#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"

namespace kb::wiki {
namespace {

bool is_node_folder(std::string_view folder) { return folder == ENTITIES || folder == CONCEPTS; }

constexpr std::string_view LINK_OPEN = "[[summaries/";

// The slugs of every summary link in the text, each once.
std::set<std::string> linked_slugs(std::string_view text) {
  std::set<std::string> out;
  for (size_t at = text.find(LINK_OPEN); at != std::string_view::npos; at = text.find(LINK_OPEN, at)) {
    at += LINK_OPEN.size();
    const size_t close = text.find("]]", at);
    if (close == std::string_view::npos) break;
    const std::string_view slug = text.substr(at, close - at);
    if (slug.find('\n') == std::string_view::npos) out.emplace(slug);
    at = close;
  }
  return out;
}

}  // namespace

fs::path write_node_page(const WikiLock& held, std::string_view folder, const std::string& slug,
                         std::string_view text) {
  if (!is_node_folder(folder)) throw core::ValueError("unknown page folder: " + std::string(folder));
  if (!is_page_slug(slug)) throw core::ValueError("invalid page name: '" + slug + "'");
  const fs::path dir = held.wiki() / folder;
  fs::create_directories(dir);
  const fs::path page = dir / (slug + ".md");
  core::atomic_write(page, text);
  return page;
}

std::string create_summary_page(const fs::path& wiki, const std::string& slug, std::string_view text) {
  if (!is_page_slug(slug)) throw core::ValueError("invalid page name: '" + slug + "'");
  const fs::path folder = wiki / SUMMARIES;
  fs::create_directories(folder);
  std::string claimed = slug;
  for (int n = 2; !core::create_new_file(folder / (claimed + ".md"), text); ++n) claimed = slug + "_" + std::to_string(n);
  return claimed;
}

bool remove_page(const fs::path& page, std::error_code& ec) {
  ec.clear();
  const fs::file_status st = fs::symlink_status(page, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return false;
  }
  if (!fs::is_regular_file(st) && !fs::is_symlink(st)) return false;
  return fs::remove(page, ec) && !ec;
}

fs::path node_subpages_dir(const fs::path& wiki, std::string_view folder, const std::string& slug) {
  if (!is_node_folder(folder) || !is_page_slug(slug)) return {};
  return wiki / ENRICHMENTS / "nodes" / folder / slug;
}

bool remove_node_subpages(const fs::path& wiki, std::string_view folder, const std::string& slug,
                          std::error_code& ec) {
  ec.clear();
  const fs::path dir = node_subpages_dir(wiki, folder, slug);
  return !dir.empty() && core::remove_tree(dir, ec) > 0 && !ec;
}

BacklinkIndex::BacklinkIndex(const fs::path& wiki) {
  for (const char* folder : {ENTITIES, CONCEPTS}) {
    for (const auto& page : list_pages(wiki / folder)) {
      std::string text;
      try {
        text = read_page(page);
      } catch (const std::exception&) {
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
