// The path policy against the one route table, and the client address of a request.
#include <gtest/gtest.h>

#include "auth/handlers.h"
#include "auth/policy.h"
#include "http/route_table.h"
#include "support.h"

namespace kb::auth {
namespace {

// The expected roles come from the table's own rows, so a GET or POST route added there is checked
// against the policy without any edit to this test.
TEST(Policy, EveryRouteOfTheTableNeedsTheRoleTheTableNames) {
  const http::RouteTable table;
  for (const char* method : {"GET", "POST"}) {
    // With no routes the inner loop would pass without a single comparison, so each method must
    // have some first.
    ASSERT_FALSE(table.routes(method).empty());
    for (const http::RouteEntry& route : table.routes(method)) {
      // A prefix route holds only the start of its paths, so a made-up tail turns it into a path a
      // request could carry.
      const std::string path = route.prefix ? route.path + "any/file.png" : route.path;
      EXPECT_EQ(required_role(method, path), route.role) << method << " " << path;
    }
  }
}

// These roles are written out by hand. A path the policy does not know needs ADMIN, and so does a
// near miss: "/api/wiki/" and "/API/WIKI" are not "/api/wiki". The method is read without regard
// to case, as "get" gives USER, and a sign-in path stays PUBLIC even for DELETE.
TEST(Policy, DefaultDenyAndTheSignInPaths) {
  const struct {
    const char* method;
    const char* path;
    const char* role;
  } cases[] = {
      {"GET", "/api/auth/login", PUBLIC},      {"DELETE", "/login", PUBLIC},
      {"get", "/api/wiki", USER},              {"POST", "/api/wiki", ADMIN},
      {"GET", "/api/wiki/", ADMIN},            {"GET", "/api/auth/me", USER},
      {"POST", "/api/auth/logout", USER},      {"POST", "/api/auth/password", USER},
      {"GET", "/api/auth/users", ADMIN},       {"POST", "/api/auth/sessions/revoke", ADMIN},
      {"GET", "/setup", ADMIN},                {"GET", "/api/never-heard-of", ADMIN},
      {"", "/api/status", ADMIN},              {"GET", "/images/x/y.png", ADMIN},
      {"POST", "/api/auth/setup", ADMIN},      {"GET", "/API/WIKI", ADMIN},
  };
  for (const auto& c : cases) EXPECT_EQ(required_role(c.method, c.path), c.role) << c.method << " " << c.path;
  EXPECT_TRUE(allows("user", "GET", "/api/wiki"));
  EXPECT_TRUE(allows("admin", "GET", "/api/wiki"));
  EXPECT_FALSE(allows("user", "GET", "/api/report/list"));
  // An empty role is refused a USER path, yet passes on the public sign-in path in the next check.
  EXPECT_FALSE(allows("", "GET", "/api/wiki"));
  EXPECT_TRUE(allows("", "POST", "/api/auth/login"));
  EXPECT_TRUE(allows("admin", "POST", "/api/upload"));
  // Role names are compared with their case, so "Admin" is no administrator.
  EXPECT_FALSE(allows("Admin", "POST", "/api/upload"));
}

TEST(Policy, VisiblePathsAreTheThreeTablesSorted) {
  const json v = user_visible_paths();
  EXPECT_EQ(v["public"], json::array({"/api/auth/login", "/favicon.ico", "/login", "/logo.png"}));
  // The counts pin the size of the user lists: opening one more path to users fails here until the
  // number is changed on purpose.
  EXPECT_EQ(v["user_get"].size(), 22u);
  EXPECT_EQ(v["user_post"].size(), 7u);
  EXPECT_TRUE(std::is_sorted(v["user_get"].begin(), v["user_get"].end()));
  // Each listed path goes back through required_role, so the listing cannot drift from the
  // decision actually made.
  for (const json& p : v["user_get"]) EXPECT_EQ(required_role("GET", p.get<std::string>()), USER);
  for (const json& p : v["user_post"]) EXPECT_EQ(required_role("POST", p.get<std::string>()), USER);
}

TEST(ClientAddress, ForwardedForCountsOnlyFromANamedProxyAndThenItsRightmostUntrustedEntry) {
  const std::string long_entry(60, '1');
  const struct {
    std::optional<std::string> trusted;  // KB_TRUSTED_PROXIES
    std::optional<std::string> forwarded;
    std::string peer;
    std::string ip;
  } cases[] = {
      // No proxy named: the header is the client's own word, whatever the peer.
      {std::nullopt, "10.9.8.7", "127.0.0.1", "127.0.0.1"},
      {std::nullopt, "10.9.8.7", "::1", "::1"},
      {"", "10.9.8.7", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "10.9.8.7", "192.168.1.20", "192.168.1.20"},  // a peer that is not the proxy
      {"127.0.0.1", "10.9.8.7", "127.0.0.2", "127.0.0.2"},
      // From the proxy: the rightmost entry it did not add itself.
      {"127.0.0.1", " 10.9.8.7 , 172.16.0.1", "127.0.0.1", "172.16.0.1"},
      {"127.0.0.1 10.0.0.5", "6.6.6.6, 10.9.8.7, 10.0.0.5", "127.0.0.1", "10.9.8.7"},
      {"127.0.0.1,10.0.0.5", "10.0.0.5, 127.0.0.1", "::ffff:127.0.0.1", "10.0.0.5"},
      {"::1", "10.9.8.7,", "::1", "10.9.8.7"},
      {"127.0.0.1", "", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", " , ", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", long_entry, "127.0.0.1", std::string(45, '1')},
      {"127.0.0.1", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // The guard lives for one pass, so no case runs under the proxies of the one before.
    test::EnvGuard env("KB_TRUSTED_PROXIES", c.trusted);
    EXPECT_EQ(_client_ip(c.forwarded, c.peer), c.ip) << c.trusted.value_or("-") << " | " << c.forwarded.value_or("-");
  }
  // The audit keeps the address whole.
  test::EnvGuard env("KB_TRUSTED_PROXIES", "127.0.0.1");
  // The same 60 characters came back as 45 from _client_ip, so the two functions cannot stand in
  // for each other.
  EXPECT_EQ(forwarded_client(long_entry, "127.0.0.1"), long_entry);
}

}  // namespace
}  // namespace kb::auth
