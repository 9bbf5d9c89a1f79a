/*
 * Checks the files a wiki keeps beside its pages: the index, the log, the schema text and the
 * enrichment pages. The index is built anew from the pages on disk, the log only grows, and the
 * schema is written once and then left alone. Enrichment pages file a further source under an
 * existing entry, and the lookups tell from the page which entry it belongs to. Times are passed
 * in as text where exact output is compared.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/errors.h"
#include "settings/config.h"
#include "support.h"
#include "wiki/enrichment_page.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/summary_page.h"

using namespace kb::wiki;
using kb::test::EnvGuard;
using kb::test::read_file;
using kb::test::source_path;
using kb::test::TempDir;
using kb::test::write_file;

namespace {

// Longer expected texts live in files and are compared as whole strings, so a changed blank line
// fails too.
std::string golden(const std::string& name) { return read_file(source_path("tests/unit/wiki/golden/" + name)); }

}  // namespace

// Each folder mixes cases the index has to cope with: a parse error page, a page without front
// matter whose body has a source line, and a page named only by its heading. The half-written
// temporary file and the text file must not appear. Pages are written out of name order on
// purpose.
TEST(Index, ListsEveryPageKindInNameOrder) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  write_file(wiki / "summaries" / "b.md", render_parse_error_page("b.pdf", "t", "no json"));
  write_file(wiki / "summaries" / "a.md", "---\ntype: summary\nsource: a.pdf\n---\n\n# Alpha\n");
  write_file(wiki / "summaries" / "c.md", "# Gamma\nsource: body.pdf\n");
  write_file(wiki / "summaries" / ".c.md.123.tmp", "# Half written\n");
  write_file(wiki / "summaries" / "notes.txt", "# Not a page\n");
  write_file(wiki / "entities" / "y.md", "---\ntype: entity\n---\n\n# Y heading\n");
  write_file(wiki / "entities" / "x.md", "---\ntype: entity\nname: X Corp\nkind: organization\n---\n");
  write_file(wiki / "concepts" / "年度報告_2_1.md", "---\ntype: concept\nname: 年度報告 2.1\n---\n");
  rebuild_index(wiki, "2024-10-01T10:00:00");
  EXPECT_EQ(read_file(wiki / "index.md"), golden("index.md"));
}

// A kind without pages gets no heading, and the missing entities and concepts folders are no
// error.
TEST(Index, EmptyWikiHasOnlyTitleAndUpdateLine) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "wiki_t" / "summaries");
  rebuild_index(tmp / "wiki_t", "2024-10-01T10:00:00");
  EXPECT_EQ(read_file(tmp / "wiki_t" / "index.md"), "# 知識庫索引\n\n_最後更新：2024-10-01T10:00:00_\n\n");
  // Without a time argument the current time is used, so only its shape can be checked.
  const std::string now = render_index(tmp / "wiki_t");
  EXPECT_TRUE(std::regex_search(now, std::regex("_最後更新：\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d_\n"))) << now;
}

// Optional parts are left out when empty: the third block has no entities or concepts line.
TEST(Log, BlocksAreAppendedWhole) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  append_log(wiki, "a.pdf", "a", {"x", "y"}, {"年度報告_2_1"}, "產品 profile", "2024-10-01 10:00");
  append_log(wiki, "b.pdf", "b", {}, {}, "", "2024-10-01 10:05");
  EXPECT_EQ(read_file(wiki / "log.md"), golden("log.md"));

  // A log edited by hand without a final line feed still gets its block on its own lines.
  write_file(wiki / "log.md", "hand-written");
  // Breaks in the source or note become blanks. Otherwise "two\nlines" would leave the second word
  // on a line outside its bullet.
  append_log(wiki, "c\n.pdf", "c", {}, {}, "two\nlines", "2024-10-01 10:06");
  EXPECT_EQ(read_file(wiki / "log.md"),
            "hand-written\n## [2024-10-01 10:06] ingest | c .pdf\n- summary: [[summaries/c]]\n- note: two lines\n\n");
  // With no time given the block carries the current one, to the minute, and with no note it ends
  // after the summary line.
  const std::string block = render_log_block("d.pdf", "d", {}, {});
  EXPECT_TRUE(std::regex_match(block, std::regex("## \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\] ingest \\| d\\.pdf\n"
                                                 "- summary: \\[\\[summaries/d\\]\\]\n\n")))
      << block;
}

// The lock is handed in, so a caller that already holds it for a page change can log within the
// same hold. The link leads to entities/acme instead of a summary, but the line keeps its
// "summary" label.
TEST(Log, ANodeChangeLinksItsOwnPage) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  {
    WikiLock held(wiki);
    append_log_linking(held, "entities", "n.txt", "acme", "加深實體「Acme」:n.txt", "2024-10-01 10:00");
  }
  EXPECT_EQ(read_file(wiki / "log.md"),
            "## [2024-10-01 10:00] ingest | n.txt\n- summary: [[entities/acme]]\n- note: 加深實體「Acme」:n.txt\n\n");
}

// The parent folder "new" does not exist beforehand, so the call has to create the whole path.
TEST(Schema, WrittenOnceAndNeverChanged) {
  TempDir tmp;
  const auto wiki = tmp / "new" / "wiki_t";
  ensure_schema(wiki);
  const std::string text = read_file(wiki / "CLAUDE.md");
  EXPECT_EQ(text, schema_text());
  for (const char* part : {"../sources/", "../staging/", "index.md", "log.md", "summaries/", "entities/", "concepts/",
                           "## [日期] ingest | 來源", "[[資料夾/slug]]"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // The file belongs to its readers once written: a later call must keep a person's edit.
  write_file(wiki / "CLAUDE.md", "edited by a person");
  ensure_schema(wiki);
  EXPECT_EQ(read_file(wiki / "CLAUDE.md"), "edited by a person");

  // Racing first writers leave one whole file and no temporary files.
  const auto other = tmp / "wiki_race";
  std::vector<std::thread> threads;
  // The threads share "other" by reference, so they have to be joined before it goes out of scope.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ensure_schema(other); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(other / "CLAUDE.md"), schema_text());
  size_t entries = 0;
  // Each entry adds one, so a leftover temporary or lock file in the folder would raise the count
  // above the single CLAUDE.md.
  for (const auto& entry : std::filesystem::directory_iterator(other)) entries += !entry.path().empty();
  EXPECT_EQ(entries, 1u);
}

// Empty fields leave no trace: without a summary, key points or document type, the page ends after
// its heading. A break in the source name becomes a blank in both the front matter and the
// heading.
TEST(Enrichment, PagesInBothLabelLanguages) {
  EXPECT_EQ(render_enrichment_page("年度報告_2_1", "補充.docx", "2024-10-01T10:00:00", "補充摘要。\n第二行。",
                                   {"淨利 3 億", "毛利率 40%"}, "財務報告", "zh"),
            golden("enrichment_zh.md"));
  EXPECT_EQ(render_enrichment_page("entities/Alice", "y\n.pdf", "2024-10-01T10:00:00", "", {}, "", "en"),
            "---\ntype: enrichment\nparent: entities/Alice\nsource: y .pdf\nadded: 2024-10-01T10:00:00\n---\n\n"
            "# Additional source: y .pdf\n");
  EXPECT_EQ(render_enrichment_page("p", "s", "t", "", {"k"}, "", "en"),
            "---\ntype: enrichment\nparent: p\nsource: s\nadded: t\n---\n\n# Additional source: s\n\n## Key points\n\n- k\n");
}

TEST(Enrichment, MergeAsSourceFilesAMarkerUnderTheEntry) {
  TempDir tmp;
  // merge_as_source takes no language argument, so the English labels depend on these variables
  // being set before the reload. The configuration folder is inside the temporary directory, which
  // keeps the machine's own settings out.
  EnvGuard config("KB_CONFIG_DIR", (tmp / "Config").string());
  EnvGuard lang("KB_LANG", "en");
  kb::settings::reload();
  const auto wiki = tmp / "wiki_t";
  const auto entry = write_summary_page(wiki, "Annual_report", "---\ntype: summary\nsource: Annual report.pdf\n---\n");
  const std::string before = read_file(entry);

  // The path returned is that of the entry, not of the marker just written.
  EXPECT_EQ(merge_as_source(wiki, entry, "Annual_report_copy", "Annual report copy.docx", "Same content.", {"k1"},
                            "Report", "2024-10-01T10:00:00"),
            entry);
  // The marker's name joins the two slugs as parent, "__from_", merged document.
  const auto marker = wiki / "enrichments" / "Annual_report__from_Annual_report_copy.md";
  EXPECT_EQ(read_file(marker),
            "---\ntype: enrichment\nparent: Annual_report\nsource: Annual report copy.docx\n"
            "added: 2024-10-01T10:00:00\ndoc_type: Report\n---\n\n# Additional source: Annual report copy.docx\n\n"
            "Same content.\n\n## Key points\n\n- k1\n");
  // Filing a source leaves the entry page itself unchanged, and further down no summary page
  // appears for the merged document.
  EXPECT_EQ(read_file(entry), before);
  EXPECT_TRUE(has_merge_marker(wiki, "Annual_report_copy"));
  // The merged slug has to match as a whole: "copy" is only its tail, and Annual_report is the
  // parent, not a filed document.
  EXPECT_FALSE(has_merge_marker(wiki, "copy"));
  EXPECT_FALSE(has_merge_marker(wiki, "Annual_report"));
  EXPECT_FALSE(std::filesystem::exists(wiki / "summaries" / "Annual_report_copy.md"));
  // The marker of "Report (from HR).pdf" does not make "HR .pdf" count as filed.
  merge_as_source(wiki, entry, "Report__from_HR_", "Report (from HR).pdf", "", {}, "");
  EXPECT_TRUE(has_merge_marker(wiki, "Report__from_HR_"));
  // The marker is called Annual_report__from_Report__from_HR_.md. It ends just as a marker for HR_
  // would, so the end of the file name cannot settle the question.
  EXPECT_FALSE(has_merge_marker(wiki, "HR_"));
  EXPECT_EQ(merge_markers_of(wiki, "HR_").size(), 0u);
  EXPECT_EQ(merge_markers_of(wiki, "Report__from_HR_").size(), 1u);
  std::filesystem::remove(wiki / "enrichments" / "Annual_report__from_Report__from_HR_.md");

  // Replacing a marker of the same name; a slug that is not a page name is refused.
  merge_as_source(wiki, entry, "Annual_report_copy", "Annual report copy.docx", "", {}, "");
  // The earlier marker had a document type and this one does not, so an empty value shows that the
  // page was replaced, not merged.
  EXPECT_EQ(read_front(marker).get("doc_type"), "");
  EXPECT_THROW(merge_as_source(wiki, entry, "", "x.pdf", "", {}), kb::core::ValueError);
  EXPECT_THROW(merge_as_source(wiki, entry, "../x", "x.pdf", "", {}), kb::core::ValueError);
}

// File name and front matter must both point to the entry. "a__from_x__1.md" starts like a page of
// "a" but names another parent. "a__2.md" has its parent line only in the body. "a__x.md" names
// the right parent, but its ending is neither a number nor a "from_" part.
TEST(Enrichment, EntryPagesExcludeLongerSlugs) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  const auto dir = wiki / "enrichments";
  write_file(dir / "a__1.md", render_enrichment_page("a", "s", "t", ""));
  write_file(dir / "a__12.md", render_enrichment_page("a", "s", "t", ""));
  write_file(dir / "a__from_b.md", render_enrichment_page("a", "b.pdf", "t", ""));
  write_file(dir / "a__b__1.md", render_enrichment_page("a__b", "s", "t", ""));    // entry a__b
  write_file(dir / "a__from_x__1.md", render_enrichment_page("a__from_x", "s", "t", ""));  // entry a__from_x
  write_file(dir / "a__2.md", "# no front matter\nparent: a\n");
  write_file(dir / "a__x.md", render_enrichment_page("a", "s", "t", ""));
  std::vector<std::string> names;
  for (const auto& p : entry_enrichment_pages(wiki, "a")) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a__1.md", "a__12.md", "a__from_b.md"}));
  names.clear();
  for (const auto& p : entry_enrichment_pages(wiki, "a__b")) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a__b__1.md"}));
}
