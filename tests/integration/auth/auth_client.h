// Small helpers of the sign-in tests: JSON bodies of answers, the headers every sign-in
// answer carries, and users.json of a server's configuration folder.
#pragma once

#include <string>

#include "core/json.h"
#include "support.h"

namespace kb::test {

// The answer's body as JSON; fails the test (and gives null) when it is not JSON.
json body_json(const HttpReply& r);
// The answer carries Content-Type "<type>; charset=utf-8", a Content-Length equal to the
// body's size, Cache-Control "no-store" and no Access-Control-Allow-Origin.
void expect_sign_in_headers(const HttpReply& r, const std::string& type = "application/json");
// users.json of the folder: mode 0600 and no other file beside it.
void expect_private_store(const fs::path& config_dir);
// The grant choices of a store without customer types over a wiki without pages.
json builtin_grant_choices();
// {"username": u, "password": p} as text.
std::string credentials(const std::string& username, const std::string& password);

}  // namespace kb::test
