// Each destructive route on a large hand-made wiki, with kb-server killed by SIGKILL in
// the middle of the request and started again over the same workspace: every page is
// whole, a re-analysis backup holds everything that is missing or changed, and the
// request repeated completes.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/text.h"
#include "entry_ops_helpers.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Counts hidden files too, at any depth. It is polled while the server is writing: a missing
// folder counts as 0 and a walk that fails ends early with a lower number, which the next poll
// corrects.
size_t count_files(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// Sends the request, waits until `midway` holds, then kills the server; returns whether
// the kill came before the request was answered.
bool kill_midway(IngestServer& server, const std::string& path, const std::string& body,
                 const std::function<bool()>& midway) {
  // The thread gets its own copies of port, path and body, so it does not touch the server object
  // while that is being killed.
  const int port = server.port();
  auto answer = std::async(std::launch::async, [port, path, body] {
    try {
      return http_post(port, path, body, "application/json", {}, 300000).status;
    } catch (const std::exception&) {
      // The kill cuts the connection, so a failed request is the expected outcome here and must
      // not reach the test as an exception.
      return 0;
    }
  });
  // An answer also ends the wait, so a request that finishes too early is noticed at once and not
  // after the full 120 seconds.
  const bool reached = eventually(
      [&] { return midway() || answer.wait_for(0ms) == std::future_status::ready; }, 120s);
  // The answer is looked at again because it may have arrived together with the midway state. A
  // timeout gives false as well.
  const bool before_answer = reached && answer.wait_for(0ms) != std::future_status::ready;
  // The kill comes before the wait, since it is what ends a request still running. It happens
  // whatever the result, so the caller has to start a new server in each case.
  server.kill_hard();
  answer.wait();
  return before_answer;
}

// The page names of a folder; a write cut short may leave its hidden temporary file.
std::vector<std::string> visible_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& n : names_in(folder))
    if (!n.starts_with(".")) out.push_back(n);
  return out;
}

// Serves for the first start as well as the later ones. With a backend that never answers, no
// entry is rebuilt behind the test's back. In "server = restart(ws)" the new process starts before
// the old object is destroyed, so the old process must already be dead, or two would share the
// workspace.
std::unique_ptr<IngestServer> restart(const fs::path& ws) {
  return std::make_unique<IngestServer>(dead_llm(), std::map<std::string, std::string>{},
                                        std::vector<std::string>{"--no-auto-convert"}, ws);
}

// The request repeated after the restart, given time to go through a large wiki.
JsonReply repeat(const IngestServer& server, const std::string& path, const std::string& body) {
  const HttpReply r = http_post(server.port(), path, body, "application/json", {}, 300000);
  return JsonReply{r.status, core::try_parse_json(r.body).value_or(json()), r.body};
}

std::string summary_slug(size_t i) { return "doc_" + std::to_string(i); }

TEST(Interrupted, ReanalysisLeavesABackupOfAllThatIsGone) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  auto server = restart(ws);
  const fs::path wiki = server->wiki();
  // Each entity is linked from 400 / 80 = 5 summaries: e_3 from doc_3, doc_83, doc_163, doc_243
  // and doc_323.
  constexpr size_t N = 400, M = 80;
  std::vector<std::vector<std::string>> links(M);
  for (size_t i = 0; i < N; ++i) {
    const std::string e = "e_" + std::to_string(i % M);
    write_summary(wiki, summary_slug(i), summary_slug(i) + ".txt", {e});
    write_staging(ws, summary_slug(i), summary_slug(i) + ".txt");
    links[i % M].push_back(summary_slug(i));
  }
  for (size_t m = 0; m < M; ++m) write_node(wiki, "entities", "e_" + std::to_string(m), "E " + std::to_string(m), links[m]);
  const auto before = pages_under(wiki);

  const bool midway = kill_midway(*server, "/api/wiki/reanalyze", R"({"all": true})", [&] {
    const auto folders = backup_folders(*server);
    // 60 files is far below the 480 pages written above, so much of the work is still ahead when
    // the kill comes.
    return !folders.empty() && count_files(ws / "deleted" / folders.front()) >= 60;
  });
  // Without this check a request that finished early would let the test pass with no interruption
  // tried.
  EXPECT_TRUE(midway) << "the reset of all entries ended before the kill";
  server = restart(ws);

  EXPECT_EQ(broken_pages(wiki), std::vector<std::string>{});
  const auto folders = backup_folders(*server);
  // Stops the test here, because front() on an empty list would be undefined.
  ASSERT_EQ(folders.size(), 1u);
  const fs::path backup = ws / "deleted" / folders.front();
  const auto after = pages_under(wiki);
  size_t missing = 0;
  for (const auto& [rel, text] : before) {
    auto it = after.find(rel);
    if (it != after.end() && it->second == text) continue;
    ++missing;
    // The backup holds summaries at its top level and other pages under their own folder:
    // summaries/doc_7.md is at doc_7.md, entities/e_7.md at entities/e_7.md.
    const fs::path copy = rel.starts_with("summaries/") ? backup / fs::path(rel).filename() : backup / rel;
    EXPECT_EQ(text_of(copy), text) << rel;
  }
  // Makes sure the loop compared at least one page with its copy.
  EXPECT_GT(missing, 0u);
  EXPECT_EQ(visible_names(ws / "staging").size(), N) << "every entry can still be rebuilt";

  // Counted before the repeat, because the killed run may have removed some summaries already:
  // with 40 gone, the repeat must queue 360, not 400.
  const size_t left = visible_names(wiki / "summaries").size();
  const JsonReply again = repeat(*server, "/api/wiki/reanalyze", R"({"all": true})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["queued_count"], left);
  EXPECT_EQ(again.body["skipped"], json::array());
  EXPECT_TRUE(visible_names(wiki / "summaries").empty());
  EXPECT_TRUE(visible_names(wiki / "entities").empty());
}

