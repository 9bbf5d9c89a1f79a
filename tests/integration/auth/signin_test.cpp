// Sign-in, sign-out, the own account and password, the administrator from the
// environment, the cookie's form and the end of every session with the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "auth_client.h"
#include "core/process.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

const char* const kAdminPw = SignedInServer::ADMIN_PASSWORD;

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string token_of(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

TEST(SignIn, TheAdministratorComesFromTheEnvironmentAndItsPasswordIsNowhere) {
  SignedInServer s;
  EXPECT_NE(s.log().find("[auth] 已依 KB_ADMIN_PASSWORD 建立管理員帳號:admin\n"), std::string::npos) << s.log();
  expect_private_store(s.config_dir());
  const std::string token = token_of(s.cookie());
  ASSERT_EQ(token.size(), 43u);
  for (const char* path : {"/api/auth/me", "/api/auth/sessions", "/api/auth/users"}) {
    const HttpReply r = s.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.find(token), std::string::npos) << path;
    EXPECT_EQ(r.body.find(kAdminPw), std::string::npos) << path;
  }
  EXPECT_EQ(s.log().find(kAdminPw), std::string::npos);
  EXPECT_EQ(s.log().find(token), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(s.config_dir()))
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(kAdminPw), std::string::npos) << entry.path();
    }
}

TEST(SignIn, AnswersCarryTheirHeadersAndCookies) {
  SignedInServer s;
  const HttpReply ok = s.post("/api/auth/login", credentials(" ADMIN ", kAdminPw), "application/json", {{"Cookie", ""}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(body_json(ok), (json{{"username", "admin"}, {"role", "admin"}}));
  expect_sign_in_headers(ok);
  const std::string set_cookie = ok.header("Set-Cookie");
  const std::string token = token_of(cookie_pair(set_cookie));
  EXPECT_EQ(set_cookie, "kb_session=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800");
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  for (const std::string& body : {credentials("admin", "wrong"), credentials("nobody", kAdminPw), std::string("{")}) {
    HttpReply r;
    const double took = seconds_of([&] { r = s.post("/api/auth/login", body, "application/json", {{"Cookie", ""}}); });
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(body_json(r), (json{{"error", "帳號或密碼不正確"}}));
    EXPECT_GE(took, 0.6) << body;
    EXPECT_FALSE(r.has_header("Set-Cookie"));
    expect_sign_in_headers(r);
  }

  const std::string cookie = cookie_pair(set_cookie);
  EXPECT_EQ(s.get("/api/auth/me", {{"Cookie", cookie}}).status, 200);
  const HttpReply out = s.post("/api/auth/logout", "", "application/json", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(body_json(out), (json{{"ok", true}}));
  EXPECT_EQ(out.header("Set-Cookie"), "kb_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  expect_sign_in_headers(out);
  const HttpReply me = s.get("/api/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(body_json(me), (json{{"error", "尚未登入"}}));
  EXPECT_EQ(s.post("/api/auth/logout", "", "application/json", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(s.get("/api/auth/me").status, 200);  // the other session is untouched
}

// Repeated wrong passwords make later attempts wait, for a stored account and for a name
// no account has alike: the answers cannot tell the two apart, and during the rest not
// even the right password is checked. A success clears its account's count.
TEST(SignIn, RepeatedFailuresMakeLaterAttemptsWaitAlikeForEveryName) {
  SignedInServer s;
  ASSERT_EQ(s.post("/api/auth/users", credentials("amy", "amy-pass-1")).status, 200);
  auto login = [&](const std::string& name, const std::string& password) {
    return s.post("/api/auth/login", credentials(name, password), "application/json", {{"Cookie", ""}});
  };
  // Four failures, a success, four more: never a rest, and the right password works.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(login("amy", "wrong-" + std::to_string(i)).status, 401);
    EXPECT_EQ(login("amy", "amy-pass-1").status, 200) << round;
  }

  std::map<std::string, json> refusal;
  for (const std::string name : {std::string("admin"), std::string("nobody-here")}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(name, "guess-" + std::to_string(i)).status, 401) << name;
    for (const std::string password : {std::string("guess-x"), std::string(kAdminPw)}) {
      const HttpReply r = login(name, password);
      EXPECT_EQ(r.status, 429) << name << " " << r.raw;
      EXPECT_FALSE(r.has_header("Set-Cookie"));
      EXPECT_GE(std::stoi(r.header("Retry-After").empty() ? "0" : r.header("Retry-After")), 1) << r.raw;
      expect_sign_in_headers(r);
      refusal[name] = body_json(r);
    }
    // The refusal speaks the UI language of the request (asked at once: the rest is short).
    const HttpReply zh =
        s.post("/api/auth/login", credentials(name, "guess-y"), "application/json", {{"Cookie", ""}, {"X-KB-Lang", "zh-TW"}});
    EXPECT_EQ(zh.status, 429) << name;
    EXPECT_NE(body_json(zh)["error"].get<std::string>().find("秒後再試"), std::string::npos) << zh.body;
  }
  // Alike but for the seconds left, which depend on when each was asked.
  const auto without_digits = [](std::string text) {
    std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
    return text;
  };
  EXPECT_EQ(without_digits(refusal["admin"].dump()), without_digits(refusal["nobody-here"].dump()));
  EXPECT_NE(refusal["admin"]["error"].get<std::string>().find("Too many failed sign-ins; try again in "),
            std::string::npos) << refusal["admin"];
  // Another account is not held back by those names.
  EXPECT_EQ(login("amy", "amy-pass-1").status, 200);
}

// POST /api/auth/login from a local address of the test's choosing (any 127.x.y.z).
HttpReply login_from(const KbServer& s, const std::string& from, const std::string& name, const std::string& password,
                     const std::map<std::string, std::string>& headers = {}) {
  const std::string body = credentials(name, password);
  std::string req = "POST /api/auth/login HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  return parse_reply(raw_exchange(s.port(), req + "\r\n" + body, 30000, "127.0.0.1", from));
}

// The addresses GET /api/auth/sessions lists for an account.
std::vector<std::string> session_ips(const KbServer& s, const std::string& name) {
  std::vector<std::string> out;
  const HttpReply list = s.get("/api/auth/sessions");
  EXPECT_EQ(list.status, 200) << list.raw;
  const json body = body_json(list);  // kept: the loop below reads into it
  for (const json& row : body["sessions"])
    if (row["username"] == name) out.push_back(row["ip"].get<std::string>());
  return out;
}

TEST(SignIn, GuessesAtANameFromAnotherAddressNeverKeepItsOwnerOutAndAForgedForwardedForChangesNothing) {
  SignedInServer s;
  ASSERT_EQ(s.post("/api/auth/users", credentials("amy", "amy-pass-1")).status, 200);
  // A guesser at 127.0.0.2, naming a new address in X-Forwarded-For with every guess:
  // without a trusted proxy the header is its own word, and it rests like any address.
  std::vector<int> guesses;
  for (int i = 0; i < 8; ++i)
    guesses.push_back(login_from(s, "127.0.0.2", "amy", "guess-" + std::to_string(i),
                                 {{"X-Forwarded-For", "10.0.0." + std::to_string(i)}})
                          .status);
  EXPECT_EQ(guesses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429}));
  EXPECT_EQ(login_from(s, "127.0.0.2", "amy", "amy-pass-1", {{"X-Forwarded-For", "10.9.9.9"}}).status, 429);
  // The owner, from an address without failures, is never refused.
  for (const std::string from : {"127.0.0.1", "127.0.0.3"}) {
    const HttpReply ok = login_from(s, from, "amy", "amy-pass-1", {{"X-Forwarded-For", "6.6.6.6"}});
    EXPECT_EQ(ok.status, 200) << from << "\n" << ok.raw;
  }
  // The sessions list and the throttle keep the peer, never the header.
  std::vector<std::string> ips = session_ips(s, "amy");
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "127.0.0.3"}));
}

