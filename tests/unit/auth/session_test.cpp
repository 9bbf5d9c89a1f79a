// The session table on a stepped clock, the cookie texts and the Cookie header reader.
#include <gtest/gtest.h>

#include "auth/session.h"
#include "core/errors.h"
#include "support.h"

namespace kb::auth {
namespace {

// Time stands still until step moves it, which lets a case land exactly on a limit instead of near
// it.
struct SteppedClock {
  // The value is shared, so a step taken here is seen by the closure already handed to a table.
  // The quarter second is exact in binary, so stamps can be compared for equality.
  std::shared_ptr<double> now = std::make_shared<double>(1'000'000.25);
  SessionTable::Clock clock() const {
    // The pointer is captured rather than this, so the closure stays valid without the struct.
    return [now = now] { return *now; };
  }
  void step(double seconds) const { *now += seconds; }
};

TEST(Sessions, CookieHeaderReading) {
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> token;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"a=1; kb_session=tok123 ; b=2", "tok123"},
      {"kb_session=", std::nullopt},
      {"kb_session=  ; kb_session=later", std::nullopt},  // the first piece decides
      {"kb_session=first; kb_session=second", "first"},
      {"kb_session =tok", std::nullopt},                  // a blank before "=" is another name
      {"KB_SESSION=tok", std::nullopt},
      {"x=kb_session=tok", std::nullopt},
      {"kb_session=\"quoted%20\"", "\"quoted%20\""},     // no decoding, no quote removal
      {"  kb_session=a=b", "a=b"},
      {"kb_session", std::nullopt},
  };
  // The name ends at the first "=" of a piece: "kb_session=a=b" gives "a=b", while
  // "x=kb_session=tok" is a cookie named x.
  for (const auto& c : cases) EXPECT_EQ(parse_cookie(c.header), c.token) << c.header.value_or("(none)");
}

TEST(Sessions, IdleAndAbsoluteLimitsAreStrict) {
  SteppedClock t;
  SessionTable table({100, 1000}, t.clock());
  const std::string token = table.create("alice", "user", "127.0.0.1");
  t.step(100);
  // A successful get also renews the session, so the next 100.5 s count from this call and not
  // from the sign-in.
  ASSERT_TRUE(table.get(token));  // idle exactly the limit: alive, and renewed
  t.step(100.5);
  EXPECT_FALSE(table.get(token));
  EXPECT_EQ(table.active_count(), 0u);

  // Renewed every 90 s it lives until the absolute limit, exactly there included.
  const std::string busy = table.create("bob", "user");
  // Eleven steps of 90 s make 990 s. Each stays under the idle limit of 100 s, so only the
  // absolute limit can end this session.
  for (int i = 0; i < 11; ++i) {
    t.step(90);
    ASSERT_TRUE(table.get(busy)) << i;
  }
  t.step(10);  // 1000 s after sign-in
  ASSERT_TRUE(table.get(busy));
  // The session has been idle for just half a second, so its end at 1000.5 s is the absolute
  // limit's doing.
  t.step(0.5);
  EXPECT_FALSE(table.get(busy));
  EXPECT_FALSE(table.get(busy));
  EXPECT_EQ(table.active_count(), 0u);
}

TEST(Sessions, DefaultLifetimesAWeekForAnHourlyClient) {
  SteppedClock t;
  SessionTable table({DEFAULT_IDLE_TTL, DEFAULT_ABSOLUTE_TTL}, t.clock());
  const std::string token = table.create("alice", "user");
  // The last pass stands at 168 * 3600 = 604800 s, exactly the absolute limit, and still succeeds;
  // one second more ends the session.
  for (int hour = 1; hour <= 168; ++hour) {
    t.step(3600);
    ASSERT_TRUE(table.get(token)) << hour;
  }
  t.step(1);
  EXPECT_FALSE(table.get(token));
}

TEST(Sessions, RecordsAreCopiesAndTokensLookRandom) {
  SteppedClock t;
  SessionTable table({100, 1000}, t.clock());
  const std::string a = table.create("alice", "admin", "10.0.0.9");
  const std::string b = table.create("alice", "admin");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 43u);
  auto rec = table.get(a);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->to_json(), (json{{"username", "alice"}, {"role", "admin"}, {"ip", "10.0.0.9"},
                                  {"created", 1'000'000.25}, {"last_seen", 1'000'000.25}}));
  // The record is changed only in the caller's hands: the next get must still answer "admin".
  rec->role = "user";
  EXPECT_EQ(table.get(a)->role, "admin");
  EXPECT_FALSE(table.get(std::nullopt));
  EXPECT_FALSE(table.get(""));
  EXPECT_FALSE(table.get("unknown"));
  table.destroy(a);
  table.destroy(std::nullopt);
  EXPECT_FALSE(table.get(a));
  // The second session of the same account survives, because destroy goes by token and not by user
  // name.
  EXPECT_TRUE(table.get(b));
}

