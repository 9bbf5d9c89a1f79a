// Staging clean-up and wiki clearing over HTTP: counts and lists, what stays, links
// removed as links with their targets untouched, and a clearing requested while the
// server's build loop is building a document against fake-llm.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/text.h"
#include "entry_ops_helpers.h"

namespace kb::test {
namespace {

// The three-digit padding makes name order equal number order up to 999, which the expected lists
// rely on: 7 gives "doc_007.md", which sorts before "doc_010.md". Unpadded, "doc_10.md" would come
// before "doc_2.md".
std::string staged_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "doc_%03d.md", i);
  return buf;
}

TEST(StagingClean, DryCountsAndRealDeletesMarkdownFirst) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path staging = server.ws() / "staging";
  for (int i = 0; i < 150; ++i) write_file(staging / staged_name(i), "---\nsource: x\n---\n");
  // Three markers beside 150 pages make 153 files in staging. The dry run counts pages only (150),
  // while the real clean counts everything it deleted (153).
  for (int i : {3, 7, 149}) write_file(staging / (staged_name(i) + ".retry"), "1");
  // Shares its stem with a staged page, so a clean that reached from staging into sources/ would
  // be caught.
  write_file(server.ws() / "sources" / "doc_000.pdf", "kept");

  std::vector<std::string> first100;
  // The answer lists at most the first 100 names although 150 pages match, so the counts and the
  // list have to be checked separately.
  for (int i = 0; i < 100; ++i) first100.push_back(staged_name(i));

  // Here "dry" is sent as the number 1 and must count as true; the next test sends a real boolean
  // false.
  const JsonReply dry = post_json(server, "/api/staging/clean", {{"dry", 1}});
  ASSERT_EQ(dry.status, 200) << dry.raw;
  EXPECT_EQ(dry.body["cleanable"], 150);
  EXPECT_EQ(dry.body["files"], json(first100));
  EXPECT_EQ(names_in(staging).size(), 153u);

  // A body that does not parse never counts as a real clean.
  EXPECT_EQ(post_raw(server, "/api/staging/clean", "{dry").status, 400);
  EXPECT_EQ(names_in(staging).size(), 153u);

  // The empty body is a real clean.
  const JsonReply real = post_raw(server, "/api/staging/clean", "");
  ASSERT_EQ(real.status, 200) << real.raw;
  // 150 pages plus 3 markers. The list below still holds page names only, since the markers sort
  // after all the pages in the order of deletion.
  EXPECT_EQ(real.body["removed"], 153);
  EXPECT_EQ(real.body["files"], json(first100));
  EXPECT_TRUE(names_in(staging).empty());
  EXPECT_EQ(text_of(server.ws() / "sources" / "doc_000.pdf"), "kept");
}

TEST(StagingClean, LinksGoAsLinksAndFoldersStay) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  TempDir outside;
  write_file(outside / "secret.md", "outside");
  const fs::path staging = server.ws() / "staging";
  // A directory whose name ends in .md: matching on the extension alone would take it, and
  // inner.md with it.
  fs::create_directories(staging / "folder.md");
  write_file(staging / "folder.md" / "inner.md", "inner");
  fs::create_symlink(outside / "secret.md", staging / "link.md");

  const JsonReply r = post_json(server, "/api/staging/clean", {{"dry", false}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The link is the one thing removed; folder.md is neither deleted nor listed.
  EXPECT_EQ(r.body["files"], json::array({"link.md"}));
  EXPECT_FALSE(fs::is_symlink(staging / "link.md"));
  EXPECT_EQ(text_of(outside / "secret.md"), "outside");
  EXPECT_EQ(text_of(staging / "folder.md" / "inner.md"), "inner");
}

TEST(ClearWiki, DeletesEveryWikiFolderAndLeavesAnEmptyLiveOne) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path ws = server.ws();
  write_summary(server.wiki(), "a", "a.txt");
  write_summary(ws / "wiki_other", "b", "b.txt");
  // The bare name "wiki", without a suffix, counts as a wiki folder too.
  write_file(ws / "wiki" / "summaries" / "c.md", "---\n---\n");
  TempDir outside;
  write_file(outside / "keep" / "page.md", "outside");
  // A link to a directory under a matching name. Following it while deleting would empty
  // outside/keep.
  fs::create_symlink(outside / "keep", ws / "wiki_x");
  // This name and "wikipedia" below are near misses: one has the wiki_ prefix but is a file, the
  // other is a folder without the underscore.
  write_file(ws / "wiki_note.txt", "a file, not a folder");
  write_file(ws / "wikipedia" / "p.md", "not a wiki folder");
  write_staging(ws, "a", "a.txt");

  const JsonReply r = post_raw(server, "/api/clear-wiki", "");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["cleared"], true);
  // The live folder wiki_default is listed as removed even though it exists again, empty, when the
  // reply arrives.
  EXPECT_EQ(r.body["removed_dirs"], json::array({"wiki", "wiki_default", "wiki_other", "wiki_x"}));
  EXPECT_TRUE(fs::is_directory(server.wiki()));
  EXPECT_TRUE(names_in(server.wiki()).empty());
  EXPECT_FALSE(fs::exists(ws / "wiki"));
  EXPECT_FALSE(fs::exists(ws / "wiki_other"));
  // symlink_status looks at the link itself. A plain exists() follows it, so a link left dangling
  // would pass for a removed one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "wiki_x")));
  EXPECT_EQ(text_of(outside / "keep" / "page.md"), "outside");
  EXPECT_EQ(text_of(ws / "wiki_note.txt"), "a file, not a folder");
  EXPECT_TRUE(fs::exists(ws / "wikipedia" / "p.md"));
  EXPECT_TRUE(fs::exists(ws / "staging" / "a.md"));
  // No entry whose name starts with .clearing may be left in the workspace once the request has
  // been answered.
  for (const auto& n : names_in(ws)) EXPECT_FALSE(n.starts_with(".clearing")) << n;
}

