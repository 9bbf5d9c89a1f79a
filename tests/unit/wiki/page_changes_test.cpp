// The page folders' generations: our writers step them at once and name the page; other
// changes are told by the kernel's events on the folder, or, without events, found by a
// look at the folder, which no read of a generation makes unless the check period is 0.
#include "wiki/page_changes.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace kb::wiki {
namespace {

using test::EnvGuard;
using test::TempDir;

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(PageChanges, WritersStepAtOnceAndOutsideChangesWaitForTheCheckWithoutEvents) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  const EnvGuard events("KB_WIKI_EVENTS", "0");
  TempDir tmp;
  const fs::path folder = tmp.path() / "summaries";
  fs::create_directories(folder);
  test::write_file(folder / "a.md", "# A\n");
  const uint64_t g0 = folder_generation(folder);
  EXPECT_TRUE(changes_since(folder, 0).whole);

  write_page(folder / "b.md", "# B\n");
  const uint64_t g1 = folder_generation(folder);
  EXPECT_GT(g1, g0);
  FolderChanges c = changes_since(folder, g0);
  EXPECT_FALSE(c.whole);
  EXPECT_EQ(c.generation, g1);
  EXPECT_EQ(c.names, names({"b.md"}));
  EXPECT_TRUE(changes_since(folder, g1).names.empty());

  // Behind our back: in place, a new page, a rename, a removal. Nothing moves until a look.
  test::write_file(folder / "a.md", "# A, longer now\n");
  test::write_file(folder / "c.md", "# C\n");
  fs::rename(folder / "b.md", folder / "d.md");
  test::write_file(folder / ".x.md.123.tmp", "temporary");
  test::write_file(folder / "e.md.retry", "1");
  EXPECT_EQ(folder_generation(folder), g1);
  check_all_folders();
  const uint64_t g2 = folder_generation(folder);
  EXPECT_GT(g2, g1);
  EXPECT_EQ(changes_since(folder, g1).names, names({"a.md", "b.md", "c.md", "d.md"}));
  check_all_folders();
  EXPECT_EQ(folder_generation(folder), g2);  // a look that finds nothing new steps nothing

  // Our writer's own change is not reported again by the next look.
  std::error_code ec;
  EXPECT_TRUE(remove_page(folder / "c.md", ec));
  EXPECT_FALSE(remove_page(folder / "c.md", ec));
  EXPECT_FALSE(ec);
  const uint64_t g3 = folder_generation(folder);
  check_all_folders();
  EXPECT_EQ(folder_generation(folder), g3);
  EXPECT_EQ(changes_since(folder, g2).names, names({"c.md"}));
  EXPECT_TRUE(create_page(folder / "f.md", "# F\n"));
  EXPECT_FALSE(create_page(folder / "f.md", "# F again\n"));
  EXPECT_EQ(test::read_file(folder / "f.md"), "# F\n");
  EXPECT_EQ(changes_since(folder, g3).names, names({"f.md"}));
  // A folder is never removed as a page.
  fs::create_directories(folder / "g.md");
  EXPECT_FALSE(remove_page(folder / "g.md", ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs::is_directory(folder / "g.md"));
  EXPECT_FALSE(folder_is_watched(folder));
}

// Waits (without a time limit of its own beyond a generous one) until the folder's
// changes since `since` name exactly `want`.
bool changes_become(const fs::path& folder, uint64_t since, const std::vector<std::string>& want) {
  for (int i = 0; i < 1000; ++i) {
    const uint64_t seen = change_count();
    if (changes_since(folder, since).names == want) return true;
    wait_for_change(seen, std::chrono::milliseconds(20));
  }
  return false;
}

TEST(PageChanges, OutsideChangesArriveAsEventsAndOurOwnWritesStepOnce) {
  // A check period far longer than the test: only the kernel's events can tell.
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  TempDir tmp;
  const fs::path folder = tmp.path() / "summaries";
  fs::create_directories(folder);
  test::write_file(folder / "a.md", "# A\n");
  test::write_file(folder / "b.md", "# B\n");
  const uint64_t g0 = folder_generation(folder);
  ASSERT_TRUE(folder_is_watched(folder));

  // Behind our back: in place, a new page, a rename, a removal; temporaries and other
  // names are not pages.
  test::write_file(folder / "a.md", "# A, longer now\n");
  test::write_file(folder / "c.md", "# C\n");
  fs::rename(folder / "b.md", folder / "d.md");
  test::write_file(folder / ".x.md.123.tmp", "temporary");
  test::write_file(folder / "e.md.retry", "1");
  fs::create_directories(folder / "sub.md");
  EXPECT_TRUE(changes_become(folder, g0, names({"a.md", "b.md", "c.md", "d.md"})));
  const uint64_t g1 = folder_generation(folder);

  // Our writer's page is one step, whether its event comes before or after the note: a
  // page removed behind our back afterwards is the next step, and no other comes between.
  write_page(folder / "f.md", "# F\n");
  const uint64_t g2 = folder_generation(folder);
  EXPECT_EQ(changes_since(folder, g1).names, names({"f.md"}));
  fs::remove(folder / "c.md");
  EXPECT_TRUE(changes_become(folder, g2, names({"c.md"})));

  // The folder removed and made again: its new pages are still told.
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_page(folder / "g.md", "# G\n");
  EXPECT_TRUE(changes_become(folder, g2, names({"a.md", "c.md", "d.md", "f.md", "g.md"})));
  const uint64_t g4 = folder_generation(folder);
  test::write_file(folder / "h.md", "# H\n");
  EXPECT_TRUE(changes_become(folder, g4, names({"h.md"})));
  EXPECT_TRUE(folder_is_watched(folder));
}

TEST(PageChanges, PeriodZeroLooksOnEveryReadAndPathsNameOneFolder) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "0");
  TempDir tmp;
  const fs::path folder = tmp.path() / "entities";
  const uint64_t g0 = folder_generation(folder);  // missing: no pages, still a generation
  test::write_file(folder / "n.md", "# N\n");
  const uint64_t g1 = folder_generation(tmp.path() / "x" / ".." / "entities" / "");
  EXPECT_GT(g1, g0);
  EXPECT_EQ(changes_since(folder, g0).names, names({"n.md"}));
}

