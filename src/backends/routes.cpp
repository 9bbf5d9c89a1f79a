#include "backends/routes.h"

#include "backends/management.h"
#include "backends/request_fields.h"
#include "core/errors.h"
#include "core/text.h"
#include "http/handler.h"
#include "http/route_table.h"

namespace kb::backends {

namespace {

// A start's outcome: 200 with the ready record, 404 for a missing model, 500 for a failed
// start or a time-out.
template <typename Start>
void answer_start(http::Handler& h, Start&& start) {
  json ready;
  try {
    ready = start();
  } catch (const core::BiFileNotFoundError& e) {
    h._send_error(404, e);
    return;
  } catch (const core::BiRuntimeError& e) {
    h._send_error(500, e);
    return;
  } catch (const core::BiTimeoutError& e) {
    h._send_error(500, e);
    return;
  }
  h._send(200, ready);
}

void llm_status(http::Handler& h) {
  const auto light = h._query("light");
  const bool light_mode = light && *light != "0" && *light != "false";
  h._send(200, combined_status(!light_mode));
}

void llm_switch(http::Handler& h) {
  const json body = h._json_body();
  const std::string model = body_text(body, "model");
  if (model.empty()) {
    h._send_error(400, "缺少 model", "Missing 'model'");
    return;
  }
  const std::string quant = body_quant(body);
  const bool force = body.contains("force") && core::truthy(body["force"]);
  answer_start(h, [&] { return manager().switch_model(model, quant, 180, force); });
}

void llm_stop(http::Handler& h) {
  manager().stop();
  h._send(200, json{{"status", "stopped"}});
}

void pytorch_save(http::Handler& h) {
  const json body = h._json_body();
  const bool force = body.contains("force") && core::truthy(body["force"]);
  h._send(200, manager().save_settings(body_text(body, "model"), body_quant(body), force));
}

void llamacpp_start(http::Handler& h) {
  const json body = h._json_body();
  const std::string model = body_text(body, "model");
  if (model.empty()) {
    h._send_error(400, "缺少 GGUF 模型", "Missing GGUF model");
    return;
  }
  const json params = _llama_params(body);
  answer_start(h, [&] { return llama_manager().start(model, params, 900); });
}

void llamacpp_stop(http::Handler& h) {
  llama_manager().stop();
  h._send(200, json{{"status", "stopped"}});
}

void llamacpp_save(http::Handler& h) {
  const json body = h._json_body();
  h._send(200, llama_manager().save_settings(body_text(body, "model"), _llama_params(body)));
}

void llm_config(http::Handler& h) {
  const json body = h._json_body();
  PytorchServerManager& m = manager();
  if (body.contains("idle_unload_sec")) {
    const json& v = body["idle_unload_sec"];
    if (v.is_null()) {
      m.set_idle_limit_sec(0);
    } else if (v.is_number()) {
      m.set_idle_limit_sec(v.get<double>());
    } else if (v.is_string()) {
      try {
        m.set_idle_limit_sec(core::parse_float(v.get<std::string>()));
      } catch (const std::exception&) {
        // not a number: the limit stays
      }
    }
  }
  h._send(200, json{{"ok", true}, {"idle_unload_sec", m.idle_limit_sec()}});
}

}  // namespace

void register_routes(http::RouteTable& routes) {
  routes.set_handler("GET", "/api/llm/status", llm_status);
  routes.set_handler("POST", "/api/llm/switch", llm_switch);
  routes.set_handler("POST", "/api/llm/stop", llm_stop);
  routes.set_handler("POST", "/api/llm/pytorch/save", pytorch_save);
  routes.set_handler("POST", "/api/llm/llamacpp/start", llamacpp_start);
  routes.set_handler("POST", "/api/llm/llamacpp/stop", llamacpp_stop);
  routes.set_handler("POST", "/api/llm/llamacpp/save", llamacpp_save);
  routes.set_handler("POST", "/api/llm/config", llm_config);
}

}  // namespace kb::backends
