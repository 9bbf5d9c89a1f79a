/*
 * Finds the wiki folders of a workspace and turns names into the forms the store works with:
 * slugify for file stems, norm_name for comparing, is_page_slug for judging a slug that came from
 * outside. The folder tags are read from disk on each call, and wiki_folder_for_tag accepts a tag
 * by finding it in that list. list_pages fixes the page order that the readers of page folders
 * build on.
 */
#include "wiki/folders.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/paths.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::wiki {

const std::vector<std::string> SLUG_EXTS = {".docx", ".doc", ".pptx", ".ppt", ".xlsx", ".xls", ".pdf", ".txt",
                                            ".md",   ".csv", ".htm",  ".html", ".json", ".odt", ".ods"};

namespace {

constexpr std::string_view kWikiPrefix = "wiki_";

// Combining marks and non-decimal numbers fall to the default: a composed "é" is a letter and
// stays, but "e" followed by U+0301 keeps the "e" and gets `_` for the accent.
bool keeps_in_slug(char32_t cp) {
  if (cp == '_' || cp == '-') return true;
  if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> list_wiki_tags(const fs::path& base) {
  std::vector<std::string> tags;
  std::error_code ec;
  // The error code form does not throw: a base that cannot be opened gives no tags, and an error
  // on the way ends the listing with the tags found so far.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kWikiPrefix)) continue;
    std::error_code dir_ec;
    // A tag folder may itself be a link to a folder (a wiki moved to another disk and
    // linked back): every view follows it alike. Links inside it are judged as anywhere.
    if (!it->is_directory(dir_ec)) continue;
    tags.push_back(name.substr(kWikiPrefix.size()));
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::vector<std::string> list_wiki_tags() { return list_wiki_tags(settings::paths_for().base); }

std::optional<fs::path> wiki_folder_for_tag(const std::string& tag) {
  const settings::WorkspacePaths paths = settings::paths_for();
  if (tag.empty()) return paths.wiki;
  const std::vector<std::string> tags = list_wiki_tags(paths.base);
  // The listed tags come from names of single directory entries, so a tag such as "../x" is never
  // among them.
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) return std::nullopt;
  return paths.base / (std::string(kWikiPrefix) + tag);
}

std::string slugify(std::string_view name) {
  std::string text = core::trim(name);
  // Lower-casing ASCII alone keeps the byte length, so a suffix matched here can be cut from
  // `text` by its size.
  const std::string low = core::ascii_lower(text);
  for (const auto& ext : SLUG_EXTS) {
    // Stops at the first match: "a.pdf.txt" loses `.txt` and becomes "a_pdf". The name ".PDF" is
    // no longer than its suffix, keeps it, and becomes "_PDF".
    if (low.size() > ext.size() && low.ends_with(ext)) {
      // A name that is only a suffix keeps it: an empty stem would be a hidden file.
      text.resize(text.size() - ext.size());
      break;
    }
    if (low.ends_with(ext)) break;
  }
  std::string slug;
  slug.reserve(text.size());
  // Goes by code point, so a replaced character gives one `_` however many bytes it has. "Report
  // (from HR).pdf" becomes "Report__from_HR_".
  for (char32_t cp : core::to_u32(text)) {
    if (keeps_in_slug(cp))
      core::append_utf8(slug, cp);
    else
      slug.push_back('_');
  }
  return slug;
}

std::string norm_name(std::string_view text) {
  // NFKC comes first because it turns full-width letters and the ideographic space into their
  // plain forms, which the later steps then treat like any others.
  const std::string low = core::lower(core::trim(core::nfkc(text)));
  std::string out;
  out.reserve(low.size());
  bool in_space = false;
  for (char32_t cp : core::to_u32(low)) {
    if (core::is_white_space(cp)) {
      in_space = true;
      continue;
    }
    // The blank is written when the next visible character arrives, so a run gives one blank and
    // none stands at either end.
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    core::append_utf8(out, cp);
  }
  return out;
}

std::string wiki_link(std::string_view folder, std::string_view slug) {
  std::string out = "[[";
  out.append(folder);
  out.push_back('/');
  out.append(slug);
  out += "]]";
  return out;
}

std::string normalize_file_key(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_page_slug(std::string_view slug) {
  // The dot test also refuses "." and "..", which are single components but no pages.
  if (slug.empty() || slug.front() == '.') return false;
  return core::last_component_or_empty(slug) == slug;
}

std::vector<fs::path> list_pages(const fs::path& folder) {
  std::vector<std::string> names = core::file_names_in(
      folder, [](std::string_view name) { return name.size() > 3 && name.ends_with(".md") && name.front() != '.'; },
      true);
  // Byte order of UTF-8 is code-point order. Callers rely on it: alias_index lets the first page
  // keep a key, and enrichments with equal dates stay in this order.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> pages;
  pages.reserve(names.size());
  for (const auto& name : names) pages.push_back(folder / name);
  return pages;
}

}  // namespace kb::wiki