TEST(PageChanges, AConsumerFarBehindReadsTheFolderWhole) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  TempDir tmp;
  const fs::path folder = tmp.path() / "concepts";
  fs::create_directories(folder);
  const uint64_t g0 = folder_generation(folder);
  for (int i = 0; i < 9000; ++i) note_page_changed(folder / ("p" + std::to_string(i % 50) + ".md"));
  EXPECT_TRUE(changes_since(folder, g0).whole);
  const FolderChanges recent = changes_since(folder, folder_generation(folder) - 3);
  EXPECT_FALSE(recent.whole);
  EXPECT_EQ(recent.names.size(), 3u);
}

TEST(PageChanges, WaitersWakeOnAnyStep) {
  const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
  TempDir tmp;
  const fs::path folder = tmp.path() / "summaries";
  fs::create_directories(folder);
  folder_generation(folder);
  const uint64_t seen = change_count();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_page(folder / "w.md", "# W\n");
  });
  EXPECT_TRUE(wait_for_change(seen, std::chrono::seconds(10)));
  writer.join();
  EXPECT_FALSE(wait_for_change(change_count(), std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace kb::wiki

namespace kb::wiki {
namespace {

// A feed of all files beside the folder's page feed: each names what it follows, an outside
// change is in it once folder_generation_now returns, by the event or, without events, by
// the look that call makes.
TEST(PageChanges, AFeedOfFilesFollowsEveryFileButTemporaryOnesBesideThePageFeed) {
  for (const char* events : {"1", "0"}) {
    SCOPED_TRACE(std::string("events ") + events);
    const EnvGuard period("KB_WIKI_CHECK_MS", "3600000");
    const EnvGuard on("KB_WIKI_EVENTS", events);
    TempDir tmp;
    const fs::path folder = tmp.path() / "sources";
    fs::create_directories(folder);
    test::write_file(folder / "a.pdf", "A");
    const uint64_t files0 = folder_generation_now(folder, Entries::files);
    const uint64_t pages0 = folder_generation_now(folder);
    EXPECT_EQ(folder_page_names(folder, "", SIZE_MAX, Entries::files), names({"a.pdf"}));
    EXPECT_EQ(folder_is_watched(folder), std::string(events) == "1");

    test::write_file(folder / "a.pdf", "A, second version");
    test::write_file(folder / "b.md", "# B\n");
    test::write_file(folder / ".b.pdf.1-2-3.tmp", "temporary");
    fs::create_directories(folder / "sub");
    const uint64_t files1 = folder_generation_now(folder, Entries::files);
    EXPECT_EQ(changes_since(folder, files0, Entries::files).names, names({"a.pdf", "b.md"}));
    EXPECT_GT(files1, files0);
    folder_generation_now(folder);
    EXPECT_EQ(changes_since(folder, pages0).names, names({"b.md"}));

    fs::remove(folder / "a.pdf");
    folder_generation_now(folder, Entries::files);
    EXPECT_EQ(changes_since(folder, files1, Entries::files).names, names({"a.pdf"}));
    EXPECT_FALSE(folder_has_page(folder, "a.pdf", Entries::files));
    EXPECT_TRUE(folder_has_page(folder, "b.md", Entries::files));
  }
}

}  // namespace
}  // namespace kb::wiki
