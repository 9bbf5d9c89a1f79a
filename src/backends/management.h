// Backend management as one piece: the one PytorchServerManager and the one
// LlamaCppManager of the process (created on first use, each reading its saved settings),
// the cloud backend's status record, the combined status of GET /api/llm/status, and the
// seams through which the LLM client, the status view, the chat and the start-up reach the
// managers.
//
// The managers live for the whole process; the accessors are safe from any thread.
#pragma once

#include <memory>

#include "backends/downloads.h"
#include "backends/host_probes.h"
#include "backends/llamacpp_manager.h"
#include "backends/model_store.h"
#include "backends/pytorch_manager.h"
#include "core/json.h"

namespace kb::backends {

// The first call of either loads backend management: both managers (PyTorch first), then
// the "warm-caches" thread that runs the three slow host probes once.
PytorchServerManager& manager();
LlamaCppManager& llama_manager();
// The one download record of the process and the model store, wired to the managers'
// running models and the running download.
Downloads& downloads();
// Made at each call, so MODEL_DIR is read at each use.
ModelStore model_store();

// The process-wide host probes (their caches), reading the host below KB_HOST_ROOT (default
// "/"), with the llama.cpp manager's executable search.
HostProbes& host_probes();
// The GPU memory pool of this machine (KB_GPU_MEMORY_GB read at each use).
json gpu_pool();
// The answer of GET /api/llm/recommended.
json recommended();

// The cloud backend's BackendStatus, computed without any request to the service.
json cloud_status();

// {llamacpp, pytorch, cloud, download, memory, gpu, roles, system}: the two local health
// probes run side by side first (at most 1 s each), so the records read them from the
// managers' caches; `system` (the host record) only when asked for.
json combined_status(bool include_system);

// Fills the seams: the chat-model label, the status view's backend records, the chat's
// activity mark and the idle-unload loop. Call once from main, before serving.
void install();

}  // namespace kb::backends
