// The wiki health check on fixture wikis written by the tests.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "maintenance/lint.h"
#include "support.h"

namespace kb::maintenance {
namespace {

using test::TempDir;
using test::write_file;

// The text padded with "x" to exactly `bytes` bytes, ending in a line feed.
std::string padded(const std::string& text, size_t bytes) { return text + std::string(bytes - text.size() - 1, 'x') + "\n"; }

// A page long enough never to be thin and linked from two summaries (never single-source).
std::string sturdy(const std::string& body) {
  // The links to summaries a and b count for the single-source check even in a wiki without those
  // pages, but there each one is also a dead link. The body and the links must stay below 400
  // bytes, because the padding length is an unsigned difference.
  return padded(body + "\n[[summaries/a]] [[summaries/b]]\n", 400);
}

// The fixture yields one finding of each of the five kinds. e2 accounts for three: no checked page
// links to it, it is 99 characters long, and it names only one summary. a.md gives the other two,
// a dead link and a parse error.
TEST(Lint, ReportOfAFixtureWikiByteForByte) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  // The two links to e1 differ only in the display text after the bar, which is no part of the
  // target. The spaces inside "[[ entities/gone ]]" are trimmed, so the report names
  // entities/gone.md.
  write_file(wiki / "summaries/a.md",
             padded("---\ntitle: A\nparse_error: true\n---\n\n# A\n\n- [[entities/e1]]\n- [[entities/e1|E one]]\n"
                    "- [[ entities/gone ]]\n",
                    2048));
  write_file(wiki / "summaries/b.md", padded("# B\n", 2048));
  // With e2's 99 bytes this makes an entity average of (1536 + 99) / 2 = 817.5, which the
  // statistics give as 817 and the report as 0.8 KB.
  write_file(wiki / "entities/e1.md", padded("# E1\n\n- [[summaries/a]] — a\n- [[summaries/b]] — b\n", 1536));
  write_file(wiki / "entities/e2.md", padded("# E2 [[summaries/a]]", 99));
  write_file(wiki / "index.md", "[[entities/e2]] [[entities/nowhere]]\n");  // not checked, not linking
  write_file(wiki / "enrichments/nodes/entities/e2/1.md", "[[entities/e2]]\n");

  // The time is passed in as text, which lets the whole report be compared byte for byte.
  const json r = run_lint(wiki, "2026-01-02 03:04");
  const std::string want =
      "# Wiki 健康檢查報告（wiki_t）\n"
      "\n"
      "- **檢查時間**：2026-01-02 03:04\n"
      "- **整體狀態**：⚠️ 輕微問題\n"
      "- **問題總數**：5\n"
      "- **頁面總數**：4\n"
      "\n"
      "## 知識庫統計\n"
      "\n"
      "| 分類 | 頁數 | 平均大小 |\n"
      "|------|------|----------|\n"
      "| 來源摘要 | 2 | 2.0 KB |\n"
      "| 實體頁 | 2 | 0.8 KB |\n"
      "| 概念頁 | 0 | — |\n"
      "\n"
      "## 孤立頁（沒被任何來源引用）（1 個）\n"
      "\n"
      "- `entities/e2.md`\n"
      "\n"
      "## 死連結（指向不存在的頁）（1 個）\n"
      "\n"
      "- `summaries/a.md` → `entities/gone.md`\n"
      "\n"
      "## 空洞頁（< 100 字元）（1 個）\n"
      "\n"
      "- `entities/e2.md`（99 字元）\n"
      "\n"
      "## 單一來源實體 / 概念（1 個）\n"
      "\n"
      "- `entities/e2.md`\n"
      "\n"
      "## JSON 解析失敗（模型未遵循格式）（1 個）\n"
      "\n"
      "- `summaries/a.md`\n";
  EXPECT_EQ(r["report"], want);
  EXPECT_EQ(test::read_file(wiki / "lint_report.md"), want);

