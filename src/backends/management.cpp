#include "backends/management.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chat/chat.h"
#include "http/server.h"
#include "ingest/status.h"
#include "llm/backend_manager.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

std::shared_ptr<PytorchServerManager> pytorch_ptr() {
  static std::shared_ptr<PytorchServerManager> m = [] {
    auto made = std::make_shared<PytorchServerManager>();
    llm::register_backend_manager("pytorch", made);
    return made;
  }();
  return m;
}

std::shared_ptr<LlamaCppManager> llama_ptr() {
  static std::shared_ptr<LlamaCppManager> m = [] {
    pytorch_ptr();  // the PyTorch manager is always made first
    auto made = std::make_shared<LlamaCppManager>();
    llm::register_backend_manager("llamacpp", made);
    return made;
  }();
  return m;
}

// Runs both probes on threads of their own and waits for each at most 1 s; a probe that
// takes longer goes on and lands in its cache later.
void warm_health_probes() {
  struct Done {
    std::mutex mutex;  // guards the two flags
    std::condition_variable cv;
    bool pytorch = false, llama = false;
  };
  auto done = std::make_shared<Done>();
  auto pm = pytorch_ptr();
  auto lm = llama_ptr();
  std::thread([done, pm] {
    pm->is_healthy();
    std::lock_guard lock(done->mutex);
    done->pytorch = true;
    done->cv.notify_all();
  }).detach();
  std::thread([done, lm] {
    lm->is_healthy();
    std::lock_guard lock(done->mutex);
    done->llama = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, std::chrono::seconds(1), [&] { return done->pytorch; });
  done->cv.wait_for(lock, std::chrono::seconds(1), [&] { return done->llama; });
}

}  // namespace

PytorchServerManager& manager() { return *pytorch_ptr(); }
LlamaCppManager& llama_manager() { return *llama_ptr(); }

Downloads& downloads() {
  static Downloads d;
  return d;
}

ModelStore model_store() {
  return ModelStore(ModelStoreSeams{
      settings::current()->model_dir,
      [] { return llama_manager()._gguf_roots(); },
      [] { return manager().running_model(); },
      [] { return llama_manager().running_model(); },
      [] { return downloads().downloading_pytorch(); },
      [] { return downloads().downloading_gguf(); },
  });
}

json cloud_status() {
  const auto s = settings::current();
  const bool has_key = !s->cloud_api_key.empty();
  const bool build = s->llm_build_backend == "cloud";
  const bool chat = s->llm_chat_backend == "cloud";
  std::string role;
  if (build) role = "建立知識庫";
  if (chat) role += role.empty() ? "詢問助手" : "、詢問助手";
  if (role.empty()) role = has_key ? "已設定(備援)" : "未設定";
  return json{{"backend", "cloud"},
              {"healthy", has_key},
              {"url", s->cloud_api_base_url},
              {"model", s->cloud_api_model},
              {"role", role},
              {"managed", false},
              {"active", has_key && (build || chat)},
              {"has_key", has_key},
              {"enabled", settings::backend_enabled("cloud")},
              {"use_for_build", build},
              {"use_for_chat", chat}};
}

json combined_status(bool include_system) {
  (void)include_system;  // the host record joins with the host probes
  warm_health_probes();
  json out = json::object();
  out["llamacpp"] = llama_manager().status();
  out["pytorch"] = manager().status();
  out["cloud"] = cloud_status();
  out["download"] = downloads().download_status();
  out["roles"] = settings::backend_roles();
  return out;
}

void install() {
  ingest::set_backend_status_source([] { return json::array({manager().status(), llama_manager().status()}); });
  chat::set_chat_activity_hook([](const std::string& kind, bool in_flight) {
    PytorchServerManager& m = manager();
    m.touch();
    if (kind == "pytorch") m.chat_in_flight(in_flight);
  });
  http::startup_hooks().workers.pytorch_idle_loop = [] { manager().pytorch_idle_loop(); };
}

}  // namespace kb::backends
