/*
 * Records each chat call it is told of and serves the records back. _audit_chat first writes the
 * audit line, then, for JSON-format calls, the full record; each half has its own try block, so a
 * failure in one does not cost the other. The two GET handlers read the same base folder: one
 * answers from the caller's own records, the other joins live sessions, totals per account and the
 * newest audit lines.
 */
#include "auth/api_routes.h"

#include <algorithm>

#include "auth/api_audit.h"
#include "auth/api_log.h"
#include "auth/gate.h"
#include "auth/handlers.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::auth {

namespace {

// A stored null counts as missing, so the fallback decides the type that callers get. The result
// is a copy.
json member_or(const json& obj, const char* key, json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : *it;
}

size_t count_of(const json& done, const char* key) {
  const json list = member_or(done, key, json::array());
  return list.is_array() ? list.size() : 0;
}

// No viewer and a failed lookup both give the empty text; _audit_chat turns that into "?", while
// _handle_my_api_log answers 401.
std::string viewer_name(http::Handler& h) {
  try {
    const std::optional<json> viewer = h._viewer();
    return viewer ? text_field(*viewer, "username") : "";
  } catch (const std::exception&) {
    return "";
  }
}

fs::path base_folder() { return settings::paths_for().base; }

}  // namespace

std::string audit_client_ip(const std::optional<std::string>& forwarded_for, const std::string& peer) {
  return forwarded_client(forwarded_for, peer);
}

std::string audit_client_ip(const http::Handler& h) {
  return audit_client_ip(h.header_opt("X-Forwarded-For"), h.peer_address());
}

void _audit_chat(http::Handler& h, const json& done, bool ok, int status, const std::string& format,
                 const std::string& error, const json& request, const std::string& text) {
  const std::string viewer = viewer_name(h);
  const std::string user = viewer.empty() ? std::string("?") : viewer;
  // Stays empty when the lookup throws, so the call is still recorded, without its address.
  std::string ip;
  try {
    ip = audit_client_ip(h);
  } catch (const std::exception&) {
  }
  try {
    const json metrics = member_or(done, "metrics", json::object());
    json fields = json::object();
    fields["user"] = user;
    fields["ip"] = ip;
    fields["path"] = "/api/chat";
    fields["status"] = status;
    fields["ok"] = ok;
    if (!format.empty()) fields["format"] = format;
    // A missing figure becomes null here, and audit_log leaves nulls out, so the line never shows
    // a 0 that was not measured.
    for (const char* key : {"ttft", "elapsed", "out_tokens"}) fields[key] = member_or(metrics, key, nullptr);
    for (const char* key : {"model", "skill"})
      if (const std::string v = text_field(done, key); !v.empty()) fields[key] = v;
    if (const size_t n = count_of(done, "sources")) fields["sources"] = n;
    const json files = member_or(done, "files", json::array());
    if (files.is_array() && !files.empty()) {
      fields["files"] = files.size();
      // Counts files, not calls; summarize adds these numbers up per account.
      const auto truncated = std::count_if(files.begin(), files.end(), [](const json& f) {
        return f.is_object() && f.contains("truncated") && core::truthy(f["truncated"]);
      });
      if (truncated > 0) fields["truncated"] = truncated;
    }
    if (!error.empty()) fields["error"] = error;
    audit_log(base_folder(), fields);
  } catch (const std::exception&) {
  }
  try {
    // Either the format argument or the request's own format is enough, the latter in any letter
    // case: "JSON" in the request also leads to a record.
    if (format != "json" && core::lower(text_field(request, "format")) != "json") return;
    RequestFacts req;
    const json messages = member_or(request, "messages", json::array());
    req.messages = messages.is_array() ? messages : json::array();
    req.ip = ip;
    req.lang = text_field(request, "lang");
    req.format = text_field(request, "format");
    req.max_tokens = member_or(request, "max_tokens", nullptr);
    ResponseFacts resp;
    resp.text = text;
    resp.files = member_or(done, "files", json::array());
    resp.sources = member_or(done, "sources", json::array());
    resp.model = text_field(done, "model");
    resp.skill = text_field(done, "skill");
    resp.metrics = member_or(done, "metrics", json::object());
    resp.status = status;
    resp.ok = ok;
    resp.error = error;
    // Without a viewer the user is "?", which folder_name maps to the folder "_".
    save_record(base_folder(), user, req, resp);
  } catch (const std::exception&) {
  }
}

// With the range 1 to 500, "900" gives 500 and "0" gives 1. The fallback is returned as it is, so
// it has to lie in the range already, and low must not exceed high.
int64_t clamped_query(const std::optional<std::string>& text, int64_t fallback, int64_t low, int64_t high) {
  if (!text) return fallback;
  try {
    return std::clamp<int64_t>(core::parse_int(*text), low, high);
  } catch (const std::exception&) {
    return fallback;
  }
}

void _handle_my_api_log(http::Handler& h) {
  const std::string caller = viewer_name(h);
  if (caller.empty()) return h._send_error(401, "尚未登入", "Not signed in");
  const fs::path base = base_folder();
  // With an id the reply is that one record, and limit is not looked at.
  if (const std::optional<std::string> id = h._query("id")) {
    const std::optional<json> record = read_one(base, caller, *id);
    if (!record) return h._send_error(404, "找不到這筆紀錄", "Record not found");
    return h._send(200, *record);
  }
  const int64_t limit = clamped_query(h._query("limit"), 50, 1, 500);
  h._send(200, json{{"user", caller}, {"items", listing(base, caller, limit)}});
}

void _handle_api_activity(Gate& gate, http::Handler& h) {
  const int64_t days = clamped_query(h._query("days"), 7, 1, 90);
  const int64_t limit = clamped_query(h._query("limit"), 50, 1, 500);
  json sessions;
  try {
    sessions = gate.sessions().list_active();
  } catch (const std::exception&) {
    // A failing session store empties only this part; the totals and recent lines are still sent.
    sessions = json::array();
  }
  const fs::path base = base_folder();
  h._send(200, json{{"days", days},
                    {"sessions", sessions},
                    {"summary", summary(base, static_cast<int>(days))},
                    {"recent", recent(base, static_cast<size_t>(limit))}});
}

void register_api_routes(Gate& gate, http::RouteTable& routes) {
  // Called for its effect: the settings are fixed at registration, and later calls no longer look
  // at the environment.
  api_settings();
  routes.set_handler("GET", "/api/my-api-log", _handle_my_api_log);
  // The handler holds a reference, so gate must outlive the route table.
  routes.set_handler("GET", "/api/api-activity", [&gate](http::Handler& h) { _handle_api_activity(gate, h); });
}

}  // namespace kb::auth
