/*
 * Turns HTTP requests under /api/llm into calls on the backend managers, the settings and the
 * model store, and their results into JSON replies. A handler reads the body or query, refuses
 * missing fields where it checks them, makes its call and sends one reply. The answer_ helpers
 * take that call as a lambda and map what it throws to a status, so routes of one kind fail alike.
 * The handlers keep no state between requests; whatever lasts sits behind manager(),
 * llama_manager(), downloads(), model_store() and the settings functions. register_routes is the
 * way in, since the handlers are local to this file.
 */
#include "backends/routes.h"

#include <algorithm>
#include <cmath>

#include "backends/cloud_test.h"
#include "backends/management.h"
#include "backends/request_fields.h"
#include "core/errors.h"
#include "core/text.h"
#include "http/handler.h"
#include "http/route_table.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

// A start's outcome: 200 with the ready record, 404 for a missing model, 500 for a failed
// start or a time-out.
template <typename Start>
void answer_start(http::Handler& h, Start&& start) {
  // Declared outside the try so that the 200 is sent after it: an exception thrown while sending
  // is then not answered with a second reply. Exceptions of types not caught here pass on to the
  // caller.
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

// Every text in a value with its folder paths hidden (core::hide_paths).
json without_paths(const json& value) {
  // Only values are rewritten; object keys stay as they are, and numbers, booleans and null come
  // back unchanged. Arrays and objects are walked to any depth on a copy, so the caller's value is
  // not altered.
  if (value.is_string()) return core::hide_paths(value.get<std::string>());
  if (!value.is_array() && !value.is_object()) return value;
  json out = value;
  for (auto& element : out) element = without_paths(element);
  return out;
}

// A "light" parameter with any value but "0" or "false" asks for the light status: light=1 calls
// combined_status(false), while light=0 or no parameter calls combined_status(true).
void llm_status(http::Handler& h) {
  const auto light = h._query("light");
  const bool light_mode = light && *light != "0" && *light != "false";
  json status = combined_status(!light_mode);
  // Every signed-in user reads the status: only an administrator sees where files are.
  const auto viewer = h._viewer();
  // A request with no known viewer is treated like a non-administrator, so the paths are shown
  // only when the role is exactly "admin".
  if (!viewer || core::get_string(*viewer, "role") != "admin") status = without_paths(status);
  h._send(200, status);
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
  // Capturing by reference holds because answer_start runs the lambda before it returns, while
  // model, quant and force are still alive.
  answer_start(h, [&] { return manager().switch_model(model, quant, 180, force); });
}

// The reply goes out only after stop() has returned; an exception from it leaves this handler and
// no "stopped" is sent.
void llm_stop(http::Handler& h) {
  manager().stop();
  h._send(200, json{{"status", "stopped"}});
}

// 500 for settings in force until the server stops but not on disk: the caller must not
// think they were kept.
void send_unsaved(http::Handler& h, json answer, const std::string& why) {
  // The error is added to whatever the caller passed in, so a client can get the settings now in
  // force and the reason they were not written in one reply.
  answer["error"] = h._m("設定無法寫入設定檔,伺服器重新啟動後就會遺失:" + why,
                         "The settings could not be written to the settings file and are lost when the server restarts: " + why);
  h._send(500, answer);
}

// A settings save answered 200 with what it kept, or 500 with why it could not be written.
template <typename Save>
void answer_save(http::Handler& h, Save&& save) {
  // On failure there is no saved value to show, so the 500 carries an object with the error alone.
  json saved;
  try {
    saved = save();
  } catch (const std::exception& e) {
    send_unsaved(h, json::object(), h._err(e));
    return;
  }
  h._send(200, saved);
}

// Unlike a switch, a save does not refuse an empty model here; the value goes to save_settings as
// body_text gives it.
void pytorch_save(http::Handler& h) {
  const json body = h._json_body();
  const bool force = body.contains("force") && core::truthy(body["force"]);
  answer_save(h, [&] { return manager().save_settings(body_text(body, "model"), body_quant(body), force); });
}

// The model is checked and the parameters are built before answer_start, so only what start()
// throws is mapped to 404 or 500.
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
  answer_save(h, [&] { return llama_manager().save_settings(body_text(body, "model"), _llama_params(body)); });
}

