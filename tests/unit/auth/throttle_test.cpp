// The sign-in throttle on a clock the test moves: free failures, a doubling rest with its
// cap, the same for every name, the per-address count, reset on success, fading counts.
#include <gtest/gtest.h>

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
  l.free_per_account = 3;
  l.free_per_address = 6;
  l.first_delay = 1000ms;
  l.max_delay = 8000ms;
  l.forget_after = 60000ms;
  l.max_keys = 4;
  return l;
}

TEST(LoginThrottle, RestsGrowByDoublingUpToTheCapAndEndWithTime) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  // Each attempt let through counts as failed; the rest after it, and the time waited.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(t.begin_attempt("alice", "10.0.0.1"), 0ms);
  const milliseconds rests[] = {1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
  for (const milliseconds rest : rests) {
    ASSERT_EQ(t.begin_attempt("alice", "10.0.0.1"), 0ms);
    // Refused attempts during the rest, from any address, neither count nor lengthen it.
    EXPECT_EQ(t.begin_attempt("alice", "10.0.0.2"), rest);
    clock.now += rest / 2;
    EXPECT_EQ(t.begin_attempt("alice", "10.0.0.3"), rest - rest / 2);
    clock.now += rest - rest / 2;
  }
  EXPECT_EQ(t.begin_attempt("alice", "10.0.0.1"), 0ms);
}

TEST(LoginThrottle, EveryNameStoredOrNotIsCountedAlikeAndASuccessClearsOnlyItsOwn) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  for (const char* name : {"alice", "no-such-user"})
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.begin_attempt(name, std::string("10.0.1.") + name[0]), 0ms);
  EXPECT_EQ(t.begin_attempt("alice", "10.9.9.9"), 1000ms);
  EXPECT_EQ(t.begin_attempt("no-such-user", "10.9.9.9"), 1000ms);
  clock.now += 1000ms;
  ASSERT_EQ(t.begin_attempt("alice", "10.9.9.9"), 0ms);
  t.succeeded("alice", "10.9.9.9");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.begin_attempt("alice", "10.9.9.8"), 0ms) << i;
  EXPECT_EQ(t.begin_attempt("alice", "10.9.9.8"), 1000ms);
  ASSERT_EQ(t.begin_attempt("no-such-user", "10.9.9.9"), 0ms);
  EXPECT_EQ(t.begin_attempt("no-such-user", "10.9.9.9"), 2000ms);
}

TEST(LoginThrottle, OneAddressGuessingManyNamesRestsEveryName) {
  FakeClock clock;
  LoginThrottle t(small(), clock.fn());
  for (int i = 0; i < 6; ++i) ASSERT_EQ(t.begin_attempt("name" + std::to_string(i), "10.0.0.7"), 0ms);
  EXPECT_EQ(t.begin_attempt("fresh-name", "10.0.0.7"), 1000ms);
  EXPECT_EQ(t.begin_attempt("fresh-name", "10.0.0.8"), 0ms);
  // Counts fade once a key has been quiet long enough.
  clock.now += 60000ms;
  EXPECT_EQ(t.begin_attempt("fresh-name", "10.0.0.7"), 0ms);
  EXPECT_EQ(t.begin_attempt("other-name", "10.0.0.7"), 0ms);
}

}  // namespace
}  // namespace kb::auth
