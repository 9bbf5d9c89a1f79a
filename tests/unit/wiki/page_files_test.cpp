#include <gtest/gtest.h>

#include "core/files.h"
#include "support.h"
#include "wiki/page_files.h"
#include "wiki/wiki_lock.h"

using namespace kb::wiki;
using kb::test::read_file;
using kb::test::TempDir;
using kb::test::write_file;

namespace {

std::string node(const std::vector<std::string>& slugs) {
  std::string text = "---\ntype: entity\nname: N\n---\n\n# N\n\n## 出現於\n";
  for (const auto& s : slugs) text += "- [[summaries/" + s + "]] — " + s + ".pdf\n";
  return text;
}

}  // namespace

TEST(PageFiles, BacklinkIndexFindsTheSamePagesAsAFullScan) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  write_file(wiki / "entities" / "a.md", node({"doc_1", "doc_10"}));
  write_file(wiki / "entities" / "b.md", node({"doc_10"}));
  write_file(wiki / "concepts" / "c.md", node({"doc_1"}));
  write_file(wiki / "concepts" / ".c.md.1-2-3.tmp", node({"doc_1"}));
  const BacklinkIndex index(wiki);
  for (const std::string slug : {"doc_1", "doc_10", "doc_2"})
    EXPECT_EQ(index.pages_linking(slug), pages_linking(wiki, slug)) << slug;
  EXPECT_EQ(index.pages_linking("doc_1"),
            (std::vector<fs::path>{wiki / "entities" / "a.md", wiki / "concepts" / "c.md"}));
  EXPECT_TRUE(index.pages_linking("doc").empty());
}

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
  WikiLock held(wiki);
  EXPECT_THROW(write_node_page(held, "summaries", "x", "x"), std::exception);
  EXPECT_EQ(write_node_page(held, "concepts", "x", "text"), wiki / "concepts" / "x.md");
}

TEST(PageFiles, RemovalsNeverFollowLinksOrTakeFolders) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  write_file(tmp / "outside" / "keep.md", "outside");
  write_file(wiki / "entities" / "a.md", "a");
  fs::create_directories(wiki / "entities" / "folder.md");
  fs::create_symlink(tmp / "outside" / "keep.md", wiki / "entities" / "link.md");
  write_file(wiki / "enrichments" / "nodes" / "entities" / "a" / "1.md", "sub");
  fs::create_directory_symlink(tmp / "outside", wiki / "enrichments" / "nodes" / "entities" / "a" / "out");

  std::error_code ec;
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
  kb::core::copy_whole(tmp / "outside" / "keep.md", tmp / "backup" / "keep.md");
  EXPECT_EQ(read_file(tmp / "backup" / "keep.md"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "backup"), fs::directory_iterator()), 1);
  EXPECT_THROW(kb::core::copy_whole(tmp / "missing.md", tmp / "backup" / "keep.md"), std::exception);
  EXPECT_EQ(read_file(tmp / "backup" / "keep.md"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "backup"), fs::directory_iterator()), 1);
}
