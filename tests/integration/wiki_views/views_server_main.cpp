// A server with the wiki's read routes for the integration tests: the real HTTP layer,
// frame and route table on 127.0.0.1, with a request gate that takes the viewer from the
// X-Test-Viewer header (JSON) and read decisions that allow a restricted viewer exactly
// the file keys listed in its "readable" member. Without the header the request reads as
// the local administrator, as with sign-in switched off.
//
// Usage: wiki-views-server (settings from the environment); prints "PORT <n>" once it
// listens and serves until killed.
#include <iostream>

#include "core/json.h"
#include "http/gate.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/server.h"
#include "settings/config.h"
#include "wiki/routes.h"

namespace {

using kb::json;

class HeaderGate : public kb::http::RequestGate {
 public:
  bool enabled() const override { return true; }
  bool intercept(kb::http::Handler&, const std::string&) override { return false; }
  std::optional<json> current(kb::http::Handler& h) override {
    const auto header = h.header_opt("X-Test-Viewer");
    if (!header) return kb::http::local_admin();
    return json::parse(*header);
  }
  std::optional<json> profile(const std::string&) override { return std::nullopt; }
};

class ListedAccess : public kb::http::ReadAccess {
 public:
  bool can_read(const std::optional<json>& viewer, const std::string& file_key) override {
    if (!viewer || (*viewer).value("role", "") == "admin") return true;
    const json readable = viewer->value("readable", json::array());
    for (const auto& k : readable)
      if (k == file_key) return true;
    return false;
  }
  bool can_read_source(const std::optional<json>& viewer, const std::filesystem::path&,
                       const std::string& source_name) override {
    return can_read(viewer, "sources/" + source_name);
  }
};

}  // namespace

int main() {
  kb::settings::reload();
  kb::settings::ensure_workspace();
  auto& service = kb::http::service();
  kb::wiki::register_view_routes(service.routes());
  service.set_gate(std::make_shared<HeaderGate>());
  service.set_access(std::make_shared<ListedAccess>());
  kb::http::HttpServer server("127.0.0.1", 0, kb::http::Service::callback(kb::http::service_ptr()));
  std::cout << "PORT " << server.port() << std::endl;
  server.serve_forever();
  return 0;
}
