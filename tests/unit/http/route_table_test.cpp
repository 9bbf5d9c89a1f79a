/*
 * Checks the route table against lists written out by hand: the paths and their order for each
 * method, the role each path needs, the reaction to a bad JSON body, and how paths are looked up
 * and handlers attached. The expected role comes from policy_role, which works from its own path
 * sets and not from the table, so a slip in one shows against the other. Adding a route therefore
 * means updating the lists here too. Each test builds its own table, so handlers attached in one
 * do not reach the next.
 */
#include "http/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kb::http {
namespace {

// The path policy: public paths whatever the method, the user paths of each method,
// administrators for everything else.
const std::set<std::string> kPublic = {"/login", "/logo.png", "/favicon.ico", "/api/auth/login"};
// Paths are compared whole, so "/images/" is absent here and is expected to need an administrator.
const std::set<std::string> kUserGet = {
    "/", "/index.html", "/api/auth/me", "/api/chats", "/api/compare", "/api/doc-types", "/api/llm/gguf-models",
    "/api/llm/models", "/api/llm/status", "/api/my-api-log", "/api/ocr-model", "/api/preview", "/api/report/content",
    "/api/report/file", "/api/skills", "/api/source", "/api/status", "/api/structure", "/api/web-policy", "/api/wiki",
    "/api/wiki/node", "/api/wiki/page"};
// Reading and changing are separate rights: "/api/web-policy" and "/api/ocr-model" are open to
// users by GET, but are not listed here and so need an administrator by POST.
const std::set<std::string> kUserPost = {"/api/auth/logout", "/api/auth/password", "/api/chat", "/api/chats/delete",
                                         "/api/chats/save", "/api/report", "/api/web-search"};

// Public paths are tested first because they ignore the method. A path in none of the sets falls
// through to the administrator, so a forgotten entry leads to the stricter role.
std::string policy_role(const std::string& method, const std::string& path) {
  if (kPublic.count(path)) return ROLE_PUBLIC;
  if (method == "GET" && kUserGet.count(path)) return ROLE_USER;
  if (method == "POST" && kUserPost.count(path)) return ROLE_USER;
  return ROLE_ADMIN;
}

// Keeps the order of the table and does not sort, since the next two tests compare positions as
// well as names.
std::vector<std::string> paths_of(const RouteTable& t, const char* method) {
  std::vector<std::string> out;
  for (const auto& e : t.routes(method)) out.push_back(e.path);
  return out;
}

// Comparing whole vectors catches a missing, an added and a moved route alike.
TEST(RouteTable, GetRoutesInTheirOrderOfComparison) {
  const std::vector<std::string> expected = {
      "/", "/index.html", "/logo.png", "/favicon.ico", "/api/list-dir", "/images/", "/api/status", "/api/metrics",
      "/api/my-api-log", "/api/api-activity", "/api/staging", "/api/staging/page", "/api/preview", "/api/source",
      "/api/web-policy", "/api/ocr-model", "/api/desktop", "/api/report/content", "/api/report/list",
      "/api/report/file", "/api/wiki", "/api/wiki/page", "/api/wiki/node", "/api/compare", "/api/structure",
      "/api/lint", "/api/llm/models", "/api/llm/status", "/api/llm/cloud-config", "/api/llm/download-status",
      "/api/llm/gguf-models", "/api/llm/recommended", "/api/chats", "/api/doc-types/custom", "/api/doc-types",
      "/api/skills"};
  EXPECT_EQ(paths_of(RouteTable(), "GET"), expected);
}

// A path such as "/api/doc-types/custom" is listed under both methods; these are separate entries,
// each with its own role and handler.
TEST(RouteTable, PostRoutesInTheirOrderOfComparison) {
  const std::vector<std::string> expected = {
      "/api/upload", "/api/pick-folder", "/api/import-folder", "/api/pause", "/api/clear-queue", "/api/report",
      "/api/web-search", "/api/ocr-test", "/api/ocr-compare", "/api/org/custom", "/api/doc-types/custom",
      "/api/ocr-model", "/api/web-policy", "/api/desktop/share", "/api/report/delete", "/api/failed/delete",
      "/api/clear-wiki", "/api/chat", "/api/wiki/save", "/api/wiki/node/save", "/api/wiki/create", "/api/wiki/delete",
      "/api/chats/save", "/api/chats/delete", "/api/wiki/reanalyze", "/api/wiki/enrich", "/api/wiki/merge-dupes",
      "/api/staging/clean", "/api/llm/switch", "/api/llm/stop", "/api/llm/cloud-config", "/api/llm/assign",
      "/api/llm/enable", "/api/llm/model-delete", "/api/llm/cloud-test", "/api/llm/download",
      "/api/llm/llamacpp/start", "/api/llm/llamacpp/stop", "/api/llm/pytorch/save", "/api/llm/llamacpp/save",
      "/api/llm/gguf-list", "/api/llm/gguf-download", "/api/llm/config"};
  EXPECT_EQ(paths_of(RouteTable(), "POST"), expected);
}

TEST(RouteTable, EveryRolesAgreesWithThePathPolicy) {
  const RouteTable t;
  for (const char* method : {"GET", "POST"})
    for (const auto& e : t.routes(method)) EXPECT_EQ(e.role, policy_role(method, e.path)) << method << " " << e.path;
}

TEST(RouteTable, PostRoutesCarryTheirBadJsonReaction) {
  // These routes need a proper JSON body and are expected to answer one that does not parse as
  // invalid.
  const std::set<std::string> invalid = {
      "/api/chat", "/api/report", "/api/web-search", "/api/wiki/save", "/api/wiki/node/save", "/api/wiki/create",
      "/api/wiki/delete", "/api/wiki/reanalyze", "/api/chats/save", "/api/chats/delete", "/api/import-folder",
      "/api/llm/switch", "/api/llm/cloud-config", "/api/llm/assign", "/api/llm/enable", "/api/llm/model-delete",
      "/api/llm/download", "/api/llm/llamacpp/start", "/api/llm/pytorch/save", "/api/llm/llamacpp/save",
      "/api/llm/gguf-list", "/api/llm/gguf-download", "/api/llm/config"};
  const std::set<std::string> empty = {"/api/ocr-compare", "/api/org/custom", "/api/doc-types/custom",
                                       "/api/ocr-model", "/api/web-policy",
                                       "/api/llm/cloud-test", "/api/desktop/share"};
  // Destructive routes: an empty body is empty, a body that does not parse is refused.
  const std::set<std::string> empty_only = {"/api/report/delete", "/api/staging/clean", "/api/wiki/merge-dupes",
                                            "/api/failed/delete"};
  // Held in a variable so that the table outlives the loop; a temporary inside the range
  // expression could be gone before the first pass.
  const RouteTable table;
  for (const auto& e : table.routes("POST")) {
    // A route in none of the sets, such as "/api/upload", must have no reaction at all. The sets
    // do not overlap, so the order of the checks below does not matter.
    BadJson want = BadJson::kNone;
    if (invalid.count(e.path)) want = BadJson::kInvalidJson;
    if (empty.count(e.path)) want = BadJson::kEmptyObject;
    if (empty_only.count(e.path)) want = BadJson::kEmptyBodyOnly;
    if (e.path == "/api/wiki/enrich") want = BadJson::kErrorText;
    EXPECT_EQ(e.on_bad_json, want) << e.path;
  }
}

TEST(RouteTable, PathsCompareExactlyWithOnePrefixRoute) {
  // Handlers are attached to two routes only, so that the end of the test can look at a listed
  // route that has none.
  RouteTable t;
  t.set_handler("GET", "/api/wiki", [](Handler&) {});
  t.set_handler("GET", "/images/", [](Handler&) {});
  ASSERT_NE(t.find("GET", "/api/wiki"), nullptr);
  EXPECT_TRUE(t.find("GET", "/api/wiki")->handler);
  // The path is not normalised: a trailing slash, another case or an escape left undecoded each
  // makes it a different, unknown path.
  EXPECT_EQ(t.find("GET", "/api/wiki/"), nullptr);
  EXPECT_EQ(t.find("GET", "/API/WIKI"), nullptr);
  EXPECT_EQ(t.find("GET", "/api/wiki%2F"), nullptr);
  EXPECT_EQ(t.find("POST", "/api/wiki"), nullptr);
  // "/api/chat" exists for POST alone and "/api/status" for GET alone. To the lookup, a wrong
  // method looks the same as an unknown path.
  EXPECT_EQ(t.find("GET", "/api/chat"), nullptr);
  EXPECT_EQ(t.find("POST", "/api/status"), nullptr);
  // A method without any routes gives a null pointer and does not throw.
  EXPECT_EQ(t.find("PUT", "/api/wiki"), nullptr);
  const RouteEntry* img = t.find("GET", "/images/a/b.png");
  ASSERT_NE(img, nullptr);
  // The entry carries the prefix and not the requested path, so the rest, "a/b.png", has to be
  // taken from the request.
  EXPECT_EQ(img->path, "/images/");
  EXPECT_EQ(t.find("GET", "/images"), nullptr);
  // A listed path without a handler is found, and the dispatch answers it as unknown.
  ASSERT_NE(t.find("GET", "/api/lint"), nullptr);
  EXPECT_FALSE(t.find("GET", "/api/lint")->handler);
}

TEST(RouteTable, ARouteOutsideTheTableCannotBeAttached) {
  RouteTable t;
  // Three ways to miss: an unknown path, a path known for the other method only, and an unknown
  // method. Where find returns null, attaching throws, so a mistyped path shows up when the
  // handlers are set and not as an unanswered request later.
  EXPECT_THROW(t.set_handler("GET", "/api/new-thing", [](Handler&) {}), std::logic_error);
  EXPECT_THROW(t.set_handler("POST", "/api/wiki", [](Handler&) {}), std::logic_error);
  EXPECT_THROW(t.set_handler("PUT", "/api/upload", [](Handler&) {}), std::logic_error);
  EXPECT_NO_THROW(t.set_handler("POST", "/api/upload", [](Handler&) {}));
}

}  // namespace
}  // namespace kb::http
