// Whole-page writes, creations and removals of pages, the move of node sub-pages, and the
// index of which node pages link which summary.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "support.h"
#include "wiki/page_files.h"

namespace kb::wiki {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Sub-pages from/10.md and from/9.md join a folder that already holds 2.md. Numbering goes on at
// 3, so nothing present is overwritten, and files whose names are not sub-page names are neither
// moved nor counted.
TEST(PageFiles, MovesSubpagesWithoutReplacing) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  const fs::path nodes = wiki / "enrichments/nodes/entities";
  write_file(nodes / "to/2.md", "to two\n");
  write_file(nodes / "to/notes.txt", "not a sub-page\n");
  // As text "10.md" sorts before "9.md", so this pair tells file-name order from numeric order:
  // 10.md becomes 3.md and 9.md becomes 4.md.
  write_file(nodes / "from/10.md", "from ten\n");
  write_file(nodes / "from/9.md", "from nine\n");
  write_file(nodes / "from/keep.txt", "stays\n");
  WikiLock held(wiki);
  const auto moved = move_node_subpages(held, "entities", "from", "to");
  // An ASSERT, because the lines below index moved[0] and moved[1] and would read past the end of
  // a shorter result.
  ASSERT_EQ(moved.size(), 2u);
  // File-name order, numbered on from the highest number present.
  EXPECT_EQ(moved[0].from, "enrichments/nodes/entities/from/10.md");
  EXPECT_EQ(moved[0].to, "enrichments/nodes/entities/to/3.md");
  EXPECT_EQ(moved[1].to, "enrichments/nodes/entities/to/4.md");
  EXPECT_EQ(read_file(nodes / "to/2.md"), "to two\n");
  EXPECT_EQ(read_file(nodes / "to/3.md"), "from ten\n");
  EXPECT_EQ(read_file(nodes / "to/4.md"), "from nine\n");
  // A folder still holding something else stays.
  EXPECT_EQ(read_file(nodes / "from/keep.txt"), "stays\n");

  // Nothing to move: nothing made.
  EXPECT_TRUE(move_node_subpages(held, "entities", "none", "other").empty());
  EXPECT_FALSE(fs::exists(nodes / "other"));
  // The target folder's path taken by a plain file: refused, the sub-page stays.
  write_file(nodes / "a/1.md", "a one\n");
  // A plain file where the target folder should be makes the move fail before a/1.md leaves its
  // place.
  write_file(nodes / "blocked", "file\n");
  EXPECT_THROW(move_node_subpages(held, "entities", "a", "blocked"), fs::filesystem_error);
  EXPECT_EQ(read_file(nodes / "a/1.md"), "a one\n");
}

// Both calls take the held lock and refuse a bad folder or slug with ValueError, so neither a
// write nor a removal can reach outside the node folders.
TEST(PageFiles, WritesAndRemovesOnlyNodePages) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  WikiLock held(wiki);
  EXPECT_EQ(write_node_page(held, "concepts", "x", "text\n"), wiki / "concepts/x.md");
  EXPECT_EQ(read_file(wiki / "concepts/x.md"), "text\n");
  remove_node_page(held, "concepts", "x");
  EXPECT_FALSE(fs::exists(wiki / "concepts/x.md"));
  // Removing an absent page is no error: a throw here would fail the test.
  remove_node_page(held, "concepts", "x");  // already gone
  // The first pair has a good slug in a folder that is not a node folder. The others have a good
  // folder with a slug that climbs out of it, is empty or begins with a dot.
  for (const auto& [folder, slug] : std::vector<std::pair<std::string, std::string>>{
           {"summaries", "x"}, {"entities", "../x"}, {"entities", ""}, {"entities", ".hidden"}}) {
    EXPECT_THROW(write_node_page(held, folder, slug, "t"), core::ValueError) << folder << "/" << slug;
    EXPECT_THROW(remove_node_page(held, folder, slug), core::ValueError) << folder << "/" << slug;
  }
}

// Builds a node page with one link line for each slug, in the given order: doc_1 gives "-
// [[summaries/doc_1]] — doc_1.pdf".
std::string node(const std::vector<std::string>& slugs) {
  std::string text = "---\ntype: entity\nname: N\n---\n\n# N\n\n## 出現於\n";
  for (const auto& s : slugs) text += "- [[summaries/" + s + "]] — " + s + ".pdf\n";
  return text;
}