TEST(Sessions, DestroyUserEndsEveryOneOfThatAccount) {
  SessionTable table({100, 1000});
  const std::string t1 = table.create("alice", "user"), t2 = table.create("alice", "user"),
                    t3 = table.create("alice", "user"), other = table.create("alice2", "user");
  // The result is the number of sessions ended. "alice2" keeps its own, so the whole name is
  // compared and not its beginning.
  EXPECT_EQ(table.destroy_user("alice"), 3);
  for (const auto& t : {t1, t2, t3}) EXPECT_FALSE(table.get(t));
  EXPECT_TRUE(table.get(other));
  EXPECT_EQ(table.destroy_user("alice"), 0);
}

TEST(Sessions, CreateSweepsTheExpired) {
  SteppedClock t;
  SessionTable table({100, 1000}, t.clock());
  for (int i = 0; i < 5; ++i) table.create("u" + std::to_string(i), "user");
  EXPECT_EQ(table.active_count(), 5u);
  // One second past the idle limit, all five are expired and only the fresh session may be
  // counted.
  t.step(101);
  table.create("fresh", "user");
  EXPECT_EQ(table.active_count(), 1u);
}

TEST(Sessions, ListingPutsOnlineFirstThenByIdleTime) {
  SteppedClock t;
  // The limits are far above the 400 s this test steps through, so a row can be offline without
  // being expired.
  SessionTable table({10000, 100000}, t.clock());
  const std::string offline = table.create("c", "user");  // idle 400 s
  t.step(200);
  const std::string older = table.create("b", "user", "10.1.1.1");  // idle 200 s
  t.step(190);
  const std::string recent = table.create("a", "admin");  // idle 10 s
  t.step(10);
  const json rows = table.list_active();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["username"], "a");
  EXPECT_EQ(rows[1]["username"], "b");
  EXPECT_EQ(rows[2]["username"], "c");
  // The stamps are given as whole seconds: 1'000'200.25 is listed as 1'000'200. An idle time of
  // 200 s still counts as online by default, 400 s no longer does.
  EXPECT_EQ(rows[1], (json{{"id", session_id(older)}, {"username", "b"}, {"role", "user"}, {"ip", "10.1.1.1"},
                           {"login_at", 1'000'200}, {"last_seen", 1'000'200}, {"idle_sec", 200}, {"online", true}}));
  EXPECT_EQ(rows[2]["online"], false);
  EXPECT_EQ(rows[2]["idle_sec"], 400);
  // With a window of 5 s even the latest session, idle for 10 s, is offline.
  EXPECT_EQ(table.list_active(5)[0]["online"], false);
  EXPECT_EQ(rows[0]["id"].get<std::string>().size(), 12u);
  // Rows carry a short id in place of the token, since whoever reads a token could use the
  // session.
  for (const json& row : rows) EXPECT_EQ(row.dump().find(recent), std::string::npos);
}

TEST(Sessions, RevokeByIdEndsTheFirstMatchExpiredOrNot) {
  SteppedClock t;
  SessionTable table({100, 1000}, t.clock());
  const std::string token = table.create("alice", "user");
  t.step(500);  // expired, still in the table
  EXPECT_EQ(table.revoke_by_id(session_id(token)), "alice");
  // The first call took the session out, so the same id now finds nothing.
  EXPECT_FALSE(table.revoke_by_id(session_id(token)));
  EXPECT_FALSE(table.revoke_by_id(""));
}

TEST(Sessions, CookieTexts) {
  SessionTable table({3600, 7200});
  {
    test::EnvGuard https("KB_HTTPS", std::nullopt);
    // Max-Age follows the idle limit of 3600 s, not the absolute 7200 s.
    EXPECT_EQ(table.set_cookie_header("TOK"), "kb_session=TOK; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600");
  }
  {
    // The value "true" does not switch Secure on; the "1" used below does.
    test::EnvGuard https("KB_HTTPS", "true");
    EXPECT_EQ(table.set_cookie_header("TOK"), "kb_session=TOK; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600");
  }
  test::EnvGuard https("KB_HTTPS", "1");
  EXPECT_EQ(table.set_cookie_header("TOK"), "kb_session=TOK; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600; Secure");
  // Path repeats that of the cookie being cleared, as a browser replaces a cookie only when name
  // and path agree.
  EXPECT_EQ(clear_cookie_header(), "kb_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(Sessions, LifetimesComeFromTheEnvironmentAsWholeNumbers) {
  {
    test::EnvGuard idle("KB_SESSION_IDLE_SEC", std::nullopt);
    test::EnvGuard max("KB_SESSION_MAX_SEC", std::nullopt);
    const auto l = SessionLifetimes::from_environment();
    EXPECT_EQ(l.idle_ttl, 28800);
    EXPECT_EQ(l.absolute_ttl, 604800);
  }
  {
    test::EnvGuard idle("KB_SESSION_IDLE_SEC", " 60 ");
    test::EnvGuard max("KB_SESSION_MAX_SEC", "120");
    const auto l = SessionLifetimes::from_environment();
    EXPECT_EQ(l.idle_ttl, 60);
    EXPECT_EQ(l.absolute_ttl, 120);
  }
  // A variable set to an empty text is an error, unlike an unset one, which gives the defaults.
  for (const char* bad : {"abc", "1.5", ""}) {
    test::EnvGuard idle("KB_SESSION_IDLE_SEC", bad);
    EXPECT_THROW(SessionLifetimes::from_environment(), core::ValueError) << bad;
  }
}

}  // namespace
}  // namespace kb::auth
