/*
 * Keeps the signed-in sessions in memory and builds and reads the cookie that carries their token.
 * entries_ holds the records in order of creation and by_token_ maps each token to an iterator
 * into it, so both change together under mutex_, with size_ updated afterwards. create issues a
 * token, get checks and prolongs it, and the destroy and revoke calls end it. Expired sessions go
 * when get meets them or when create or list_active sweeps.
 */
#include "auth/session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/clock.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/text.h"

namespace kb::auth {

namespace {

int64_t lifetime_from(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  try {
    return core::parse_int(value);
  } catch (const core::ValueError& e) {
    // Puts the variable's name in front, so the error tells which setting is malformed. Only an
    // unset variable gives the fallback; a set one must parse.
    throw core::ValueError(std::string(name) + ": " + e.what());
  }
}

int64_t whole(double seconds) { return static_cast<int64_t>(std::trunc(seconds)); }

}  // namespace

json SessionRecord::to_json() const {
  return json{{"username", username}, {"role", role}, {"ip", ip}, {"created", created}, {"last_seen", last_seen}};
}

SessionLifetimes SessionLifetimes::from_environment() {
  SessionLifetimes l;
  l.idle_ttl = lifetime_from("KB_SESSION_IDLE_SEC", DEFAULT_IDLE_TTL);
  l.absolute_ttl = lifetime_from("KB_SESSION_MAX_SEC", DEFAULT_ABSOLUTE_TTL);
  return l;
}

// The first cookie with the right name decides: if its value is empty the result is nothing, even
// when a later one has a value. Only the first "=" separates, so a value may contain more of them.
std::optional<std::string> parse_cookie(const std::optional<std::string>& header) {
  if (!header || header->empty()) return std::nullopt;
  for (const std::string& raw : core::split(*header, ";")) {
    const std::string piece = core::trim(raw);
    const size_t eq = piece.find('=');
    const std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
    if (name != COOKIE_NAME) continue;
    const std::string value = eq == std::string::npos ? "" : core::trim(piece.substr(eq + 1));
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A short handle of 12 hex digits that lets a session be listed and revoked without showing its
// token.
std::string session_id(std::string_view token) { return core::sha256_hex(token).substr(0, 12); }

// Name and Path must match set_cookie_header, or the browser would keep the original cookie.
std::string clear_cookie_header() { return std::string(COOKIE_NAME) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"; }

SessionTable::SessionTable(SessionLifetimes lifetimes, Clock clock)
    : lifetimes_(lifetimes), clock_(clock ? std::move(clock) : Clock(core::now_seconds)) {}

// Either limit ends a session, and a time exactly at the limit is still valid. With idle 100 and
// absolute 250, a session created at 0 and used at 90 and 180 is expired at 270: idle for only 90,
// but 270 old.
bool SessionTable::expired(const SessionRecord& r, double now) const {
  return now - r.last_seen > static_cast<double>(lifetimes_.idle_ttl) ||
         now - r.created > static_cast<double>(lifetimes_.absolute_ttl);
}

// The caller must hold mutex_.
void SessionTable::sweep(double now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(it->record, now)) {
      // The index goes first, because the token used as key lives in the entry erased next.
      by_token_.erase(it->token);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  size_ = entries_.size();
}

std::string SessionTable::create(const std::string& username, const std::string& role, const std::string& ip) {
  // Made before taking the lock, to keep the locked part short. 32 random bytes give 43
  // characters.
  const std::string token = core::base64url_nopad(core::random_bytes(32));
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // Clears sessions whose clients never came back; no get would ever remove those.
  sweep(now);
  entries_.push_back(Entry{token, SessionRecord{username, role, ip, now, now}});
  by_token_[token] = std::prev(entries_.end());
  size_ = entries_.size();
  return token;
}

std::optional<SessionRecord> SessionTable::get(const std::optional<std::string>& token) {
  if (!token || token->empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = by_token_.find(*token);
  if (found == by_token_.end()) return std::nullopt;
  const double now = clock_();
  if (expired(found->second->record, now)) {
    // Here the entry goes first, since found holds the iterator to it.
    entries_.erase(found->second);
    by_token_.erase(found);
    size_ = entries_.size();
    return std::nullopt;
  }
  // Restarts the idle limit only; created stays, so use cannot stretch the absolute one.
  found->second->record.last_seen = now;
  return found->second->record;
}

void SessionTable::destroy(const std::optional<std::string>& token) {
  if (!token || token->empty()) return;
  std::lock_guard lock(mutex_);
  const auto found = by_token_.find(*token);
  if (found == by_token_.end()) return;
  entries_.erase(found->second);
  by_token_.erase(found);
  size_ = entries_.size();
}

int SessionTable::destroy_user(const std::string& username) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->record.username == username) {
      by_token_.erase(it->token);
      it = entries_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  size_ = entries_.size();
  return n;
}

// Takes no lock; sessions that have expired but are not yet swept still count.
size_t SessionTable::active_count() const { return size_; }

json SessionTable::list_active(int64_t online_within) {
  struct Row {
    bool online;
    int64_t idle;
    json record;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    sweep(now);
    for (const Entry& e : entries_) {
      const SessionRecord& r = e.record;
      // Compared before truncation: with a window of 60, a session idle for 60.4 seconds shows
      // idle_sec 60 yet is offline. Listing leaves last_seen alone, so it prolongs nothing.
      const bool online = now - r.last_seen <= static_cast<double>(online_within);
      const int64_t idle = whole(now - r.last_seen);
      rows.push_back(Row{online, idle,
                         json{{"id", session_id(e.token)},
                              {"username", r.username},
                              {"role", r.role},
                              {"ip", r.ip},
                              {"login_at", whole(r.created)},
                              {"last_seen", whole(r.last_seen)},
                              {"idle_sec", idle},
                              {"online", online}}});
    }
  }
  // Online sessions first, then the least idle; ties keep creation order. Runs after the lock is
  // released, on copied rows.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.online != b.online) return a.online;
    return a.idle < b.idle;
  });
  json out = json::array();
  for (Row& r : rows) out.push_back(std::move(r.record));
  return out;
}

std::optional<std::string> SessionTable::revoke_by_id(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (session_id(it->token) != id) continue;
    // Copied before the erase destroys the record.
    std::string name = it->record.username;
    by_token_.erase(it->token);
    entries_.erase(it);
    size_ = entries_.size();
    return name;
  }
  return std::nullopt;
}

// Max-Age is the idle limit, counted by the browser from when it receives this header; get
// prolongs only the table's side.
std::string SessionTable::set_cookie_header(const std::string& token) const {
  std::string cookie = std::string(COOKIE_NAME) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" +
                       std::to_string(lifetimes_.idle_ttl);
  const char* https = std::getenv("KB_HTTPS");
  if (https && std::string_view(https) == "1") cookie += "; Secure";
  return cookie;
}

}  // namespace kb::auth
