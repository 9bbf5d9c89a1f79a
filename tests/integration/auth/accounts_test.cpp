// Account and session administration through a real kb-server: adding, listing, resets,
// role changes, deletion and revocation end exactly the sessions they must; grants and
// the refusals that keep an administrator from locking themselves out.
#include <gtest/gtest.h>

#include <functional>

#include "auth_client.h"
#include "core/text.h"

namespace kb::test {
namespace {

// Requests sent without a Cookie header go out as the signed-in administrator; post_as and alive
// pass a Cookie of their own to act as someone else.
struct Accounts {
  SignedInServer s;
  HttpReply post(const std::string& path, const json& body) const { return s.post(path, body.dump()); }
  HttpReply post_as(const std::string& cookie, const std::string& path, const json& body) const {
    return s.post(path, body.dump(), "application/json", {{"Cookie", cookie}});
  }
  bool alive(const std::string& cookie) const { return s.get("/api/auth/me", {{"Cookie", cookie}}).status == 200; }
  // The password is derived from the name, and sign_in below builds the same one, so the two must
  // change together. A failed ASSERT here returns from this helper only: the calling test runs on
  // and fails again where it needs the account.
  void add(const std::string& name, const std::string& role = "") const {
    const HttpReply r = post("/api/auth/users", {{"username", name}, {"password", name + "-pw"}, {"role", role}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string sign_in(const std::string& name) const { return s.sign_in(name, name + "-pw"); }
};

TEST(Accounts, AddingListingAndTheStoresRefusals) {
  Accounts a;
  // The name is trimmed and lower-cased before it is stored, so " Alice " becomes "alice". With no
  // role in the body the account gets "user".
  const HttpReply added = a.post("/api/auth/users", {{"username", " Alice "}, {"password", "p"}, {"department", "研發部"}});
  ASSERT_EQ(added.status, 200);
  const json user = body_json(added)["user"];
  EXPECT_EQ(user["username"], "alice");
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["department"], "dept:rd");  // a known name is stored as its id
  expect_sign_in_headers(added);
  // Each body breaks one rule and must give 400 with exactly this text. "ALICE" collides because
  // it is folded to "alice" before the lookup, and " " counts as blank because it is trimmed
  // first.
  const struct {
    json body;
    std::string error;
  } refusals[] = {
      {{{"username", "ALICE"}, {"password", "x"}}, "帳號已存在:alice"},
      {{{"username", " "}, {"password", "x"}}, "帳號不能空白"},
      {{{"username", "bob"}, {"password", ""}}, "密碼不能空白"},
      {{{"username", "bob"}, {"password", "x"}, {"role", "root"}}, "角色只能是 admin / user"},
      {{{"username", "."}, {"password", "x"}}, "帳號不能含有 / 或 \\,也不能只有句點"},
      {{{"username", "a/b"}, {"password", "x"}}, "帳號不能含有 / 或 \\,也不能只有句點"},
  };
  for (const auto& c : refusals) {
    const HttpReply r = a.post("/api/auth/users", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    // Comparing the whole object means that an extra member beside "error" fails too.
    EXPECT_EQ(body_json(r), (json{{"error", c.error}}));
  }
  const json list = body_json(a.s.get("/api/auth/users"));
  EXPECT_EQ(list["me"], "admin");
  // The administrator and alice: none of the six refused bodies left an account behind. It is an
  // ASSERT because the next lines index into the array.
  ASSERT_EQ(list["users"].size(), 2u);
  EXPECT_EQ(list["users"][1]["username"], "alice");
  EXPECT_FALSE(list["users"][1].contains("hash"));
  EXPECT_EQ(list["doctypes"], builtin_grant_choices());
  ASSERT_EQ(list["departments"].size(), 13u);
  EXPECT_EQ(list["departments"][0], (json{{"id", "dept:legal"}, {"zh", "法務部"}, {"en", "Legal"}}));
  ASSERT_EQ(list["titles"].size(), 11u);
  // Index 10 is the last of the 11 titles, so this pins the end of the list as the check on
  // departments[0] pins the start.
  EXPECT_EQ(list["titles"][10], (json{{"id", "title:gm"}, {"zh", "總經理"}, {"en", "General manager"}}));

  EXPECT_EQ(body_json(a.post("/api/auth/users/profile", {{"username", "nobody"}, {"title", "x"}})),
            (json{{"error", "查無帳號:nobody"}}));
  // The profile route folds the name as the add route does, and trims the title before looking up
  // its id: " 經理 " is stored as "title:manager".
  const json profile = body_json(a.post("/api/auth/users/profile", {{"username", "ALICE"}, {"title", " 經理 "}}));
  EXPECT_EQ(profile["user"]["title"], "title:manager");
  EXPECT_EQ(profile["user"]["department"], "dept:rd");  // absent: unchanged

  // A known route with the wrong method gives 405, while an unknown path under users or sessions
  // gives the JSON 404. Both are asked as an administrator, so neither answer comes from a missing
  // right.
  const HttpReply get_profile = a.s.get("/api/auth/users/profile");
  EXPECT_EQ(get_profile.status, 405);
  EXPECT_EQ(body_json(get_profile), (json{{"error", "不支援的方法"}}));
  const HttpReply unknown = a.post("/api/auth/users/rename", {{"username", "alice"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_json(unknown), (json{{"error", "未知端點"}}));
  EXPECT_EQ(body_json(a.s.get("/api/auth/sessions/x")), (json{{"error", "未知端點"}}));
}

TEST(Accounts, ResetsRoleChangesAndDeletionEndExactlyThatAccountsSessions) {
  Accounts a;
  a.add("alice");
  a.add("bob");
  // Two sessions for alice show that a reset ends all of an account's sessions; bob's shows that
  // it ends nobody else's.
  const std::string alice1 = a.sign_in("alice"), alice2 = a.sign_in("alice"), bob = a.sign_in("bob");

  // The new password equals the old one, so a.sign_in still works afterwards and it is the reset
  // itself, not a changed value, that ends the sessions. "kicked" counts them: alice1 and alice2
  // make 2.
  const HttpReply reset = a.post("/api/auth/users/password", {{"username", "alice"}, {"password", "alice-pw"}});
  EXPECT_EQ(body_json(reset), (json{{"ok", true}, {"kicked", 2}}));
  EXPECT_FALSE(a.alive(alice1));
  EXPECT_FALSE(a.alive(alice2));
  EXPECT_TRUE(a.alive(bob));
  EXPECT_TRUE(a.alive(a.s.cookie()));

  // The reset ended the earlier sessions, so the role change needs a fresh one to act on.
  const std::string alice3 = a.sign_in("alice");
  EXPECT_EQ(body_json(a.post("/api/auth/users/role", {{"username", "alice"}, {"role", "admin"}})), (json{{"ok", true}}));
  EXPECT_FALSE(a.alive(alice3));
  EXPECT_TRUE(a.alive(bob));
  // A new sign-in picks up the new role. This session is also the second administrator that the
  // deletions below rely on.
  const std::string alice_admin = a.sign_in("alice");
  EXPECT_EQ(body_json(a.s.get("/api/auth/me", {{"Cookie", alice_admin}}))["role"], "admin");

  EXPECT_EQ(a.post("/api/auth/users/delete", {{"username", "bob"}}).status, 200);
  EXPECT_FALSE(a.alive(bob));
  // sign_in gives an empty string when no session was opened, so this shows that the old password
  // no longer works for the deleted account.
  EXPECT_TRUE(a.s.sign_in("bob", "bob-pw").empty());
  EXPECT_TRUE(a.alive(alice_admin));

  // Deleting the only other administrator is allowed; deleting oneself never is.
  EXPECT_EQ(body_json(a.post("/api/auth/users/delete", {{"username", "Admin"}})), (json{{"error", "不能刪除自己的帳號"}}));
  // From here the server's own cookie is dead, so later calls must go through alice_admin. Alice
  // is then the one account left, and deleting herself is still refused.
  EXPECT_EQ(a.post_as(alice_admin, "/api/auth/users/delete", {{"username", "admin"}}).status, 200);
  EXPECT_FALSE(a.alive(a.s.cookie()));
  EXPECT_EQ(body_json(a.post_as(alice_admin, "/api/auth/users/delete", {{"username", "alice"}})),
            (json{{"error", "不能刪除自己的帳號"}}));
}

TEST(Accounts, AnAdministratorCannotDemoteThemselvesAndOwnChangesEndOwnSessions) {
  Accounts a;
  // A second session of the same administrator, to tell "ends the caller's session" from "ends all
  // sessions of the account".
  const std::string other_device = a.s.sign_in("admin", SignedInServer::ADMIN_PASSWORD);
  EXPECT_EQ(body_json(a.post("/api/auth/users/role", {{"username", "admin"}, {"role", "user"}})),
            (json{{"error", "不能把自己降級,請由另一位管理員操作"}}));
  EXPECT_TRUE(a.alive(a.s.cookie()));
  // Setting the role the account already has is accepted and still ends its sessions, the caller's
  // own included. The refused demotion above ended none.
  EXPECT_EQ(body_json(a.post("/api/auth/users/role", {{"username", "admin"}, {"role", "admin"}})), (json{{"ok", true}}));
  EXPECT_FALSE(a.alive(a.s.cookie()));
  EXPECT_FALSE(a.alive(other_device));

  const std::string again = a.s.sign_in("admin", SignedInServer::ADMIN_PASSWORD);
  // Only the session in "again" is open by now, because the role change ended the two before it.
  // So "kicked" is 1 and counts the very session that made the call.
  const HttpReply reset = a.post_as(again, "/api/auth/users/password", {{"username", "admin"}, {"password", "next-pw"}});
  EXPECT_EQ(body_json(reset), (json{{"ok", true}, {"kicked", 1}}));
  EXPECT_EQ(a.s.get("/api/status", {{"Cookie", again}}).status, 401);
}

TEST(Accounts, GrantsFailClosedAndApplyWithoutANewSignIn) {
  Accounts a;
  a.add("alice");
  const std::string alice = a.sign_in("alice");
  const std::string text = "grants 必須是陣列,或 null 表示不限制";
  // A string, a missing member and a number are all refused. The missing one matters most: read as
  // null it would lift the limit instead of setting one.
  for (const json& body : {json{{"username", "alice"}, {"grants", "dt:0"}}, json{{"username", "alice"}},
                           json{{"username", "alice"}, {"grants", 3}}}) {
    const HttpReply r = a.post("/api/auth/users/grants", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(body_json(r), (json{{"error", text}}));
  }
  // The refused bodies changed nothing: the account still has no "grants" member, which is how an
  // unrestricted account is listed.
  EXPECT_FALSE(body_json(a.s.get("/api/auth/users"))["users"][1].contains("grants"));
  // An empty array is kept as a limit with nothing in it, and must not be confused with null,
  // which removes the limit. The old cookie sees the change at once, with no new sign-in.
  const json empty = body_json(a.post("/api/auth/users/grants", {{"username", "alice"}, {"grants", json::array()}}));
  EXPECT_EQ(empty["user"]["grants"], json::array());
  EXPECT_EQ(body_json(a.s.get("/api/auth/me", {{"Cookie", alice}}))["grants"], json::array());
  // Entries are trimmed, then blanks and repeats dropped, with the first occurrence keeping its
  // place: " dt:1", "dt:1", "", "dt:0" becomes "dt:1", "dt:0".
  a.post("/api/auth/users/grants", {{"username", "alice"}, {"grants", {" dt:1", "dt:1", "", "dt:0"}}});
  EXPECT_EQ(body_json(a.s.get("/api/auth/me", {{"Cookie", alice}}))["grants"], json::array({"dt:1", "dt:0"}));
  const json lifted = body_json(a.post("/api/auth/users/grants", {{"username", "alice"}, {"grants", nullptr}}));
  EXPECT_FALSE(lifted["user"].contains("grants"));
  EXPECT_TRUE(body_json(a.s.get("/api/auth/me", {{"Cookie", alice}}))["grants"].is_null());
  // An account cannot widen its own grants: the route is the administrators'.
  EXPECT_EQ(a.post_as(alice, "/api/auth/users/grants", {{"username", "alice"}, {"grants", nullptr}}).status, 403);
}

TEST(Accounts, TheSessionListAndRevocationById) {
  Accounts a;
  a.add("alice");
  // The empty Cookie keeps the administrator's session out of this login. The raw Set-Cookie value
  // is kept, attributes included, so cookie_pair must reduce it before it is sent back.
  const std::string alice = a.s.post("/api/auth/login", credentials("alice", "alice-pw"), "application/json",
                                     {{"Cookie", ""}, {"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}})
                                .header("Set-Cookie");
  // Set after the sign-in, so the department seen in the session row below must come from the
  // account as it is now, not from a copy made at login.
  a.post("/api/auth/users/profile", {{"username", "alice"}, {"department", "法務部"}});
  const HttpReply list = a.s.get("/api/auth/sessions");
  ASSERT_EQ(list.status, 200);
  expect_sign_in_headers(list);
  const json body = body_json(list);
  // In seconds: 28800 is 8 hours.
  EXPECT_EQ(body["idle_ttl"], 28800);
  ASSERT_EQ(body["sessions"].size(), 2u);
  // The row is searched by name so that the test does not depend on the order of the sessions.
  json alice_row;
  for (const json& row : body["sessions"])
    if (row["username"] == "alice") alice_row = row;
  ASSERT_TRUE(alice_row.is_object());
  EXPECT_EQ(alice_row["ip"], "127.0.0.1");  // no proxy is named, so the header is the client's own word
  EXPECT_EQ(alice_row["department"], "dept:legal");
  EXPECT_EQ(alice_row["title"], "");
  EXPECT_EQ(alice_row["online"], true);
  std::vector<std::string> keys;
  for (auto it = alice_row.begin(); it != alice_row.end(); ++it) keys.push_back(it.key());
  // The list is exact and in order, so any new member in a session row, such as the cookie's
  // value, fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "ip", "login_at", "last_seen", "idle_sec", "online",
                                            "department", "title"}));

  const std::string id = alice_row["id"];
  EXPECT_EQ(body_json(a.post("/api/auth/sessions/revoke", {{"id", id}})), (json{{"ok", true}, {"username", "alice"}}));
  EXPECT_FALSE(a.alive(cookie_pair(alice)));
  // Revoking the same id again finds nothing, and a body with no id at all gets the same 404.
  const HttpReply gone = a.post("/api/auth/sessions/revoke", {{"id", id}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body_json(gone), (json{{"error", "找不到這個工作階段(可能已經失效)"}}));
  EXPECT_EQ(a.post("/api/auth/sessions/revoke", json::object()).status, 404);
}

// users.json changed by hand (or by another process) while sessions are open: the store,
// not the session, decides at the next request.
TEST(Accounts, ASessionWhoseAccountIsGoneOrHasAnotherRoleInTheStoreEnds) {
  Accounts a;
  a.add("boss", "admin");
  a.add("amy");
  const fs::path users = a.s.config_dir() / "users.json";
  // Removal, demotion and promotion. Promotion is included because any difference between the
  // session's role and the stored one must end the session, not only a loss of rights.
  const struct {
    std::string name;
    std::function<void(json& record)> edit;  // nothing: the record is removed
  } cases[] = {
      {"boss", nullptr},
      {"boss", [](json& r) { r["role"] = "user"; }},
      {"amy", [](json& r) { r["role"] = "admin"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each edit and written back at the end of the round, so every case starts from
    // the same accounts.
    const std::string before = read_file(users);
    const std::string cookie = a.sign_in(c.name);
    ASSERT_FALSE(cookie.empty());
    ASSERT_TRUE(a.alive(cookie));
    json doc = json::parse(before);
    json kept = json::array();
    for (json& r : doc["users"]) {
      if (r["username"] != c.name) kept.push_back(r);
      else if (c.edit) kept.push_back((c.edit(r), r));
    }
    doc["users"] = kept;
    write_file(users, doc.dump(2));
    // An administrator's power goes with the account: no new administrator is made.
    const HttpReply r = a.post_as(cookie, "/api/auth/users", {{"username", "mallory"}, {"password", "x"}, {"role", "admin"}});
    // 401, not 403: the session itself is refused. For amy this holds although the store now calls
    // her an administrator.
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(body_json(r)["error"], "尚未登入");
    // The session is over, even once the account is back as it was.
    write_file(users, before);
    EXPECT_FALSE(a.alive(cookie));
  }
  EXPECT_FALSE(core::contains(read_file(users), "mallory"));
  // The administrator's record was the same in every version of the file, so rewriting it did not
  // end that session.
  EXPECT_TRUE(a.alive(a.s.cookie()));
}

}  // namespace
}  // namespace kb::test
