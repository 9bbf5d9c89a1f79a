// The request gate of the accounts subsystem, its answer writer and its start-up step.
//
// intercept runs before the server's dispatch on every GET and POST: it answers the
// sign-in routes, first-run setup, the login page, account and session administration,
// refusals (401, 403) and redirects itself, and lets every other request through with its
// session attached as Handler::kb_user. Rights are only the path policy (policy.h); what a
// viewer may read by document type is decided elsewhere.
//
// KB_AUTH is read at every call: sign-in is on unless it is exactly "0"; with it off every
// request acts as the local administrator {"username": "local", "role": "admin"}.
//
// Thread-safety: the gate keeps no request state; it relies on the session table's lock
// and the store's own locking. load, bootstrap and the hooks are set up on the main thread
// before serving and only read afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "auth/store.h"
#include "core/json.h"
#include "http/gate.h"
#include "http/handler.h"

namespace kb::auth {

namespace fs = std::filesystem;

// The menus other subsystems fill in; an empty hook gives an empty list.
struct AccountHooks {
  // The grant choices by document type, with the live wiki folder or without one.
  std::function<json(const std::optional<fs::path>& wiki)> grant_choices;
  std::function<json()> departments;
  std::function<json()> titles;
};

// Sign-in is on unless KB_AUTH is exactly "0".
bool enabled();

// The answer writer of every sign-in route and of the gate's own answers: JSON (", " and
// ": "), text or nothing for a null body; Content-Type "<type>; charset=utf-8",
// Content-Length, Cache-Control "no-store", then the extra headers; no CORS header.
void send(http::Handler& h, int status, const json& body, std::string_view content_type = "application/json",
          const http::Headers& extra = {});
void send_text(http::Handler& h, int status, std::string_view body, std::string_view content_type,
               const http::Headers& extra = {});
// "/login", with "?next=<path percent-encoded>" unless next is empty or "/".
std::string login_target(std::string_view next);
// 302 to login_target(next), an empty text/plain body.
void redirect_to_login(http::Handler& h, std::string_view next = "/");

class Gate : public http::RequestGate {
 public:
  // pages_dir holds login.html and setup.html (default: "auth" in the resource folder).
  explicit Gate(std::shared_ptr<AccountStore> store, std::optional<fs::path> pages_dir = std::nullopt,
                SessionTable::Clock clock = nullptr);

  // Loads the unit: reads the session lifetimes once; throws core::ValueError when one
  // is not a whole number.
  void load();
  // The start-up step: the administrator from KB_ADMIN_PASSWORD, and the [auth] lines.
  void bootstrap();
  bool needs_setup() const override;

  bool enabled() const override;
  bool intercept(http::Handler& h, const std::string& method) override;
  bool allows(const std::optional<json>& account, const std::string& method, const std::string& path) const override;
  // The session of the request's cookie (renewed) as {username, role, ip, created,
  // last_seen}; the local administrator with sign-in off. A session whose account is no
  // longer stored, or is stored with another role, ends here and gives nothing.
  std::optional<json> current(http::Handler& h) override;
  // The stored profile. With sign-in on, an account gone from a readable store reads
  // nothing: {"username", "role": "user", "grants": []}.
  std::optional<json> profile(const std::string& username) override;

  AccountStore& store() { return *store_; }
  SessionTable& sessions();
  fs::path pages_dir() const;
  AccountHooks& hooks() { return hooks_; }
  const AccountHooks& hooks() const { return hooks_; }

 private:
  std::shared_ptr<AccountStore> store_;
  std::optional<fs::path> pages_dir_;
  SessionTable::Clock clock_;
  std::unique_ptr<SessionTable> sessions_;
  AccountHooks hooks_;
};

// The process's account store, on the configuration folder of the current settings.
std::shared_ptr<AccountStore> default_store();

// Registers a gate on the default store with the HTTP service, and its load and bootstrap
// as the accounts start-up step; returns it so the program can fill its hooks.
std::shared_ptr<Gate> register_gate();

}  // namespace kb::auth