  EXPECT_EQ(r["wiki"], "wiki_t");
  EXPECT_EQ(r["stats"], core::parse_json(R"({"summaries": {"count": 2, "avg_size": 2048},
      "entities": {"count": 2, "avg_size": 817}, "concepts": {"count": 0, "avg_size": 0}})"));
  // The issue lists hold four kinds; parse errors appear only in the counts, the separate total
  // and the report.
  EXPECT_EQ(r["issues"], core::parse_json(R"({"orphans": ["entities/e2.md"],
      "dead_links": [["summaries/a.md", "entities/gone.md"]], "thin_pages": [["entities/e2.md", 99]],
      "single_source": ["entities/e2.md"]})"));
  EXPECT_EQ(r["counts"], core::parse_json(
                             R"({"orphans": 1, "dead_links": 1, "thin_pages": 1, "single_source": 1, "parse_errors": 1})"));
  EXPECT_EQ(r["total_issues"], 5);
  EXPECT_EQ(r["parse_errors"], 1);
  // Two summaries and two entities; index.md and the page under enrichments are not counted.
  EXPECT_EQ(r["pages"], 4);
  EXPECT_EQ(r["health"], "⚠️ 輕微問題");
}

// A link from any summary or node page saves a page from being an orphan: linked_by_node is named
// only by another entity, and self only by itself, yet neither is listed. The two concept pages
// have no incoming link at all.
TEST(Lint, LinksBetweenNodePagesAndTheThinBoundary) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  // 99 and 100 code points of three bytes each: length is counted in characters.
  const std::string cjk99 = [] {
    std::string s;
    for (int i = 0; i < 99; ++i) s += "字";
    return s;
  }();
  // Four pages are built with sturdy, this summary included, and each links to the absent
  // summaries a and b, which gives the 4 × 2 = 8 dead links expected below.
  write_file(wiki / "summaries/s.md", sturdy("[[entities/linked_by_summary]]"));
  write_file(wiki / "entities/linked_by_summary.md", sturdy("[[entities/linked_by_node]]"));
  write_file(wiki / "entities/linked_by_node.md", sturdy("only an entity links here"));
  write_file(wiki / "entities/self.md", sturdy("[[entities/self]]"));
  // 99 characters take 297 bytes here, so a check that counted bytes would miss this page. The
  // next page, with 100, shows that the limit itself is no longer thin.
  write_file(wiki / "concepts/thin99.md", cjk99);
  write_file(wiki / "concepts/full100.md", cjk99 + "字");
  const json r = run_lint(wiki, "t");
  EXPECT_EQ(r["issues"]["orphans"], json::array({"concepts/full100.md", "concepts/thin99.md"}));
  EXPECT_EQ(r["issues"]["thin_pages"], json::array({json::array({"concepts/thin99.md", 99})}));
  // Each node page's links to summaries a and b point nowhere.
  EXPECT_EQ(r["counts"]["dead_links"], 8);
  EXPECT_EQ(r["counts"]["single_source"], 2);  // the two concept pages hold no summary link
}

// Relative climbs, an absolute path and a symbolic link leading out are all dead, even though
// outside.md exists. deep/inside is missing from the expected list because it is a real file
// within the wiki, although its folder is none of the three page folders.
TEST(Lint, TargetsLeavingTheWikiAreDeadWithoutLookingOutside) {
  TempDir tmp;
  const fs::path wiki = tmp / "ws/wiki_t";
  write_file(tmp / "ws/outside.md", "exists, but outside the wiki\n");
  write_file(wiki / "deep/inside.md", "a page in another subfolder\n");
  fs::create_directories(wiki / "summaries");
  fs::create_symlink(tmp / "ws/outside.md", wiki / "summaries/escape.md");
  write_file(wiki / "summaries/s.md",
             sturdy("[[../outside]] [[/etc/hostname]] [[summaries/../../outside]] [[deep/inside]] [[summaries/escape]]"));
  const json r = run_lint(wiki, "t");
  // Keeps only the links written in s.md, so findings from other pages cannot disturb the list.
  // The expected order is that of the links in the text.
  json dead = json::array();
  for (const auto& d : r["issues"]["dead_links"])
    if (d[0] == "summaries/s.md") dead.push_back(d[1]);
  EXPECT_EQ(dead, json::array({"../outside.md", "/etc/hostname.md", "summaries/../../outside.md", "summaries/escape.md",
                               "summaries/a.md", "summaries/b.md"}));
}

