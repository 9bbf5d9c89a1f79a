/*
 * Answers the web requests about the OCR model setting and the OCR test tool. The handlers take
 * their input from the Handler, leave the work to resolve, save or engine_module, and send JSON
 * back, with a 400 reply for input that is refused. register_routes ties each function to its
 * method and path.
 */
#include "ocr/routes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "ocr/engine_module.h"
#include "ocr/model_facts.h"
#include "ocr/ocr_config.h"
#include "ocr/ocr_test.h"

namespace kb::ocr {

// Starts from the resolved choice's own JSON and adds to it, so the fields of to_json stay at the
// top level beside choices, installed and effect.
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
    // A choice that the map does not list counts as unavailable.
    item["available"] = it != r.available.end() && it->second;
    item["installed"] = model_facts(c.id, lang);
    choices.push_back(std::move(item));
  }
  body["choices"] = std::move(choices);
  body["installed"] = model_facts(r.model_type, lang);
  // What the choice does and what reads the pages, so the setting is never a silent no-op.
  body["effect"] = choice_effect(body["installed"], lang);
  h._send(200, body);
}

// A missing or null model_type reaches save as an empty string and a value of another type as its
// JSON text, so the number 5 becomes the text 5. Only core::ValueError turns into a 400 reply
// here; other exceptions leave the handler.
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
    err["error"] = core::hide_paths(e.what());
    h._send(400, err);
    return;
  }
  std::string line = "  [ocr] 模型改為 " + r.model_type;
  if (r.fell_back) line += "(要求 " + r.requested + ",已退回)";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, since standard output is buffered when it goes to a file or pipe and the line
  // would show up late.
  std::fflush(stdout);
  h._send(200, r.to_json());
}

namespace {

// The dpi field: 200 when missing, empty or not a whole number, then clamped to 72..400.
int test_dpi(const std::map<std::string, std::string>& fields) {
  int dpi = 200;
  if (const auto it = fields.find("dpi"); it != fields.end()) {
    try {
      const int64_t v = core::parse_int(core::trim(it->second));
      // The clamp works on 64 bits before the cast, so 5000000000 becomes 400 and not a truncated
      // int; 30 becomes 72.
      dpi = static_cast<int>(std::clamp<int64_t>(v, 72, 400));
    } catch (const std::exception&) {
      dpi = 200;
    }
  }
  return std::clamp(dpi, 72, 400);
}

// Cuts the namespaces off: kb::core::ValueError gives ValueError, and a name without :: stays
// whole.
std::string short_type(const std::exception& e) {
  const std::string name = core::type_name(e);
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace

void handle_ocr_test(http::Handler& h) {
  const std::string ctype = h.header("Content-Type");
  const auto boundary = h._multipart_boundary();
  // Checked before the body is read, so a request of the wrong kind is refused without taking in
  // the upload.
  if (!core::contains(ctype, "multipart/form-data") || !boundary) {
    h._send_error(400, "需要 multipart/form-data", "multipart/form-data required");
    return;
  }
  const std::string body = h._read_body(http::upload_limit());
  const http::MultipartForm form = h._parse_multipart_full(body, *boundary);
  // Browsers send a file part with an empty name when no file was chosen, so that counts as no
  // file. Further files after the first are ignored.
  if (form.files.empty() || form.files.front().first.empty()) {
    h._send_error(400, "沒有收到檔案", "No file received");
    return;
  }
  const auto& [filename, data] = form.files.front();
  const int dpi = test_dpi(form.fields);
  std::string model;
  if (const auto it = form.fields.find("model"); it != form.fields.end()) model = core::trim(it->second);
  json result;
  try {
    result = engine_module().test(filename, data, model, dpi, MAX_PAGES, h._ui_lang());
  } catch (const core::BiError& e) {
    // BiError carries a text for the user, so it goes out without the type name that other
    // exceptions get below.
    h._send(400, json{{"error", h._err(e)}});
    return;
  } catch (const std::exception& e) {
    json err = json::object();
    err["error"] = short_type(e) + ": " + core::hide_paths(e.what());
    h._send(400, err);
    return;
  }
  h._send(200, result);
}

void handle_ocr_compare(http::Handler& h) {
  const json body = h._json_body(http::BadJson::kEmptyObject);
  auto text_of = [&](const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : core::dump_compact(*it);
  };
  json result;
  try {
    result = engine_module().compare(text_of("recognised"), text_of("truth"));
  } catch (const core::BiError& e) {
    h._send(400, json{{"error", h._err(e)}});
    return;
  }
  if (result.contains("diffs")) {
    for (json& d : result["diffs"]) {
      // Copied because the field is overwritten below and the comparisons must see the engine's
      // word, not the label. Kinds other than these three pass unchanged.
      const std::string kind = d["kind"].get<std::string>();
      if (kind == "replace") d["kind"] = h._m("辨識錯", "Wrong");
      if (kind == "delete") d["kind"] = h._m("漏辨識", "Missed");
      if (kind == "insert") d["kind"] = h._m("多辨識", "Extra");
    }
  }
  h._send(200, result);
}

void register_routes(http::RouteTable& table) {
  table.set_handler("POST", "/api/ocr-test", handle_ocr_test);
  table.set_handler("POST", "/api/ocr-compare", handle_ocr_compare);
  table.set_handler("GET", "/api/ocr-model", handle_get_ocr_model);
  table.set_handler("POST", "/api/ocr-model", handle_post_ocr_model);
}

}  // namespace kb::ocr