TEST(ClearWiki, TheWikiListIsEmptyRightAfterTheClearing) {
  // No kernel events and a look at the folders only every ten minutes: the list answered
  // just after the clearing can only be right when the clearing itself told what went.
  TempDir ws;
  // Both pages are written before the server starts, because with events off and a ten-minute
  // check it would not notice them in time afterwards.
  write_summary(ws / "wiki_default", "a", "a.txt");
  write_summary(ws / "wiki_default", "b", "b.txt");
  IngestServer server(dead_llm(), {{"KB_WIKI_EVENTS", "0"}, {"KB_WIKI_CHECK_MS", "600000"}},
                      {"--no-auto-convert"}, ws.path());
  // Asking first proves that the server holds a filled list. Without this, an empty answer after
  // the clearing could come from a list that was never loaded.
  const HttpReply before = server.get("/api/wiki");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(json::parse(before.body).size(), 2u) << before.body;

  ASSERT_EQ(post_raw(server, "/api/clear-wiki", "").status, 200);
  const HttpReply after = server.get("/api/wiki");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(json::parse(after.body), json::array());
}

TEST(ClearWiki, ABuildRunningMeanwhileLandsWholeInTheNewFolder) {
  const Doc alpha = alpha_doc(), beta = beta_doc();
  // The 2500 delays beta's reply, which keeps its build open long enough for the clearing to
  // arrive in the middle of it.
  json rules = json::array({reply_rule(alpha.word, alpha.reply), reply_rule(beta.word, beta.reply, 2500)});
  FakeLlm fake(json{{"rules", rules}});
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});
  // Alpha is finished before beta is uploaded, so the clearing meets one complete entry and one in
  // progress.
  build_doc(server, alpha);
  ASSERT_EQ(server.upload({{beta.name, beta.text}}, "", "zh").status, 200);
  // beta's extraction is waiting for the model.
  ASSERT_TRUE(eventually([&] { return server.status()["progress"]["ingest"]["current"] == "beta.md"; }))
      << server.status().dump();

  const JsonReply r = post_raw(server, "/api/clear-wiki", "");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["removed_dirs"], json::array({"wiki_default"}));

  // The new folder gets beta whole (page, node pages, index, log), then alpha rebuilt.
  ASSERT_TRUE(eventually([&] { return fs::exists(server.wiki() / "summaries" / "alpha.md") && server.built("beta"); }))
      << server.log();
  const fs::path wiki = server.wiki();
  for (const auto& slug : {"alpha", "beta"}) {
    // Both slugs must be in the index and the log of the new folder, which started out empty, so
    // neither can be left over from the old one.
    EXPECT_TRUE(core::contains(text_of(wiki / "index.md"), std::string("summaries/") + slug)) << slug;
    EXPECT_TRUE(core::contains(text_of(wiki / "log.md"), std::string("summaries/") + slug)) << slug;
  }
  // Both documents name this entity. The page needs both backlinks, which shows that alpha's
  // rebuild added to what beta had just written instead of replacing it.
  const std::string shared = text_of(wiki / "entities" / "Zorblax_Corp.md");
  EXPECT_TRUE(core::contains(shared, "[[summaries/alpha]]"));
  EXPECT_TRUE(core::contains(shared, "[[summaries/beta]]"));
  EXPECT_TRUE(fs::exists(wiki / "concepts" / "消防演練.md"));
  EXPECT_TRUE(broken_pages(wiki).empty());
}

}  // namespace
}  // namespace kb::test
