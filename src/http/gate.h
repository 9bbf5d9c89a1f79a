// The hooks through which the accounts subsystem takes part in every request, and the
// stand-ins used until it is registered.
//
// RequestGate runs before the dispatch: it may answer a request itself (sign-in routes,
// first-run setup, 401, 403, a redirect) or let it through, attaching the signed-in
// session as Handler::kb_user. ReadAccess decides what a viewer may read: items of a wiki
// folder one by one or a list at a time, source files, reports.
// Both are set on the service before a server is created and only read afterwards, so
// their implementations must be safe to call from many request threads at once.
//
// The stand-ins act as sign-in switched off: every request passes as the local
// administrator {"username": "local", "role": "admin"}. They serve test programs only; the
// server registers the accounts subsystem's gate.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // True while sign-in is on and no account exists yet: first-run setup is open to
  // whoever reaches it first.
  virtual bool needs_setup() const { return false; }
  // Whether the account (nothing: not signed in) may reach the method and path at all, by
  // the path policy; for a view that offers what another route serves.
  virtual bool allows(const std::optional<json>& account, const std::string& method, const std::string& path) const {
    return true;
  }
};

// The read decisions of one viewer over one wiki folder, made once for a list: what the
// decisions need (the viewer's grants, the folder's labels) is taken when it is made, so
// each item is a lookup. Immutable once made; it may be shared between threads, and it
// stays valid while the ReadAccess that made it lives.
class ReadDecision {
 public:
  virtual ~ReadDecision() = default;
  // Whether the item (a file key, "\" read as "/"; empty for an item without an owner)
  // may be read.
  virtual bool can_read(std::string_view file_key) const = 0;
  // True when every item is readable (an unrestricted viewer), so a list needs no pass.
  virtual bool reads_all() const { return false; }
};

// The one place that decides what a viewer may read. A viewer is the request's account
// record (Handler::_viewer); null stands for no account at all and reads everything.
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

  // Whether the viewer's reading is limited at all. Unless overridden: every viewer but
  // the null one and administrators.
  virtual bool is_restricted(const std::optional<json>& viewer);
  // The decisions of one list over a wiki folder. Unless overridden: can_read for each
  // item of the live wiki folder; of another folder only unrestricted viewers read.
  virtual std::shared_ptr<const ReadDecision> decide(const std::optional<json>& viewer,
                                                     const std::filesystem::path& wiki_dir);
  // One item of a wiki folder: decide(viewer, wiki_dir) for that item alone.
  virtual bool can_read_file(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir,
                             std::string_view file_key);
  // The document-type ids whose types the viewer may see listed, sorted; nothing when it
  // sees all. Unless overridden: none for a restricted viewer.
  virtual std::optional<std::vector<std::string>> visible_doctype_ids(const std::optional<json>& viewer);
  // The records of a list (in their order) whose field names a readable item; one
  // decision for the whole list (record_file_key gives each record's key).
  json filter_files(const std::optional<json>& viewer, const std::filesystem::path& wiki_dir, const json& records,
                    const std::string& field = "file");
};

// The file key a record's field value names: "\" read as "/", and a value without "/"
// is a summary page's file name ("summaries/" plus the value).
std::string record_file_key(std::string_view value);

// The items of a list whose `file` member the decision reads, in their order.
template <typename Item>
std::vector<Item> filter_chunks(const ReadDecision& decision, const std::vector<Item>& items) {
  if (decision.reads_all()) return items;
  std::vector<Item> out;
  for (const auto& item : items)
    if (decision.can_read(item.file)) out.push_back(item);
  return out;
}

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
  bool is_restricted(const std::optional<json>& viewer) override;
};

// Whether a bind address is a loopback one (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(std::string_view host);
// The warning printed when the server is reachable beyond loopback with sign-in off;
// empty when no warning is due.
std::string open_bind_warning(std::string_view host, int port, bool sign_in_enabled);

// Whether a POST may pass the cross-origin check: no Origin header, or one whose host and
// port are the request's Host (a Host without a port accepts the Origin scheme's default).
bool same_origin(std::string_view origin, std::string_view host);

// Whether a request's Host header names this server for a browser: absent, a loopback
// name or address, an address of one of this machine's interfaces, or a name listed in
// KB_ALLOWED_HOSTS (commas or blanks between names, case ignored, read at each call), or
// this machine's own host name. With sign-in off, and while first-run setup is open, any
// other Host is a page of a foreign name rebound to this server.
bool allowed_host(std::string_view host);

}  // namespace kb::http
