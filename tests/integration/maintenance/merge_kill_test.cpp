// kb-server killed with SIGKILL in the middle of a merge run: the groups finished before
// stand whole in the wiki and in the manifest; nothing of the rest is touched.
#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "ingest_server.h"
#include "merge_fixture.h"

namespace kb::test {
namespace {

TEST(MergeDupesKilled, FinishedGroupsStayExplained) {
  json script = cluster_script(groups_reply({{"Alpha", {"Alpha", "阿爾法"}}}),
                               groups_reply({{"Gamma", {"Gamma", "伽瑪"}}}));
  // Rule 1 is the concept rule. Its reply is held back for 30 seconds, which leaves the server
  // waiting after the entity group is done and gives the test time to kill it.
  script["rules"][1]["replies"][0]["head_delay_ms"] = 30000;  // the concept prompt hangs
  FakeLlm fake(script);
  IngestServer server(fake.url());
  const fs::path wiki = server.wiki();
  write_file(wiki / "summaries/s.md", "---\nentities: [阿爾法]\nconcepts: [伽瑪]\n---\n\n- [[entities/阿爾法]]\n"
                                      "- [[concepts/伽瑪]]\n");
  write_file(wiki / "entities/alpha.md", node_text("entity", {.name = "Alpha", .backlinks = {"s"}}));
  write_file(wiki / "entities/阿爾法.md", node_text("entity", {.name = "阿爾法", .backlinks = {"s"}, .deep = {"重點"}}));
  write_file(wiki / "concepts/gamma.md", node_text("concept", {.name = "Gamma", .backlinks = {"s"}}));
  write_file(wiki / "concepts/伽瑪.md", node_text("concept", {.name = "伽瑪", .backlinks = {"s"}}));
  const std::string alpha2 = read_file(wiki / "entities/阿爾法.md");
  const std::string gamma2 = read_file(wiki / "concepts/伽瑪.md");

  // The call blocks until the server answers, so it needs a thread of its own. The kill breaks the
  // connection, and an exception that left the thread would end the whole test program.
  std::thread request([&] {
    try {
      server.post("/api/wiki/merge-dupes", "{}");
    } catch (const std::exception&) {
    }
  });
  // Searches the run folders, since their names aren't known in advance. The error code covers the
  // time before the folder "deleted" exists, and an empty path means not yet written.
  auto manifest = [&]() -> fs::path {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server.ws() / "deleted", ec))
      if (fs::exists(e.path() / "manifest.json")) return e.path() / "manifest.json";
    return {};
  };
  // Both conditions are needed: the manifest shows that the entity group is recorded, and the
  // second request that the concept prompt is under way.
  const bool written = eventually([&] { return !manifest().empty() && fake.requests_to("/v1/chat").size() == 2; });
  server.kill_hard();
  // Joined before the assertion, because ASSERT returns from the test on failure and destroying a
  // running thread would terminate the program.
  request.join();
  ASSERT_TRUE(written) << server.log();

  const json m = core::parse_json(read_file(manifest()));
  ASSERT_EQ(m["changes"].size(), 1u);
  EXPECT_EQ(m["changes"][0]["merged_slug"], "阿爾法");
  EXPECT_EQ(read_file(manifest().parent_path() / "backup/entities__阿爾法.md"), alpha2);
  EXPECT_FALSE(fs::exists(wiki / "entities/阿爾法.md"));
  const std::string alpha = read_file(wiki / "entities/alpha.md");
  EXPECT_TRUE(core::contains(alpha, "aliases: [阿爾法]")) << alpha;
  EXPECT_TRUE(core::contains(alpha, "- 重點")) << alpha;
  EXPECT_EQ(read_file(wiki / "concepts/伽瑪.md"), gamma2);
  // The same summary is half changed: its entity link is rewritten, while its concept link still
  // names the page that stays.
  EXPECT_EQ(read_file(wiki / "summaries/s.md"),
            "---\nentities: [alpha]\nconcepts: [伽瑪]\n---\n\n- [[entities/alpha]]\n- [[concepts/伽瑪]]\n");
}

}  // namespace
}  // namespace kb::test
