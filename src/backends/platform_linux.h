// The Linux host and GPU probes: physical and committable memory from /proc/meminfo, the
// CPU model, the amdgpu card's sysfs counters (VRAM and GTT), the GPU's name as llama.cpp
// lists it, the Vulkan driver manifests, whether this process may open the GPU's render
// node, the amdgpu driver version and the ROCm folder with the gfx target.
//
// Every probe reads files below a root folder (default "/"), so a fixture folder stands in
// for a machine: /proc, /sys, /dev, the library folders, the Vulkan manifest folders and
// /opt/rocm, manifest library paths included, are all looked up under it. No probe raises
// and none starts a child except gpu_name. A PlatformLinux holds only its root and may be
// shared by threads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace kb::backends {

namespace fs = std::filesystem;

class PlatformLinux {
 public:
  explicit PlatformLinux(fs::path root = "/") : root_(std::move(root)) {}

  static bool available();

  // {total_gb, avail_gb, load_pct} or null without MemTotal.
  json phys_mem() const;
  // MemAvailable in GB, or null.
  json commit_avail_gb() const;
  // The "model name" of /proc/cpuinfo, or null.
  json cpu_model() const;
  // The device folder of the first DRM card that has mem_info_vram_total.
  std::optional<fs::path> gpu_card() const;
  // {util_pct, dedicated_used_gb, dedicated_total_gb, shared_used_gb, shared_total_gb}, or
  // null when the card has neither VRAM nor GTT.
  json gpu_stats() const;
  // VRAM plus GTT total in GB, or null without statistics.
  json gpu_total_gb() const;
  // The Vulkan driver record, preferring a manifest whose name holds `prefer`; null
  // without the loader or a usable manifest.
  json vulkan_runtime(const std::string& prefer = "radeon") const;
  // {ok, device, reason, hint}.
  json gpu_device_access() const;
  json amdgpu_driver_version() const;
  // {runtime "ROCm", version, driver (the gfx target), detail}, or null.
  json rocm_runtime() const;
  json gfx_target() const;

  // The path of an absolute system path below the root.
  fs::path at(const std::string& system_path) const;

 private:
  fs::path root_;
};

// "gfx" and the encoded major in decimal, minor and step in hexadecimal (110501 gives
// "gfx1151", 90010 "gfx90a").
std::string gfx_target_name(long long version);

// The first "Vulkan<n>: <name> (" line of llama-server's --list-devices output.
std::optional<std::string> parse_list_devices(const std::string& output);

// Runs the executable the finder gives with --list-devices (10 s) and reads the name.
std::optional<std::string> gpu_name(const std::function<std::optional<fs::path>()>& find_bin);

// Bytes as GB of 2^30, rounded to `digits` decimals.
double gib(double bytes, int digits = 1);

}  // namespace kb::backends
