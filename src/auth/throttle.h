// Slows password guessing at the sign-in route. Attempts are counted per account name
// (normalised, whether or not such an account exists, so the answers never tell known
// names from unknown ones) and per client address. An attempt counts as failed from the
// moment it is let through until it is reported a success, so guesses sent at once are
// held back as surely as guesses sent one after another. Past a few free failures, each
// key must rest for a delay that doubles with every further failure up to a cap; an
// attempt during the rest is refused without checking the password, and the caller tells
// the client how long to wait. A success clears its account's count; counts fade once a
// key has had no failure for a while. No account is ever locked for good.
//
// Thread-safety: every operation takes the table's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kb::auth {

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    int free_per_account = 5;    // failures before an account name must rest
    int free_per_address = 20;   // failures before a client address must rest
    std::chrono::milliseconds first_delay{2000};
    std::chrono::milliseconds max_delay{60000};
    std::chrono::milliseconds forget_after{15 * 60000};  // since a key's last failure
    size_t max_keys = 10000;
  };

  LoginThrottle();
  LoginThrottle(Limits limits, Clock clock);

  // How long an attempt for this name from this address must still wait; zero when it
  // may be checked now, and then it is counted as a failure until succeeded() says not.
  std::chrono::milliseconds begin_attempt(const std::string& name_key, const std::string& address);
  void succeeded(const std::string& name_key, const std::string& address);

 private:
  struct Record {
    int failures = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::chrono::milliseconds rest_of(const Record& r, int free, std::chrono::steady_clock::time_point now) const;
  void note_failure(std::map<std::string, Record>& table, const std::string& key,
                    std::chrono::steady_clock::time_point now);
  void forget_old(std::map<std::string, Record>& table, std::chrono::steady_clock::time_point now);

  Limits limits_;
  Clock clock_;
  std::mutex mutex_;  // guards by_name_ and by_address_
  std::map<std::string, Record> by_name_;
  std::map<std::string, Record> by_address_;
};

}  // namespace kb::auth
