// The one route table: every GET and POST path of the dispatch in its order of
// comparison, with the least role the path policy demands and, for POST routes, the
// reaction to a body that is not a JSON object. The order, roles and reactions are fixed
// here; subsystems only attach their handler functions (set_handler), from their own
// register_routes called by the program's main before a server is created. A path in the
// table whose handler is not attached answers the unknown-endpoint 404.
//
// "/images/" is the one prefix route (every GET path beginning with it). Paths are
// compared exactly, undecoded, without trailing-slash or case rules.
//
// Thread-safety: attach handlers before serving; afterwards the table is only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace kb::http {

inline constexpr const char* ROLE_PUBLIC = "public";
inline constexpr const char* ROLE_USER = "user";
inline constexpr const char* ROLE_ADMIN = "admin";

inline constexpr const char* IMAGES_PREFIX = "/images/";

struct RouteEntry {
  std::string method;  // "GET" or "POST"
  std::string path;    // exact path, or IMAGES_PREFIX for the prefix route
  std::string role;    // ROLE_PUBLIC, ROLE_USER or ROLE_ADMIN
  BadJson on_bad_json = BadJson::kNone;
  bool prefix = false;
  RouteHandler handler;  // empty until attached
};

class RouteTable {
 public:
  // The table with every route and no handler attached.
  RouteTable();

  // Attaches the handler of a route of the table. Throws std::logic_error for a method
  // and path the table does not hold: a route's place is decided here, not by its owner.
  void set_handler(std::string_view method, std::string_view path, RouteHandler handler);
  // The first route of the method whose path equals path (or, for the prefix route,
  // begins with it); null when none.
  const RouteEntry* find(std::string_view method, std::string_view path) const;
  // The routes of a method in their order of comparison.
  const std::vector<RouteEntry>& routes(std::string_view method) const;

 private:
  std::vector<RouteEntry> get_;
  std::vector<RouteEntry> post_;
};

// The unknown-endpoint answer: 404 {"error": "未知端點" / "Unknown endpoint"}.
void send_unknown_endpoint(Handler& handler);

}  // namespace kb::http
