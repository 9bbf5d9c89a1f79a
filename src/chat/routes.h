// The chat's routes in the one route table: POST /api/chat, GET /api/chats, POST
// /api/chats/save and POST /api/chats/delete; the web-search policy (GET and POST
// /api/web-policy) and the confirmed search (POST /api/web-search), which runs the
// web-search tool unit through the tool frame. The owner of saved conversations is always
// the signed-in account of the request (the local administrator "local" while sign-in is
// off), never a name from the body.
//
// Thread-safety: register_routes runs on the main thread before serving; the handlers
// keep no state between requests.
#pragma once

#include <string>

namespace kb::http {
class Handler;
class RouteTable;
}  // namespace kb::http

namespace kb::chat {

// Attaches the chat's handlers to the route table.
void register_routes(http::RouteTable& routes);

// The user name that owns the request's conversations; empty when there is none.
std::string _chat_me(http::Handler& handler);

void _handle_chats_list(http::Handler& handler);
void _handle_chats_save(http::Handler& handler);
void _handle_chats_delete(http::Handler& handler);
// The redacted policy plus whether web search is marked as in development.
void _handle_web_policy_get(http::Handler& handler);
// Saves the policy keys of the body; while the preview is on, a body that switches search
// on is refused whole.
void _handle_web_policy_post(http::Handler& handler);
// Sends a query the user has confirmed, through the web_search tool with its grant.
void _handle_web_search(http::Handler& handler);

}  // namespace kb::chat
