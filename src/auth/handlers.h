// The endpoints of the accounts subsystem, reached only through the gate (gate.h), which
// has already checked the role where one is needed: the login and first-run pages,
// first-run setup, sign-in and sign-out, the caller's own account and password, the
// administrators' sessions and accounts. Every answer goes through auth::send; every text
// is the store's or these endpoints' Chinese one.
//
// Failed password checks wait FAIL_DELAY before answering, and sign-in attempts pass the
// process's LoginThrottle (throttle.h) first: past a few failures for one name or from one
// address, attempts answer 429 with Retry-After until the rest is over. Handlers keep no
// other state of their own apart from the default-password flag's cache (guarded by its
// own mutex).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/handler.h"

namespace kb::auth {

class Gate;

inline constexpr std::chrono::milliseconds FAIL_DELAY{600};
inline constexpr size_t MAX_BODY = 65536;  // bytes of a sign-in route's body

// A field of a JSON object as text: absent and null give the empty text, text stays as it
// is, any other value its JSON form.
std::string text_field(const json& body, const char* key);
// The body as an object: a Content-Length of 1..65536 bytes of UTF-8 JSON holding an
// object; anything else is the empty object.
json _read_json(http::Handler& h);
class LoginThrottle;
// The throttle of POST /api/auth/login, one for the process.
LoginThrottle& login_throttle();
// The client's address. X-Forwarded-For counts only when the connection comes from a
// proxy named by KB_TRUSTED_PROXIES (addresses separated by commas or blanks; none by
// default), and then its rightmost entry that is not itself a trusted proxy (the leftmost
// when all are); otherwise, and for an empty header, the peer address.
std::string forwarded_client(const std::optional<std::string>& forwarded_for, const std::string& peer);
// forwarded_client cut to 45 characters, as sessions and the sign-in throttle keep it.
std::string _client_ip(const std::optional<std::string>& forwarded_for, const std::string& peer);
std::string _client_ip(const http::Handler& h);
// Whether KB_ADMIN_PASSWORD is set and still the account's password.
bool _using_default_password(Gate& gate, const std::string& username);

void serve_login_page(Gate& gate, http::Handler& h);
void serve_setup_page(Gate& gate, http::Handler& h);
void do_setup(Gate& gate, http::Handler& h);
void do_login(Gate& gate, http::Handler& h);
void do_logout(Gate& gate, http::Handler& h);
void do_me(Gate& gate, http::Handler& h, const std::optional<json>& user);
void do_self_password(Gate& gate, http::Handler& h, const json& user);
void handle_sessions(Gate& gate, http::Handler& h, const std::string& method, const std::string& path);
void handle_users(Gate& gate, http::Handler& h, const std::string& method, const std::string& path,
                  const json& user);

}  // namespace kb::auth
