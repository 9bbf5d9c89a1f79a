#include "ocr/routes.h"

#include <cstdio>

#include "core/errors.h"
#include "core/json.h"
#include "ocr/ocr_config.h"

namespace kb::ocr {

void handle_get_ocr_model(http::Handler& h) {
  const std::string lang = h._ui_lang();
  const Resolution r = resolve(lang);
  json body = r.to_json();
  json choices = json::array();
  for (const auto& c : CHOICES) {
    json item = json::object();
    item["id"] = c.id;
    item["label"] = label(c.id, lang);
    item["detail"] = detail(c.id, lang);
    const auto it = r.available.find(c.id);
    item["available"] = it != r.available.end() && it->second;
    choices.push_back(std::move(item));
  }
  body["choices"] = std::move(choices);
  h._send(200, body);
}

void handle_post_ocr_model(http::Handler& h) {
  const json body = h._json_body();
  std::string value;
  if (const auto it = body.find("model_type"); it != body.end() && !it->is_null()) {
    value = it->is_string() ? it->get<std::string>() : core::dump_compact(*it);
  }
  Resolution r;
  try {
    r = save(value);
  } catch (const core::ValueError& e) {
    json err = json::object();
    err["error"] = e.what();
    h._send(400, err);
    return;
  }
  std::string line = "  [ocr] 模型改為 " + r.model_type;
  if (r.fell_back) line += "(要求 " + r.requested + ",已退回)";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  h._send(200, r.to_json());
}

void register_routes(http::RouteTable& table) {
  table.set_handler("GET", "/api/ocr-model", handle_get_ocr_model);
  table.set_handler("POST", "/api/ocr-model", handle_post_ocr_model);
}

}  // namespace kb::ocr
