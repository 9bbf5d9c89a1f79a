/*
 * Decides how long a sign-in attempt must rest or be slowed, from failure counts kept in three
 * tables. The caller asks begin_attempt() before checking a password and reports a right one with
 * succeeded(). An attempt let through is booked as a failure in all three tables at once, and
 * success takes it back. The private helpers take no lock themselves and rely on these two methods
 * holding mutex_.
 */
#include "auth/throttle.h"

#include <algorithm>
#include <utility>

namespace kb::auth {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// first, doubled once for every failure past the free ones, at most cap.
milliseconds doubled(milliseconds first, milliseconds cap, int failures, int free) {
  // With the default limits a pair rests 2 s after 5 failures, 4 s after 6, and 60 s from 10 on,
  // where 64 s is cut to the cap. Stopping at the cap also keeps the doubling from overflowing.
  milliseconds delay = first;
  for (int i = free; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

// The separator keeps "ab" with "c" apart from "a" with "bc", which would otherwise share one
// count.
std::string pair_key(const std::string& name_key, const std::string& address) { return name_key + '\n' + address; }

}  // namespace

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, nullptr) {}

LoginThrottle::LoginThrottle(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

milliseconds LoginThrottle::rest_of(const Table& table, const std::string& key, int free,
                                    steady_clock::time_point now) const {
  const auto it = table.find(key);
  if (it == table.end() || it->second.failures < free) return milliseconds(0);
  const milliseconds delay = doubled(limits_.first_delay, limits_.max_delay, it->second.failures, free);
  // The rest runs from the last counted failure; a remainder under one millisecond is cut to 0 and
  // lets the attempt through.
  const auto left = std::chrono::duration_cast<milliseconds>(it->second.last + delay - now);
  return std::max(left, milliseconds(0));
}

LoginThrottle::Attempt LoginThrottle::begin_attempt(const std::string& name_key, const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  Attempt a;
  const std::string pair = pair_key(name_key, address);
  a.refused_for = std::max(rest_of(by_pair_, pair, limits_.free_per_pair, now),
                           rest_of(by_address_, address, limits_.free_per_address, now));
  // Returns before anything is noted, so attempts made during a rest neither lengthen it nor raise
  // a count.
  if (a.refused_for.count() > 0) return a;
  // Old records stay in the table until touched or swept, so their age is tested here.
  if (const auto it = by_name_.find(name_key);
      it != by_name_.end() && now - it->second.last < limits_.forget_after &&
      it->second.failures >= limits_.free_per_account)
    a.slowed_by = doubled(limits_.first_slow, limits_.max_slow, it->second.failures, limits_.free_per_account);
  note_failure(by_pair_, pair, now);
  note_failure(by_address_, address, now);
  note_failure(by_name_, name_key, now);
  return a;
}

void LoginThrottle::forget_old(Table& table, steady_clock::time_point now) {
  for (auto it = table.begin(); it != table.end();) {
    if (now - it->second.last >= limits_.forget_after) it = table.erase(it);
    else ++it;
  }
  // A flood of names never grows the table without bound: the longest quiet go first.
  while (table.size() >= limits_.max_keys) {
    auto oldest = std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    table.erase(oldest);
  }
}

void LoginThrottle::note_failure(Table& table, const std::string& key, steady_clock::time_point now) {
  auto it = table.find(key);
  // A faded record is dropped first, so the new failure counts as 1 instead of adding to the old
  // total.
  if (it != table.end() && now - it->second.last >= limits_.forget_after) {
    table.erase(it);
    it = table.end();
  }
  if (it == table.end()) {
    if (table.size() >= limits_.max_keys) forget_old(table, now);
    it = table.emplace(key, Record{}).first;
  }
  ++it->second.failures;
  it->second.last = now;
}

void LoginThrottle::forgive(Table& table, const std::string& key, int failures) {
  // The key may have been evicted meanwhile, and the count stops at 0.
  if (const auto it = table.find(key); it != table.end()) it->second.failures = std::max(0, it->second.failures - failures);
}

void LoginThrottle::succeeded(const std::string& name_key, const std::string& address) {
  std::lock_guard lock(mutex_);
  // The failures of this name at this address (this attempt's own among them, counted
  // while it was checked) came from someone who knew the password: they count nowhere.
  const auto it = by_pair_.find(pair_key(name_key, address));
  // Without a pair record, only this attempt's own failure is taken back. With 3 wrong guesses
  // before the right one the pair holds 4, so a name at 6 over all addresses drops to 2.
  const int failures = it == by_pair_.end() ? 1 : it->second.failures;
  if (it != by_pair_.end()) by_pair_.erase(it);
  forgive(by_address_, address, failures);
  forgive(by_name_, name_key, failures);
}

}  // namespace kb::auth
