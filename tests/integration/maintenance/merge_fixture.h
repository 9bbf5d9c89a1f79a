// What the merge and health-check tests share: kb-server (sign-in off) with its build
// backend at a fake-llm, fake rules answering the entity and the concept cluster prompt,
// and fixture pages written into the workspace's live wiki folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {

// Texts the two cluster prompts carry (their folder labels).
inline constexpr const char* ENTITY_LABEL = "實體(人/組織/產品/技術/地點)";
inline constexpr const char* CONCEPT_LABEL = "概念/術語";

// A fake script answering the entity and the concept prompt with these texts.
json cluster_script(const std::string& entity_reply, const std::string& concept_reply);
// {"groups": [{"canonical", "members"}, ...]} as the model writes it.
std::string groups_reply(const std::vector<std::pair<std::string, std::vector<std::string>>>& groups);

struct FixtureNode {
  std::string name;
  std::string kind = {};
  std::vector<std::string> aliases = {};
  std::vector<std::string> backlinks = {};  // summary slugs (source "<slug>.pdf")
  std::vector<std::string> deep = {};
};
// The page text as the wiki writes it.
std::string node_text(const std::string& type, const FixtureNode& node);

// kb-server over a fresh workspace with the build backend at the fake.
class MergeServer : public KbServer {
 public:
  explicit MergeServer(const FakeLlm& fake);
  fs::path wiki() const { return ws() / "wiki_default"; }
  HttpReply merge(const std::string& body, const std::string& ui_lang = "en") const;
};

// The environment of a maintenance command over the workspace, backend at the fake.
std::map<std::string, std::string> command_env(const fs::path& tmp, const fs::path& ws, const FakeLlm& fake);

// Every regular file under the folder: relative path to content.
std::map<std::string, std::string> tree_of(const fs::path& folder);

// The chat requests the fake received.
json chat_requests(const FakeLlm& fake);

}  // namespace kb::test
