// Recommended models and whether this machine can run them: the catalogue
// recommended_models.json (configuration folder first, then the program folder), the GPU
// memory pool, a model's memory need, the traffic-light verdict and the answer of GET
// /api/llm/recommended. Every function here is pure: the host figures, model lists and
// download state are passed in.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

namespace kb::backends {

namespace fs = std::filesystem;

// The catalogue rows: the first of the two files that exists decides (an array is the
// catalogue, any other JSON an empty one); one that cannot be read or parsed passes to the
// next place.
json load_recommended(const fs::path& config_dir, const fs::path& program_dir);

std::string _norm_gpu_name(const std::string& name);
bool _is_integrated_gpu(const std::vector<std::string>& gpu_names);

// {dedicated_gb, total_gb, integrated, source}, or {} when the GPU memory is not known.
// `override_text` is KB_GPU_MEMORY_GB when set.
json gpu_memory_pool(const json& gpu_stats, std::optional<double> ram_total_gb, const std::vector<std::string>& gpu_names,
                     const std::optional<std::string>& override_text);

// The GPU memory a catalogue row needs, or nothing.
std::optional<double> model_need_gb(const json& row);

// {fit, need_gb, basis, ...}.
json _hw_fit(const json& row, const json& pool, std::optional<double> ram_total_gb);

struct RecommendedInputs {
  json catalogue = json::array();
  json pytorch_models = json::array();  // list_models()
  json gguf_models = json::array();     // list_gguf_models()
  std::set<std::string> gguf_complete;
  std::optional<double> ram_total_gb;
  json pool = json::object();
  json download = json::object();  // the DownloadState
};

// {"recommended": [...], "others": [...], "ram_total_gb": ..., "gpu": {...}}.
json recommended_payload(const RecommendedInputs& in);

}  // namespace kb::backends
