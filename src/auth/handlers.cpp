/*
 * Answers the setup, sign-in, own-account, session and user administration routes the gate passes
 * on. A handler reads its body with _read_json, takes fields from it with text_field, checks them,
 * then calls the gate's account store and session table and answers through send. Store changes
 * come before the ending of sessions, so a failed write leaves the sessions alone. The role policy
 * is applied by the gate beforehand; the handlers add only rules about acting on one's own
 * account. The login throttle and the default-password cache are shared by the whole process.
 */
#include "auth/handlers.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "auth/gate.h"
#include "auth/throttle.h"
#include "core/console.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "http/server.h"

namespace kb::auth {

// Missing, null and non-object input all read as "", so callers need one test for "not given".
// Other types become their JSON text: 123 gives "123" and true gives "true".
std::string text_field(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return "";
  const json& v = body[key];
  return v.is_string() ? v.get<std::string>() : core::dump_compact(v);
}

namespace {

// Keeps "not sent" apart from "sent empty", which text_field merges: an absent or null key gives
// nothing, while "" gives an empty string. set_profile receives that difference.
std::optional<std::string> optional_text_field(const json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  return text_field(body, key);
}

void send_error(http::Handler& h, int status, const std::string& text) { send(h, status, json{{"error", text}}); }

// Blocks the request's own thread, which slows repeated guessing over one connection.
void fail_delay() { std::this_thread::sleep_for(FAIL_DELAY); }

// The account store could not be written (a full disk, a folder it cannot write): nothing
// changed, and the caller is told why.
void send_store_error(http::Handler& h, const std::exception& e) {
  send_error(h, 400, "帳號資料無法儲存,沒有做任何變更:" + core::hide_paths(e.what()));
}

void serve_page(http::Handler& h, const fs::path& file, const char* missing_text) {
  // Read from disk on each visit, so an edited page shows without a restart. A missing file
  // answers 500 with plain text.
  const std::optional<std::string> text = core::read_file_if_exists(file);
  if (!text) return send_text(h, 500, missing_text, "text/plain");
  send_text(h, 200, *text, "text/html");
}

http::Headers cookie_header(const std::string& value) { return {{"Set-Cookie", value}}; }

// A menu from a hook; throws what the hook throws.
json menu(const std::function<json()>& hook) {
  // Calling an empty std::function would throw, hence the test. A hook result that is not a list
  // is replaced by an empty one, so the page can rely on an array.
  if (!hook) return json::array();
  json v = hook();
  return v.is_array() ? v : json::array();
}

json grant_choices(const Gate& gate, const std::optional<fs::path>& wiki) {
  if (!gate.hooks().grant_choices) return json::array();
  json v = gate.hooks().grant_choices(wiki);
  return v.is_array() ? v : json::array();
}

// The default-password flag is asked on every visit of the own-account view; its answer
// depends only on the stored password material and the variable, so it is kept per those.
class DefaultPasswordCache {
 public:
  // Nothing means "not worked out yet", which differs from a remembered false.
  std::optional<bool> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& key, bool answer) {
    std::lock_guard lock(mutex_);
    // Keys of earlier passwords are never asked for again and would pile up. Dropping everything
    // at the limit costs only a new verification per account.
    if (answers_.size() >= kMaxEntries) answers_.clear();
    answers_[key] = answer;
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mutex_;  // guards answers_
  std::map<std::string, bool> answers_;
};

DefaultPasswordCache& default_password_cache() {
  static DefaultPasswordCache cache;
  return cache;
}

}  // namespace

// The result is an object in every case, so handlers may call contains and index it without a type
// test. An empty, oversized, malformed or non-object body becomes {} and then fails the handler's
// own field checks.
json _read_json(http::Handler& h) {
  try {
    const uint64_t length = h.content_length();
    // Judged by the announced length, so an oversized body is refused before it is read.
    if (length < 1 || length > MAX_BODY) return json::object();
    const std::string bytes = h._read_body(MAX_BODY);
    if (!core::is_valid_utf8(bytes)) return json::object();
    std::optional<json> parsed = core::try_parse_json(bytes);
    if (!parsed || !parsed->is_object()) return json::object();
    return *parsed;
  } catch (const http::HttpError& e) {
    // A body held back past its pace is no attempt at all: nothing is checked or counted.
    if (e.status() == 408) throw;
    return json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

namespace {

// An address as compared with the trusted list: trimmed, lower case, an IPv4 address
// mapped into IPv6 as the IPv4 address.
std::string comparable_address(std::string_view address) {
  std::string a = core::ascii_lower(core::trim(address));
  // The prefix is 7 characters long: "::FFFF:a.b.c.d" becomes "a.b.c.d". The test for a dot leaves
  // the purely hexadecimal spelling of such an address as it is.
  if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) a = a.substr(7);
  return a;
}

// Read from the environment at each call. Spaces count as commas, so "p1, p2" splits into "p1", ""
// and "p2", and the empty item is dropped. Entries are compared as whole addresses; a network
// range matches no client. An unset variable trusts nobody.
std::vector<std::string> trusted_proxies() {
  std::vector<std::string> out;
  const char* value = std::getenv("KB_TRUSTED_PROXIES");
  if (value == nullptr) return out;
  for (const std::string& item : core::split(core::replace_all(value, " ", ","), ","))
    if (std::string a = comparable_address(item); !a.empty()) out.push_back(std::move(a));
  return out;
}

}  // namespace

// Example with p1 and p2 trusted: peer p1 sends "x, c, p2". From the right, p2 is skipped and c is
// returned; x is never looked at. With an untrusted peer the header is ignored and the peer itself
// is returned.
std::string forwarded_client(const std::optional<std::string>& forwarded_for, const std::string& peer) {
  if (!forwarded_for || core::trim(*forwarded_for).empty()) return peer;
  const std::vector<std::string> trusted = trusted_proxies();
  const auto is_trusted = [&](std::string_view a) {
    return std::find(trusted.begin(), trusted.end(), comparable_address(a)) != trusted.end();
  };
  // Only a proxy the operator named may speak for the client; anyone else could name any
  // address in the header.
  if (!is_trusted(peer)) return peer;
  // Each proxy appends the address it was reached from: the rightmost entry that is not
  // itself a trusted proxy is the client as the last trusted hop saw it. The entries to
  // its left are the client's own word.
  std::vector<std::string> entries;
  for (const std::string& e : core::split(*forwarded_for, ","))
    if (std::string t = core::trim(e); !t.empty()) entries.push_back(std::move(t));
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (!is_trusted(*it)) return *it;
  // Reached when every entry is a trusted proxy, where the leftmost, the farthest hop, is taken. A
  // header holding only commas leaves no entries and falls back to the peer.
  return entries.empty() ? peer : entries.front();
}

// Caps the header-supplied text at 45 characters before it reaches the throttle and the session
// table.
std::string _client_ip(const std::optional<std::string>& forwarded_for, const std::string& peer) {
  return core::cp_prefix(forwarded_client(forwarded_for, peer), 45);
}

std::string _client_ip(const http::Handler& h) { return _client_ip(h.header_opt("X-Forwarded-For"), h.peer_address()); }

// Tests any account, not just the administrator, against the current KB_ADMIN_PASSWORD. The
// verification is run once per combination of stored password and variable, and later visits use
// the cached answer.
bool _using_default_password(Gate& gate, const std::string& username) {
  try {
    const char* value = std::getenv("KB_ADMIN_PASSWORD");
    if (!value || !*value) return false;
    const std::optional<json> rec = gate.store().get(username);
    if (!rec) return false;  // no account: nothing can verify
    // Salt, iterations, hash and the variable's digest are all in the key, so changing the
    // password or the variable gives a new key and no stale answer. The variable enters as a
    // digest, which keeps its plain text out of the cache.
    const std::string key = normalize_name(username) + "\n" + core::get_string(*rec, "salt") + "\n" +
                            (rec->contains("iterations") ? core::dump_compact((*rec)["iterations"]) : "") + "\n" +
                            core::get_string(*rec, "hash") + "\n" + core::sha256_hex(value);
    if (auto known = default_password_cache().find(key)) return *known;
    const bool answer = gate.store().verify(username, value).has_value();
    default_password_cache().store(key, answer);
    return answer;
  } catch (const std::exception&) {
    // The flag is only a hint in the own-account view, so a failure reads as false and does not
    // break that answer.
    return false;
  }
}

void serve_login_page(Gate& gate, http::Handler& h) { serve_page(h, gate.pages_dir() / "login.html", "登入頁不存在"); }

void serve_setup_page(Gate& gate, http::Handler& h) {
  serve_page(h, gate.pages_dir() / "setup.html", "首次設定頁不存在");
}

void do_setup(Gate& gate, http::Handler& h) {
  const char* const already = "系統已經完成設定,請直接登入";
  // An early refusal that saves reading the body. It does not decide the race between two setups;
  // add_first_admin below does.
  if (gate.store().count() > 0) return send_error(h, 409, already);
  const json body = _read_json(h);
  const std::string name = core::trim(text_field(body, "username"));
  // Unlike the name, the password is not trimmed: spaces at its ends belong to it.
  const std::string password = text_field(body, "password");
  // Lengths are counted in code points, so a name of two Chinese characters is long enough
  // although it takes six bytes.
  if (core::cp_length(name) < 2) return send_error(h, 400, "帳號至少 2 個字");
  if (core::cp_length(password) < 6) return send_error(h, 400, "密碼至少 6 個字");
  json profile;
  try {
    // The emptiness test and the write are one step under the store's lock, so of two
    // setups at once exactly one creates the administrator.
    profile = gate.store().add_first_admin(name, password);
  } catch (const AlreadySetUp&) {
    return send_error(h, 409, already);
  } catch (const std::exception& e) {
    // The visitor is nobody yet: the answer names no folder; the console keeps the path.
    core::say(std::string("[auth] 首次設定失敗:") + core::one_line(e.what()));
    return send_error(h, 400, std::string("建立失敗:") + core::hide_paths(e.what()));
  }
  // Taken from the stored profile, not from the form, so the session carries the name as the store
  // keeps it.
  const std::string username = profile["username"].get<std::string>();
  const std::string token = gate.sessions().create(username, "admin", _client_ip(h));
  core::say("[auth] 首次設定完成,管理員:" + core::one_line(username));
  send(h, 200, json{{"username", username}, {"role", "admin"}}, "application/json",
       cookie_header(gate.sessions().set_cookie_header(token)));
}

LoginThrottle& login_throttle() {
  static LoginThrottle throttle;
  return throttle;
}

// The order matters: the throttle is asked first, then the password is verified, and only a
// success is reported back to the throttle and given a session. The throttle uses the normalized
// name, so different spellings of one name share a count.
void do_login(Gate& gate, http::Handler& h) {
  const json body = _read_json(h);
  const std::string name = core::trim(text_field(body, "username"));
  const std::string password = text_field(body, "password");
  const std::string key = normalize_name(name);
  const std::string address = _client_ip(h);
  // Asked for every name alike, stored or not, before the password is looked at. A
  // body without a name is checked against nothing and counts for nothing.
  if (!key.empty()) {
    const LoginThrottle::Attempt attempt = login_throttle().begin_attempt(key, address);
    if (attempt.refused_for.count() > 0) {
      // Rounds milliseconds up to whole seconds: 1200 gives (1200 + 999) / 1000 = 2, and 1 gives
      // 1. Rounding down would invite the client back too early.
      const std::string seconds = std::to_string((attempt.refused_for.count() + 999) / 1000);
      return send(h, 429,
                  json{{"error", h._m("登入失敗次數太多,請 " + seconds + " 秒後再試",
                                      "Too many failed sign-ins; try again in " + seconds + " seconds")}},
                  "application/json", {{"Retry-After", seconds}});
    }
    // Served before the password is checked, so a right password waits as long as a wrong one.
    std::this_thread::sleep_for(attempt.slowed_by);
  }
  const std::optional<std::string> role = gate.store().verify(name, password);
  if (!role) {
    fail_delay();
    // One text for every failed verification, so the answer does not say whether the name or the
    // password was wrong.
    return send_error(h, 401, "帳號或密碼不正確");
  }
  login_throttle().succeeded(key, address);
  // The session is stored under the normalized name, the same form handle_users passes to
  // destroy_user when it ends an account's sessions.
  const std::string username = key;
  const std::string token = gate.sessions().create(username, *role, _client_ip(h));
  send(h, 200, json{{"username", username}, {"role", *role}}, "application/json",
       cookie_header(gate.sessions().set_cookie_header(token)));
}

// Succeeds whether or not a session was found, and tells the browser to drop its cookie in either
// case.
void do_logout(Gate& gate, http::Handler& h) {
  gate.sessions().destroy(parse_cookie(h.header_opt("Cookie")));
  send(h, 200, json{{"ok", true}}, "application/json", cookie_header(clear_cookie_header()));
}

void do_me(Gate& gate, http::Handler& h, const std::optional<json>& user) {
  if (!user) return send_error(h, 401, "尚未登入");
  const std::string username = core::get_string(*user, "username");
  const std::optional<json> profile = gate.store().profile(username);
  // The three menus are built together, so one throwing hook empties all three while the rest of
  // the answer is still sent.
  json org;
  try {
    org = json{{"departments", menu(gate.hooks().departments)},
               {"titles", menu(gate.hooks().titles)},
               {"doctypes", grant_choices(gate, std::nullopt)}};
  } catch (const std::exception&) {
    org = json{{"departments", json::array()}, {"titles", json::array()}, {"doctypes", json::array()}};
  }
  json me = json::object();
  me["username"] = username;
  me["role"] = core::get_string(*user, "role");
  // An account without a stored profile, such as the local administrator when the store has none
  // of that name, gets empty strings here and null grants.
  me["department"] = profile ? (*profile)["department"] : json("");
  me["title"] = profile ? (*profile)["title"] : json("");
  me["org"] = org;
  me["grants"] = profile && profile->contains("grants") ? (*profile)["grants"] : json(nullptr);
  me["default_password"] = _using_default_password(gate, username);
  me["auth"] = true;
  send(h, 200, me);
}

void do_self_password(Gate& gate, http::Handler& h, const json& user) {
  const json body = _read_json(h);
  const std::string current = text_field(body, "current");
  const std::string fresh = text_field(body, "new");
  const std::string username = core::get_string(user, "username");
  if (core::cp_length(fresh) < 6) return send_error(h, 400, "新密碼至少 6 個字");
  if (fresh == current) return send_error(h, 400, "新密碼不能和舊密碼相同");
  // A valid session is not enough to change the password; the current one must be proven. The
  // cheaper length and equality checks run first and cost no delay.
  if (!gate.store().verify(username, current)) {
    fail_delay();
    return send_error(h, 400, "目前的密碼不正確");
  }
  try {
    gate.store().set_password(username, fresh);
  } catch (const core::ValueError& e) {
    // The console keeps the full text, while the answer has its paths hidden.
    core::say(std::string("[auth] 變更密碼失敗:") + core::one_line(e.what()));
    return send_error(h, 400, core::hide_paths(e.what()));
  } catch (const std::exception& e) {
    return send_store_error(h, e);
  }
  // Every copy of the old cookie ends here; the device that asked gets a fresh one.
  gate.sessions().destroy_user(username);
  // Has to follow destroy_user, which would otherwise end this new session too.
  const std::string token = gate.sessions().create(username, core::get_string(user, "role"), _client_ip(h));
  send(h, 200, json{{"ok", true}}, "application/json", cookie_header(gate.sessions().set_cookie_header(token)));
}

void handle_sessions(Gate& gate, http::Handler& h, const std::string& method, const std::string& path) {
  if (method == "GET" && path == "/api/auth/sessions") {
    json rows = gate.sessions().list_active();
    std::map<std::string, json> accounts;
    // The store is read once for the whole list and indexed by name, instead of once per session
    // row.
    const StoreRead r = gate.store().read();
    for (const json* rec : r.records()) accounts.emplace(core::get_string(*rec, "username"), public_profile(*rec));
    for (json& row : rows) {
      const auto it = accounts.find(row["username"].get<std::string>());
      // A session whose account is no longer stored still gets both fields, as empty strings, so
      // all rows have the same shape.
      row["department"] = it == accounts.end() ? json("") : it->second["department"];
      row["title"] = it == accounts.end() ? json("") : it->second["title"];
    }
    return send(h, 200, json{{"sessions", rows}, {"idle_ttl", gate.sessions().idle_ttl()}});
  }
  if (method == "POST" && path == "/api/auth/sessions/revoke") {
    const json body = _read_json(h);
    // Returns the name the ended session belonged to; nothing means the id matched no session,
    // which becomes the 404.
    const std::optional<std::string> name = gate.sessions().revoke_by_id(text_field(body, "id"));
    if (!name) return send_error(h, 404, "找不到這個工作階段(可能已經失效)");
    return send(h, 200, json{{"ok", true}, {"username", *name}});
  }
  send_error(h, 404, "未知端點");
}

void handle_users(Gate& gate, http::Handler& h, const std::string& method, const std::string& path,
                  const json& user) {
  AccountStore& store = gate.store();
  if (method == "GET" && path == "/api/auth/users") {
    json doctypes;
    try {
      const fs::path wiki = http::server_values().wiki;
      // With the error_code form, a folder that cannot be examined counts as absent and does not
      // throw.
      std::error_code ec;
      doctypes = grant_choices(gate, !wiki.empty() && fs::is_directory(wiki, ec) ? std::optional<fs::path>(wiki)
                                                                                 : std::nullopt);
    } catch (const std::exception&) {
      doctypes = json::array();
    }
    json departments, titles;
    // Kept apart from the document types above, so a failing hook here leaves those intact; it
    // empties both lists of this pair.
    try {
      departments = menu(gate.hooks().departments);
      titles = menu(gate.hooks().titles);
    } catch (const std::exception&) {
      departments = json::array();
      titles = json::array();
    }
    return send(h, 200,
                json{{"users", store.list_users()},
                     {"doctypes", doctypes},
                     {"departments", departments},
                     {"titles", titles},
                     {"me", core::get_string(user, "username")}});
  }
  try {
    if (method == "POST" && path == "/api/auth/users/profile") {
      const json body = _read_json(h);
      const json profile = store.set_profile(normalize_name(text_field(body, "username")),
                                             optional_text_field(body, "department"),
                                             optional_text_field(body, "title"));
      return send(h, 200, json{{"ok", true}, {"user", profile}});
    }
    if (method == "POST" && path == "/api/auth/users/grants") {
      const json body = _read_json(h);
      // Without the key nothing says what to grant, so nothing is widened.
      if (!body.contains("grants") || !(body["grants"].is_null() || body["grants"].is_array()))
        return send_error(h, 400, "grants 必須是陣列,或 null 表示不限制");
      // Null and [] stay different: null is passed as no value, meaning no limit, while [] is
      // passed as a list that grants nothing.
      const std::optional<json> grants = body["grants"].is_null() ? std::nullopt : std::optional<json>(body["grants"]);
      const json profile = store.set_grants(normalize_name(text_field(body, "username")), grants);
      return send(h, 200, json{{"ok", true}, {"user", profile}});
    }
    // The user list was answered above, so any other GET under this prefix gets 405, while a POST
    // to an unknown path goes down to the 404.
    if (method != "POST") return send_error(h, 405, "不支援的方法");
    const json body = _read_json(h);
    const std::string target = normalize_name(text_field(body, "username"));
    const std::string caller = core::get_string(user, "username");
    if (path == "/api/auth/users") {
      std::string role = text_field(body, "role");
      if (role.empty()) role = "user";
      const json profile = store.add(target, text_field(body, "password"), role, text_field(body, "department"),
                                     text_field(body, "title"));
      return send(h, 200, json{{"ok", true}, {"user", profile}});
    }
    if (path == "/api/auth/users/delete") {
      // The target is normalized before the comparison, so another spelling of one's own name is
      // caught as well.
      if (target == caller) return send_error(h, 400, "不能刪除自己的帳號");
      store.remove(target);
      // Runs only if remove did not throw; a refused deletion leaves the user signed in.
      gate.sessions().destroy_user(target);
      return send(h, 200, json{{"ok", true}});
    }
    if (path == "/api/auth/users/password") {
      store.set_password(target, text_field(body, "password"));
      // Administrators who reset their own password here are signed out as well, as no new cookie
      // is issued, unlike in do_self_password.
      const int kicked = gate.sessions().destroy_user(target);
      return send(h, 200, json{{"ok", true}, {"kicked", kicked}});
    }
    if (path == "/api/auth/users/role") {
      const std::string role = text_field(body, "role");
      // Setting one's own role to "admin" again passes this test, but the caller's sessions still
      // end below.
      if (target == caller && role != "admin") return send_error(h, 400, "不能把自己降級,請由另一位管理員操作");
      store.set_role(target, role);
      // A session keeps the role it was created with. current would drop it at its next request
      // anyway; ending it here also removes it from the session list at once.
      gate.sessions().destroy_user(target);
      return send(h, 200, json{{"ok", true}});
    }
    send_error(h, 404, "未知端點");
  } catch (const core::ValueError& e) {
    send_error(h, 400, e.what());
  } catch (const http::HttpError&) {
    // Lets the 408 that _read_json rethrows reach the server. Without this clause the general
    // handler below could report a slow body as a storage failure.
    throw;
  } catch (const std::exception& e) {
    send_store_error(h, e);
  }
}

}  // namespace kb::auth
