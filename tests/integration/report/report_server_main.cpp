// A server with the report routes for the integration tests: the real HTTP layer, frame,
// route table and access seam (its stand-in decisions) on 127.0.0.1, with a request gate
// that takes the viewer from the X-Test-Viewer header (JSON). Without the header the
// request reads as the local administrator, as with sign-in switched off.
//
// Usage: report-test-server (settings from the environment); prints "PORT <n>" once it
// listens and serves until killed.
#include <iostream>

#include "core/json.h"
#include "http/gate.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/server.h"
#include "report/routes.h"
#include "settings/config.h"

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

}  // namespace

int main() {
  kb::settings::reload();
  kb::settings::ensure_workspace();
  auto& service = kb::http::service();
  kb::report::register_routes(service.routes());
  service.set_gate(std::make_shared<HeaderGate>());
  service.set_access(std::make_shared<kb::http::AdminOnlyAccess>());
  kb::http::HttpServer server("127.0.0.1", 0, kb::http::Service::callback(kb::http::service_ptr()));
  std::cout << "PORT " << server.port() << std::endl;
  server.serve_forever();
  return 0;
}
