// Re-analysis over HTTP: entries built through the pipeline by kb-server against
// fake-llm, reset into a backup folder and rebuilt by the server's own build loop; and
// hand-made entries for the choice of targets, the skipped ones and the refusals.
#include <gtest/gtest.h>

#include "core/text.h"
#include "entry_ops_helpers.h"
#include "wiki/enrichment_page.h"
#include "wiki/front_matter.h"

namespace kb::test {
namespace {

std::string front(const fs::path& page, const std::string& key) { return wiki::read_front(page).get(key); }

json pending(const IngestServer& server) {
  const std::string text = text_of(server.ws() / "pending_doctypes.json");
  return text.empty() ? json::object() : core::parse_json(text);
}

// Toggles the pause switch and checks the state it reached.
void set_paused(IngestServer& server, bool paused) {
  const JsonReply r = post_raw(server, "/api/pause", "");
  ASSERT_EQ(r.body["paused"], paused) << r.raw;
}

TEST(Reanalyze, OneEntryIsBackedUpResetAndRebuiltWithItsType) {
  const Doc alpha = alpha_doc(), beta = beta_doc();
  FakeLlm fake(json{{"rules", doc_rules({alpha, beta})}});
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});
  build_doc(server, alpha);
  build_doc(server, beta);
  const fs::path wiki = server.wiki();
  const fs::path page = wiki / "summaries" / "alpha.md";
  const fs::path shared = wiki / "entities" / "Zorblax_Corp.md";
  const fs::path own_concept = wiki / "concepts" / "門禁管制.md";
  ASSERT_TRUE(fs::exists(shared) && fs::exists(own_concept)) << names_in(wiki / "concepts").size();

  // The type an administrator set by hand, which the model would not give again.
  const std::string model_type = front(page, "doc_type");
  ASSERT_NE(model_type, "法規");
  write_file(page, core::replace_all(text_of(page), "doc_type: " + model_type, "doc_type: 法規"));
  write_file(wiki / "enrichments" / "alpha__1.md",
             wiki::render_enrichment_page("alpha", "extra.txt", "2026-01-02T00:00:00", "More on Zorblax.", {"更多"}));
  const std::string old_page = text_of(page), old_shared = text_of(shared), old_concept = text_of(own_concept);

