// Rewriting a summary entry keeps what the rewrite does not produce itself: the content
// language (`lang`), the possibly-related topics and, of a product page, its `product:`
// block (its sections live on as the page's lead text and outline, which the rewrite
// keeps). The enrichment and the manual save rebuild the page through
// render_summary_page and use these two steps around it.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wiki/summary_page.h"

namespace kb::maintenance {

// What an old page holds that render_summary_page would drop.
struct KeptParts {
  std::string lang;
  std::vector<std::string> related;
  std::vector<std::string> product_block;  // the `product:` line and its indented lines
};

KeptParts kept_parts(std::string_view old_page);

// The page given lang and related from the kept parts, rendered, with the product block
// put back into its front matter before `attributes:` (or the lists, or the block's end).
std::string render_keeping(wiki::SummaryPage page, const KeptParts& kept);

}  // namespace kb::maintenance
