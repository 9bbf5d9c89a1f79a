// The chat's audit (_audit_chat, set as the chat's audit hook by the program) and the two
// routes over its traces: GET /api/my-api-log (the caller's own API records; no parameter
// names another account) and GET /api/api-activity (the administrators' per-account
// summary, newest audit lines and live sessions).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "http/handler.h"
#include "http/route_table.h"

namespace kb::auth {

class Gate;

// The audit's client address: forwarded_client (handlers.h), not cut.
std::string audit_client_ip(const std::optional<std::string>& forwarded_for, const std::string& peer);
std::string audit_client_ip(const http::Handler& h);

// Writes the audit line of one chat call and, for JSON-format calls, its API record.
// Never throws: the answer has been sent and nothing here may change it.
void _audit_chat(http::Handler& h, const json& done, bool ok, int status, const std::string& format = "",
                 const std::string& error = "", const json& request = nullptr, const std::string& text = "");

// A whole number given as query text, clamped to [low, high]; the fallback when the text
// is missing or not a whole number.
int64_t clamped_query(const std::optional<std::string>& text, int64_t fallback, int64_t low, int64_t high);

void _handle_my_api_log(http::Handler& h);
void _handle_api_activity(Gate& gate, http::Handler& h);

// Attaches the two routes.
void register_api_routes(Gate& gate, http::RouteTable& routes);

}  // namespace kb::auth
