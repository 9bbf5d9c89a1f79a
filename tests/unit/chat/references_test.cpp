/*
 * Exercises the two steps that add raw staging text to search hits: the backfill for the leading
 * entries, and the lookup of definitions the question names. Each test lays out a temporary
 * workspace with pairs of summary page and staging file, passes in hand-built hits and checks what
 * comes back. A hit is plain data and need not have a page on disk.
 */
#include <gtest/gtest.h>

#include "chat/code_blocks.h"
#include "settings/config.h"
#include "support.h"
#include "test_access.h"

namespace kb::chat {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::write_file;

class RefWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(wiki / "summaries");
    fs::create_directories(staging);
    // The environment guards are members, so the variables are already set when the settings are
    // read again here.
    settings::reload();
    clear_entity_vocab_cache();
  }
  // Page and staging file share one source name, which makes the summary the owner of the raw
  // text.
  void entry(const std::string& name, const std::string& staging_text) {
    write_file(wiki / "summaries" / (name + ".md"), "---\ntype: summary\nsource: " + name +
                                                        ".pdf\ndoc_type: 法規\n---\n\n# Entry " + name +
                                                        "\n\nSummary of " + name + ".\n");
    write_file(staging / (name + ".md"), "---\nsource: " + name + ".pdf\n---\n\n" + staging_text);
  }
  WikiChunk hit(const std::string& name) {
    WikiChunk c;
    c.file = "summaries/" + name + ".md";
    c.title = "Entry " + name;
    c.kind = "摘要";
    c.text = "Entry " + name + "\nSummary of " + name + ".";
    c.score = 1.0;
    return c;
  }
  // Must stay the first member: the guards and paths below are initialised from it, and the guards
  // are destroyed before it.
  TempDir tmp;
  EnvGuard root{"KB_WORKSPACES_ROOT", (tmp / "ws").string()};
  EnvGuard config{"KB_CONFIG_DIR", (tmp / "config").string()};
  fs::path wiki = tmp / "ws" / "wiki_default";
  fs::path staging = tmp / "ws" / "staging";
};

TEST_F(RefWorkspace, RawBackfillPinsTwoChunksOfTheFirstTwoEntries) {
  for (const std::string n : {"a", "b", "c"}) {
    entry(n, "## One\n\ntext one of " + n + "\n\n## Two\n\ntext two of " + n + "\n\n## Three\n\ntext three of " + n + "\n");
  }
  const std::vector<WikiChunk> hits = {hit("a"), hit("b"), hit("c")};
  const auto out = _raw_backfill(wiki, hits);
  // The three hits plus two chunks each for a and b; c and every third section add nothing.
  ASSERT_EQ(out.size(), 7u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(out[i].pinned);
  std::vector<std::string> added;
  for (size_t i = 3; i < out.size(); ++i) {
    EXPECT_TRUE(out[i].pinned);
    EXPECT_TRUE(out[i].raw);
    EXPECT_EQ(out[i].score, 0.0);
    added.push_back(out[i].file);
  }
  EXPECT_EQ(added, (std::vector<std::string>{"summaries/a.md", "summaries/a.md", "summaries/b.md", "summaries/b.md"}));
  // The front-matter-only slice of a staging file is never pinned.
  for (size_t i = 3; i < out.size(); ++i) EXPECT_EQ(out[i].text.find("source:"), std::string::npos);

  EXPECT_TRUE(_raw_backfill(wiki, {}).empty());
  WikiChunk ownerless = hit("a");
  ownerless.file.clear();
  // The size of 1 is the hit itself, since without a file there is no entry to backfill from.
  EXPECT_EQ(_raw_backfill(wiki, {ownerless}).size(), 1u);
  // A reader who may read nothing gets no backfill.
  const test::CountingReader nothing({}, {});
  EXPECT_EQ(_raw_backfill(wiki, hits, &nothing.reader).size(), 3u);
}

TEST_F(RefWorkspace, ReferenceLookupAddsDefinitionsScoringTenOrMore) {
  const std::string table = "| Input | Type |\n| --- | --- |\n| CU | BOOL |\n";
  // E_CTU: name in the title 3, owned by a summary 3, a table 2, a code fence 2 = 10.
  entry("lib", "## E_CTU\n\nE_CTU counts up.\n\n" + table + "\n```xml\n<FBType Name=\"E_CTU\"/>\n```\n\n"
               "## E_SPLIT\n\nE_SPLIT splits events.\n\n" + table);
  // This hit has no page; it only keeps the list from being empty, which would end the lookup.
  const std::vector<WikiChunk> hits = {hit("other")};
  auto refs = _reference_lookup(wiki, hits, "how do I use e_ctu and e_split");
  // E_SPLIT has no code fence, so it reaches 3 + 3 + 2 = 8 and stays out.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].ref, "E_CTU");
  EXPECT_EQ(refs[0].ref_score, 10);
  EXPECT_EQ(refs[0].file, "summaries/lib.md");
  EXPECT_NE(refs[0].text.find("<FBType"), std::string::npos);

  // No hits, or no mentioned name: nothing.
  EXPECT_TRUE(_reference_lookup(wiki, {}, "e_ctu").empty());
  EXPECT_TRUE(_reference_lookup(wiki, hits, "nothing defined here").empty());
  // A definition the hits already hold is not added again.
  WikiChunk same = refs[0];
  // Without its ref the chunk looks like an ordinary hit, so the duplicate must be recognised by
  // its other members.
  same.ref.reset();
  EXPECT_TRUE(_reference_lookup(wiki, {same}, "e_ctu").empty());
}

TEST_F(RefWorkspace, ReferenceLookupStopsAtItsBudget) {
  const std::string long_text(1700, 'y');
  std::string text;
  for (const std::string n : {"AAA_ONE", "BBB_TWO", "CCC_THREE"}) {
    text += "## " + n + "\n\n" + n + " " + long_text + "\n| a | b |\n```\ncode\n```\n\n";
  }
  entry("lib", text);
  const auto refs = _reference_lookup(wiki, {hit("x")}, "aaa_one bbb_two ccc_three");
  // Each segment is about 1750 characters; with a short context the budget is 800.
  EXPECT_TRUE(refs.empty());
  WikiChunk big = hit("x");
  big.text = std::string(12000, 'z');
  // The larger context raises the budget: two segments take about 3500 characters, a third would
  // need about 5250.
  EXPECT_EQ(_reference_lookup(wiki, {big}, "aaa_one bbb_two ccc_three").size(), 2u);
}

}  // namespace
}  // namespace kb::chat