// Accepts the idle limit as a number, as numeric text or as null. A value of another type, or text
// that does not parse, changes nothing and is still answered with ok.
void llm_config(http::Handler& h) {
  const json body = h._json_body();
  PytorchServerManager& m = manager();
  if (body.contains("idle_unload_sec")) {
    const json& v = body["idle_unload_sec"];
    // Null sets the limit to 0; leaving the field out keeps the current limit.
    if (v.is_null()) {
      m.set_idle_limit_sec(0);
    } else if (v.is_number() && std::isfinite(v.get<double>())) {
      m.set_idle_limit_sec(v.get<double>());
    } else if (v.is_string()) {
      try {
        m.set_idle_limit_sec(core::parse_float(v.get<std::string>()));
      } catch (const std::exception&) {
        // not a finite number ("nan", "inf", "1e999" included): the limit stays
      }
    }
  }
  // The limit is read back from the manager, so a client whose value was ignored sees the one
  // still in force.
  h._send(200, json{{"ok", true}, {"idle_unload_sec", m.idle_limit_sec()}});
}

// ---- cloud, roles and recommendations ------------------------------------------------

void recommended_route(http::Handler& h) { h._send(200, recommended()); }

void cloud_config_get(http::Handler& h) { h._send(200, settings::cloud_settings_public()); }

