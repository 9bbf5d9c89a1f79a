/*
 * Extracts facts from the text that other programs print, and from file and folder names, without
 * running anything itself. The JSON answers go through parse_object() and are then checked field
 * by field, so one field of the wrong type costs just that field. The plain-text readers search
 * with regular expressions and report a missing match as null or nothing. No state is kept apart
 * from the compiled patterns, so calls may come in any order.
 */
#include "backends/probe_parsers.h"

#include <algorithm>
#include <cmath>

#include "backends/backend_common.h"
#include "core/regex.h"
#include "core/text.h"

namespace kb::backends {

namespace {

constexpr double kTrustedCimBytes = 4831838208.0;  // 4.5 GiB: smaller CIM readings are cut to 32 bits

// A blank answer counts as an empty object, while text that does not parse gives nothing. As a
// result, windows_gpu_stats() answers blank output with a record of zeros and nulls, but broken
// output with null.
std::optional<json> parse_object(const std::string& answer) {
  const std::string text = core::trim(decode_output(answer));
  if (text.empty()) return json::object();
  auto doc = core::try_parse_json(text);
  if (!doc) return std::nullopt;
  return doc;
}

double number_or(const json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

std::string text_of(const json& v) { return v.is_string() ? core::trim(v.get<std::string>()) : std::string(); }

}  // namespace

std::string decode_output(const std::string& bytes) { return core::to_valid_utf8(bytes); }

void apply_windows_static(const std::string& answer, json& record) {
  auto doc = parse_object(answer);
  if (!doc || !doc->is_object()) return;
  const json& d = *doc;
  if (const std::string cpu = text_of(d.value("cpu", json())); !cpu.empty()) record["cpu"] = cpu;
  if (const double cores = number_or(d.value("cores", json()), 0); cores != 0)
    record["cpu_cores"] = static_cast<long long>(cores);
  if (const std::string os = text_of(d.value("os", json())); !os.empty()) record["os"] = os;

  json gpus = d.value("gpus", json());
  // PowerShell's JSON conversion can unwrap a list of one, so a single GPU may arrive as a bare
  // object.
  if (gpus.is_object()) gpus = json::array({gpus});
  if (!gpus.is_array()) return;
  // The words match anywhere in the name and in any case, so a new word must not occur inside the
  // name of a real GPU.
  static const core::Regex skip("microsoft|remote|basic display|virtual|parsec|idd|citrix", core::Regex::kIgnoreCase);
  json list = json::array();
  for (const auto& g : gpus) {
    if (!g.is_object()) continue;
    const std::string name = text_of(g.value("name", json()));
    if (name.empty() || skip.test(name)) continue;
    const json vram = g.value("vram", json());
    json vram_gb = nullptr;
    // A 32-bit reading tops out at 4294967295, below the threshold, so a cut value can't pass and
    // becomes null. 8589934592 passes and gives 8.0.
    if (vram.is_number() && vram.get<double>() > kTrustedCimBytes) vram_gb = round_to(vram.get<double>() / 1073741824.0, 1);
    list.push_back(json{{"name", name}, {"vram_gb", vram_gb}});
  }
  // With no adapter left, the gpu entry already in the record stays as it is.
  if (!list.empty()) record["gpu"] = list;
}

json windows_gpu_stats(const std::string& answer) {
  auto doc = parse_object(answer);
  if (!doc || !doc->is_object()) return nullptr;
  const json& d = *doc;
  json util = nullptr;
  if (d.contains("util") && d["util"].is_number())
    util = static_cast<long long>(std::clamp(d["util"].get<double>(), 0.0, 100.0));
  // A missing or zero total becomes null, while missing used figures read as 0.0.
  const double dt = number_or(d.value("dt", json()), 0);
  return json{{"util_pct", util},
              {"dedicated_used_gb", round_to(number_or(d.value("du", json()), 0) / 1073741824.0, 1)},
              {"dedicated_total_gb", dt > 0 ? json(round_to(dt / 1073741824.0, 1)) : json(nullptr)},
              {"shared_used_gb", round_to(number_or(d.value("su", json()), 0) / 1073741824.0, 1)}};
}

json parse_nvidia_smi(const std::string& output) {
  // Decoding comes before the cut, because the limit counts characters and cutting bytes could
  // split one.
  const std::string head = core::cp_prefix(decode_output(output), 400);
  // Accepts both "CUDA Version:" and "CUDA UMD Version:" as the label.
  static const core::Regex cuda("CUDA(?:\\s+UMD)?\\s+Version:\\s*([0-9.]+)");
  static const core::Regex driver("NVIDIA-SMI\\s+([0-9.]+)");
  const auto c = cuda.search(head);
  const auto d = driver.search(head);
  if (!c && !d) return nullptr;
  return json{{"vendor", "NVIDIA"},
              {"runtime", c ? json("CUDA") : json(nullptr)},
              {"version", c ? json(c->str(1)) : json(nullptr)},
              {"driver", d ? json(d->str(1)) : json(nullptr)}};
}

std::optional<std::string> first_version(const std::string& output) {
  // At least two numbers joined by a dot are needed, so a lone "7" is passed over. A suffix stays
  // attached: "7.2.0rc1" is returned whole.
  static const core::Regex v("\\d+\\.\\d+(?:\\.\\d+)?[A-Za-z0-9.+-]*");
  if (auto m = v.search(output)) return m->str();
  return std::nullopt;
}

std::optional<std::string> version_from_path(const std::string& path) {
  // The number must fill the last path segment: "C:\ROCm\6.2\" gives "6.2", but "/opt/rocm-6.2.0"
  // gives nothing.
  static const core::Regex v("[\\\\/](\\d+(?:\\.\\d+)*)[\\\\/]*$");
  if (auto m = v.search(path)) return m->str(1);
  return std::nullopt;
}

LlamaVersion parse_llama_version(const std::string& output) {
  // Tried from the strictest pattern to the loosest; the last one would match the other forms too
  // and take the whole rest of the line as the version. "version: 1.2 (build 345, commit abc)"
  // yields 1.2, 345 and abc.
  static const core::Regex full("version:\\s*(\\S+)\\s*\\(build\\s*(\\d+)(?:,\\s*commit\\s*(\\S+?))?\\)");
  static const core::Regex build_line("version:\\s*(\\d+)\\s*\\(([0-9A-Za-z]+)\\)");
  static const core::Regex alone("version:\\s*(.+)");
  auto nonempty = [](std::string s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  LlamaVersion out;
  if (auto m = full.search(output)) {
    out.version = nonempty(m->str(1));
    out.build = nonempty(m->str(2));
    std::string commit = m->str(3);
    if (!commit.empty() && commit.back() == ')') commit.pop_back();
    out.commit = nonempty(commit);
  } else if (auto b = build_line.search(output)) {
    // Today's form: the build number, then the commit in parentheses. A build made without
    // git says "0 (unknown)", which names neither.
    out.version = nonempty(b->str(1));
    // The number serves as both version and build; for 0 the version stays "0" and the build is
    // left empty.
    if (b->str(1) != "0") out.build = nonempty(b->str(1));
    if (b->str(2) != "unknown") out.commit = nonempty(b->str(2));
  } else if (auto a = alone.search(output)) {
    out.version = nonempty(core::trim(a->str(1)));
  }
  return out;
}

std::optional<std::string> llama_backend_label(const std::vector<std::string>& names) {
  static const std::pair<const char*, const char*> words[] = {
      {"cuda", "CUDA"},     {"hip", "ROCm"},     {"rocm", "ROCm"},     {"vulkan", "Vulkan"},
      {"sycl", "SYCL"},     {"metal", "Metal"},  {"opencl", "OpenCL"}, {"blas", "BLAS"}};
  std::vector<std::string> ggml;
  for (const auto& n : names) {
    const std::string lower = core::ascii_lower(n);
    if (core::contains(lower, "ggml-")) ggml.push_back(lower);
  }
  // The table order decides, not the order of the names: a folder with both CUDA and BLAS
  // libraries is labelled CUDA. CPU is tested last, because a GPU build can carry the CPU library
  // as well.
  for (const auto& [word, label] : words) {
    const std::string needle = std::string("ggml-") + word;
    for (const auto& n : ggml)
      if (core::contains(n, needle)) return label;
  }
  for (const auto& n : ggml)
    if (core::contains(n, "ggml-cpu")) return "CPU";
  return std::nullopt;
}

std::optional<std::string> build_from_folder(const std::string& folder_name) {
  // The word boundaries need a separator on each side: "llama-b4567-bin" gives 4567, while "b12"
  // is too short and "x_b4567" fails since "_" is a word character.
  static const core::Regex word("\\bb(\\d{3,})\\b");
  if (auto m = word.search(folder_name)) return m->str(1);
  return std::nullopt;
}

}  // namespace kb::backends
