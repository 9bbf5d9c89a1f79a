// Whole-page writes and removals of node pages and the move of their sub-pages.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "support.h"
#include "wiki/page_files.h"

namespace kb::wiki {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PageFiles, MovesSubpagesWithoutReplacing) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  const fs::path nodes = wiki / "enrichments/nodes/entities";
  write_file(nodes / "to/2.md", "to two\n");
  write_file(nodes / "to/notes.txt", "not a sub-page\n");
  write_file(nodes / "from/10.md", "from ten\n");
  write_file(nodes / "from/9.md", "from nine\n");
  write_file(nodes / "from/keep.txt", "stays\n");
  WikiLock held(wiki);
  const auto moved = move_node_subpages(held, "entities", "from", "to");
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
  write_file(nodes / "blocked", "file\n");
  EXPECT_THROW(move_node_subpages(held, "entities", "a", "blocked"), fs::filesystem_error);
  EXPECT_EQ(read_file(nodes / "a/1.md"), "a one\n");
}

TEST(PageFiles, WritesAndRemovesOnlyNodePages) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  WikiLock held(wiki);
  EXPECT_EQ(write_node_page(held, "concepts", "x", "text\n"), wiki / "concepts/x.md");
  EXPECT_EQ(read_file(wiki / "concepts/x.md"), "text\n");
  remove_node_page(held, "concepts", "x");
  EXPECT_FALSE(fs::exists(wiki / "concepts/x.md"));
  remove_node_page(held, "concepts", "x");  // already gone
  for (const auto& [folder, slug] : std::vector<std::pair<std::string, std::string>>{
           {"summaries", "x"}, {"entities", "../x"}, {"entities", ""}, {"entities", ".hidden"}}) {
    EXPECT_THROW(write_node_page(held, folder, slug, "t"), core::ValueError) << folder << "/" << slug;
    EXPECT_THROW(remove_node_page(held, folder, slug), core::ValueError) << folder << "/" << slug;
  }
}

}  // namespace
}  // namespace kb::wiki
