// An in-process server on a free loopback port with its own service, for tests that
// attach their own handlers to the table's routes.
#pragma once

#include <memory>

#include "http/listener.h"
#include "http/server.h"

namespace kb::test {

struct LocalServer {
  std::shared_ptr<http::Service> service = std::make_shared<http::Service>();
  std::unique_ptr<http::HttpServer> server;

  http::RouteTable& routes() { return service->routes(); }
  // Binds and serves on a thread of its own; call after attaching the handlers.
  int start() {
    server = std::make_unique<http::HttpServer>("127.0.0.1", 0, http::Service::callback(service), http::ConnectionLimits{10000});
    server->start();
    return server->port();
  }
  ~LocalServer() {
    if (server) server->shutdown();
  }
};

}  // namespace kb::test
