// GET /api/lint against kb-server: the live wiki, another model's wiki folder, refused
// tags, links climbing out of the wiki and an empty wiki.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/regex.h"
#include "core/text.h"
#include "support.h"

namespace kb::test {
namespace {

// KB_AUTH=0 runs the server with sign-in off, so the bare GET requests below are answered without
// a session.
KbServerOptions options() { return KbServerOptions{.env = {{"KB_AUTH", "0"}}}; }

// The check time differs between runs, so it becomes a fixed placeholder and the rest of the
// report can be compared character for character. A time line of any other form is left alone, and
// the comparison then fails.
std::string masked(const std::string& report) {
  static const core::Regex time_line("- \\*\\*檢查時間\\*\\*：\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\n");
  return time_line.replace(report, "- **檢查時間**：<time>\n");
}

TEST(LintRoute, ChecksTheChosenFolderAndWritesItsReport) {
  KbServer server(options());
  const fs::path other = server.ws() / "wiki_other";
  // One page raises two issues: its link has no target page, and the page is short. The whole
  // text, front matter included, is 43 characters, which is under the 100 the report asks for.
  write_file(other / "summaries/s.md", "---\ntitle: S\n---\n\n# S\n\n- [[entities/gone]]\n");
  const HttpReply r = server.get("/api/lint?tag=other");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = core::parse_json(r.body);
  EXPECT_EQ(j["wiki"], "wiki_other");
  EXPECT_EQ(j["issues"]["dead_links"], json::array({json::array({"summaries/s.md", "entities/gone.md"})}));
  // The report goes into the folder that was checked, and the reply carries the same text.
  const std::string report = read_file(other / "lint_report.md");
  EXPECT_EQ(report, j["report"]);
  // The total of 2 is one dead link plus one short page.
  EXPECT_EQ(masked(report),
            "# Wiki 健康檢查報告（wiki_other）\n\n- **檢查時間**：<time>\n- **整體狀態**：⚠️ 輕微問題\n"
            "- **問題總數**：2\n- **頁面總數**：1\n\n## 知識庫統計\n\n| 分類 | 頁數 | 平均大小 |\n"
            "|------|------|----------|\n| 來源摘要 | 1 | 0.0 KB |\n| 實體頁 | 0 | — |\n| 概念頁 | 0 | — |\n\n"
            "## 死連結（指向不存在的頁）（1 個）\n\n- `summaries/s.md` → `entities/gone.md`\n\n"
            "## 空洞頁（< 100 字元）（1 個）\n\n- `summaries/s.md`（43 字元）\n");
  EXPECT_FALSE(fs::exists(server.ws() / "wiki_default/lint_report.md"));
}

TEST(LintRoute, RefusedTags) {
  KbServer server(options());
  // A real folder beside the wikis, with a page in it: a tag that reached it would find something
  // to check and would leave a report there.
  fs::create_directories(server.ws() / "x");
  write_file(server.ws() / "x/summaries/s.md", "outside any wiki folder\n");
  // The tags are percent-encoded for the query: "..%2Fx" arrives as "../x", and the error then
  // names "wiki_../x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..%2Fx", "wiki_../x"}, {"never_built", "wiki_never_built"}, {"a%5Cb", "wiki_a\\b"}};
  for (const auto& [tag, folder] : cases) {
    const HttpReply en = server.get("/api/lint?tag=" + tag, {{"X-KB-Lang", "en"}});
    EXPECT_EQ(en.status, 404) << tag;
    EXPECT_EQ(core::parse_json(en.body)["error"], "Wiki directory not found: " + folder);
    const HttpReply zh = server.get("/api/lint?tag=" + tag, {{"X-KB-Lang", "zh"}});
    EXPECT_EQ(core::parse_json(zh.body)["error"], "wiki 目錄不存在:" + folder);
  }
  EXPECT_FALSE(fs::exists(server.ws() / "x/lint_report.md"));
}

TEST(LintRoute, LiveWikiLinksOutAndEmptyWiki) {
  KbServer server(options());
  const fs::path wiki = server.ws() / "wiki_default";
  // The folder must exist before the first request, because a missing one is answered with 404;
  // existing without pages counts as healthy.
  fs::create_directories(wiki);
  const HttpReply empty = server.get("/api/lint");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const json e = core::parse_json(empty.body);
  EXPECT_EQ(e["health"], "✅ 健康");
  EXPECT_EQ(e["pages"], 0);
  EXPECT_TRUE(e["report"].get<std::string>().ends_with("## 歡呼\n\n知識庫目前沒有發現任何問題！"));

  write_file(server.ws() / "secret.md", "beside the wiki folder\n");
  // "../secret" gains ".md" and so names a file that exists, yet it is listed as dead because it
  // lies outside the wiki. The link to the page itself resolves and is not listed.
  write_file(wiki / "summaries/s.md", "[[../secret]] [[/etc/hostname]] [[summaries/s]]\n");
  const json j = core::parse_json(server.get("/api/lint").body);
  EXPECT_EQ(j["issues"]["dead_links"],
            json::array({json::array({"summaries/s.md", "../secret.md"}), json::array({"summaries/s.md", "/etc/hostname.md"})}));
}

}  // namespace
}  // namespace kb::test
