// kb-entity-merge [--dry]: merges duplicate entity and concept pages of the live wiki
// folder (the workspace of the settings) through the build backend's LLM, printing the
// scan line, the merge's own lines and a closing summary with one line per group. --dry
// anywhere among the arguments only reports the groups. Exits 0 when the run finished,
// 1 when the backend does not answer (nothing is touched) or the run failed.
//
// Run it while kb-server is stopped or paused: the two processes share no lock.
#include <cstdio>
#include <exception>
#include <string>

#include "core/console.h"
#include "core/text.h"
#include "llm/health.h"
#include "maintenance/merge_route.h"
#include "settings/config.h"

using kb::core::say;

int main(int argc, char** argv) {
  bool dry = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--dry") dry = true;
  try {
    const auto wiki = kb::settings::paths_for().wiki;
    if (!kb::llm::healthcheck()) {
      say("[中止] 建立知識庫用的後端(llama.cpp/雲端)沒有回應,請先啟動再重試。沒有動任何檔案。");
      return 1;
    }
    say("掃描 " + wiki.filename().string() + " 的實體/概念,請模型判斷中英文/縮寫是否同一個…");
    if (dry) say("(--dry 預覽,不動檔案)");
    const auto result = kb::maintenance::merge_with_build_llm(wiki, dry, [](const std::string& line) { say(line); });
    say("");
    std::string done = "完成:判定 " + std::to_string(result.groups.size()) + " 組可合併";
    if (!dry)
      done += ",實際併走 " + std::to_string(result.merged_pages) + " 頁(備份於 " + result.run_dir.string() + ",可還原)。";
    say(done);
    for (const auto& group : result.groups) {
      std::vector<std::string> members;
      for (const auto& m : group["members"]) members.push_back(m.get<std::string>());
      say("  · [" + group["kind"].get<std::string>() + "] " + group["canonical"].get<std::string>() + "  ⇐  " +
          kb::core::join(members, "、"));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[錯誤] %s\n", e.what());
    return 1;
  }
}
