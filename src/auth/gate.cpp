/*
 * Decides for each request whether the accounts subsystem answers it or the server's dispatch goes
 * on. intercept turns the cookie into an account through current, then tries first-run setup, the
 * sign-in routes, the shortcut for sign-in switched off and last the role policy; true means an
 * answer was sent, false lets the request through. Longer work goes to the handlers, and the
 * answers are written by send and send_text here. The session table exists only after load, so the
 * start-up hook set in register_gate has to run before requests with sign-in on are served.
 */
#include "auth/gate.h"

#include <cstdlib>
#include <stdexcept>

#include "auth/handlers.h"
#include "auth/policy.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/text.h"
#include "http/server.h"
#include "settings/config.h"

namespace kb::auth {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Works on bytes, so one Chinese character becomes three escapes: the bytes E4 B8 AD give
// "%E4%B8%AD", and a space gives "%20". "%" is not in the kept set and becomes "%25". The unsigned
// char keeps both hex indexes within 0 to 15.
std::string percent_encode_path(std::string_view text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("_.-~/?=&").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("KB_AUTH");
  return !(value && std::string_view(value) == "0");
}

void send_text(http::Handler& h, int status, std::string_view body, std::string_view content_type,
               const http::Headers& extra) {
  http::Headers headers;
  headers.emplace_back("Content-Type", std::string(content_type) + "; charset=utf-8");
  // Counted in bytes, not characters, as HTTP requires for UTF-8 text.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Cache-Control", "no-store");
  // Extra headers are appended, not merged: one named like a header above would be sent a second
  // time.
  headers.insert(headers.end(), extra.begin(), extra.end());
  // A client that has gone is ignored by the writer.
  h._write_answer(status, headers, body);
}

void send(http::Handler& h, int status, const json& body, std::string_view content_type, const http::Headers& extra) {
  // A string body goes out raw, without JSON quotes, whatever the content type says; only objects,
  // arrays, numbers and booleans are serialized.
  if (body.is_null()) return send_text(h, status, "", content_type, extra);
  if (body.is_string()) return send_text(h, status, body.get<std::string>(), content_type, extra);
  send_text(h, status, core::dump_compact(body), content_type, extra);
}

std::string login_target(std::string_view next) {
  std::string target = "/login";
  if (!next.empty() && next != "/") target += "?next=" + percent_encode_path(next);
  return target;
}

void redirect_to_login(http::Handler& h, std::string_view next) {
  send(h, 302, nullptr, "text/plain", {{"Location", login_target(next)}});
}

Gate::Gate(std::shared_ptr<AccountStore> store, std::optional<fs::path> pages_dir, SessionTable::Clock clock)
    : store_(std::move(store)), pages_dir_(std::move(pages_dir)), clock_(std::move(clock)) {}

// Replaces the whole table object, so a reference taken from sessions() before another call would
// dangle.
void Gate::load() { sessions_ = std::make_unique<SessionTable>(SessionLifetimes::from_environment(), clock_); }

SessionTable& Gate::sessions() {
  if (!sessions_) throw std::logic_error("the accounts unit is not loaded");
  return *sessions_;
}

fs::path Gate::pages_dir() const { return pages_dir_ ? *pages_dir_ : http::server_values().resource_dir / "auth"; }

void Gate::bootstrap() {
  if (!auth::enabled()) return;
  std::optional<std::pair<std::string, std::string>> created;
  try {
    created = store_->ensure_admin();
  } catch (const std::exception& e) {
    // A failure is printed and start-up goes on. If the store still counts no account, needs_setup
    // then leads visitors to the setup page.
    core::say(std::string("[auth] 無法建立管理員帳號:") + core::one_line(core::console_text(e)));
    return;
  }
  if (created) {
    core::say("[auth] 已依 KB_ADMIN_PASSWORD 建立管理員帳號:" + core::one_line(created->first));
  } else if (store_->count() == 0) {
    core::say("[auth] 尚無任何帳號 —— 第一個開啟網頁的人會被帶到首次設定畫面");
  }
}

// Counted anew at each call with no flag kept, so setup mode ends with the first stored account,
// without a restart.
bool Gate::needs_setup() const { return auth::enabled() && store_->count() == 0; }

bool Gate::enabled() const { return auth::enabled(); }

// The same policy test as in intercept, but without sending an answer. A public path passes even
// without an account.
bool Gate::allows(const std::optional<json>& account, const std::string& method, const std::string& path) const {
  if (!auth::enabled()) return true;
  const std::string need = required_role(method, path);
  if (need == PUBLIC) return true;
  return account && account->is_object() && auth::allows(core::get_string(*account, "role"), method, path);
}

std::optional<json> Gate::current(http::Handler& h) {
  if (!auth::enabled()) return http::local_admin();
  const std::optional<std::string> token = parse_cookie(h.header_opt("Cookie"));
  const auto record = sessions().get(token);
  if (!record) return std::nullopt;
  // The store, not the session, says who may act: an account removed or given another
  // role since its sign-in (by hand, by another process) ends its sessions at their next
  // request.
  const std::optional<json> account = store_->profile(record->username);
  if (!account || core::get_string(*account, "role") != record->role) {
    sessions().destroy(token);
    return std::nullopt;
  }
  return record->to_json();
}

std::optional<json> Gate::profile(const std::string& username) {
  const StoreRead r = store_->read();
  const std::string key = normalize_name(username);
  // Compared in normalized form, while the fallback below echoes the name as it was given. An
  // unreadable store gives nothing instead of the fallback, so a read error does not pass for a
  // removed account.
  for (const json* rec : r.records())
    if (core::get_string(*rec, "username") == key) return public_profile(*rec);
  if (auth::enabled() && !r.error)
    return json{{"username", username}, {"role", "user"}, {"grants", json::array()}};
  return std::nullopt;
}

bool Gate::intercept(http::Handler& h, const std::string& method) {
  const std::string& path = h.path();
  const std::optional<json> user = current(h);

  // Until an account exists, every branch but the two images ends here: API callers get a 401
  // naming the setup page, other requests a redirect to it.
  if (needs_setup()) {
    if (method == "POST" && path == "/api/auth/setup") {
      do_setup(*this, h);
    } else if (method == "GET" && (path == "/setup" || path == "/login")) {
      serve_setup_page(*this, h);
    } else if (method == "GET" && (path == "/logo.png" || path == "/favicon.ico")) {
      // Left to the normal dispatch, so the images load before any account exists.
      return false;
    } else if (starts_with(path, "/api/")) {
      send(h, 401, json{{"error", "系統尚未完成初始設定"}, {"setup", "/setup"}});
    } else {
      send(h, 302, nullptr, "text/plain", {{"Location", "/setup"}});
    }
    return true;
  }

  // Tested before the policy. With sign-in off, current always gives the local administrator, so
  // this path then redirects to "/".
  if (method == "GET" && path == "/login") {
    if (user) {
      send(h, 302, nullptr, "text/plain", {{"Location", "/"}});
    } else {
      serve_login_page(*this, h);
    }
    return true;
  }
  // The comma runs the handler, which returns nothing, and then yields true for "answered".
  if (method == "POST" && path == "/api/auth/login") return do_login(*this, h), true;
  if (method == "POST" && path == "/api/auth/logout") return do_logout(*this, h), true;
  if (method == "GET" && path == "/api/auth/me") return do_me(*this, h, user), true;

  // With sign-in off only account administration is still answered here; the password and session
  // routes fall through to the dispatch.
  if (!auth::enabled()) {
    if (starts_with(path, "/api/auth/users")) return handle_users(*this, h, method, path, http::local_admin()), true;
    return false;
  }

  const std::string need = required_role(method, path);
  // Public paths go on without kb_user being set, even when the visitor is signed in.
  if (need == PUBLIC) return false;
  if (!user) {
    // Scripts get a status they can test, pages a redirect that remembers the path: "/a b" leads
    // to "/login?next=/a%20b".
    if (starts_with(path, "/api/")) {
      send(h, 401, json{{"error", "尚未登入"}, {"login", "/login"}});
    } else {
      redirect_to_login(h, path);
    }
    return true;
  }
  const std::string role = core::get_string(*user, "role");
  if (!auth::allows(role, method, path)) {
    send(h, 403, json{{"error", "權限不足,這項功能限管理員使用"}, {"role", role}});
    return true;
  }
  // Set only after the role check, so on a path that needs a role the code behind the gate sees an
  // account allowed to use it.
  h.kb_user = user;
  if (method == "POST" && path == "/api/auth/password") return do_self_password(*this, h, *user), true;
  if (starts_with(path, "/api/auth/sessions")) return handle_sessions(*this, h, method, path), true;
  if (starts_with(path, "/api/auth/users")) return handle_users(*this, h, method, path, *user), true;
  return false;
}

std::shared_ptr<AccountStore> default_store() {
  // The folder is given as a callback that asks the current settings, not as a path fixed when the
  // store is created.
  static const std::shared_ptr<AccountStore> store =
      std::make_shared<AccountStore>([] { return settings::current()->config_dir; });
  return store;
}

std::shared_ptr<Gate> register_gate() {
  auto gate = std::make_shared<Gate>(default_store());
  http::service().set_gate(gate);
  // The hook holds its own shared_ptr, so the gate lives as long as the hook does.
  http::startup_hooks().accounts_bootstrap = [gate] {
    gate->load();
    gate->bootstrap();
  };
  return gate;
}

}  // namespace kb::auth
