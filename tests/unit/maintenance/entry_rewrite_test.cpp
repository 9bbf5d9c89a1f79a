/*
 * Checks that rewriting an entry's page does not lose the parts its new content lacks. kept_parts
 * reads those parts from the old page's text, and render_keeping writes the new page with them put
 * back, so the old text has to be read before it is replaced. The old pages come from the wiki's
 * own renderers, which ties the tests to the real page format.
 */
#include <gtest/gtest.h>

#include "maintenance/entry_rewrite.h"
#include "wiki/front_matter.h"
#include "wiki/product_page.h"
#include "wiki/summary_page.h"

namespace kb::maintenance {
namespace {

// The new page arrives with no language and no related topics. The result must equal the old page
// rendered with only its key points changed, so the kept parts have to land exactly where the
// normal renderer puts them.
TEST(EntryRewrite, KeepsLangAndRelatedTopics) {
  wiki::SummaryPage old;
  old.source = "a.txt";
  old.title = "A";
  old.summary = "s";
  old.lang = "en";
  old.related = {"Topic one", "Topic two"};
  old.label_lang = "en";
  const std::string text = wiki::render_summary_page(old);
  const KeptParts kept = kept_parts(text);
  EXPECT_EQ(kept.lang, "en");
  EXPECT_EQ(kept.related, old.related);
  EXPECT_TRUE(kept.product_block.empty());

  wiki::SummaryPage again = old;
  again.lang.clear();
  again.related.clear();
  again.key_points = {"new"};
  EXPECT_EQ(render_keeping(again, kept), [&] {
    wiki::SummaryPage want = old;
    want.key_points = {"new"};
    return wiki::render_summary_page(want);
  }());
}

// A product page is read back as a summary page, whose fields copied here have no place for the
// product block. Only KeptParts carries it into the rewritten text.
TEST(EntryRewrite, AProductPageKeepsItsProductBlock) {
  wiki::ProductPage p;
  p.source = "board.pdf";
  p.typed = json{{"product_name", "Board X1"}};
  p.sections = json{{"產品概述", "一塊板子。"}, {"處理器與運算", "四核心。"}};
  p.ingested = "2026-01-01T00:00:00";
  p.entities = {"acme"};
  const std::string text = wiki::render_product_page(p);
  const KeptParts kept = kept_parts(text);
  ASSERT_FALSE(kept.product_block.empty());
  EXPECT_EQ(kept.product_block.front(), "product:");

  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  wiki::SummaryPage page;
  page.source = parsed.source;
  page.title = parsed.title;
  page.doc_type = parsed.doc_type;
  page.summary = parsed.summary;
  page.attributes = parsed.attributes;
  page.entities = parsed.entities;
  page.outline = parsed.outline;
  page.key_points = {"新的一點"};
  const std::string rewritten = render_keeping(page, kept);
  // The product block stands in the leading block, before the attributes, whole.
  const auto lines = wiki::page_lines(rewritten);
  const size_t body = wiki::body_start(lines);
  std::vector<std::string> block;
  // Looks for "product:" above the body only, then takes as many lines as the kept block has, so a
  // shortened or reordered block fails the comparison.
  for (size_t i = 0; i < body; ++i)
    if (lines[i] == "product:") block.assign(lines.begin() + static_cast<long>(i),
                                             lines.begin() + static_cast<long>(i + kept.product_block.size()));
  EXPECT_EQ(block, kept.product_block);
  EXPECT_LT(rewritten.find("product:"), rewritten.find("entities:"));
  EXPECT_EQ(wiki::parse_summary_page(rewritten).outline, parsed.outline);
  EXPECT_EQ(wiki::parse_summary_page(rewritten).summary, parsed.summary);
  // Reading the rewritten page again yields the same block, so a second rewrite would start from
  // the same parts as the first.
  EXPECT_EQ(kept_parts(rewritten).product_block, kept.product_block);
}

}  // namespace
}  // namespace kb::maintenance
