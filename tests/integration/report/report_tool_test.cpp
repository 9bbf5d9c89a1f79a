// The report tool over real HTTP: kb-server with fake-llm as both backends on a fixture
// wiki, POST /api/report for cards and reports, /api/chat for reports asked in a chat.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "report_tool_rig.h"

namespace kb::test {
namespace {

std::vector<std::string> files_of(const json& card) {
  std::vector<std::string> out;
  for (const auto& c : card["candidates"]) out.push_back(c["file"]);
  return out;
}

TEST(ReportToolSmoke, CardForATopic) {
  ReportRig rig;
  const auto r = rig.post({{"topic", "ZX100 邊緣主機"}, {"pick", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::cerr << r.body << "\n" << rig.server->log() << "\n";
}

}  // namespace
}  // namespace kb::test
