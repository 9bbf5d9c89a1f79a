// The status a screen polls over a large workspace: 100,000 entries built and as many
// staging files, a few documents still to build and a few failures. The light form stays
// small whatever the size and counts every list whole; the full form keeps every name.
#include <gtest/gtest.h>

#include <fstream>

#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kEntries = 100000;

void quick_write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(StatusAtScale, TheLightFormStaysSmallAndCountsEveryListWhole) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  const fs::path summaries = ws / "wiki_default" / "summaries";
  for (const char* folder : {"staging", "failed", "inbox", "sources"}) fs::create_directories(ws / folder);
  fs::create_directories(summaries);
  for (size_t i = 0; i < kEntries; ++i) {
    const std::string stem = "document_number_" + std::to_string(i);
    quick_write(summaries / (stem + ".md"), "---\nsource: " + stem + ".pdf\n---\n# Document " + std::to_string(i) + "\n");
    quick_write(ws / "staging" / (stem + ".md"), "---\nsource: " + stem + ".pdf\n---\n\n## 第 1 頁\n\ntext\n");
  }
  for (int i = 0; i < 30; ++i) {
    const std::string stem = "waiting_" + std::to_string(i);
    quick_write(ws / "staging" / (stem + ".md"), "---\nsource: " + stem + ".pdf\n---\n\ntext\n");
    quick_write(ws / "failed" / (stem + ".docx"), "x");
    quick_write(ws / "failed" / (stem + ".docx.error"), std::string(2500, 'e'));
    quick_write(ws / "inbox" / (stem + ".txt"), "waiting to be converted");
  }
  // No backend and no conversions: the queues stay as they were made.
  IngestServer server("http://127.0.0.1:9", {}, {"--no-auto-convert"}, ws);

  const HttpReply light = server.get("/api/status?light=1");
  ASSERT_EQ(light.status, 200);
  EXPECT_LT(light.body.size(), 20u * 1024) << "bytes";
  const json s = json::parse(light.body);
  EXPECT_EQ(s["counts"], json::parse(R"({"inbox": 30, "staging": 100030, "llm_pending": 30, "failed": 30,
                                         "done": 100000, "merged": 0})"));
  for (const char* key : {"inbox", "staging", "llm_pending", "failed", "done", "failed_info"})
    EXPECT_EQ(s[key].size(), 10u) << key;
  EXPECT_EQ(s["llm_pending"][0], "waiting_0.md");
  EXPECT_EQ(s["done"][0], "document_number_0.md");
  // A failure's text is cut shorter than in the full form, and says so.
  EXPECT_EQ(s["failed_info"][0]["error"], std::string(300, 'e'));
  EXPECT_EQ(s["failed_info"][0]["truncated"], true);
  EXPECT_EQ(s["progress"]["ingest"]["done"], 100000);
  EXPECT_EQ(s["progress"]["ingest"]["pending"], 30);
  EXPECT_EQ(s["progress"]["convert"]["pending"], 30);

  // The full form the views that show the lists ask for keeps every name.
  const json full = server.status();
  EXPECT_EQ(full["done"].size(), kEntries);
  EXPECT_EQ(full["staging"].size(), kEntries + 30);
  EXPECT_EQ(full["llm_pending"].size(), 30u);
  EXPECT_EQ(full["failed_info"][0]["error"], std::string(2000, 'e'));
  EXPECT_FALSE(full.contains("counts"));

  // A staging file that changes is seen by the next poll: one built elsewhere now waits.
  quick_write(ws / "staging" / "document_number_7.md", "---\nsource: renamed_7.pdf\n---\n\ntext\n");
  EXPECT_TRUE(eventually([&] {
    return json::parse(server.get("/api/status?light=1").body)["counts"]["llm_pending"] == 31;
  }, 10s));
}

}  // namespace
}  // namespace kb::test
