/*
 * Answers the chat's HTTP requests: listing, saving and deleting an account's conversations,
 * reading and changing the web search policy, and running one web search. The conversation
 * handlers take the folder from the account behind the request, not from the body, so a client
 * cannot name another account's folder. Each handler checks its input before it acts and ends with
 * one reply, either JSON or an error in Chinese and English. register_routes ties the handlers to
 * method and path.
 */
#include "chat/routes.h"

#include <algorithm>

#include "chat/chat.h"
#include "chat/conversations.h"
#include "chat/tools.h"
#include "chat/web_policy.h"
#include "core/errors.h"
#include "http/handler.h"
#include "http/route_table.h"
#include "settings/config.h"

namespace kb::chat {

namespace {

// Gives an empty text for a missing account, one that is not an object, or a username that is not
// a string. Callers treat empty as "no identity".
std::string username_of(const std::optional<json>& account) {
  if (!account || !account->is_object()) return "";
  auto it = account->find("username");
  return it != account->end() && it->is_string() ? it->get<std::string>() : "";
}

// The owner's folder, or nothing (then 403).
std::optional<fs::path> owner_folder(http::Handler& handler) {
  const std::string owner = _chat_me(handler);
  if (owner.empty()) return std::nullopt;
  return chat_folder(settings::paths_for().base, owner);
}

void send_no_owner(http::Handler& handler) { handler._send_error(403, "無法確認身分", "Could not identify the account"); }

void send_bad_id(http::Handler& handler) { handler._send_error(400, "對話 id 格式不合", "Malformed conversation id"); }

// A missing id, one of another type and a malformed one all end as nothing, so the callers need
// only one check before an id reaches the conversation store.
std::optional<std::string> id_of(const json& body) {
  auto it = body.find("id");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (!valid_conversation_id(id)) return std::nullopt;
  return id;
}

json ids_json(const std::vector<std::string>& ids) {
  // Starts as an array, so an empty list is sent as [] and not as null.
  json out = json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

// The session's user comes first; the viewer is asked only when that gives no name.
std::string _chat_me(http::Handler& handler) {
  std::string name = username_of(handler.kb_user);
  if (!name.empty()) return name;
  // Without a session record the frame's viewer is the gate's current account: the local
  // administrator while sign-in is off.
  return username_of(handler._viewer());
}

void _handle_chats_list(http::Handler& handler) {
  json conversations = json::array();
  // Without an owner the list stays empty and the reply is still 200, unlike saving and deleting,
  // which answer 403.
  if (auto folder = owner_folder(handler)) conversations = list_conversations(*folder);
  handler._send(200, json{{"conversations", std::move(conversations)}});
}

void _handle_chats_save(http::Handler& handler) {
  const json body = handler._json_body();
  auto folder = owner_folder(handler);
  if (!folder) return send_no_owner(handler);
  auto id = id_of(body);
  if (!id) return send_bad_id(handler);
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) {
    return handler._send_error(400, "messages 必須是陣列", "messages must be an array");
  }
  std::string title;
  // The title is optional: a missing one or one of another type is saved as empty text and does
  // not refuse the request.
  if (auto t = body.find("title"); t != body.end() && t->is_string()) title = t->get<std::string>();
  // What one account's saved conversations may take together, in MB (0: no cap).
  const int64_t quota_mb = std::clamp<int64_t>(settings::env_int("KB_CHAT_QUOTA_MB", 100), 0, int64_t{1} << 30);
  SaveResult result;
  try {
    // The shift turns MB into bytes: 100 becomes 104857600. The upper clamp of 2^30 MB keeps the
    // product at 2^50, well inside 64 bits, and the lower one turns a negative setting into 0.
    result = save_conversation(*folder, *id, title, *messages, settings::current()->chat_keep, quota_mb << 20);
  } catch (const QuotaExceeded&) {
    // Caught ahead of the general handler, so that a full quota is answered with 413 and advice
    // the user can follow, not with 500.
    const std::string mb = std::to_string(quota_mb);
    return handler._send_error(413, "已保存的對話超過每個帳號 " + mb + " MB 的上限,請先刪除舊對話",
                               "Saved conversations would exceed the " + mb + " MB allowed per account; delete older ones first");
  } catch (const std::exception& e) {
    const std::string reason = core::hide_paths(e.what());
    return handler._send(500, json{{"error", handler._m("儲存對話失敗:" + reason, "Failed to save conversation: " + reason)}});
  }
  handler._send(200, json{{"ok", true}, {"id", result.id}, {"pruned", ids_json(result.pruned)}});
}

void _handle_chats_delete(http::Handler& handler) {
  const json body = handler._json_body();
  auto folder = owner_folder(handler);
  if (!folder) return send_no_owner(handler);
  // Only the JSON value true deletes everything; "true" as text or 1 falls through to the single
  // id. When it is set, an id in the same body is ignored.
  if (auto all = body.find("all"); all != body.end() && all->is_boolean() && all->get<bool>()) {
    return handler._send(200, json{{"ok", true}, {"removed", ids_json(delete_all_conversations(*folder))}});
  }
  auto id = id_of(body);
  if (!id) return send_bad_id(handler);
  std::vector<std::string> removed;
  try {
    removed = delete_conversation(*folder, *id);
  } catch (const std::exception& e) {
    const std::string reason = core::hide_paths(e.what());
    return handler._send(500, json{{"error", handler._m("刪除失敗:" + reason, "Delete failed: " + reason)}});
  }
  handler._send(200, json{{"ok", true}, {"removed", ids_json(removed)}});
}

// Sends the policy in its redacted form and adds the preview switch, so the client can tell
// whether enabling is possible at all.
void _handle_web_policy_get(http::Handler& handler) {
  json out = web_policy::redacted(web_policy::load());
  out["preview"] = web_policy::websearch_preview();
  handler._send(200, out);
}

void _handle_web_policy_post(http::Handler& handler) {
  const json body = handler._json_body();
  // In preview only switching on is refused. A body that leaves out enabled, or gives a value that
  // does not count as enabled, is still saved.
  if (web_policy::websearch_preview()) {
    if (auto enabled = body.find("enabled"); enabled != body.end() && web_policy::is_enabled_value(*enabled)) {
      return handler._send_error(403, "上網搜尋目前標示為開發中,這一版無法啟用。",
                                 "Web search is marked as in development and cannot be enabled in this build.");
    }
  }
  json saved;
  try {
    saved = web_policy::save(body);
  } catch (const std::exception& e) {
    const std::string why = handler._err(e);
    return handler._send(500, json{{"error", handler._m("websearch_policy.json 無法寫入,沒有做任何變更:" + why,
                                                        "websearch_policy.json cannot be written, nothing was changed: " + why)}});
  }
  handler._send(200, saved);
}

void _handle_web_search(http::Handler& handler) {
  const json body = handler._json_body();
  // The conversation's consent must be the JSON value true; a missing key, null or a text is
  // refused before a tool context is built.
  if (auto allow = body.find("web_allow"); allow == body.end() || !allow->is_boolean() || !allow->get<bool>()) {
    return handler._send_error(403, "這次對話沒有開啟上網搜尋,已拒絕。",
                               "Web search is not enabled for this conversation; refused.");
  }
  ToolContext ctx = tool_context(handler, core::get_string(body, "lang"), std::nullopt);
  json args = json::object();
  // The query is the only tool argument taken from the body, in whatever type it came. confirm is
  // set here, whatever the client sent.
  if (auto query = body.find("query"); query != body.end()) args["query"] = *query;
  args["confirm"] = true;
  const json result = run("web_search", ctx, args, {"web_search"});
  // The tool reports failure inside its result, so an "error" key, or a result that is no object,
  // decides the status. The result itself is sent either way.
  const bool failed = !result.is_object() || result.contains("error");
  handler._send(failed ? 400 : 200, result);
}

void register_routes(http::RouteTable& routes) {
  // The preview switch is fixed for the life of the process: read it at start-up.
  web_policy::websearch_preview();
  routes.set_handler("POST", "/api/chat", _handle_chat);
  routes.set_handler("GET", "/api/chats", _handle_chats_list);
  routes.set_handler("POST", "/api/chats/save", _handle_chats_save);
  routes.set_handler("POST", "/api/chats/delete", _handle_chats_delete);
  // The policy path is registered once per method, each with its own handler.
  routes.set_handler("GET", "/api/web-policy", _handle_web_policy_get);
  routes.set_handler("POST", "/api/web-policy", _handle_web_policy_post);
  routes.set_handler("POST", "/api/web-search", _handle_web_search);
}

}  // namespace kb::chat
