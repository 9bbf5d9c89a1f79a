// kb-entity-merge as a process beside fake-llm: a dry run, a real run and the abort with
// the backend down, each with its exact output and exit status.
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/text.h"
#include "merge_fixture.h"

namespace kb::test {
namespace {

// Two pages for one thing, and a summary that names the Chinese one both in its list and as a
// bullet. Called a second time, it restores what the real run merged away.
void write_alpha(const fs::path& wiki) {
  write_file(wiki / "summaries/s.md", "---\nentities: [阿爾法]\n---\n\n- [[entities/阿爾法]]\n");
  write_file(wiki / "entities/alpha.md", node_text("entity", {.name = "Alpha", .backlinks = {"s"}}));
  write_file(wiki / "entities/阿爾法.md", node_text("entity", {.name = "阿爾法", .backlinks = {"s"}}));
}

// Runs the built program as a child process. The listed variables are removed so that values from
// the tester's own shell can't reach it, and the time limit keeps a hanging run from blocking the
// suite.
core::ProcessResult run_merge(const TempDir& tmp, const FakeLlm& fake, std::vector<std::string> args) {
  core::ProcessOptions o;
  o.argv = {bin_path("kb-entity-merge").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = command_env(tmp.path(), tmp / "ws", fake);
  o.env_unset = {"MODEL_TAG", "KB_ENV", "KB_PYTORCH_LLM_URL"};
  o.timeout = std::chrono::seconds(60);
  return core::run_process(o);
}

// Printed first by the dry and the real run; the aborted run stops before it.
const char* const SCAN = "掃描 wiki_default 的實體/概念,請模型判斷中英文/縮寫是否同一個…\n";

TEST(EntityMergeCommand, DryRealAndAbort) {
  FakeLlm fake(cluster_script(groups_reply({{"Alpha", {"Alpha", "阿爾法"}}}), "{}"));
  TempDir tmp;
  const fs::path wiki = tmp / "ws/wiki_default";
  write_alpha(wiki);
  // The snapshot covers the whole workspace, so a backup file written by the dry run would show as
  // well.
  const auto before = tree_of(tmp / "ws");

  // The unknown argument "x" is ignored, and --dry is recognised though it isn't first.
  const auto dry = run_merge(tmp, fake, {"x", "--dry"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, std::string(SCAN) +
                         "(--dry 預覽,不動檔案)\n"
                         "  [entities] 合併群組 → 正規名「Alpha」,併入 1 頁\n"
                         "\n"
                         "完成:判定 1 組可合併\n"
                         "  · [entities] Alpha  ⇐  Alpha、阿爾法\n");
  EXPECT_EQ(tree_of(tmp / "ws"), before);

  const auto real = run_merge(tmp, fake, {});
  EXPECT_EQ(real.exit_code, 0) << real.err;
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(tmp / "ws/deleted")) runs.push_back(e.path());
  // Two runs but one folder: the dry run created none.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(real.out, std::string(SCAN) +
                          "  [entities] 合併群組 → 正規名「Alpha」,併入 1 頁\n"
                          "    ← 併入「阿爾法」(改寫 1 份 summaries 連結)\n"
                          "\n"
                          "完成:判定 1 組可合併,實際併走 1 頁(備份於 " + runs[0].string() + ",可還原)。\n"
                          "  · [entities] Alpha  ⇐  Alpha、阿爾法\n");
  EXPECT_FALSE(fs::exists(wiki / "entities/阿爾法.md"));
  // Links take the slug "alpha", which is the file name, and not the name "Alpha".
  EXPECT_EQ(read_file(wiki / "summaries/s.md"), "---\nentities: [alpha]\n---\n\n- [[entities/alpha]]\n");

  // An unhealthy backend is treated as absent. The pages are put back so that there would be
  // something to merge.
  fake.set_health(503);
  write_alpha(wiki);
  const auto again = tree_of(tmp / "ws");
  const auto abort = run_merge(tmp, fake, {"--dry"});
  EXPECT_EQ(abort.exit_code, 1);
  EXPECT_EQ(abort.out, "[中止] 建立知識庫用的後端(llama.cpp/雲端)沒有回應,請先啟動再重試。沒有動任何檔案。\n");
  EXPECT_EQ(tree_of(tmp / "ws"), again);
  // The count is still two, so the aborted run sent no prompt.
  EXPECT_EQ(chat_requests(fake).size(), 2u);  // the dry and the real run's entity prompt
}

}  // namespace
}  // namespace kb::test
