// The request gate of a real kb-server: setup mode, first-run setup, the decisions of the
// path policy for visitors, users and administrators, and sign-in switched off.
#include <gtest/gtest.h>

#include <future>

#include "auth_client.h"

namespace kb::test {
namespace {

KbServerOptions with_env(std::map<std::string, std::string> env) {
  KbServerOptions o;
  o.env = std::move(env);
  return o;
}

KbServerOptions sign_in_on() { return with_env({{"KB_AUTH", "1"}}); }

// With no account stored, the gate answers API calls with 401 and a "setup" link, and sends page
// requests to /setup by redirect. Even a sign-in attempt gets the setup link instead of a password
// error.
TEST(Gate, WithoutAccountsEverythingLeadsToSetup) {
  KbServer s(sign_in_on());
  EXPECT_NE(s.log().find("[auth] 尚無任何帳號 —— 第一個開啟網頁的人會被帶到首次設定畫面\n"), std::string::npos) << s.log();
  const HttpReply status = s.get("/api/status");
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(body_json(status), (json{{"error", "系統尚未完成初始設定"}, {"setup", "/setup"}}));
  expect_sign_in_headers(status);
  const HttpReply login_post = s.post("/api/auth/login", credentials("admin", "whatever"));
  EXPECT_EQ(login_post.status, 401);
  EXPECT_EQ(body_json(login_post)["setup"], "/setup");
  const HttpReply root = s.get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"), "/setup");
  EXPECT_EQ(root.body, "");
  expect_sign_in_headers(root, "text/plain");
  EXPECT_EQ(s.get("/logo.png").status, 200);
  // Both addresses serve the setup page, byte for byte; /login has its own page only once an
  // account exists.
  for (const char* page : {"/login", "/setup"}) {
    const HttpReply r = s.get(page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.body, read_file(source_path("data/auth/setup.html")));
    expect_sign_in_headers(r, "text/html");
  }
}

TEST(Gate, FirstRunSetupChecksThenSignsTheAdministratorIn) {
  KbServer s(sign_in_on());
  // The name is trimmed before its length is checked, so " a " counts as one character. A body
  // that is not JSON, or is JSON but not an object, is treated as having no name and gets the name
  // error rather than a parse error. Names such as ".." and "a/b" are long enough and fail at the
  // creation step, hence the different prefix of their message.
  const struct {
    std::string body;
    std::string error;
  } refusals[] = {
      {credentials("a", "long enough"), "帳號至少 2 個字"},
      {credentials(" a ", "long enough"), "帳號至少 2 個字"},
      {credentials("ab", "12345"), "密碼至少 6 個字"},
      {credentials("..", "long enough"), "建立失敗:帳號不能含有 / 或 \\,也不能只有句點"},
      {credentials("a/b", "long enough"), "建立失敗:帳號不能含有 / 或 \\,也不能只有句點"},
      {"not json", "帳號至少 2 個字"},
      {"[\"ab\", \"123456\"]", "帳號至少 2 個字"},
  };
  for (const auto& c : refusals) {
    const HttpReply r = s.post("/api/auth/setup", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body_json(r), (json{{"error", c.error}})) << c.body;
  }
  // No refusal may leave a file behind: a stored account would end setup mode, and the valid
  // attempt below would fail.
  EXPECT_FALSE(fs::exists(s.config_dir() / "users.json"));
  // The name is trimmed and lower-cased, so " Boss " becomes "boss".
  const HttpReply ok = s.post("/api/auth/setup", credentials(" Boss ", "secret-1"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_json(ok), (json{{"username", "boss"}, {"role", "admin"}}));
  expect_sign_in_headers(ok);
  const std::string cookie = cookie_pair(ok.header("Set-Cookie"));
  EXPECT_NE(s.log().find("[auth] 首次設定完成,管理員:boss\n"), std::string::npos);
  expect_private_store(s.config_dir());
  EXPECT_EQ(read_file(s.config_dir() / "users.json").find("secret-1"), std::string::npos);

  EXPECT_EQ(body_json(s.get("/api/auth/me", {{"Cookie", cookie}}))["username"], "boss");
  // Setup is over: the gate treats its route like any other administrators' path.
  const HttpReply again = s.post("/api/auth/setup", credentials("other", "secret-2"));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(body_json(again), (json{{"error", "尚未登入"}, {"login", "/login"}}));
  // The administrator passes the gate and then finds no such route any more, hence 404; the
  // visitor above (401) and the ordinary user below (403) are stopped by the gate.
  EXPECT_EQ(s.post("/api/auth/setup", credentials("other", "secret-2"), "application/json", {{"Cookie", cookie}}).status,
            404);
  ASSERT_EQ(s.post("/api/auth/users", credentials("worker", "worker-pw"), "application/json", {{"Cookie", cookie}}).status,
            200);
  const std::string user_cookie = s.sign_in("worker", "worker-pw");
  EXPECT_EQ(s.post("/api/auth/setup", credentials("x1", "secret-2"), "application/json", {{"Cookie", user_cookie}}).status,
            403);
  EXPECT_EQ(s.get("/setup", {{"Cookie", user_cookie}}).status, 403);
}

// A page of a foreign name rebound to 127.0.0.1 must not become the first administrator;
// once an administrator exists, sign-in itself guards every route and names are not asked.
TEST(Gate, WhileSetupIsOpenAForeignHostNameIsRefusedAndNothingIsStored) {
  KbServer s(with_env({{"KB_AUTH", "1"}, {"KB_ALLOWED_HOSTS", "kb.intranet"}}));
  const std::string port = std::to_string(s.port());
  const std::string body = credentials("attacker", "attacker-pw");
  // The request is written by hand so that Host can name any site. Origin is given the same name,
  // so a refusal cannot come from the two disagreeing.
  auto post_setup = [&](const std::string& host) {
    return parse_reply(raw_exchange(s.port(), "POST /api/auth/setup HTTP/1.0\r\nHost: " + host + "\r\nOrigin: http://" +
                                                   host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body));
  };
  auto get_with_host = [&](const std::string& path, const std::string& host) {
    return parse_reply(raw_exchange(s.port(), "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n"));
  };
  // The last two names begin with the loopback address and with the allowed name, so a prefix
  // comparison would let them in. The whole host name must match, with the port left out of the
  // comparison.
  for (const std::string& host :
       std::vector<std::string>{"rebind.attacker.test:" + port, "127.0.0.1.attacker.test", "kb.intranet.evil:" + port}) {
    const HttpReply r = post_setup(host);
    EXPECT_EQ(r.status, 403) << host << "\n" << r.raw;
    EXPECT_FALSE(r.has_header("Set-Cookie")) << host;
    EXPECT_EQ(get_with_host("/setup", host).status, 403) << host;
  }
  EXPECT_FALSE(fs::exists(s.config_dir() / "users.json"));
  EXPECT_EQ(get_with_host("/setup", "localhost:" + port).status, 200);
  EXPECT_EQ(get_with_host("/setup", "kb.intranet:" + port).status, 200);

  const HttpReply ok = post_setup("kb.intranet:" + port);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(body_json(ok)["username"], "attacker");
  EXPECT_EQ(get_with_host("/login", "wiki.example.org").status, 200);
}

TEST(Gate, OfTwoSetupsAtOnceOneAdministratorIsStored) {
  KbServer s(sign_in_on());
  // std::launch::async puts each request on a thread of its own. With the default policy the calls
  // could be deferred until get() and run one after the other, and nothing would compete.
  auto first = std::async(std::launch::async, [&] { return s.post("/api/auth/setup", credentials("first", "secret-1")); });
  auto second =
      std::async(std::launch::async, [&] { return s.post("/api/auth/setup", credentials("second", "secret-2")); });
  const HttpReply a = first.get(), b = second.get();
  const int ok = (a.status == 200) + (b.status == 200);
  EXPECT_EQ(ok, 1) << a.status << " " << b.status;
  const HttpReply& other = a.status == 200 ? b : a;
  // The loser's status depends on timing: 409 when it passed the gate while setup was still open
  // but the account was already made, 401 when the gate saw the account first.
  EXPECT_TRUE(other.status == 409 || other.status == 401) << other.status;
  if (other.status == 409) {
    EXPECT_EQ(body_json(other)["error"], "系統已經完成設定,請直接登入");
  }
  const json users = json::parse(read_file(s.config_dir() / "users.json"))["users"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["role"], "admin");
}

TEST(Gate, ABrokenAccountFileKeepsSetupModeAndIsNotReplaced) {
  TempDir config;
  const std::string broken = "{\"version\": 1, \"users\": [ {\"username\": \"lost\"";
  write_file(config / "users.json", broken);
  KbServerOptions o = sign_in_on();
  o.config_dir = config.path();
  KbServer s(o);
  // A file that cannot be read counts as no accounts, so the gate stays in setup mode, but setup
  // must then fail rather than write over the file.
  EXPECT_EQ(s.get("/").header("Location"), "/setup");
  const HttpReply r = s.post("/api/auth/setup", credentials("boss", "secret-1"));
  EXPECT_EQ(r.status, 400);
  // The answer reaches a visitor: it names the file but not the configuration folder, which
  // only the console shows.
  const std::string error = body_json(r)["error"].get<std::string>();
  EXPECT_EQ(error.rfind("建立失敗:", 0), 0u) << r.body;
  EXPECT_NE(error.find("users.json"), std::string::npos) << error;
  EXPECT_EQ(error.find(config.path().string()), std::string::npos) << error;
  EXPECT_NE(s.log().find("[auth] 首次設定失敗:"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find((config / "users.json").string()), std::string::npos) << s.log();
  EXPECT_EQ(read_file(config / "users.json"), broken);
  // The same holds for the administrator from the environment.
  s.stop();
  // The second server starts on the same folder with a password in the environment. Creating the
  // administrator at start-up must fail as well, leave the file's bytes alone and keep the
  // password out of the log.
  o.env["KB_ADMIN_PASSWORD"] = "from-env-pw";
  KbServer s2(o);
  EXPECT_NE(s2.log().find("[auth] 無法建立管理員帳號:"), std::string::npos) << s2.log();
  EXPECT_EQ(s2.log().find("from-env-pw"), std::string::npos);
  EXPECT_EQ(read_file(config / "users.json"), broken);
}

TEST(Gate, VisitorsUsersAndAdministrators) {
  SignedInServer s;
  ASSERT_EQ(s.post("/api/auth/users", credentials("reader", "reader-pw")).status, 200);
  const std::string reader = s.sign_in("reader", "reader-pw");
  ASSERT_FALSE(reader.empty());
  // SignedInServer sends the administrator's cookie unless a request gives its own Cookie header,
  // so an empty one makes the request a visitor's.
  const std::map<std::string, std::string> none = {{"Cookie", ""}};
  const auto as_reader = std::map<std::string, std::string>{{"Cookie", reader}};

  const HttpReply status = s.get("/api/status", none);
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(body_json(status), (json{{"error", "尚未登入"}, {"login", "/login"}}));
  // The wanted path is passed on in "next" without its query, and "/" gets no "next" at all. A
  // percent sign is itself escaped: "/a%20b" becomes "/a%2520b", which decodes once to the path as
  // it was sent. Raw bytes outside ASCII are escaped one by one, 0xC3 0x9F to "%C3%9F". The last
  // literal is split before "e" because a \x escape takes in every hex digit that follows it.
  const struct {
    std::string path, location;
  } redirects[] = {{"/", "/login"},
                   {"/index.html", "/login?next=/index.html"},
                   {"/index.html?x=1", "/login?next=/index.html"},
                   {"/a%20b", "/login?next=/a%2520b"},
                   {"/stra\xC3\x9F" "e", "/login?next=/stra%C3%9Fe"}};
  for (const auto& c : redirects) {
    const HttpReply r = s.get(c.path, none);
    EXPECT_EQ(r.status, 302) << c.path;
    EXPECT_EQ(r.header("Location"), c.location) << c.path;
  }
  const HttpReply login_page = s.get("/login", none);
  EXPECT_EQ(login_page.status, 200);
  EXPECT_EQ(login_page.body, read_file(source_path("data/auth/login.html")));
  EXPECT_EQ(s.get("/login").header("Location"), "/");
  EXPECT_EQ(s.get("/api/auth/login", none).status, 404);  // public path, wrong method: the server's 404

  EXPECT_EQ(s.get("/api/wiki", as_reader).status, 200);
  EXPECT_EQ(s.get("/api/wiki?x=1", as_reader).status, 200);
  EXPECT_EQ(s.get("/api/wiki?x=1", none).status, 401);
  // The gate refuses all of these before a route is looked up. POST /api/status shows it: no such
  // route exists, as the administrator's 404 below proves, yet the user gets 403.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/report/list"}, {"POST", "/api/upload"}, {"GET", "/images/x/y.png"},
           {"GET", "/api/auth/users"}, {"GET", "/api/auth/sessions"}, {"POST", "/api/status"}}) {
    const HttpReply r = method == "GET" ? s.get(path, as_reader) : s.post(path, "{}", "application/json", as_reader);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(body_json(r), (json{{"error", "權限不足,這項功能限管理員使用"}, {"role", "user"}})) << path;
    expect_sign_in_headers(r);
  }
  EXPECT_EQ(s.get("/api/report/list").status == 403, false);
  EXPECT_EQ(s.post("/api/status", "{}").status, 404);
  EXPECT_EQ(s.get("/api/chat").status, 404);
}

TEST(Gate, WithSignInOffEveryRequestIsTheLocalAdministrator) {
  // The password is set to show that it goes unused: no [auth] line is logged and no users.json is
  // written.
  KbServer s(with_env({{"KB_AUTH", "0"}, {"KB_ADMIN_PASSWORD", "unused-pw"}}));
  EXPECT_EQ(s.log().find("[auth]"), std::string::npos) << s.log();
  EXPECT_FALSE(fs::exists(s.config_dir() / "users.json"));
  EXPECT_EQ(s.get("/api/status").status, 200);
  EXPECT_EQ(s.get("/api/report/list").status == 401, false);
  const json me = body_json(s.get("/api/auth/me"));
  EXPECT_EQ(me["username"], "local");
  EXPECT_EQ(me["role"], "admin");
  EXPECT_EQ(me["default_password"], false);
  // With sign-in off there is no stored account whose password could change and no session to
  // list, so both routes answer 404.
  EXPECT_EQ(s.post("/api/auth/password", R"({"current": "a", "new": "bbbbbbbb"})").status, 404);
  EXPECT_EQ(s.get("/api/auth/sessions").status, 404);
  EXPECT_EQ(s.get("/login").header("Location"), "/");
  const json users = body_json(s.get("/api/auth/users"));
  // The local administrator is named in "me" but is not a stored account, so the list stays empty.
  EXPECT_EQ(users["me"], "local");
  EXPECT_EQ(users["users"], json::array());
  EXPECT_EQ(users["doctypes"], builtin_grant_choices());
  EXPECT_EQ(body_json(s.post("/api/auth/logout", "")), (json{{"ok", true}}));
}

}  // namespace
}  // namespace kb::test
