/*
 * Carries over the parts of an old summary page that a fresh rendering would lose. kept_parts
 * scans the old text once for its front matter and once for its body; render_keeping puts the
 * language and topics into the page before rendering, and splices the product block into the
 * finished text afterwards.
 */
#include "maintenance/entry_rewrite.h"

#include "core/text.h"
#include "settings/labels.h"
#include "wiki/front_matter.h"

namespace kb::maintenance {
namespace {

// Both languages are accepted, whatever language the page itself is in.
bool is_related_heading(const std::string& heading) {
  const std::string h = core::trim(heading);
  return h == settings::L("related", "zh") || h == settings::L("related", "en");
}

}  // namespace

KeptParts kept_parts(std::string_view old_page) {
  const std::string text = core::to_valid_utf8(old_page);
  KeptParts kept;
  kept.lang = wiki::front_val(text, "lang");
  const std::vector<std::string> lines = wiki::page_lines(text);
  const size_t body = wiki::body_start(lines);

  // The product block stands inside the leading block only.
  for (size_t i = 1; i < body && i < lines.size(); ++i) {
    if (core::trim_right(lines[i]) != "product:") continue;
    kept.product_block.push_back("product:");
    // The block ends at the first line without a two-space indent, a blank line included.
    for (size_t j = i + 1; j < body && j < lines.size() && lines[j].starts_with("  "); ++j)
      kept.product_block.push_back(core::trim_right(lines[j]));
    break;
  }

  bool in_related = false;
  for (size_t i = body; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A "### " line does not match, so subheadings leave the current section open.
    if (line.starts_with("## ")) {
      in_related = is_related_heading(line.substr(3));
      continue;
    }
    if (!in_related) continue;
    const std::string t = core::trim(line);
    if (t.starts_with("- ")) {
      const std::string item = core::trim(std::string_view(t).substr(2));
      if (!item.empty()) kept.related.push_back(item);
    }
  }
  return kept;
}

std::string render_keeping(wiki::SummaryPage page, const KeptParts& kept) {
  // Set even when the old page had none: an empty kept value replaces what the caller put in.
  page.lang = kept.lang;
  page.related = kept.related;
  std::string text = wiki::render_summary_page(page);
  if (kept.product_block.empty()) return text;

  std::vector<std::string> lines = core::split_lines(text);
  size_t end = 1;
  while (end < lines.size() && lines[end] != "---") ++end;
  size_t at = end;
  for (size_t i = 1; i < end; ++i) {
    // The first of these keys wins; without one the block goes just before the closing fence.
    if (lines[i] == "attributes:" || lines[i].starts_with("entities:") || lines[i].starts_with("concepts:")) {
      at = i;
      break;
    }
  }
  lines.insert(lines.begin() + static_cast<long>(at), kept.product_block.begin(), kept.product_block.end());
  return core::join(lines, "\n");
}

}  // namespace kb::maintenance