// A text field that sets a value only when it is a non-blank text.
std::optional<std::string> nonblank(const json& body, const char* key) {
  // A missing field, a non-text value and blank text all give nullopt, so callers need a single
  // test; "  abc " gives "abc".
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  std::string v = core::trim(body[key].get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

// Collects only the changes asked for: a blank or missing field puts no entry in updates, so a
// form sent with an empty key box does not ask for the key to be replaced.
void cloud_config_post(http::Handler& h) {
  const json body = h._json_body();
  json updates = json::object();
  if (auto v = nonblank(body, "base_url")) updates["cloud_api_base_url"] = *v;
  if (auto v = nonblank(body, "model")) updates["cloud_api_model"] = *v;
  // clear_key wins when the same body also holds an api_key. A blank api_key adds no entry, so
  // emptying the key takes this flag.
  if (http::Handler::_strict_flag(body, "clear_key")) {
    updates["cloud_api_key"] = "";
  } else if (auto v = nonblank(body, "api_key")) {
    updates["cloud_api_key"] = *v;
  }
  // These flags only point a role at the cloud; a false value adds no entry and does not move the
  // role back.
  if (body.contains("use_for_build") && core::truthy(body["use_for_build"])) updates["llm_build_backend"] = "cloud";
  if (body.contains("use_for_chat") && core::truthy(body["use_for_chat"])) updates["llm_chat_backend"] = "cloud";
  std::optional<std::string> write_error;
  json saved = settings::save_cloud_settings(updates, &write_error);
  // A failed write is reported through write_error rather than thrown, so the returned settings
  // are still at hand for the 500 reply.
  if (write_error) return send_unsaved(h, saved, *write_error);
  h._send(200, saved);
}

void cloud_test_route(http::Handler& h) {
  const json body = h._json_body();
  // cloud_test gets its error wording from this request's handler and picks the HTTP status
  // itself; the route passes both status and body on.
  const CloudTestAnswer a = cloud_test(
      body, [&](const std::exception& e) { return h._err(e); }, h._m("還沒有 API 金鑰", "No API key configured yet"));
  h._send(a.status, a.body);
}

void assign(http::Handler& h) {
  const json body = h._json_body();
  try {
    // assign_role is evaluated before _send is entered, so a ValueError from it is caught while
    // nothing has been sent yet.
    h._send(200, json{{"roles", settings::assign_role(body_text(body, "role"), body_text(body, "backend"))}});
  } catch (const core::ValueError& e) {
    h._send(400, json{{"error", e.what()}});
  }
}

void enable(http::Handler& h) {
  const json body = h._json_body();
  // A missing "enabled" counts as false, so such a request turns the backend off.
  const bool on = body.contains("enabled") && core::truthy(body["enabled"]);
  try {
    std::vector<std::string> list = settings::set_backend_enabled(body_text(body, "backend"), on);
    // Sorted so that the reply does not depend on the order in which the settings return the
    // names.
    std::sort(list.begin(), list.end());
    h._send(200, json{{"enabled", list}});
  } catch (const core::ValueError& e) {
    h._send(400, json{{"error", e.what()}});
  }
}

// ---- models and downloads -------------------------------------------------------------

void error_cut(http::Handler& h, int status, const std::exception& e, size_t chars) {
  h._send(status, json{{"error", core::cp_prefix(h._err(e), chars)}});
}

void llm_models(http::Handler& h) { h._send(200, json{{"models", model_store().list_models()}}); }

void gguf_models(http::Handler& h) {
  const ModelStore store = model_store();
  h._send(200, json{{"models", store.list_gguf_models()}, {"mmproj", store.list_mmproj()}});
}

void download_status(http::Handler& h) { h._send(200, downloads().download_status()); }

void llm_download(http::Handler& h) {
  const json body = h._json_body();
  const std::string repo = body_text(body, "repo_id");
  if (repo.empty()) {
    h._send_error(400, "缺少 repo_id", "Missing 'repo_id'");
    return;
  }
  try {
    h._send(200, downloads().start_download(repo, body_text(body, "token")));
  } catch (const core::BiValueError& e) {
    h._send_error(400, e);
  } catch (const core::BiRuntimeError& e) {
    h._send_error(400, e);
  }
}

// The GGUF routes: a refusal answers 400 with its text, any other failure (the hub's) 400
// with the text cut to `chars` characters.
template <typename Call>
void answer_gguf(http::Handler& h, size_t chars, Call&& call) {
  // Handlers are tried in order, so std::exception has to stay last: placed earlier it would also
  // take every type derived from it, and refusals would lose their own branch.
  json out;
  try {
    out = call();
  } catch (const core::BiValueError& e) {
    h._send_error(400, e);
    return;
  } catch (const core::BiRuntimeError& e) {
    h._send_error(400, e);
    return;
  } catch (const std::exception& e) {
    error_cut(h, 400, e, chars);
    return;
  }
  h._send(200, out);
}

// An empty repo_id is not checked here; it is passed on, and a refusal thrown by the call becomes
// a 400 through answer_gguf.
void gguf_list(http::Handler& h) {
  const json body = h._json_body();
  answer_gguf(h, 200, [&] {
    return json{{"files", downloads().list_gguf_repo_files(body_text(body, "repo_id", false), body_text(body, "token"))}};
  });
}

void gguf_download(http::Handler& h) {
  const json body = h._json_body();
  answer_gguf(h, 300, [&] {
    return downloads().start_gguf_download(body_text(body, "repo_id", false), body_text(body, "filename", false),
                                           body_text(body, "token"));
  });
}

// The status tells the kinds of failure apart: 400 for a bad value or a file that is not there (a
// start answers 404 for that), 409 for a BiRuntimeError, and 500 with the text cut to 200
// characters for the rest.
void model_delete(http::Handler& h) {
  const json body = h._json_body();
  json out;
  try {
    out = model_store().delete_model(body_text(body, "backend", false), body_text(body, "file", false));
  } catch (const core::BiValueError& e) {
    h._send_error(400, e);
    return;
  } catch (const core::BiFileNotFoundError& e) {
    h._send_error(400, e);
    return;
  } catch (const core::ValueError& e) {
    h._send_error(400, e);
    return;
  } catch (const core::BiRuntimeError& e) {
    h._send_error(409, e);
    return;
  } catch (const std::exception& e) {
    error_cut(h, 500, e, 200);
    return;
  }
  h._send(200, out);
}

}  // namespace

// Binds each method and path to its handler; a new handler cannot be reached until it has a line
// here.
void register_routes(http::RouteTable& routes) {
  routes.set_handler("GET", "/api/llm/status", llm_status);
  routes.set_handler("POST", "/api/llm/switch", llm_switch);
  routes.set_handler("POST", "/api/llm/stop", llm_stop);
  routes.set_handler("POST", "/api/llm/pytorch/save", pytorch_save);
  routes.set_handler("POST", "/api/llm/llamacpp/start", llamacpp_start);
  routes.set_handler("POST", "/api/llm/llamacpp/stop", llamacpp_stop);
  routes.set_handler("POST", "/api/llm/llamacpp/save", llamacpp_save);
  routes.set_handler("POST", "/api/llm/config", llm_config);
  routes.set_handler("GET", "/api/llm/recommended", recommended_route);
  routes.set_handler("GET", "/api/llm/cloud-config", cloud_config_get);
  routes.set_handler("POST", "/api/llm/cloud-config", cloud_config_post);
  routes.set_handler("POST", "/api/llm/cloud-test", cloud_test_route);
  routes.set_handler("POST", "/api/llm/assign", assign);
  routes.set_handler("POST", "/api/llm/enable", enable);
  routes.set_handler("GET", "/api/llm/models", llm_models);
  routes.set_handler("GET", "/api/llm/gguf-models", gguf_models);
  routes.set_handler("GET", "/api/llm/download-status", download_status);
  routes.set_handler("POST", "/api/llm/download", llm_download);
  routes.set_handler("POST", "/api/llm/gguf-list", gguf_list);
  routes.set_handler("POST", "/api/llm/gguf-download", gguf_download);
  routes.set_handler("POST", "/api/llm/model-delete", model_delete);
}

}  // namespace kb::backends
