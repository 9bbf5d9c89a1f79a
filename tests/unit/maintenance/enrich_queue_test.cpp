/*
 * Exercises the folder-based queue of enrichment jobs. add_job stores a job's data under a free
 * name with a ".target" record beside it, queued_jobs lists the waiting files, and read_target
 * turns a record back into its fields. The files in the folder are the queue's state, so the tests
 * plant leftovers there by hand to see how naming and listing react. Each test that touches the
 * disk has its own temporary folder, so numbering starts afresh.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "maintenance/enrich_queue.h"
#include "support.h"

namespace kb::maintenance {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;

// Singular and plural map to the plural folder. Anything else, including an empty word, other
// letter case or a path such as "../entities", falls back to "summaries", so a sent word cannot
// name a folder outside the known ones.
TEST(EnrichQueue, PageDirWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"entities", "entities"}, {"entity", "entities"}, {"concepts", "concepts"}, {"concept", "concepts"},
      {"summaries", "summaries"}, {"", "summaries"}, {"Entities", "summaries"}, {"../entities", "summaries"}};
  for (const auto& [sent, want] : cases) EXPECT_EQ(map_page_dir(sent), want) << sent;
}

// A taken name gets a number before its extension, starting at 2. Here r and r_2 are added, r_3 is
// held by a failed job and r_4 by a lone target record, so the third call must reach r_5.
TEST(EnrichQueue, JobNamesAreNumberedAndNeverReplaced) {
  TempDir tmp;
  const fs::path q = tmp / "enrich_queue";
  const EnrichTarget t{"a.md", "r.pdf", KIND_FILE, "summaries"};
  EXPECT_EQ(add_job("20260101120000", "r.pdf", "one", t, q), "20260101120000_r.pdf");
  EXPECT_EQ(add_job("20260101120000", "r.pdf", "two", t, q), "20260101120000_r_2.pdf");
  // A failed job's file stays beside its error: its name is still taken.
  write_file(q / "20260101120000_r_3.pdf", "failed");
  write_file(q / "20260101120000_r_3.pdf.error", "boom");
  // A stray target record keeps its name too.
  write_file(q / "20260101120000_r_4.pdf.target", "{}");
  EXPECT_EQ(add_job("20260101120000", "r.pdf", "three", t, q), "20260101120000_r_5.pdf");
  EXPECT_EQ(read_file(q / "20260101120000_r.pdf"), "one");
  EXPECT_EQ(read_file(q / "20260101120000_r_3.pdf"), "failed");
  EXPECT_EQ(add_job("20260101120000", "url.md", "x", {"a.md", "T（u）", KIND_URL, "entities"}, q),
            "20260101120000_url.md");
  EXPECT_EQ(add_job("20260101120000", "url.md", "y", {"a.md", "T（u）", KIND_URL, "entities"}, q),
            "20260101120000_url_2.md");
  // The record is compared as text, which fixes the key order, the spacing and the unescaped UTF-8
  // of the label.
  EXPECT_EQ(read_file(q / "20260101120000_url.md.target"),
            R"({"main_file": "a.md", "source_label": "T（u）", "kind": "url", "page_dir": "entities"})");

  // r_3 is left out because an error file stands beside it, and r_4 because it has a record but no
  // job file. The expected order is that of the names by byte, where "." sorts before "_".
  std::vector<std::string> names;
  for (const auto& j : queued_jobs(q)) names.push_back(j.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"20260101120000_r.pdf", "20260101120000_r_2.pdf",
                                             "20260101120000_r_5.pdf", "20260101120000_url.md",
                                             "20260101120000_url_2.md"}));
}

TEST(EnrichQueue, LongAndControlNamesStaySafe) {
  TempDir tmp;
  const fs::path q = tmp / "q";
  const std::string long_stem(400, 'x');
  const std::string job = add_job("20260101120000", long_stem + "\x01.docx", "d", {"a.md", "l", KIND_FILE, "summaries"}, q);
  EXPECT_TRUE(job.ends_with("x.docx")) << job;
  // The 15 bytes are the 14-digit time stamp and its underscore; the rest, extension included, may
  // take 180. The stem is cut, not the extension.
  EXPECT_LE(job.size(), 15u + 180u);
  EXPECT_EQ(job.find('\x01'), std::string::npos);
}

// Three outcomes are kept apart: no record gives nothing, a record with only main_file gets
// defaults (the job's file name as label, the summaries folder, the file kind), and an unusable
// record throws.
TEST(EnrichQueue, TargetRecordsAndTheirDefaults) {
  TempDir tmp;
  const fs::path job = tmp / "20260101120000_a.txt";
  write_file(job, "x");
  EXPECT_FALSE(read_target(job).has_value());
  write_file(tmp / "20260101120000_a.txt.target", R"({"main_file": "e.md"})");
  const auto t = read_target(job);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->source_label, "20260101120000_a.txt");
  EXPECT_EQ(t->page_dir, "summaries");
  EXPECT_EQ(t->kind, KIND_FILE);
  // main_file is the one required field: a list, an object without it, a number in its place and
  // text that is not JSON must all throw instead of passing as a missing record.
  for (const char* bad : {"[1]", "{}", R"({"main_file": 3})", "not json"}) {
    write_file(tmp / "20260101120000_a.txt.target", bad);
    EXPECT_THROW(read_target(job), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace kb::maintenance
