// The session table: signed-in browsers, in memory only.
//
// A session is a random token (32 bytes, URL-safe Base64 without padding) held by the
// browser in the kb_session cookie and mapped here to its SessionRecord. A session ends at
// sign-out, when it has been idle longer than the idle lifetime or lives longer than the
// absolute one (strictly longer: exactly at a limit it is alive), when revoked by its
// short id, when its account's sessions are ended, and with the process. Tokens never
// appear in an answer body, a listing or a log; administrators see a 12-digit id derived
// from the token that cannot be turned back into it.
//
// Thread-safety: every operation but active_count holds mutex_ for its whole work, so a
// lookup, its renewal and a concurrent removal never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"

namespace kb::auth {

inline constexpr const char* COOKIE_NAME = "kb_session";
inline constexpr int64_t DEFAULT_IDLE_TTL = 28800;       // 8 hours
inline constexpr int64_t DEFAULT_ABSOLUTE_TTL = 604800;  // 7 days

struct SessionRecord {
  std::string username;
  std::string role;
  std::string ip;
  double created = 0;
  double last_seen = 0;
  json to_json() const;  // {username, role, ip, created, last_seen}
};

// The lifetimes from KB_SESSION_IDLE_SEC and KB_SESSION_MAX_SEC (whole seconds); throws
// core::ValueError when either is set to something that is not a whole number.
struct SessionLifetimes {
  int64_t idle_ttl = DEFAULT_IDLE_TTL;
  int64_t absolute_ttl = DEFAULT_ABSOLUTE_TTL;
  static SessionLifetimes from_environment();
};

// The token of a Cookie header's first kb_session piece; nothing when absent or empty.
std::optional<std::string> parse_cookie(const std::optional<std::string>& header);
// The short id of a token: the first 12 hex digits of its SHA-256.
std::string session_id(std::string_view token);
// The cookie that forgets the session (never Secure).
std::string clear_cookie_header();

class SessionTable {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch
  explicit SessionTable(SessionLifetimes lifetimes, Clock clock = nullptr);

  int64_t idle_ttl() const { return lifetimes_.idle_ttl; }
  int64_t absolute_ttl() const { return lifetimes_.absolute_ttl; }

  // A new session; expired ones are swept first, so the table never grows with the dead.
  std::string create(const std::string& username, const std::string& role, const std::string& ip = "");
  // The live session of a token, renewed; an expired one is removed and gives nothing.
  std::optional<SessionRecord> get(const std::optional<std::string>& token);
  void destroy(const std::optional<std::string>& token);
  // Ends every session of the account (name compared exactly); the number ended.
  int destroy_user(const std::string& username);
  // Entries in the table, expired ones included; takes no lock.
  size_t active_count() const;
  // ActiveSession rows of the live sessions (expired ones are removed): online first, then
  // by idle time, table order among equals.
  json list_active(int64_t online_within = 300);
  // Ends the first session with that short id (expired or not); its account name.
  std::optional<std::string> revoke_by_id(const std::string& id);

  // "kb_session=<token>; Path=/; HttpOnly; SameSite=Lax; Max-Age=<idle>", then "; Secure"
  // when KB_HTTPS is "1" at the time of the call.
  std::string set_cookie_header(const std::string& token) const;

 private:
  bool expired(const SessionRecord& r, double now) const;
  void sweep(double now);  // with mutex_ held

  SessionLifetimes lifetimes_;
  Clock clock_;

  mutable std::mutex mutex_;  // guards everything below
  struct Entry {
    std::string token;
    SessionRecord record;
  };
  std::list<Entry> entries_;  // insertion order
  std::unordered_map<std::string, std::list<Entry>::iterator> by_token_;
  std::atomic<size_t> size_{0};
};

}  // namespace kb::auth
