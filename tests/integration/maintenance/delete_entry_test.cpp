// Deleting entries over HTTP: entries built through the pipeline by kb-server against
// fake-llm plus hand-made sub-pages, markers and side files; a hand-made entry; refusals.
#include <gtest/gtest.h>

#include "core/text.h"
#include "entry_ops_helpers.h"
#include "wiki/enrichment_page.h"

namespace kb::test {
namespace {

std::string last_log_block(const fs::path& wiki) {
  const std::string log = text_of(wiki / "log.md");
  const size_t at = log.rfind("## [");
  return at == std::string::npos ? "" : log.substr(at);
}

TEST(WikiDelete, RemovesTheEntryAndEverythingThatWouldBringItBack) {
  const Doc alpha = alpha_doc(), beta = beta_doc();
  const std::string gamma_text = "Gamma 附錄\n\nGlorbo 附錄的內容。\n";
  json rules = doc_rules({alpha, beta});
  rules.push_back(reply_rule("Glorbo", extraction_json({.title = "Gamma 附錄", .summary = "Glorbo 附錄。"})));
  FakeLlm fake(json{{"rules", rules}});
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});
  build_doc(server, alpha);
  build_doc(server, beta);
  const fs::path ws = server.ws(), wiki = server.wiki();

  // What further sources and earlier runs left around the entry.
  const std::string added = "2026-01-02T00:00:00";
  write_file(wiki / "enrichments" / "alpha__1.md", wiki::render_enrichment_page("alpha", "extra.txt", added, "More."));
  // gamma.txt was filed under alpha as a duplicate; its staging copy waits.
  write_file(wiki / "enrichments" / "alpha__from_gamma.md", wiki::render_enrichment_page("alpha", "gamma.txt", added, "G."));
  write_file(ws / "staging" / "gamma.md", "---\nsource: gamma.txt\n---\n\n" + gamma_text);
  // Another entry whose slug begins with alpha__ keeps its own sub-page.
  write_summary(wiki, "alpha__x", "alpha__x.txt");
  write_file(wiki / "enrichments" / "alpha__x__1.md", wiki::render_enrichment_page("alpha__x", "y.txt", added, "Y."));
  write_file(ws / "staging" / "alpha.md.retry", "1");
  write_file(ws / "sources" / "images" / "alpha" / "img_1.png", "png");
  write_file(wiki / "enrichments" / "nodes" / "concepts" / "門禁管制" / "1.md", "---\nparent: concepts/門禁管制\n---\n");
  write_file(wiki / "enrichments" / "nodes" / "entities" / "Zorblax_Corp" / "1.md", "---\nparent: x\n---\n");
  ASSERT_TRUE(fs::exists(ws / "staging" / "alpha.md"));
  ASSERT_TRUE(fs::exists(ws / "sources" / "alpha.txt"));

  const JsonReply r = post_json(server, "/api/wiki/delete", {{"file", "alpha.md"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["file"], "alpha.md");
  EXPECT_EQ(r.body["removed"], json::array({"alpha.md", "alpha.md", "alpha.md.retry", "alpha__1.md",
                                            "alpha__from_gamma.md", "alpha.txt", "alpha/", "concepts/門禁管制.md"}));
  EXPECT_EQ(r.body["orphans"], json::array({"concepts/門禁管制.md"}));

  EXPECT_FALSE(fs::exists(wiki / "summaries" / "alpha.md"));
  EXPECT_FALSE(fs::exists(ws / "staging" / "alpha.md"));
  EXPECT_FALSE(fs::exists(ws / "sources" / "alpha.txt"));
  EXPECT_FALSE(fs::exists(ws / "sources" / "images" / "alpha"));
  // The shared entity page keeps beta's line only; the orphan goes with its node sub-pages.
  const std::string shared = text_of(wiki / "entities" / "Zorblax_Corp.md");
  EXPECT_FALSE(core::contains(shared, "[[summaries/alpha]]"));
  EXPECT_TRUE(core::contains(shared, "[[summaries/beta]]"));
  EXPECT_FALSE(fs::exists(wiki / "concepts" / "門禁管制.md"));
  EXPECT_FALSE(fs::exists(wiki / "enrichments" / "nodes" / "concepts" / "門禁管制"));
  EXPECT_TRUE(fs::exists(wiki / "enrichments" / "nodes" / "entities" / "Zorblax_Corp" / "1.md"));
  EXPECT_TRUE(fs::exists(wiki / "enrichments" / "alpha__x__1.md"));
  EXPECT_TRUE(fs::exists(wiki / "summaries" / "alpha__x.md"));
  EXPECT_FALSE(core::contains(text_of(wiki / "index.md"), "summaries/alpha]]"));
  const std::string block = last_log_block(wiki);
  EXPECT_TRUE(core::contains(block, "alpha.txt")) << block;
  EXPECT_TRUE(core::contains(block, "永久刪除(硬刪,不可復原);連帶刪除孤兒實體/概念 1 個")) << block;
  EXPECT_TRUE(backup_folders(server, "").empty()) << "a hard delete keeps no copy";

  // The source merged into the entry is an entry of its own now.
  EXPECT_TRUE(eventually([&] { return server.built("gamma"); })) << server.log();

  // Deleting it again finds nothing.
  const JsonReply again = post_json(server, "/api/wiki/delete", {{"file", "alpha.md"}}, "zh");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "頁面不存在");
}

TEST(WikiDelete, HandMadeEntryAndRefusals) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const JsonReply made = post_json(server, "/api/wiki/create", {{"title", "Notes"}, {"body", "by hand"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  // The stem of the hand-made source is where its staging file would be.
  write_file(server.ws() / "staging" / "(手動建立).md.retry", "2");

  const JsonReply r = post_json(server, "/api/wiki/delete", {{"file", "Notes.md"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["removed"], json::array({"Notes.md", "(手動建立).md.retry"}));
  EXPECT_EQ(r.body["orphans"], json::array());
  const std::string block = last_log_block(server.wiki());
  EXPECT_TRUE(core::contains(block, "(手動建立)")) << block;
  EXPECT_TRUE(core::contains(block, "永久刪除(硬刪,不可復原)")) << block;
  EXPECT_FALSE(core::contains(block, "孤兒")) << block;

  struct Case {
    std::string body;
    std::string lang;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"{oops", "zh", 400, "invalid json"},
                                         {R"({"file": "Notes.md"})", "en", 404, "Page not found"},
                                         {R"({"file": "../../etc/passwd"})", "zh", 404, "頁面不存在"},
                                         {R"({})", "en", 404, "Page not found"}}) {
    const JsonReply e = post_raw(server, "/api/wiki/delete", c.body, c.lang);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(e.body["error"], c.error) << c.body;
  }
}

}  // namespace
}  // namespace kb::test