TEST(SignIn, BehindANamedProxyTheRightmostEntryItDidNotAddIsTheClient) {
  KbServerOptions o;
  o.env = {{"KB_TRUSTED_PROXIES", "127.0.0.1, 127.0.0.5"}};
  SignedInServer s(o);
  ASSERT_EQ(s.post("/api/auth/users", credentials("amy", "amy-pass-1")).status, 200);
  // Two proxies in a row; the client's own left entries are not believed.
  const std::map<std::string, std::string> guesser = {{"X-Forwarded-For", "1.1.1.1, 10.0.0.66, 127.0.0.5"}};
  std::vector<int> guesses;
  for (int i = 0; i < 6; ++i) guesses.push_back(login_from(s, "127.0.0.1", "amy", "guess", guesser).status);
  EXPECT_EQ(guesses, (std::vector<int>{401, 401, 401, 401, 401, 429}));
  // Another client behind the same proxy signs in.
  EXPECT_EQ(login_from(s, "127.0.0.1", "amy", "amy-pass-1", {{"X-Forwarded-For", "10.0.0.66, 10.0.0.77"}}).status, 200);
  // A peer that is not a named proxy speaks for itself only.
  EXPECT_EQ(login_from(s, "127.0.0.2", "amy", "amy-pass-1", {{"X-Forwarded-For", "10.0.0.88"}}).status, 200);
  std::vector<std::string> ips = session_ips(s, "amy");
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.77", "127.0.0.2"}));
}

