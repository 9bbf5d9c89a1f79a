/*
 * Answers whether a model server is up, how its slots stand, and which backend and model label a
 * chat gets. Local servers are probed over HTTP, while a cloud backend is judged from settings
 * alone. The slot readers go through fetch_small_json, and _pick_chat_backend builds on
 * healthcheck. The one state kept here is the locked set of roots that note_shared_cache fills and
 * served_slots reads. Failures inside the probes come back as false or nothing.
 */
#include "llm/health.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "llm/backend_manager.h"
#include "llm/endpoints.h"
#include "llm/small_json.h"
#include "settings/config.h"

namespace kb::llm {

namespace {

std::string root_of(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

bool healthcheck(const std::optional<std::string>& url) {
  try {
    std::string probe;
    if (url) {
      probe = *url;
    } else {
      const auto s = settings::current();
      // A key in the settings is enough here, so true does not mean the cloud service was reached.
      if (s->llm_build_backend == "cloud") return !s->cloud_api_key.empty();
      probe = root_of(s->llm_build_backend == "pytorch" ? s->pytorch_llm_url : s->llm_server_url) + "/health";
    }
    core::HttpRequest req;
    req.url = probe;
    req.step_timeout = HEALTH_TIMEOUT;
    // Only the status matters; a large or endless body is not read.
    auto r = core::http_request(req, [](const core::HttpHead&) { return false; }, nullptr);
    return r.head.status == 200;
  } catch (...) {
    // A failed settings read, connection or timeout all count as down.
    return false;
  }
}

namespace {

std::mutex shared_mutex;
// Roots are only added, so a server once noted counts as sharing until the process ends.
std::set<std::string> shared_roots;  // guarded by shared_mutex

}  // namespace

void note_shared_cache(const std::string& root) {
  std::lock_guard lock(shared_mutex);
  shared_roots.insert(root_of(root));
}

std::optional<ServedSlots> served_slots(const std::string& root, double timeout) {
  try {
    const auto props = fetch_small_json({.root = root, .route = "/props", .step_timeout = timeout, .max_bytes = 1 << 20});
    if (!props || !props->is_object()) return std::nullopt;
    const auto settings = props->find("default_generation_settings");
    if (settings == props->end() || !settings->is_object()) return std::nullopt;
    const auto n_ctx = settings->find("n_ctx");
    // The context size is the one required value: without a positive integer the whole result is
    // nothing, whatever the slot count says.
    if (n_ctx == settings->end() || !n_ctx->is_number_integer() || n_ctx->get<int64_t>() <= 0) return std::nullopt;
    ServedSlots out;
    out.n_ctx = n_ctx->get<int64_t>();
    if (const auto slots = props->find("total_slots"); slots != props->end()) {
      // A count that is not a whole number, or is below 1, becomes 1.
      out.total_slots = std::max<int64_t>(1, core::whole_number(*slots).value_or(1));
    }
    // Four is what the server picks by itself, with one cache for all of them.
    out.shared = out.total_slots == 4;
    // A single slot has nobody to share with, so only other counts need the lookup. With 2 slots,
    // shared turns true once note_shared_cache has recorded this root.
    if (!out.shared && out.total_slots > 1) {
      std::lock_guard lock(shared_mutex);
      out.shared = shared_roots.count(root_of(root)) > 0;
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<int> busy_slots(const std::string& root, double timeout) {
  try {
    const auto slots = fetch_small_json({.root = root, .route = "/slots", .step_timeout = timeout, .max_bytes = 1 << 22});
    if (!slots || !slots->is_array()) return std::nullopt;
    int busy = 0;
    for (const auto& slot : *slots) {
      // A slot without the flag counts as idle.
      if (slot.is_object() && slot.value("is_processing", false) == true) ++busy;
    }
    return busy;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<int64_t> served_slot_context(const std::string& root, double timeout) {
  const auto slots = served_slots(root, timeout);
  if (!slots) return std::nullopt;
  return slots->n_ctx;
}

ChatTarget _pick_chat_backend() {
  try {
    const auto s = settings::current();
    const std::optional<LlmTarget> cloud = _cloud_chat_target();
    // The configured kind goes first and is not repeated: "llamacpp" gives llamacpp, pytorch,
    // cloud. An unknown configured kind matches neither branch below and is passed over.
    std::vector<std::string> order{s->llm_chat_backend};
    for (const char* kind : {"pytorch", "llamacpp", "cloud"}) {
      if (kind != s->llm_chat_backend) order.emplace_back(kind);
    }
    for (const auto& kind : order) {
      if (kind == "cloud") {
        // Taken without a probe, and passed over when no cloud target is set up.
        if (cloud) return {cloud->url, "cloud", cloud->key, cloud->model};
      } else if (kind == "pytorch" || kind == "llamacpp") {
        const std::string root = root_of(kind == "pytorch" ? s->pytorch_llm_url : s->llm_server_url);
        // Probes run one after another, so each local server that does not respond delays the
        // choice by its own timeout.
        if (healthcheck(root + "/health")) return {root + "/v1/chat/completions", kind, std::nullopt, std::nullopt};
      }
    }
  } catch (...) {
  }
  return {};
}

std::string model_display_name(const std::string& name) {
  // Trailing separators go first so that "/models/qwen/" still yields "qwen"; a lone "/" is kept
  // and later returned unchanged.
  std::string s = name;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const size_t cut = s.find_last_of("/\\");
  if (cut == std::string::npos) return name;
  const std::string leaf = s.substr(cut + 1);
  const bool drive = s.size() > 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
                     (s[2] == '/' || s[2] == '\\');
  // A slash alone does not make a path, since names like "org/model" contain one and must stay
  // whole. "/models/q.gguf", "C:/m/q" and "org/q.GGUF" are cut to their last part.
  const bool path = s[0] == '/' || s[0] == '\\' || s[0] == '~' || s.starts_with("./") || s.starts_with("../") ||
                    drive || s.find('\\') != std::string::npos || core::ascii_lower(leaf).ends_with(".gguf");
  return path && !leaf.empty() ? leaf : name;
}

std::string _chat_model_label(const std::string& kind, const std::string& cloud_model) {
  try {
    if (kind == "cloud") return cloud_model;
    auto manager = backend_manager(kind == "llamacpp" ? "llamacpp" : "pytorch");
    if (!manager) return "";
    // The running model wins over the saved one, which may differ from what is loaded.
    if (auto running = manager->running_model(); running && !running->empty()) return model_display_name(*running);
    if (auto saved = manager->saved_model()) return model_display_name(*saved);
  } catch (...) {
  }
  return "";
}

}  // namespace kb::llm
