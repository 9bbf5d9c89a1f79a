/*
 * Prepares the inputs of the merge tests and reads back their results. groups_reply builds the
 * text the model gives, cluster_script puts such texts into rules that the fake selects by folder
 * label, and node_text produces the pages to be merged. MergeServer and command_env point the
 * build backend at the same fake, one for the HTTP route and one for the command. After a run,
 * tree_of shows the state on disk and chat_requests what the model was asked.
 */
#include "merge_fixture.h"

#include "wiki/node_page.h"

namespace kb::test {

// The entity rule comes first and the concept rule second. Keep that order: the kill test delays
// the concept reply through its index, 1.
json cluster_script(const std::string& entity_reply, const std::string& concept_reply) {
  return json{{"rules", json::array({json{{"path", "/v1/chat/completions"},
                                          {"contains", json::array({ENTITY_LABEL})},
                                          {"replies", json::array({json{{"content", entity_reply}}})}},
                                     json{{"path", "/v1/chat/completions"},
                                          {"contains", json::array({CONCEPT_LABEL})},
                                          {"replies", json::array({json{{"content", concept_reply}}})}}})}};
}

std::string groups_reply(const std::vector<std::pair<std::string, std::vector<std::string>>>& groups) {
  json list = json::array();
  for (const auto& [canonical, members] : groups) list.push_back({{"canonical", canonical}, {"members", members}});
  return json{{"groups", list}}.dump();
}

// Uses the wiki's own renderer, so fixtures follow its page format. The note is made from the
// name, and slug "s1" gives the source "s1.pdf".
std::string node_text(const std::string& type, const FixtureNode& node) {
  wiki::ParsedNodePage page;
  page.type = type;
  page.name = node.name;
  page.kind = node.kind;
  page.aliases = node.aliases;
  page.note = node.name + " 的說明。";
  for (const auto& slug : node.backlinks) page.backlinks.push_back({slug, slug + ".pdf", ""});
  return wiki::render_node_page(page, node.deep);
}

MergeServer::MergeServer(const FakeLlm& fake)
    : KbServer(KbServerOptions{.env = {{"KB_AUTH", "0"},
                                       {"KB_LLM_SERVER_URL", fake.url()},
                                       {"KB_BUILD_BACKEND", "llamacpp"},
                                       {"KB_LANG", "zh"}}}) {}

HttpReply MergeServer::merge(const std::string& body, const std::string& ui_lang) const {
  return post("/api/wiki/merge-dupes", body, "application/json", {{"X-KB-Lang", ui_lang}});
}

std::map<std::string, std::string> command_env(const fs::path& tmp, const fs::path& ws, const FakeLlm& fake) {
  // Only the home folder is created here; the config folder is just named.
  fs::create_directories(tmp / "home");
  return {{"KB_WORKSPACES_ROOT", ws.string()}, {"KB_CONFIG_DIR", (tmp / "config").string()},
          {"HOME", (tmp / "home").string()},   {"KB_LLM_SERVER_URL", fake.url()},
          {"KB_BUILD_BACKEND", "llamacpp"},    {"KB_LANG", "zh"}};
}

std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error code replaces exceptions, so a missing folder gives an empty map and a failure
  // midway ends the walk with what was read so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The chat's derived files (and their temporaries), which its background warm-up
    // writes whenever it has caught up with the pages, are not what a merge touches.
    const std::string name = it->path().filename().string();
    // Both conditions must hold, so other hidden files are still recorded.
    if (name.starts_with(".") && name.find(".cache") != std::string::npos) continue;
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return out;
}

json chat_requests(const FakeLlm& fake) { return fake.requests_to("/v1/chat/completions"); }

}  // namespace kb::test
