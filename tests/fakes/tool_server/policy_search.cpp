/*
 * Answers a web search from given results, in two stages told apart by the confirm argument. An
 * unconfirmed query is checked and, if the policy asks for it, handed back for confirmation;
 * otherwise it goes straight on to the second stage. Each return after the master switch writes
 * its audit record first.
 */
#include "policy_search.h"

#include "chat/web_policy.h"

namespace kb::fakes {

namespace wp = chat::web_policy;

json policy_search(chat::ToolContext& ctx, const json& args, const json& results) {
  const json policy = wp::load();
  if (!wp::policy_enabled(policy)) return json{{"error", "上網搜尋未開啟"}};
  const std::string query = core::get_string(args, "query");
  const bool confirmed = args.contains("confirm") && core::truthy(args["confirm"]);
  auto blocked = [&](const std::string& message, const json& detail) {
    wp::audit(ctx.base_dir, "blocked", ctx.user, query, detail);
    return json{{"error", message}};
  };

  // A confirmed query skips the own-words check, so an edit may add words that user_text lacks;
  // the content rules still apply to it below.
  if (!confirmed) {
    const wp::SourceCheck source = wp::check_query_source(query, core::get_string(args, "user_text"));
    if (!source.allowed) return blocked(source.message, {{"words", source.foreign}});
    const wp::QueryCheck content = wp::check_query(query, policy);
    if (!content.allowed) return blocked(content.message, {{"rules", content.rules}});
    if (wp::policy_require_confirm(policy)) {
      wp::audit(ctx.base_dir, "confirm", ctx.user, query);
      return json{{"web_confirm", {{"query", query}, {"backend", policy["backend"]}}}};
    }
  }
  // The confirmed query may have been edited since the first stage.
  const wp::QueryCheck content = wp::check_query(query, policy);
  if (!content.allowed) return blocked(content.message, {{"rules", content.rules}});
  json cut = json::array();
  if (results.is_array()) {
    const auto limit = static_cast<size_t>(wp::policy_max_results(policy));
    // With a limit of 3, five results become the first three.
    for (size_t i = 0; i < results.size() && i < limit; ++i) cut.push_back(results[i]);
  }
  wp::audit(ctx.base_dir, "sent", ctx.user, query, {{"results", cut.size()}});
  return json{{"web_results", {{"query", query}, {"results", cut}}}};
}

}  // namespace kb::fakes
