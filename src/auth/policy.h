// The path policy: the least role each method and exact path needs (query removed),
// public, user or admin, with admin as the default, so a route nobody listed is open to
// administrators only. The tables are constant; every function is pure.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace kb::auth {

inline constexpr const char* PUBLIC = "public";
inline constexpr const char* USER = "user";
inline constexpr const char* ADMIN = "admin";

// "public", "user" or "admin" for a method (any case) and a path.
std::string required_role(std::string_view method, std::string_view path);
// Whether a session of that role may make the request.
bool allows(std::string_view role, std::string_view method, std::string_view path);
// {"public", "user_get", "user_post"}: the tables as sorted lists, for documentation.
json user_visible_paths();

}  // namespace kb::auth
