// The backend managers' HTTP routes in the one route table: POST /api/llm/switch, /stop,
// /pytorch/save, /llamacpp/start, /llamacpp/stop, /llamacpp/save, /config and GET
// /api/llm/status; the model lists, downloads and deletion; the recommendations, the cloud
// settings and test, the role assignment and the enabled list. Each request runs on its own
// thread; a switch or a start holds its request for the whole start-up wait.
#pragma once

namespace kb::http {
class Handler;
class RouteTable;
}  // namespace kb::http

namespace kb::backends {

void register_routes(http::RouteTable& routes);

}  // namespace kb::backends