// The index must agree with the scan over the files for each slug. doc_1 is a prefix of doc_10, so
// a loose text match would wrongly list b.md, which links only doc_10, under doc_1.
TEST(PageFiles, BacklinkIndexFindsTheSamePagesAsAFullScan) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  write_file(wiki / "entities" / "a.md", node({"doc_1", "doc_10"}));
  write_file(wiki / "entities" / "b.md", node({"doc_10"}));
  write_file(wiki / "concepts" / "c.md", node({"doc_1"}));
  // This temporary file links doc_1 too, yet it must not appear in the result below.
  write_file(wiki / "concepts" / ".c.md.1-2-3.tmp", node({"doc_1"}));
  const BacklinkIndex index(wiki);
  // No page links doc_2, so this covers the empty answer as well.
  for (const std::string slug : {"doc_1", "doc_10", "doc_2"})
    EXPECT_EQ(index.pages_linking(slug), pages_linking(wiki, slug)) << slug;
  // The vectors are compared in order: pages under entities come before those under concepts,
  // although the alphabet would put them the other way round.
  EXPECT_EQ(index.pages_linking("doc_1"),
            (std::vector<fs::path>{wiki / "entities" / "a.md", wiki / "concepts" / "c.md"}));
  // "doc" begins both linked slugs but is itself no link target, so nothing may match.
  EXPECT_TRUE(index.pages_linking("doc").empty());
}

// A taken name is stepped past rather than overwritten. The first call finds Note free; the second
// finds Note and Note_2 taken and returns Note_3, the slug without its .md ending.
TEST(PageFiles, CreatedSummaryPagesNeverReplaceOneAnother) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  write_file(wiki / "summaries" / "Note_2.md", "taken");
  EXPECT_EQ(create_summary_page(wiki, "Note", "one"), "Note");
  EXPECT_EQ(create_summary_page(wiki, "Note", "two"), "Note_3");
  EXPECT_EQ(read_file(wiki / "summaries" / "Note.md"), "one");
  EXPECT_EQ(read_file(wiki / "summaries" / "Note_2.md"), "taken");
  EXPECT_EQ(read_file(wiki / "summaries" / "Note_3.md"), "two");
  EXPECT_THROW(create_summary_page(wiki, ".hidden", "x"), std::exception);
}

TEST(PageFiles, RemovalsNeverFollowLinksOrTakeFolders) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  write_file(tmp / "outside" / "keep.md", "outside");
  write_file(wiki / "entities" / "a.md", "a");
  fs::create_directories(wiki / "entities" / "folder.md");
  // The link's target lies outside the wiki. Removing link.md must delete the link itself and
  // leave keep.md, which is read again further down.
  fs::create_symlink(tmp / "outside" / "keep.md", wiki / "entities" / "link.md");
  write_file(wiki / "enrichments" / "nodes" / "entities" / "a" / "1.md", "sub");
  // A recursive removal that followed this link would empty the outside folder.
  fs::create_directory_symlink(tmp / "outside", wiki / "enrichments" / "nodes" / "entities" / "a" / "out");

  std::error_code ec;
  // The result and ec are read together: true means something was removed, while false with a
  // clear ec means there was no page to remove, because it was absent or is a folder.
  EXPECT_TRUE(remove_page(wiki / "entities" / "a.md", ec));
  EXPECT_FALSE(remove_page(wiki / "entities" / "a.md", ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(remove_page(wiki / "entities" / "folder.md", ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs::is_directory(wiki / "entities" / "folder.md"));
  EXPECT_TRUE(remove_page(wiki / "entities" / "link.md", ec));
  EXPECT_TRUE(remove_node_subpages(wiki, "entities", "a", ec));
  EXPECT_FALSE(fs::exists(wiki / "enrichments" / "nodes" / "entities" / "a"));
  EXPECT_FALSE(remove_node_subpages(wiki, "summaries", "a", ec));
  EXPECT_EQ(read_file(tmp / "outside" / "keep.md"), "outside");

  // A whole copy replaces its target in one step and leaves no temporary file.
  core::copy_whole(tmp / "outside" / "keep.md", tmp / "backup" / "keep.md");
  // The backup folder did not exist before the copy, so copy_whole has made it too.
  EXPECT_EQ(read_file(tmp / "backup" / "keep.md"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "backup"), fs::directory_iterator()), 1);
  // A copy that fails for want of a source must leave the earlier copy readable and add no entry
  // to the folder.
  EXPECT_THROW(core::copy_whole(tmp / "missing.md", tmp / "backup" / "keep.md"), std::exception);
  EXPECT_EQ(read_file(tmp / "backup" / "keep.md"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "backup"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kb::wiki
