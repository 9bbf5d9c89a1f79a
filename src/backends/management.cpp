/*
 * Creates the process-wide parts of backend management on first use, connects them through
 * callbacks and builds the status answers from them. Both local managers come into being together
 * in loaded(). The model store and the host probes receive lambdas instead of references, so a
 * manager is looked up when a callback runs and not when the object is built. install() only
 * registers hooks and loads nothing itself; its stopping hook asks g_loaded whether there is
 * something to shut down.
 */
#include "backends/management.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backends/recommended.h"
#include "chat/chat.h"
#include "http/server.h"
#include "ingest/status.h"
#include "llm/backend_manager.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

struct Loaded {
  std::shared_ptr<PytorchServerManager> pytorch;
  std::shared_ptr<LlamaCppManager> llama;
};

void start_warm_caches();

std::atomic<const Loaded*> g_loaded{nullptr};  // set once backend management is loaded

// Backend management, loaded on first use.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded made;
    made.pytorch = std::make_shared<PytorchServerManager>();
    llm::register_backend_manager("pytorch", made.pytorch);
    made.llama = std::make_shared<LlamaCppManager>();
    llm::register_backend_manager("llamacpp", made.llama);
    return made;
  }();
  g_loaded.store(&l);
  static std::once_flag warm;
  // Started after l is complete and not inside its initialiser, since the probes' executable
  // search goes through llama_manager() back into loaded().
  std::call_once(warm, start_warm_caches);
  return l;
}

std::shared_ptr<PytorchServerManager> pytorch_ptr() { return loaded().pytorch; }
std::shared_ptr<LlamaCppManager> llama_ptr() { return loaded().llama; }

// Runs the three slow host probes once, so the first dashboard visit finds them cached.
void start_warm_caches() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "warm-caches");
    // An exception leaving a thread function ends the program, so a failed probe must be caught
    // here.
    try {
      HostProbes& p = host_probes();
      p._static_specs();
      p._gpu_stats();
      p._models_disk();
    } catch (...) {
      // a failed warm-up leaves the caches to the first request
    }
  }).detach();
}

// Runs both probes on threads of their own and waits for each at most 1 s; a probe that
// takes longer goes on and lands in its cache later.
void warm_health_probes() {
  struct Done {
    std::mutex mutex;  // guards the two flags
    std::condition_variable cv;
    bool pytorch = false, llama = false;
  };
  // Owned by the threads as well as by this call, which may return on a time-out while a probe
  // still has to set its flag.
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
  // The predicate also covers a flag set before the wait begins. Probes of 0.3 s and 0.8 s end the
  // waiting after 0.8 s; if both hang, the two waits add up to 2 s.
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

// The model folder is fixed in the returned store, but the callbacks ask at the moment of use, so
// a model started between listing and deleting is still noticed.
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

HostProbes& host_probes() {
  // KB_HOST_ROOT is read only when the first call builds the static, and an empty value counts as
  // unset; the model folder is asked for again through its callback.
  static HostProbes probes(HostProbeOptions{
      fs::path(settings::env_text("KB_HOST_ROOT", "").empty() ? "/" : settings::env_text("KB_HOST_ROOT", "")),
      {},
      [] { return settings::current()->model_dir; },
      [] { return llama_manager()._find_llama_bin(); },
  });
  return probes;
}

namespace {

std::vector<std::string> static_gpu_names(HostProbes& p) {
  std::vector<std::string> names;
  const json specs = p._static_specs();
  for (const auto& g : specs.value("gpu", json::array()))
    if (g.is_object() && g.value("name", json()).is_string()) names.push_back(g["name"].get<std::string>());
  return names;
}

// An unknown total stays empty instead of becoming 0, which would read as a machine without
// memory.
std::optional<double> ram_total(const json& phys) {
  if (phys.is_object() && phys.value("total_gb", json()).is_number()) return phys["total_gb"].get<double>();
  return std::nullopt;
}

}  // namespace

json gpu_pool() {
  HostProbes& p = host_probes();
  return gpu_memory_pool(p._gpu_stats(), ram_total(p._phys_mem()), static_gpu_names(p), settings::env("KB_GPU_MEMORY_GB"));
}

json recommended() {
  const auto s = settings::current();
  const ModelStore store = model_store();
  RecommendedInputs in;
  in.catalogue = load_recommended(s->config_dir, s->project_root);
  in.pytorch_models = store.list_models();
  in.gguf_models = store.list_gguf_models();
  in.gguf_complete = store.gguf_complete_names();
  in.ram_total_gb = ram_total(host_probes().system_info().value("ram", json()));
  in.pool = gpu_pool();
  in.download = downloads().download_status();
  return recommended_payload(in);
}

json cloud_status() {
  const auto s = settings::current();
  // The key is not tried out: having one is enough for healthy, while active also needs build or
  // chat set to cloud.
  const bool has_key = !s->cloud_api_key.empty();
  const bool build = s->llm_build_backend == "cloud";
  const bool chat = s->llm_chat_backend == "cloud";
  std::string role;
  if (build) role = "建立知識庫";
  if (chat) role += role.empty() ? "詢問助手" : "、詢問助手";
  // Reached only when neither job uses the cloud; with both, the text is already "建立知識庫、詢問助手".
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
  warm_health_probes();
  json out = json::object();
  out["llamacpp"] = llama_manager().status();
  out["pytorch"] = manager().status();
  out["cloud"] = cloud_status();
  out["download"] = downloads().download_status();
  out["memory"] = json{{"available_commit_gb", host_probes().available_commit_gb()}};
  out["gpu"] = gpu_pool();
  out["roles"] = settings::backend_roles();
  if (include_system) out["system"] = host_probes().system_info();
  return out;
}

void install() {
  ingest::set_backend_status_source([] { return json::array({manager().status(), llama_manager().status()}); });
  chat::set_chat_activity_hook([](const std::string& kind, bool in_flight) {
    PytorchServerManager& m = manager();
    // A chat of whatever kind counts as activity, but only a pytorch chat is also tracked as in
    // flight.
    m.touch();
    if (kind == "pytorch") m.chat_in_flight(in_flight);
  });
  http::startup_hooks().workers.pytorch_idle_loop = [] { manager().pytorch_idle_loop(); };
  // A model server started here never outlives the program; nothing is loaded for this.
  http::startup_hooks().stopping.push_back([] {
    const Loaded* l = g_loaded.load();
    if (!l) return;
    // Both shutdowns run side by side, so their waits overlap instead of adding up, and the join
    // holds the hook until this one has ended too.
    std::thread llama([l] { l->llama->shutdown(); });
    l->pytorch->shutdown();
    llama.join();
  });
}

}  // namespace kb::backends
