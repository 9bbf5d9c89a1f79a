// The document-type routes served in this process over real loopback sockets, with a
// request gate that takes the viewer from the X-Test-Viewer header (JSON) and stubs in
// the seams that the account and organisation stores fill in the server: granted
// accounts, department and title records, visible ids and the types-changed hook.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "doctypes/routes.h"
#include "doctypes/store.h"
#include "http/gate.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/server.h"
#include "settings/config.h"
#include "support.h"

namespace kb::doctypes {
namespace {

using test::EnvGuard;
using test::HttpReply;

// Serves the document-type routes from an HTTP server inside the test process, so a test can swap
// the callbacks behind the routes and watch their effects directly. A request passes this gate,
// which turns the X-Test-Viewer JSON into the current viewer, or the local administrator without
// that header, and then reaches the routes, which consult whatever callbacks are installed. Those
// callbacks outlive a single test, so TearDown() clears them once the server is shut down.
class HeaderGate : public http::RequestGate {
 public:
  bool enabled() const override { return true; }
  bool intercept(http::Handler&, const std::string&) override { return false; }
  std::optional<json> current(http::Handler& h) override {
    const auto header = h.header_opt("X-Test-Viewer");
    if (!header) return http::local_admin();
    return core::parse_json(*header);
  }
  std::optional<json> profile(const std::string&) override { return std::nullopt; }
};

class InProcessRoutes : public ::testing::Test {
 protected:
  // The environment guards are members and so already in force here. Settings are reloaded first,
  // because the workspace and the seeded file must land in this test's folders.
  void SetUp() override {
    settings::reload();
    settings::ensure_workspace();
    ASSERT_TRUE(ensure_seed());
    register_routes(http::service().routes());
    http::service().set_gate(std::make_shared<HeaderGate>());
    set_types_changed_hook([this] { ++changes_; });
    // Port 0 lets the system pick a free port; the helpers ask the server for the real one.
    server_ = std::make_unique<http::HttpServer>("127.0.0.1", 0, http::Service::callback(http::service_ptr()));
    server_->start();
  }
  void TearDown() override {
    // Shut down before the callbacks are cleared, so no request is still using one. The
    // types-changed hook captures this fixture and must not outlive it.
    server_->shutdown();
    set_types_changed_hook(nullptr);
    set_granted_accounts(nullptr);
    set_org_records(nullptr);
    set_visible_doctype_ids(nullptr);
  }
  // Sends neither a viewer nor a language header, so changes are made as the local administrator
  // and refusals come back in English despite KB_LANG.
  HttpReply post(const json& body) const {
    return test::http_post(server_->port(), "/api/doc-types/custom", core::dump_compact(body));
  }
  // A null viewer means no viewer header and therefore the local administrator.
  json get(const std::string& path, const json& viewer = nullptr) const {
    std::map<std::string, std::string> headers{{"X-KB-Lang", "zh"}};
    if (!viewer.is_null()) headers["X-Test-Viewer"] = viewer.dump();
    const HttpReply r = test::http_get(server_->port(), path, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return core::parse_json(r.body);
  }
  // Loads the store directly, without going through a route.
  size_t store_size() const { return load().size(); }

  // Declared before the guards because their initialisers use its path.
  test::TempDir tmp_;
  EnvGuard config_{"KB_CONFIG_DIR", (tmp_ / "config").string()};
  EnvGuard root_{"KB_WORKSPACES_ROOT", (tmp_ / "ws").string()};
  EnvGuard tag_{"MODEL_TAG", "t"};
  EnvGuard lang_{"KB_LANG", "zh"};
  // Atomic because the hook runs while the server handles a request and the test reads the count
  // from its own thread.
  std::atomic<int> changes_{0};
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(InProcessRoutes, AGrantedAccountKeepsATypeAndTheHookRunsOnlyOnSuccess) {
  ASSERT_EQ(post({{"zh", "客戶合約"}}).status, 200);
  EXPECT_EQ(changes_, 1);
  std::vector<std::string> asked;
  set_granted_accounts([&](const std::string& id) {
    asked.push_back(id);
    return id == "dt:c1" ? std::vector<std::string>{"alice"} : std::vector<std::string>{};
  });
  const std::string before = test::read_file(store_path());
  const HttpReply busy = post({{"action", "delete"}, {"id", "dt:c1"}});
  EXPECT_EQ(busy.status, 409);
  const json body = core::parse_json(busy.body);
  EXPECT_EQ(body["documents"], 0);
  EXPECT_EQ(body["accounts"], json::array({"alice"}));
  EXPECT_NE(body["error"].get<std::string>().find("0 documents and 1 accounts"), std::string::npos);
  // The provider was asked exactly once, and only about the type being deleted.
  EXPECT_EQ(asked, std::vector<std::string>{"dt:c1"});
  EXPECT_EQ(test::read_file(store_path()), before);
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(post({{"zh", "其他"}}).status, 400);
  EXPECT_EQ(changes_, 1);

  // Without a provider no account counts as granted, so the same delete now goes through.
  set_granted_accounts(nullptr);
  EXPECT_EQ(post({{"action", "delete"}, {"id", "dt:c1"}}).status, 200);
  EXPECT_EQ(changes_, 2);
}

TEST_F(InProcessRoutes, AProviderThatThrowsEndsTheRequestAndNothingIsPurged) {
  ASSERT_EQ(post({{"zh", "客戶合約"}}).status, 200);
  set_granted_accounts([](const std::string&) -> std::vector<std::string> { throw std::runtime_error("store down"); });
  // Two outcomes are accepted: an error status, or a connection that ends without an answer and
  // makes the client throw, recorded as -1. Only a 200 would be wrong.
  int status = 0;
  try {
    status = post({{"action", "delete"}, {"id", "dt:c1"}}).status;
  } catch (const std::exception&) {
    status = -1;
  }
  EXPECT_NE(status, 200);
  // The five seeded types and the custom one are still there, and the hook has run only for the
  // add.
  EXPECT_EQ(store_size(), 6u);
  EXPECT_EQ(changes_, 1);
}

TEST_F(InProcessRoutes, ARestrictedViewerSeesItsGrantedTypesAndEveryLabel) {
  const json all = get("/api/doc-types");
  EXPECT_EQ(all["types"].size(), 6u);
  // Grants list type ids, not names, which is why the same grant still works after the rename
  // below.
  const json restricted = get("/api/doc-types", {{"username", "bob"}, {"role", "user"}, {"grants", {"dt:4"}}});
  EXPECT_EQ(restricted["types"], json::array({"法規"}));
  // Only the menu is narrowed; labels stay complete and can be looked up by the English name too.
  EXPECT_EQ(restricted["labels"], all["labels"]);
  EXPECT_EQ(restricted["labels"]["Regulation"]["id"], "dt:4");
  // The current name after a rename; no grants list means unrestricted; an empty one sees nothing.
  ASSERT_EQ(post({{"action", "rename"}, {"id", "dt:4"}, {"zh", "規章"}, {"en", "Rules"}}).status, 200);
  EXPECT_EQ(get("/api/doc-types", {{"username", "bob"}, {"role", "user"}, {"grants", {"dt:4"}}})["types"],
            json::array({"規章"}));
  EXPECT_EQ(get("/api/doc-types", {{"username", "carol"}, {"role", "user"}})["types"].size(), 6u);
  // An explicit json::array() is needed, since a bare {} would not make an empty list. Here an
  // empty list hides everything, while a missing one hides nothing.
  EXPECT_EQ(get("/api/doc-types", {{"username", "dan"}, {"role", "user"}, {"grants", json::array()}})["types"],
            json::array());
  // The admin role outweighs the empty grants list.
  EXPECT_EQ(get("/api/doc-types", {{"username", "eve"}, {"role", "admin"}, {"grants", json::array()}})["types"].size(),
            6u);

  // The seam replaces the stand-in rule.
  set_visible_doctype_ids([](const std::optional<json>&) { return std::vector<std::string>{"dt:0", "dt:other"}; });
  // dt:other stands for the built-in Other, which is in the menu but not among the five stored
  // types.
  EXPECT_EQ(get("/api/doc-types")["types"], json::array({"產品規格", "其他"}));
}

TEST_F(InProcessRoutes, TheAdminListCarriesTheOrganisationRecords) {
  // With no provider installed the field is an empty list and not missing.
  EXPECT_EQ(get("/api/doc-types/custom")["departments"], json::array());
  set_org_records([] {
    OrgRecords org;
    org.departments = json::array({{{"id", "d1"}, {"zh", "研發部"}, {"en", "R&D"}, {"retired", false}}});
    org.titles = json::array({{{"id", "t1"}, {"zh", "工程師"}, {"en", "Engineer"}, {"retired", true}}});
    return org;
  });
  const json custom = get("/api/doc-types/custom");
  EXPECT_EQ(custom["departments"][0]["zh"], "研發部");
  // Retired records are passed on with their flag, not filtered out.
  EXPECT_EQ(custom["titles"][0]["retired"], true);
  EXPECT_EQ(custom["types"].size(), 5u);
  EXPECT_EQ(custom["in_use"], json::object());
}

}  // namespace
}  // namespace kb::doctypes