TEST(Interrupted, DeletionIsRepeatedToTheEnd) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  auto server = restart(ws);
  const fs::path wiki = server->wiki();
  constexpr size_t K = 1200;
  write_summary(wiki, "target", "target.txt");
  write_summary(wiki, "keep", "keep.txt");
  write_staging(ws, "target", "target.txt");
  write_file(ws / "sources" / "target.txt", "bytes");
  // The link to keep leaves every entity page with a summary once target is gone, so the number of
  // pages must stay at K.
  for (size_t k = 0; k < K; ++k) write_node(wiki, "entities", "e_" + std::to_string(k), "E", {"target", "keep"});

  const auto unlinked = [&] {
    // Looks at every 25th page, 48 in a poll, which keeps polling cheap. One sampled page without
    // the link is enough, whatever order the server works in.
    for (size_t k = 0; k < K; k += 25)
      if (!core::contains(text_of(wiki / "entities" / ("e_" + std::to_string(k) + ".md")), "[[summaries/target]]"))
        return true;
    return false;
  };
  const bool midway = kill_midway(*server, "/api/wiki/delete", R"({"file": "target.md"})", unlinked);
  EXPECT_TRUE(midway) << "the deletion ended before the kill";
  server = restart(ws);

  EXPECT_EQ(broken_pages(wiki), std::vector<std::string>{});
  // The staging copy went first, so nothing rebuilds the entry; the page goes last.
  EXPECT_FALSE(fs::exists(ws / "staging" / "target.md"));
  EXPECT_TRUE(fs::exists(wiki / "summaries" / "target.md"));
  EXPECT_EQ(visible_names(wiki / "entities").size(), K);

  const JsonReply again = repeat(*server, "/api/wiki/delete", R"({"file": "target.md"})");
  // A failed answer may lack the fields read next, so the test stops here.
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["removed"][0], "target.md");
  EXPECT_FALSE(fs::exists(wiki / "summaries" / "target.md"));
  for (const auto& [rel, text] : pages_under(wiki / "entities")) {
    EXPECT_FALSE(core::contains(text, "[[summaries/target]]")) << rel;
    EXPECT_TRUE(core::contains(text, "[[summaries/keep]]")) << rel;
  }
}

TEST(Interrupted, StagingCleanAndClearingAreRepeatedToTheEnd) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  auto server = restart(ws);
  constexpr size_t S = 8000;
  for (size_t i = 0; i < S; ++i) write_staging(ws, summary_slug(i), summary_slug(i) + ".txt");

  bool midway = kill_midway(*server, "/api/staging/clean", "{}",
                            [&] { return names_in(ws / "staging").size() < S - 500; });
  EXPECT_TRUE(midway) << "the clean-up ended before the kill";
  server = restart(ws);
  // Taken with names_in(), so hidden files count too; the repeated clean-up must report exactly
  // this number as removed.
  const auto left = names_in(ws / "staging");
  for (const auto& n : left)
    EXPECT_TRUE(text_of(ws / "staging" / n).ends_with("\n")) << n;
  const JsonReply cleaned = repeat(*server, "/api/staging/clean", "{}");
  ASSERT_EQ(cleaned.status, 200) << cleaned.raw;
  EXPECT_EQ(cleaned.body["removed"], left.size());
  EXPECT_TRUE(names_in(ws / "staging").empty());

  const fs::path wiki = server->wiki();
  for (size_t i = 0; i < S; ++i) write_summary(wiki, summary_slug(i), summary_slug(i) + ".txt");
  // A second folder beside the wiki, which the completed clearing must remove as well.
  write_summary(ws / "wiki_old", "x", "x.txt");
  midway = kill_midway(*server, "/api/clear-wiki", "", [&] {
    // The clearing shows itself by a name starting with ".clearing." in the workspace root. If
    // that came and went between two polls, the answer would end the wait and the check below
    // would fail.
    for (const auto& n : names_in(ws))
      if (n.starts_with(".clearing.")) return true;
    return false;
  });
  EXPECT_TRUE(midway) << "the clearing ended before the kill";
  server = restart(ws);
  // An empty or absent wiki gives an empty list too, so this holds however far the clearing got.
  EXPECT_EQ(broken_pages(wiki), std::vector<std::string>{});
  const JsonReply cleared = repeat(*server, "/api/clear-wiki", "");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // What the killed run left under such a name must be gone after the repeat, not just what the
  // repeat made itself.
  for (const auto& n : names_in(ws)) EXPECT_FALSE(n.starts_with(".clearing.")) << n;
  EXPECT_FALSE(fs::exists(ws / "wiki_old"));
  EXPECT_TRUE(names_in(wiki).empty());
}

}  // namespace
}  // namespace kb::test
