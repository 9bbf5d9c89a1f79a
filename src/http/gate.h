// The hooks through which the accounts subsystem takes part in every request, and the
// stand-ins used until it is registered.
//
// RequestGate runs before the dispatch: it may answer a request itself (sign-in routes,
// first-run setup, 401, 403, a redirect) or let it through, attaching the signed-in
// session as Handler::kb_user. ReadAccess decides whether a viewer may read one item.
// Both are set on the service before a server is created and only read afterwards, so
// their implementations must be safe to call from many request threads at once.
//
// The stand-ins act as sign-in switched off: every request passes as the local
// administrator {"username": "local", "role": "admin"}. They serve test programs only; the
// server registers the accounts subsystem's gate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kb::http {

class Handler;

class RequestGate {
 public:
  virtual ~RequestGate() = default;
  // Whether sign-in is on.
  virtual bool enabled() const = 0;
  // True when the gate has answered the request and the dispatch must stop.
  virtual bool intercept(Handler& handler, const std::string& method) = 0;
  // The request's account: the session of its cookie, or the local administrator when
  // sign-in is off; nothing when there is none.
  virtual std::optional<json> current(Handler& handler) = 0;
  // The stored profile of an account, read afresh; nothing when not stored.
  virtual std::optional<json> profile(const std::string& username) = 0;
};

class ReadAccess {
 public:
  virtual ~ReadAccess() = default;
  // Whether the viewer (null: unrestricted) may read the item of the live wiki folder.
  virtual bool can_read(const std::optional<json>& viewer, const std::string& file_key) = 0;
  // Whether the viewer may open a stored report whose access text (its creator's grant
  // fingerprint) is given. Fails closed unless overridden: only the null viewer.
  virtual bool can_read_report(const std::optional<json>& viewer, const std::string& access_text) {
    return !viewer;
  }
  // The viewer's grant fingerprint: "*" unrestricted, "-" no granted id, else the ids
  // sorted and joined by ",". Fails closed unless overridden: "*", which restricted
  // viewers never open.
  virtual std::string grant_key(const std::optional<json>& viewer) { return "*"; }
  // Whether the viewer may read a source file (its base name) of the wiki folder's
  // documents; a source that no summary names is unreadable to restricted viewers.
  virtual bool can_read_source(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                               const std::string& source_name) = 0;
};

// {"username": "local", "role": "admin"}.
json local_admin();

// Lets every request through as the local administrator.
class OpenGate : public RequestGate {
 public:
  bool enabled() const override { return false; }
  bool intercept(Handler& handler, const std::string& method) override { return false; }
  std::optional<json> current(Handler& handler) override { return local_admin(); }
  std::optional<json> profile(const std::string& username) override { return std::nullopt; }
};

// Administrators and the unrestricted null viewer read everything; anyone else nothing,
// until the decisions by document type are registered.
// Reports are decided by the grants of the viewer record alone: administrators and
// records without a grants list are unrestricted, a grants list restricts to its ids.
class AdminOnlyAccess : public ReadAccess {
 public:
  bool can_read(const std::optional<json>& viewer, const std::string& file_key) override;
  bool can_read_report(const std::optional<json>& viewer, const std::string& access_text) override;
  std::string grant_key(const std::optional<json>& viewer) override;
  bool can_read_source(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                       const std::string& source_name) override;
};

// Whether a bind address is a loopback one (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(std::string_view host);
// The warning printed when the server is reachable beyond loopback with sign-in off;
// empty when no warning is due.
std::string open_bind_warning(std::string_view host, int port, bool sign_in_enabled);

// Whether a POST may pass the cross-origin check: no Origin header, or one whose host and
// port are the request's Host (a Host without a port accepts the Origin scheme's default).
bool same_origin(std::string_view origin, std::string_view host);

}  // namespace kb::http
