/*
 * Decides which role a request needs by looking its exact path up in three constant tables, public
 * first, then user by method, and falls back to admin. allows compares that answer with the
 * session's role, and user_visible_paths prints the same tables, so the listing cannot drift from
 * what is enforced.
 */
#include "auth/policy.h"

#include <algorithm>
#include <set>

#include "core/text.h"

namespace kb::auth {

namespace {

// The transparent comparator std::less<> lets count take a string_view without building a string.
const std::set<std::string, std::less<>> PUBLIC_PATHS = {"/login", "/logo.png", "/favicon.ico", "/api/auth/login"};

const std::set<std::string, std::less<>> USER_GET = {
    "/",                "/index.html",       "/api/auth/me",        "/api/chats",
    "/api/compare",     "/api/doc-types",    "/api/llm/gguf-models", "/api/llm/models",
    "/api/llm/status",  "/api/my-api-log",   "/api/ocr-model",      "/api/preview",
    "/api/report/content", "/api/report/file", "/api/skills",       "/api/source",
    "/api/status",      "/api/structure",    "/api/web-policy",     "/api/wiki",
    "/api/wiki/node",   "/api/wiki/page",
};

const std::set<std::string, std::less<>> USER_POST = {
    "/api/auth/logout", "/api/auth/password", "/api/chat", "/api/chats/delete",
    "/api/chats/save",  "/api/report",        "/api/web-search",
};

json sorted(const std::set<std::string, std::less<>>& paths) {
  json out = json::array();
  for (const std::string& p : paths) out.push_back(p);  // a std::set is already in order
  return out;
}

}  // namespace

std::string required_role(std::string_view method, std::string_view path) {
  // Tested before the method, so a public path is public for every method.
  if (PUBLIC_PATHS.count(path)) return PUBLIC;
  const std::string m = core::upper(method);
  if (m == "GET" && USER_GET.count(path)) return USER;
  if (m == "POST" && USER_POST.count(path)) return USER;
  // Matching is exact: GET /api/wiki needs user, but GET /api/wiki/ and HEAD /api/wiki end here.
  return ADMIN;
}

bool allows(std::string_view role, std::string_view method, std::string_view path) {
  const std::string need = required_role(method, path);
  if (need == PUBLIC) return true;
  if (need == USER) return role == USER || role == ADMIN;
  // An empty or unknown role therefore reaches public paths only.
  return role == ADMIN;
}

json user_visible_paths() {
  return json{{"public", sorted(PUBLIC_PATHS)}, {"user_get", sorted(USER_GET)}, {"user_post", sorted(USER_POST)}};
}

}  // namespace kb::auth