// The steps lie at 1, 10 and 50 findings, so the table tries both sides of each: 0 and 1, 9 and
// 10, 49 and 50.
TEST(Lint, GradesAndTheTwentyItemCut) {
  const std::vector<std::pair<int, std::string>> grades = {
      {0, "✅ 健康"}, {1, "⚠️ 輕微問題"}, {9, "⚠️ 輕微問題"}, {10, "🟠 需要關注"}, {49, "🟠 需要關注"}, {50, "🔴 需要整理"}};
  for (const auto& [n, want] : grades) EXPECT_EQ(health_grade(n), want) << n;

  TempDir tmp;
  const fs::path wiki = tmp / "wiki_t";
  // Two-digit numbers make the order by name equal the order by number. Each page is long enough
  // and names two existing summaries, so being an orphan is its only finding and the total is
  // exactly 25.
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entities/o%02d.md", i);
    write_file(wiki / name, padded("# orphan\n[[summaries/x]] [[summaries/y]]\n", 200));
  }
  write_file(wiki / "summaries/x.md", padded("# x\n", 200));
  write_file(wiki / "summaries/y.md", padded("# y\n", 200));
  const json r = run_lint(wiki, "t");
  ASSERT_EQ(r["issues"]["orphans"].size(), 25u);
  // The data keeps all 25 orphans; only the report is cut, to o00 through o19 plus a line saying
  // that 5 more exist.
  EXPECT_EQ(r["issues"]["orphans"][24], "entities/o24.md");
  EXPECT_EQ(r["total_issues"], 25);
  EXPECT_EQ(r["health"], "🟠 需要關注");
  const std::string report = r["report"];
  EXPECT_TRUE(core::contains(report, "## 孤立頁（沒被任何來源引用）（25 個）\n\n- `entities/o00.md`\n"));
  EXPECT_TRUE(report.ends_with("- `entities/o19.md`\n- …還有 5 個\n")) << report;
  EXPECT_FALSE(core::contains(report, "o20.md"));
}

// The entities and concepts folders do not exist here and count as empty instead of failing the
// run. With no pages there is no average to compute, so the table shows a dash, and a closing
// cheer replaces the sections of findings.
TEST(Lint, AnEmptyWikiCheers) {
  TempDir tmp;
  const fs::path wiki = tmp / "wiki_empty";
  fs::create_directories(wiki / "summaries");
  const json r = run_lint(wiki, "2026-01-02 03:04");
  EXPECT_EQ(r["report"],
            "# Wiki 健康檢查報告（wiki_empty）\n\n- **檢查時間**：2026-01-02 03:04\n- **整體狀態**：✅ 健康\n"
            "- **問題總數**：0\n- **頁面總數**：0\n\n## 知識庫統計\n\n| 分類 | 頁數 | 平均大小 |\n"
            "|------|------|----------|\n| 來源摘要 | 0 | — |\n| 實體頁 | 0 | — |\n| 概念頁 | 0 | — |\n\n"
            "## 歡呼\n\n知識庫目前沒有發現任何問題！");
  EXPECT_EQ(r["total_issues"], 0);
  EXPECT_EQ(r["pages"], 0);
  EXPECT_EQ(r["health"], "✅ 健康");
}

}  // namespace
}  // namespace kb::maintenance
