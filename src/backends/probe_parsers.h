// Readers of the host probes' program outputs, portable so that recorded outputs test
// them on any system: the Windows PowerShell answers (static hardware facts, GPU
// counters), nvidia-smi, rocm-sdk, a ROCm folder's version, llama-server's --version and
// the back end and build of a llama.cpp folder. None of them raises.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::backends {

// Applies the static hardware script's JSON answer to the record {os, os_generic,
// cpu, cpu_cores, gpu, ...}: a non-empty cpu, non-zero cores and non-empty os replace
// theirs; the GPUs other than remote and virtual display adapters, with vram_gb only above
// 4.5 GB, replace gpu when any remain. An answer that does not parse changes nothing.
void apply_windows_static(const std::string& answer, json& record);

// The GPU counters script's answer as GPU statistics, or null when it does not parse.
json windows_gpu_stats(const std::string& answer);

// {vendor, runtime, version, driver} from nvidia-smi's output, or null when neither the
// CUDA version nor the driver version is found in its first 400 characters.
json parse_nvidia_smi(const std::string& output);

// The first version-like word of a rocm-sdk output, or nothing.
std::optional<std::string> first_version(const std::string& output);

// The version number at the end of a ROCm folder path (HIP_PATH, ROCM_PATH), trailing
// separators ignored.
std::optional<std::string> version_from_path(const std::string& path);

struct LlamaVersion {
  std::optional<std::string> version, build, commit;
};
LlamaVersion parse_llama_version(const std::string& output);

// The back end label of a llama.cpp folder from its entry names, or nothing.
std::optional<std::string> llama_backend_label(const std::vector<std::string>& names);

// The build number of a "b<digits>" word (three or more digits) in a folder name.
std::optional<std::string> build_from_folder(const std::string& folder_name);

// PowerShell's output decoded as UTF-8, undecodable bytes replaced.
std::string decode_output(const std::string& bytes);

}  // namespace kb::backends
