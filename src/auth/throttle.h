// Slows password guessing at the sign-in route without letting anyone keep an account
// out. Failures are counted per account name and address together, per address, and per
// account name (normalised, whether or not such an account exists, so the answers never
// tell known names from unknown ones). An attempt counts as failed from the moment it is
// let through until it is reported a success, so guesses sent at once are held back as
// surely as guesses sent one after another.
//
// Past a few free failures, a name from one address, and an address over all names, must
// rest for a delay that doubles with every further failure up to a cap; an attempt during
// the rest is refused without checking the password, and the caller tells the client how
// long to wait. The count of a name over all addresses never refuses: past its free
// failures it only slows every answer for that name, up to a small cap, so an address
// with no recent failures always gets its right password checked. A success clears its
// name-and-address count and takes those failures off the other two; counts fade once a
// key has had no failure for a while.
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
    int free_per_pair = 5;       // failures before a name must rest at one address
    int free_per_address = 20;   // failures before a client address must rest
    int free_per_account = 5;    // failures before a name's answers slow, from anywhere
    std::chrono::milliseconds first_delay{2000};
    std::chrono::milliseconds max_delay{60000};
    std::chrono::milliseconds first_slow{250};
    std::chrono::milliseconds max_slow{3000};
    std::chrono::milliseconds forget_after{15 * 60000};  // since a key's last failure
    size_t max_keys = 10000;
  };
  // What an attempt must do: rest (refused, nothing checked) or wait before its check.
  struct Attempt {
    std::chrono::milliseconds refused_for{0};
    std::chrono::milliseconds slowed_by{0};
  };

  LoginThrottle();
  LoginThrottle(Limits limits, Clock clock);

  // Whether an attempt for this name from this address may be checked now. When it may,
  // it is counted as a failure until succeeded() says not.
  Attempt begin_attempt(const std::string& name_key, const std::string& address);
  void succeeded(const std::string& name_key, const std::string& address);

 private:
  struct Record {
    int failures = 0;
    std::chrono::steady_clock::time_point last{};
  };
  using Table = std::map<std::string, Record>;
  std::chrono::milliseconds rest_of(const Table& table, const std::string& key, int free,
                                    std::chrono::steady_clock::time_point now) const;
  void note_failure(Table& table, const std::string& key, std::chrono::steady_clock::time_point now);
  void forget_old(Table& table, std::chrono::steady_clock::time_point now);
  static void forgive(Table& table, const std::string& key, int failures);

  Limits limits_;
  Clock clock_;
  std::mutex mutex_;  // guards by_pair_, by_address_ and by_name_
  Table by_pair_;
  Table by_address_;
  Table by_name_;
};

}  // namespace kb::auth
