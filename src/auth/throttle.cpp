#include "auth/throttle.h"

#include <algorithm>
#include <utility>

namespace kb::auth {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, nullptr) {}

LoginThrottle::LoginThrottle(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

milliseconds LoginThrottle::rest_of(const Record& r, int free, steady_clock::time_point now) const {
  if (r.failures < free) return milliseconds(0);
  milliseconds delay = limits_.first_delay;
  for (int i = free; i < r.failures && delay < limits_.max_delay; ++i) delay *= 2;
  delay = std::min(delay, limits_.max_delay);
  const auto left = std::chrono::duration_cast<milliseconds>(r.last + delay - now);
  return std::max(left, milliseconds(0));
}

milliseconds LoginThrottle::begin_attempt(const std::string& name_key, const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  milliseconds wait(0);
  if (const auto it = by_name_.find(name_key); it != by_name_.end())
    wait = std::max(wait, rest_of(it->second, limits_.free_per_account, now));
  if (const auto it = by_address_.find(address); it != by_address_.end())
    wait = std::max(wait, rest_of(it->second, limits_.free_per_address, now));
  if (wait.count() > 0) return wait;
  note_failure(by_name_, name_key, now);
  note_failure(by_address_, address, now);
  return wait;
}

void LoginThrottle::forget_old(std::map<std::string, Record>& table, steady_clock::time_point now) {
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

void LoginThrottle::note_failure(std::map<std::string, Record>& table, const std::string& key,
                                 steady_clock::time_point now) {
  auto it = table.find(key);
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

void LoginThrottle::succeeded(const std::string& name_key, const std::string& address) {
  std::lock_guard lock(mutex_);
  by_name_.erase(name_key);
  if (const auto it = by_address_.find(address); it != by_address_.end() && it->second.failures > 0)
    --it->second.failures;
}

}  // namespace kb::auth
