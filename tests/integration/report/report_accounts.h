// Accounts for the report tests on a signed-in kb-server: made by its administrator
// through the account routes, given grants, and signed in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "support.h"

namespace kb::test {

// An account with these grants (null: none stored), signed in; its cookie.
inline std::string report_account(const KbServer& admin, const std::string& name, const json& grants) {
  const auto made = admin.post("/api/auth/users", json{{"username", name}, {"password", name + "-pw"}}.dump());
  EXPECT_EQ(made.status, 200) << made.body;
  if (!grants.is_null()) {
    const auto set = admin.post("/api/auth/users/grants", json{{"username", name}, {"grants", grants}}.dump());
    EXPECT_EQ(set.status, 200) << set.body;
  }
  const std::string cookie = admin.sign_in(name, name + "-pw");
  EXPECT_FALSE(cookie.empty()) << name;
  return cookie;
}

}  // namespace kb::test
