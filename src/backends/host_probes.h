// The host record the dashboard shows and the recommendations judge by: operating system,
// CPU, GPUs and their memory in use, physical and committable memory, the disk used by the
// model folders, the delivered llama.cpp build and the installed GPU compute runtime.
//
// No probe raises: what cannot be read is null (or an empty list) and the rest goes on.
// Slow probes are cached in the HostProbes object: the static part, the llama.cpp build
// and the GPU runtime once; the GPU statistics 5 s after a success, with no new attempt
// for 60 s after a failure; the model disk use 30 s after a success. cache_mutex_ guards
// every cached value and its time; a probe runs outside the lock, so two simultaneous
// first calls may both compute, and the later store stays.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backends/platform_linux.h"
#include "core/json.h"

namespace kb::backends {

struct HostProbeOptions {
  fs::path root = "/";                                      // where the Linux probes read
  std::function<double()> clock;                            // monotonic seconds; steady clock when empty
  std::function<fs::path()> model_dir;                      // MODEL_DIR at each use
  std::function<std::optional<fs::path>()> find_llama_bin;  // the llama-server search
};

class HostProbes {
 public:
  explicit HostProbes(HostProbeOptions options = {});

  // {os, os_generic, cpu, cpu_cores, gpu, server_runtime, ram, commit_avail_gb, gpu_stats,
  // models_disk, llama, gpu_runtime}.
  json system_info();
  json available_commit_gb();
  json _phys_mem();
  json _static_specs();
  json _gpu_stats();
  json _models_disk();
  json llama_build();
  json gpu_runtime();

  const PlatformLinux& linux_probes() const { return linux_; }

 private:
  double now() const;
  json compute_static() const;
  json compute_gpu_runtime();
  json compute_llama_build() const;
  json compute_models_disk() const;

  HostProbeOptions options_;
  PlatformLinux linux_;

  std::mutex cache_mutex_;  // guards everything below
  std::optional<json> static_, llama_, runtime_;
  std::optional<json> stats_;
  double stats_at_ = 0;
  std::optional<double> stats_failed_at_;
  std::optional<json> disk_;
  double disk_at_ = 0;
};

// The version text of what runs the server: compiler and HTTP client library.
std::string server_runtime();

}  // namespace kb::backends
