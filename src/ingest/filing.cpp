/*
 * Writes a record's items as wiki pages, folds a repeated document into an existing page, and
 * measures how much of one text another holds. The functions do not call each other:
 * shared_shingles yields the figure that SAME_CONTENT_SHARE is set against, and
 * file_under_duplicate does the filing without checking the texts itself. Both page writers need
 * the caller's WikiLock and keep nothing between calls.
 */
#include "ingest/filing.h"

#include <unordered_set>

#include "core/console.h"
#include "core/text.h"
#include "doctypes/store.h"
#include "wiki/enrichment_page.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"

namespace kb::ingest {

namespace {

// A missing key and a blank value both come back empty, so callers need only one test.
std::string field(const json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() ? std::string() : core::trim(doctypes::value_text(*it));
}

std::vector<std::string> aliases_of(const json& item) {
  std::vector<std::string> out;
  auto it = item.find("aliases");
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& a : *it)
    if (a.is_string() && !core::trim(a.get<std::string>()).empty()) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace

std::vector<std::string> write_nodes(const wiki::WikiLock& held, const char* folder, const json& items, bool with_kind,
                                     const std::string& summary_slug, const std::string& source) {
  std::vector<std::string> slugs;
  if (!items.is_array()) return slugs;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string name = field(item, "name");
    if (name.empty()) continue;
    const std::string kind = with_kind ? field(item, "kind") : "";
    // Repeated names are not dropped: two items with the same name make two calls and leave two
    // slugs in the result.
    slugs.push_back(
        wiki::ensure_page(held, folder, name, kind, field(item, "note"), summary_slug, source, "", aliases_of(item)));
  }
  return slugs;
}

fs::path file_under_duplicate(const wiki::WikiLock& held, const fs::path& match, const std::string& slug,
                              const std::string& source, const std::string& title, const std::string& summary,
                              const std::vector<std::string>& key_points, const std::string& doc_type) {
  const std::string match_slug = match.stem().string();
  // Merging comes first so that the index is rebuilt from the page as merged.
  wiki::merge_as_source(held.wiki(), match, slug, source, summary, key_points, doc_type);
  wiki::rebuild_index(held);
  wiki::append_log(held, source, match_slug, {}, {}, "內容相同,併入既有條目 " + match_slug);
  core::say("  [merge] " + source + "（" + core::one_line(title) + "）併入 " + match.filename().string());
  return match;
}

namespace {

std::u32string without_white_space(std::string_view text) {
  std::u32string out;
  for (char32_t c : core::to_u32(text))
    if (!core::is_white_space(c)) out += c;
  return out;
}

}  // namespace

double shared_shingles(std::string_view new_text, std::string_view old_text) {
  constexpr size_t k = 8;
  const std::u32string a = without_white_space(new_text), b = without_white_space(old_text);
  // Also keeps the unsigned a.size() - k + 1 below from wrapping. Two texts of nothing but white
  // space compare equal and give 1.0.
  if (a.size() < k || b.size() < k) return a == b ? 1.0 : 0.0;
  // The set holds views into b, so b must stay alive and unchanged while it is used.
  std::unordered_set<std::u32string_view> old_set;
  for (size_t i = 0; i + k <= b.size(); ++i) old_set.insert(std::u32string_view(b).substr(i, k));
  size_t found = 0;
  const size_t total = a.size() - k + 1;
  // Repeated shingles of the new text count each time, and only its length sets the divisor, so
  // swapping the arguments can change the result. A new text of 10 characters has 3 shingles; an
  // old text of just its first 9 holds 2 of them, giving about 0.67.
  for (size_t i = 0; i + k <= a.size(); ++i) found += old_set.count(std::u32string_view(a).substr(i, k));
  return static_cast<double>(found) / static_cast<double>(total);
}

}  // namespace kb::ingest