TEST(SignIn, BehindHttpsTheCookieIsSecureButItsClearingNever) {
  KbServerOptions o;
  o.env = {{"KB_HTTPS", "1"}};
  SignedInServer s(o);
  const HttpReply ok = s.post("/api/auth/login", credentials("admin", kAdminPw));
  EXPECT_TRUE(ok.header("Set-Cookie").ends_with("; Max-Age=28800; Secure")) << ok.header("Set-Cookie");
  EXPECT_EQ(s.post("/api/auth/logout", "").header("Set-Cookie"), "kb_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(SignIn, TheOwnAccountRecordAndTheDefaultPasswordFlag) {
  SignedInServer s;
  json me = body_json(s.get("/api/auth/me"));
  EXPECT_EQ(me["org"]["departments"].size(), 13u);
  EXPECT_EQ(me["org"]["titles"].size(), 11u);
  me["org"]["departments"] = me["org"]["titles"] = json::array();
  EXPECT_EQ(me, (json{{"username", "admin"},
                      {"role", "admin"},
                      {"department", ""},
                      {"title", ""},
                      {"org", {{"departments", json::array()}, {"titles", json::array()}, {"doctypes", builtin_grant_choices()}}},
                      {"grants", nullptr},
                      {"default_password", true},
                      {"auth", true}}));
  expect_sign_in_headers(s.get("/api/auth/me"));

  const auto change = [&](const std::string& current, const std::string& fresh) {
    return s.post("/api/auth/password", json{{"current", current}, {"new", fresh}}.dump());
  };
  HttpReply r;
  EXPECT_LT(seconds_of([&] { r = change("wrong", "12345"); }), 0.6);
  EXPECT_EQ(body_json(r), (json{{"error", "新密碼至少 6 個字"}}));
  EXPECT_EQ(body_json(change(kAdminPw, kAdminPw)), (json{{"error", "新密碼不能和舊密碼相同"}}));
  EXPECT_GE(seconds_of([&] { r = change("wrong-current", "brand-new-pw"); }), 0.6);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_json(r), (json{{"error", "目前的密碼不正確"}}));

  const std::string second_device = s.sign_in("admin", kAdminPw);
  r = change(kAdminPw, "brand-new-pw");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r), (json{{"ok", true}}));
  expect_sign_in_headers(r);
  const std::string fresh = cookie_pair(r.header("Set-Cookie"));
  EXPECT_NE(fresh, s.cookie());
  EXPECT_EQ(s.get("/api/auth/me").status, 401);  // the cookie that asked was replaced
  EXPECT_EQ(s.get("/api/auth/me", {{"Cookie", second_device}}).status, 401);
  const HttpReply after = s.get("/api/auth/me", {{"Cookie", fresh}});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(body_json(after)["default_password"], false);
  EXPECT_TRUE(s.sign_in("admin", kAdminPw).empty());
  EXPECT_FALSE(s.sign_in("admin", "brand-new-pw").empty());
}

TEST(SignIn, ARestartForgetsEveryTokenButKeepsTheAccounts) {
  TempDir keep;
  KbServerOptions o;
  o.workspace = keep / "ws";
  o.config_dir = keep / "config";
  std::string old_cookie;
  {
    SignedInServer s(o);
    old_cookie = s.cookie();
    ASSERT_EQ(s.get("/api/auth/me").status, 200);
  }
  const std::string before = read_file(keep / "config" / "users.json");
  SignedInServer again(o);
  EXPECT_EQ(again.log().find("[auth] 已依"), std::string::npos);  // the account exists already
  EXPECT_EQ(read_file(keep / "config" / "users.json"), before);
  EXPECT_EQ(again.get("/api/auth/me", {{"Cookie", old_cookie}}).status, 401);
  EXPECT_EQ(again.get("/api/auth/me").status, 200);
}

TEST(SignIn, ASessionLifetimeThatIsNotAWholeNumberEndsStartUp) {
  TempDir tmp;
  for (const char* name : {"KB_SESSION_IDLE_SEC", "KB_SESSION_MAX_SEC"}) {
    core::ProcessOptions o;
    o.argv = {bin_path("kb-server").string(), (tmp / "ws").string(), std::to_string(free_port()), "--no-ingest",
              "--no-auto-convert"};
    o.env_set = {{"KB_CONFIG_DIR", (tmp / "config").string()}, {"KB_BIND_HOST", "127.0.0.1"}, {name, "abc"}};
    o.env_unset = {"KB_AUTH", "KB_WORKSPACES_ROOT"};
    o.timeout = 30s;
    const core::ProcessResult r = core::run_process(o);
    EXPECT_NE(r.exit_code, 0) << name;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kb::test
