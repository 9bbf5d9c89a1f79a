// The sign-in throttle on a clock the test moves: a name at one address and an address
// over all names rest after their free failures, with a doubling rest and its cap; a name
// over all addresses only slows, never refuses, so a right password from a clean address
// is always checked; the same for every name; counts fade and successes clear them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "auth/throttle.h"

namespace kb::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  LoginThrottle::Clock fn() {
    return [this] { return now; };
  }
};

LoginThrottle::Limits small() {
  LoginThrottle::Limits l;
  l.free_per_pair = 3;
  l.free_per_address = 6;
  l.free_per_account = 3;
  l.first_delay = 1000ms;
  l.max_delay = 8000ms;
  l.first_slow = 100ms;
  l.max_slow = 400ms;
  l.forget_after = 60000ms;
  l.max_keys = 4;
  return l;
}

TEST(LoginThrottle, ANameAtOneAddressRestsByDoublingUpToTheCapAndTheRestEndsWithTime) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(t.begin_attempt("alice", "10.0.0.1").refused_for, 0ms);
  const milliseconds rests[] = {1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
  for (const milliseconds rest : rests) {
    ASSERT_EQ(t.begin_attempt("alice", "10.0.0.1").refused_for, 0ms);
    // Refused attempts during the rest neither count nor lengthen it.
    EXPECT_EQ(t.begin_attempt("alice", "10.0.0.1").refused_for, rest);
    clock.now += rest / 2;
    EXPECT_EQ(t.begin_attempt("alice", "10.0.0.1").refused_for, rest - rest / 2);
    clock.now += rest - rest / 2;
  }
  EXPECT_EQ(t.begin_attempt("alice", "10.0.0.1").refused_for, 0ms);
}

TEST(LoginThrottle, GuessesAtANameFromElsewhereNeverRefuseItsOwnerAndOnlySlowUpToTheCap) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  // A guesser at 10.6.6.6 is made to rest; its guesses count against the name everywhere.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.begin_attempt("alice", "10.6.6.6").refused_for, 0ms);
  EXPECT_GT(t.begin_attempt("alice", "10.6.6.6").refused_for, 0ms);
  // Guessers rotating their address never rest, but each of them is slowed, more and
  // more, up to the cap.
  const milliseconds slows[] = {100ms, 200ms, 400ms, 400ms};
  for (size_t i = 0; i < std::size(slows); ++i) {
    const auto a = t.begin_attempt("alice", "10.7.0." + std::to_string(i));
    EXPECT_EQ(a.refused_for, 0ms) << i;
    EXPECT_EQ(a.slowed_by, slows[i]) << i;
  }
  // The owner from a clean address is checked at once (only slowed), and signs in.
  const auto owner = t.begin_attempt("alice", "192.0.2.10");
  EXPECT_EQ(owner.refused_for, 0ms);
  EXPECT_LE(owner.slowed_by, 400ms);
  t.succeeded("alice", "192.0.2.10");
  // Other names are not slowed by alice's guessers, known or unknown alike.
  for (const char* other : {"bob", "no-such-user"}) EXPECT_EQ(t.begin_attempt(other, "10.7.0.1").slowed_by, 0ms);
  // The slowing fades once the name has been quiet long enough.
  clock.now += 60000ms;
  EXPECT_EQ(t.begin_attempt("alice", "10.7.0.9").slowed_by, 0ms);
}

TEST(LoginThrottle, EveryNameStoredOrNotIsCountedAlikeAndASuccessClearsItsOwnCount) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  const std::map<std::string, std::string> address = {{"alice", "10.9.9.1"}, {"no-such-user", "10.9.9.2"}};
  for (const auto& [name, at] : address)
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.begin_attempt(name, at).refused_for, 0ms);
  for (const auto& [name, at] : address) EXPECT_EQ(t.begin_attempt(name, at).refused_for, 1000ms) << name;
  clock.now += 1000ms;
  ASSERT_EQ(t.begin_attempt("alice", "10.9.9.1").refused_for, 0ms);
  t.succeeded("alice", "10.9.9.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.begin_attempt("alice", "10.9.9.1").refused_for, 0ms) << i;
  EXPECT_EQ(t.begin_attempt("alice", "10.9.9.1").refused_for, 1000ms);
  ASSERT_EQ(t.begin_attempt("no-such-user", "10.9.9.2").refused_for, 0ms);
  EXPECT_EQ(t.begin_attempt("no-such-user", "10.9.9.2").refused_for, 2000ms);
}

TEST(LoginThrottle, OneAddressGuessingManyNamesRestsEveryNameThere) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  for (int i = 0; i < 6; ++i) ASSERT_EQ(t.begin_attempt("name" + std::to_string(i), "10.0.0.7").refused_for, 0ms);
  EXPECT_EQ(t.begin_attempt("fresh-name", "10.0.0.7").refused_for, 1000ms);
  EXPECT_EQ(t.begin_attempt("fresh-name", "10.0.0.8").refused_for, 0ms);
  // Counts fade once a key has been quiet long enough.
  clock.now += 60000ms;
  EXPECT_EQ(t.begin_attempt("fresh-name", "10.0.0.7").refused_for, 0ms);
  EXPECT_EQ(t.begin_attempt("other-name", "10.0.0.7").refused_for, 0ms);
}

}  // namespace
}  // namespace kb::auth
