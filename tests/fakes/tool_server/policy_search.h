// The stand-in web search of fake-tool-server: a search that sends nothing anywhere but
// walks the whole road a real search unit takes through the web-search policy: the master
// switch, the own-words and content checks of the first stage, the confirmation, the
// check again of the confirmed (possibly edited) query, and an audit record for each
// outcome. Its results are the script's, cut to the policy's max_results.
//
// Thread-safety: stateless; the policy unit guards its own files.
#pragma once

#include "chat/tools.h"
#include "core/json.h"

namespace kb::fakes {

// Answers {"error": text}, {"web_confirm": {query, backend}} or
// {"web_results": {query, results}} for the tool arguments (query, user_text, confirm).
json policy_search(chat::ToolContext& ctx, const json& args, const json& results);

}  // namespace kb::fakes