  set_paused(server, true);
  const JsonReply r = post_json(server, "/api/wiki/reanalyze", {{"file", "../summaries/alpha.md"}, {"keep_doctype", 0}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["queued"], json::array({"alpha.md"}));
  EXPECT_EQ(r.body["queued_count"], 1);
  EXPECT_EQ(r.body["skipped"], json::array());
  EXPECT_EQ(r.body["converting"], false);
  const std::string backup = r.body["backup"].get<std::string>();
  EXPECT_EQ(backup_folders(server), std::vector<std::string>{backup});
  EXPECT_TRUE(core::contains(server.log(), "  [reanalyze] 已排入 1 筆重新分析(舊頁備份於 deleted/" + backup + "/)"));

  // The backup holds the page, its sub-page and every node page changed or deleted, whole.
  const fs::path b = server.ws() / "deleted" / backup;
  EXPECT_EQ(text_of(b / "alpha.md"), old_page);
  EXPECT_TRUE(fs::exists(b / "alpha__1.md"));
  EXPECT_EQ(text_of(b / "entities" / "Zorblax_Corp.md"), old_shared);
  EXPECT_EQ(text_of(b / "concepts" / "門禁管制.md"), old_concept);

  // Reset: the page is gone, the shared page lost only alpha's line, the orphan went, the
  // sub-page stayed, the type waits for the build.
  EXPECT_FALSE(fs::exists(page));
  EXPECT_FALSE(core::contains(text_of(shared), "[[summaries/alpha]]"));
  EXPECT_TRUE(core::contains(text_of(shared), "[[summaries/beta]]"));
  EXPECT_FALSE(fs::exists(own_concept));
  EXPECT_TRUE(fs::exists(wiki / "enrichments" / "alpha__1.md"));
  EXPECT_FALSE(core::contains(text_of(wiki / "index.md"), "summaries/alpha"));
  EXPECT_EQ(pending(server)["alpha"]["doc_type"], "法規") << pending(server).dump();

  set_paused(server, false);
  ASSERT_TRUE(eventually([&] { return server.built("alpha"); })) << server.log();
  EXPECT_EQ(front(page, "doc_type"), "法規");
  EXPECT_TRUE(core::contains(text_of(shared), "[[summaries/alpha]]"));
  const json shown = core::parse_json(server.get("/api/wiki/page?f=alpha.md").body);
  ASSERT_EQ(shown["enrichments"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["enrichments"][0]["file"], "alpha__1.md");

  // keep_doctype false drops the type: the model's own comes back.
  set_paused(server, true);
  const JsonReply dropped = post_json(server, "/api/wiki/reanalyze", {{"file", "alpha.md"}, {"keep_doctype", false}});
  ASSERT_EQ(dropped.status, 200) << dropped.raw;
  EXPECT_TRUE(pending(server)["alpha"]["doc_type"].is_null()) << pending(server).dump();
  set_paused(server, false);
  ASSERT_TRUE(eventually([&] { return server.built("alpha"); })) << server.log();
  EXPECT_EQ(front(page, "doc_type"), model_type);
}

TEST(Reanalyze, AllWinsOverFileAndSendsCleanedEntriesBackThroughConversion) {
  // No backend and no conversion: what the resets leave stays where they put it.
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path wiki = server.wiki();
  write_summary(wiki, "a", "a.txt", {"shared"});
  write_summary(wiki, "b", "b.txt", {"shared"});
  write_node(wiki, "entities", "shared", "Shared", {"a", "b"});
  write_staging(server.ws(), "a", "a.txt");
  // b's staging copy was cleaned away; its source is kept.
  write_file(server.ws() / "sources" / "b.txt", "bytes of b\n");
  const JsonReply made = post_json(server, "/api/wiki/create", {{"title", "Hand made"}, {"body", "x"}});
  ASSERT_EQ(made.status, 200) << made.raw;

  const JsonReply r = post_json(server, "/api/wiki/reanalyze", {{"all", true}, {"file", "x.md"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["queued"], json::array({"a.md", "b.md"}));
  EXPECT_EQ(r.body["skipped"], json::array({json{{"file", "Hand_made.md"}, {"reason", "no_source"}, {"source", "(手動建立)"}}}));
  EXPECT_EQ(r.body["converting"], true);
  EXPECT_EQ(text_of(server.ws() / "inbox" / "b.txt"), "bytes of b\n");
  EXPECT_EQ(names_in(wiki / "summaries"), std::vector<std::string>{"Hand_made.md"});
  // The shared page was changed by the first reset and deleted by the second: the backup
  // has it as it was before either.
  const fs::path b = server.ws() / "deleted" / r.body["backup"].get<std::string>();
  EXPECT_TRUE(core::contains(text_of(b / "entities" / "shared.md"), "[[summaries/a]]"));
  EXPECT_TRUE(core::contains(text_of(b / "entities" / "shared.md"), "[[summaries/b]]"));
  EXPECT_FALSE(fs::exists(wiki / "entities" / "shared.md"));
  EXPECT_TRUE(core::contains(server.log(), ",跳過 1 筆"));

  // Only the entry that cannot be rebuilt: skipped, and no backup folder stays behind.
  const JsonReply none = post_json(server, "/api/wiki/reanalyze", {{"file", "Hand_made.md"}});
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["queued_count"], 0);
  EXPECT_EQ(none.body["skipped"][0]["reason"], "no_source");
  EXPECT_EQ(none.body["backup"], "");
  EXPECT_EQ(backup_folders(server).size(), 1u);
  EXPECT_TRUE(fs::exists(wiki / "summaries" / "Hand_made.md"));
}

TEST(Reanalyze, RefusesWhatItCannotAct) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  struct Case {
    std::string body;
    std::string lang;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{not json", "en", 400, "invalid json"},
      {"[1, 2]", "zh", 400, "invalid json"},
      {"{}", "en", 400, "Provide file or all"},
      {R"({"all": false, "file": ""})", "zh", 400, "要指定 file 或 all"},
      {R"({"all": null})", "en", 400, "Provide file or all"},
      {R"({"file": "missing.md"})", "en", 404, "Page not found"},
      {R"({"file": "missing.md"})", "zh", 404, "頁面不存在"},
      {R"({"all": true})", "en", 400, "There are no entries to re-analyse"},
      {R"({"all": true})", "zh", 400, "知識庫裡沒有條目可以重新分析"},
  };
  for (const auto& c : cases) {
    const JsonReply r = post_raw(server, "/api/wiki/reanalyze", c.body, c.lang);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"], c.error) << c.body;
  }
  EXPECT_TRUE(backup_folders(server).empty());
}

// Only the JSON value true re-analyses every entry: a flag a client wrote as text or a
// number is refused before anything is reset.
TEST(Reanalyze, AllThatIsNotTheValueTrueChangesNothing) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path wiki = server.wiki();
  for (const char* slug : {"a", "b", "c"}) {
    write_summary(wiki, slug, std::string(slug) + ".txt", {});
    write_staging(server.ws(), slug, std::string(slug) + ".txt");
  }
  const auto before = pages_under(wiki);
  for (const std::string all : {"\"false\"", "\"0\"", "\"no\"", "\"yes\"", "1e-300", "1", "0", "[1]", "{}"}) {
    const JsonReply r = post_raw(server, "/api/wiki/reanalyze", R"({"all": )" + all + R"(, "file": "a.md"})", "en");
    EXPECT_EQ(r.status, 400) << all << "\n" << r.raw;
    EXPECT_EQ(r.body["error"], "invalid json") << all;
  }
  EXPECT_EQ(pages_under(wiki), before);
  EXPECT_TRUE(backup_folders(server).empty());
}

}  // namespace
}  // namespace kb::test
