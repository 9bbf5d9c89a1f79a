/*
 * Settles which address, key and model to try, sends one tiny chat request with them and turns the
 * outcome into an HTTP status and a JSON answer. Values in the request win over the saved
 * settings. A missing key is answered with 400 before anything is sent; once the call is made,
 * success and failure both come back as 200 and differ in "ok".
 */
#include "backends/cloud_test.h"

#include "backends/hub_client.h"
#include "backends/request_fields.h"
#include "core/text.h"
#include "llm/client.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

constexpr const char* kHint404 =
    "(404 通常是端點路徑不對:OpenAI 相容要含 /v1;Gemini 原生要用 …/v1beta 這個根,模型另填在「模型」欄)";

}  // namespace

std::string redact(const std::string& text, const std::string& secret) {
  // An empty search text names nothing to replace, so the text goes back unchanged.
  if (secret.empty()) return text;
  return core::replace_all(text, secret, "***");
}

CloudTestAnswer cloud_test(const json& body, const std::function<std::string(const std::exception&)>& err,
                           const std::string& no_key) {
  const auto s = settings::current();
  std::string base = body_text(body, "base_url");
  std::string key = body_text(body, "api_key");
  std::string model = body_text(body, "model");
  if (base.empty()) base = s->cloud_api_base_url;
  if (model.empty()) model = s->cloud_api_model;
  // The saved key is only ever sent where it was saved for.
  if (key.empty() && !s->cloud_api_key.empty()) {
    const std::string saved_origin = origin_of(s->cloud_api_base_url);
    // Two addresses without an origin would compare equal, so an empty saved origin is ruled out
    // first.
    if (!saved_origin.empty() && origin_of(base) == saved_origin) key = s->cloud_api_key;
  }
  if (key.empty()) return {400, json{{"ok", false}, {"error", no_key}}};

  const std::string provider = llm::_provider_for(base);
  std::string call_url, shown_url;
  if (provider == "gemini") {
    call_url = base;
    while (!call_url.empty() && call_url.back() == '/') call_url.pop_back();
    // The client gets just the trimmed root; the full path is built for display.
    shown_url = call_url + "/models/" + model + ":generateContent";
  } else {
    call_url = shown_url = llm::chat_completions_url(base);
  }
  try {
    llm::CallOptions o;
    o.max_tokens = 5;
    o.url = call_url;
    o.key = key;
    o.model = model;
    const auto result = llm::call_llm("You are a health check.", "Reply with the single word: OK", o);
    // The key is masked before the cut, since a key cut in half would no longer match and part of
    // it would show.
    return {200, json{{"ok", true},
                      {"model", model},
                      {"url", shown_url},
                      {"provider", provider},
                      {"reply", core::cp_prefix(redact(core::trim(result.content), key), 60)}}};
  } catch (const llm::LlmError& e) {
    if (e.kind() == llm::LlmError::Kind::kHttpStatus) {
      const std::string excerpt = core::to_valid_utf8(e.body_excerpt());
      // The server's own error text says more than the status reason, which stands in when the
      // body is empty.
      const std::string detail = excerpt.empty() ? e.reason() : core::cp_prefix(redact(excerpt, key), 200);
      const std::string hint = e.http_status() == 404 ? kHint404 : "";
      const std::string text = "HTTP " + std::to_string(e.http_status()) + ":" + detail + " " + hint;
      return {200, json{{"ok", false}, {"url", shown_url}, {"error", redact(text, key)}}};
    }
    return {200, json{{"ok", false}, {"url", shown_url}, {"error", core::cp_prefix(redact(err(e), key), 200)}}};
  } catch (const std::exception& e) {
    return {200, json{{"ok", false}, {"url", shown_url}, {"error", core::cp_prefix(redact(err(e), key), 200)}}};
  }
}

}  // namespace kb::backends
