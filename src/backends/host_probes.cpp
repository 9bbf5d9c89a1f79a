/*
 * Collects facts about the host as JSON: system, CPU, GPU, memory, disk use of the models folder,
 * the llama build and the GPU runtime. system_info joins them into one object built on the static
 * specs, and the runtime probe takes its GPU names from those same specs. Costly answers are
 * cached under cache_mutex_, held only to read or store a value and never while a probe runs, so
 * simultaneous first callers may each do the work and the last to store wins. Static specs, llama
 * build and runtime are kept without an age check, GPU stats and disk sizes expire, and memory is
 * read on each call.
 */
#include "backends/host_probes.h"

#include <curl/curl.h>
#include <sys/utsname.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "backends/backend_common.h"
#include "backends/probe_parsers.h"
#include "core/console.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::backends {

namespace {

// Ages in seconds, on the same scale as now(). A good GPU reading is reused for kStatsValid, while
// a failed one holds back new attempts for the longer kStatsBackoff.
constexpr double kStatsValid = 5.0;
constexpr double kStatsBackoff = 60.0;
constexpr double kDiskValid = 30.0;

// Outcome of one external command. A program that isn't found sets missing but leaves failure
// empty, so a caller that needs to know whether the command ran tests both. The exit code isn't
// carried.
struct RunOutput {
  bool missing = false;  // the program does not exist
  bool timed_out = false;
  std::string failure;   // the failure's kind when it could not run
  std::string out, err;
};

// Reports trouble in the result: a std::exception from the run becomes "OSError" with empty text.
// After a timeout, out and err still receive whatever the process result holds, so text alone
// doesn't prove that the command finished.
RunOutput run(const std::vector<std::string>& argv, int seconds) {
  RunOutput r;
  if (!core::find_program(argv.front())) {
    r.missing = true;
    return r;
  }
  try {
    core::ProcessOptions o;
    o.argv = argv;
    o.timeout = std::chrono::seconds(seconds);
    const auto p = core::run_process(o);
    r.timed_out = p.timed_out;
    if (p.timed_out) r.failure = "TimeoutExpired";
    r.out = decode_output(p.out);
    r.err = decode_output(p.err);
  } catch (const std::exception&) {
    r.failure = "OSError";
  }
  return r;
}

// Names from the static specs' "gpu" list. Entries without a string name are skipped, and a
// missing or non-array list gives an empty vector, which compute_gpu_runtime takes as "GPU
// unknown".
std::vector<std::string> gpu_names(const json& specs) {
  std::vector<std::string> out;
  if (!specs.contains("gpu") || !specs["gpu"].is_array()) return out;
  for (const auto& g : specs["gpu"])
    if (g.is_object() && g.value("name", json()).is_string()) out.push_back(g["name"].get<std::string>());
  return out;
}

#ifdef _WIN32
// One PowerShell script's standard output, decoded as UTF-8 with replacement; empty text
// on any failure. The output encoding is set first, so names in the system's own code page
// (Traditional-Chinese GPU and system names) arrive intact.
std::string _powershell(const std::string& script, int seconds = 20) {
  const auto r = run({"powershell", "-NoProfile", "-NonInteractive", "-Command",
                      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; " + script},
                     seconds);
  // Both tests are needed because a missing program leaves failure empty. Partial output from a
  // timed-out script is dropped here too.
  if (r.missing || !r.failure.empty()) return "";
  return r.out;
}

// The @( ) around the adapters keeps "gpus" a JSON array even when the machine has a single one.
const char* const kStaticScript =
    "$c=Get-CimInstance Win32_Processor|Select-Object -First 1;$g=Get-CimInstance Win32_VideoController;$os=Get-"
    "CimInstance Win32_OperatingSystem;[pscustomobject]@{cpu=$c.Name;cores=$c.NumberOfLogicalProcessors;os=($os."
    "Caption+' '+$os.Version);gpus=@($g|ForEach-Object{[pscustomobject]@{name=$_.Name;vram=[int64]$_.AdapterRAM}})"
    "}|ConvertTo-Json -Depth 4";
// util, du and su are sums over all counter rows, but dt is the largest memory size found in the
// registry, not a sum. SilentlyContinue lets the script still print its JSON when the counters or
// the registry value are absent.
const char* const kStatsScript =
    "$e=Get-CimInstance Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine -EA SilentlyContinue;$m=Get-"
    "CimInstance Win32_PerfFormattedData_GPUPerformanceCounters_GPUAdapterMemory -EA SilentlyContinue;$util=[int]((("
    "$e|Measure-Object UtilizationPercentage -Sum).Sum));$ded=($m|Measure-Object DedicatedUsage -Sum).Sum;$shd=($m|"
    "Measure-Object SharedUsage -Sum).Sum;$vram=0;Get-ChildItem 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{"
    "4d36e968-e325-11ce-bfc1-08002be10318}' -EA SilentlyContinue|ForEach-Object{$q=(Get-ItemProperty $_.PSPath -"
    "Name 'HardwareInformation.qwMemorySize' -EA SilentlyContinue).'HardwareInformation.qwMemorySize';if($q -and $q "
    "-gt $vram){$vram=$q}};[pscustomobject]@{util=$util;du=$ded;su=$shd;dt=$vram}|ConvertTo-Json";
// Picks the first adapter that reports a driver version. -ExpandProperty prints the bare value
// without a table heading, so the caller only has to trim it.
const char* const kDriverScript =
    "Get-CimInstance Win32_VideoController|Where-Object {$_.DriverVersion}|Select-Object -First 1 -ExpandProperty "
    "DriverVersion";

std::optional<MEMORYSTATUSEX> memory_status() {
  MEMORYSTATUSEX m{};
  // GlobalMemoryStatusEx fails unless dwLength holds the structure's size before the call.
  m.dwLength = sizeof(m);
  if (!GlobalMemoryStatusEx(&m)) return std::nullopt;
  return m;
}
#endif

}  // namespace

// Describes the compiler, language standard and libcurl. Clang is tested first because it defines
// __GNUC__ as well and would otherwise be reported as g++.
std::string server_runtime() {
  std::string out;
#if defined(__clang__)
  out = "clang " + std::string(__clang_version__);
#elif defined(__GNUC__)
  out = "g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
        std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  out = "MSVC " + std::to_string(_MSC_VER);
#endif
  // Keeps the two year digits of the standard: 202002 / 100 is 2020, and 2020 % 100 gives 20, so
  // "C++20".
  out += " (C++" + std::to_string(__cplusplus / 100 % 100) + ")";
  if (const curl_version_info_data* c = curl_version_info(CURLVERSION_NOW); c && c->version)
    out += " · libcurl " + std::string(c->version);
  return out;
}

// linux_ is built from the member options_, since the parameter has already been moved from. This
// relies on options_ being declared before linux_ in the class.
HostProbes::HostProbes(HostProbeOptions options) : options_(std::move(options)), linux_(options_.root) {}

// Seconds from the injected clock if there is one, otherwise from the steady clock, so changing
// the system time can't shorten or stretch a cache entry's life.
double HostProbes::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

json HostProbes::compute_static() const {
  json r = json::object();
  std::string os, os_generic, machine;
  struct utsname u{};
  if (::uname(&u) == 0) {
    machine = u.machine;
    os = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
#ifdef __GLIBC__
    os += std::string("-with-glibc") + gnu_get_libc_version();
#endif
    os_generic = core::trim(std::string(u.sysname) + " " + u.release + " (" + u.version + ")");
  }
  r["os"] = os;
  r["os_generic"] = os_generic;
  // The machine architecture stands in for the CPU name until a platform probe below supplies a
  // better one.
  r["cpu"] = machine.empty() ? json(nullptr) : json(machine);
  // hardware_concurrency may return 0 when the count is unknown; the record then says 1.
  r["cpu_cores"] = std::max(1u, std::thread::hardware_concurrency());
  r["gpu"] = json::array();
  r["server_runtime"] = server_runtime();
#ifdef _WIN32
  apply_windows_static(_powershell(kStaticScript, 20), r);
#else
  if (PlatformLinux::available()) {
    if (json cpu = linux_.cpu_model(); !cpu.is_null()) r["cpu"] = cpu;
    const json total = linux_.gpu_total_gb();
    // A GPU is listed only when its memory total is a positive number. Otherwise the list stays
    // empty, and the runtime probe then has no name to work with.
    if (total.is_number() && total.get<double>() > 0) {
      const auto name = gpu_name(options_.find_llama_bin);
      r["gpu"] = json::array({json{{"name", name.value_or("AMD Radeon Graphics")}, {"vram_gb", total}}});
    }
  }
#endif
  return r;
}

// Computes once and keeps the result. If the computation throws, a record with the same keys and
// neutral values is stored instead, so readers find every key and the failed probe isn't repeated.
json HostProbes::_static_specs() {
  {
    std::lock_guard lock(cache_mutex_);
    if (static_) return *static_;
  }
  json value;
  try {
    value = compute_static();
  } catch (const std::exception&) {
    value = json{{"os", ""}, {"os_generic", ""}, {"cpu", nullptr}, {"cpu_cores", 1}, {"gpu", json::array()},
                 {"server_runtime", server_runtime()}};
  }
  std::lock_guard lock(cache_mutex_);
  static_ = value;
  return value;
}

// Null when the platform gives no reading. Nothing is cached, because free memory changes from one
// call to the next.
json HostProbes::_phys_mem() {
#ifdef _WIN32
  const auto m = memory_status();
  if (!m) return nullptr;
  return json{{"total_gb", gib(static_cast<double>(m->ullTotalPhys))},
              {"avail_gb", gib(static_cast<double>(m->ullAvailPhys))},
              {"load_pct", static_cast<long long>(m->dwMemoryLoad)}};
#else
  if (PlatformLinux::available()) return linux_.phys_mem();
  return nullptr;
#endif
}

json HostProbes::available_commit_gb() {
#ifdef _WIN32
  const auto m = memory_status();
  if (!m) return nullptr;
  // Despite its name, ullAvailPageFile is the memory this process can still commit, not the free
  // space in the page file.
  return gib(static_cast<double>(m->ullAvailPageFile));
#else
  if (PlatformLinux::available()) return linux_.commit_avail_gb();
  return nullptr;
#endif
}

// Serves a recent reading, or null during the back-off after a failure. With a failure stamped at
// 100, calls return null until 160, when the probe runs again. The stamp is taken before the probe
// starts, so the probe's own duration counts towards the age.
json HostProbes::_gpu_stats() {
  const double t = now();
  {
    std::lock_guard lock(cache_mutex_);
    if (stats_failed_at_ && t - *stats_failed_at_ < kStatsBackoff) return nullptr;
    if (stats_ && t - stats_at_ < kStatsValid) return *stats_;
  }
  json value = nullptr;
  try {
#ifdef _WIN32
    value = windows_gpu_stats(_powershell(kStatsScript, 10));
#else
    if (PlatformLinux::available()) value = linux_.gpu_stats();
#endif
  } catch (const std::exception&) {
    value = nullptr;
  }
  std::lock_guard lock(cache_mutex_);
  if (value.is_null()) {
    // The old reading is dropped as well, so once the back-off ends the next call must probe
    // instead of finding a stale value.
    stats_.reset();
    stats_failed_at_ = t;
  } else {
    stats_ = value;
    stats_at_ = t;
    stats_failed_at_.reset();
  }
  return value;
}

// Adds up file sizes under the models folder and reads its volume. A folder that doesn't exist
// counts as zero bytes, but an unreadable volume makes the whole answer null.
json HostProbes::compute_models_disk() const {
  const fs::path dir = options_.model_dir ? options_.model_dir() : settings::current()->model_dir;
  double pytorch = 0, gguf = 0, total = 0;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    // One walk over the whole folder, each file counted by its first component.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // is_regular_file follows links, so the second test is what keeps a linked file from being
      // counted. An entry that can't be read is skipped without ending the walk.
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      const auto size = it->file_size(e2);
      if (e2) continue;
      total += static_cast<double>(size);
      // For dir /m and file /m/gguf/a/b.bin the relative path is gguf/a/b.bin and its first
      // component "gguf". Files under other top folders count only towards the total.
      const std::string top = it->path().lexically_relative(dir).begin()->string();
      if (top == "pytorch") pytorch += static_cast<double>(size);
      if (top == "gguf") gguf += static_cast<double>(size);
    }
    // An error that stopped the walk would leave sums that are too small, so no figures are given
    // at all.
    if (ec) return nullptr;
  }
  const auto space = volume_space(dir);
  if (!space) return nullptr;
  return json{{"pytorch_gb", gib(pytorch)},
              {"gguf_gb", gib(gguf)},
              {"total_gb", gib(total)},
              {"disk_free_gb", gib(static_cast<double>(space->available))},
              {"disk_total_gb", gib(static_cast<double>(space->capacity))}};
}

json HostProbes::_models_disk() {
  const double t = now();
  {
    std::lock_guard lock(cache_mutex_);
    if (disk_ && t - disk_at_ < kDiskValid) return *disk_;
  }
  json value = nullptr;
  try {
    value = compute_models_disk();
  } catch (const std::exception&) {
    value = nullptr;
  }
  std::lock_guard lock(cache_mutex_);
  // A failure isn't stored: this call returns null and the next one tries again, unlike _gpu_stats
  // with its back-off.
  if (!value.is_null()) {
    disk_ = value;
    disk_at_ = t;
  }
  return value;
}

// Describes the llama binary from three sources: the file names beside it for the backend, its
// --version output, and its folder name. All keys exist from the start, so without a binary the
// record is simply all null.
json HostProbes::compute_llama_build() const {
  json r{{"tag", nullptr},     {"version", nullptr}, {"build", nullptr},         {"commit", nullptr},
         {"backend", nullptr}, {"backend_detail", nullptr}, {"path", nullptr}};
  const auto bin = options_.find_llama_bin ? options_.find_llama_bin() : std::nullopt;
  if (!bin) return r;
  const fs::path folder = bin->parent_path();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting gives llama_backend_label the same input each time.
  std::sort(names.begin(), names.end());
  if (auto label = llama_backend_label(names)) r["backend"] = *label;
  r["backend_detail"] = folder.filename().string();
  r["path"] = bin->string();

  // Both streams are parsed, so it doesn't matter which one carries the version. A failed run
  // isn't tested for: it just leaves little or no text, and the folder name may still supply the
  // build.
  const auto out = run({bin->string(), "--version"}, 15);
  const LlamaVersion v = parse_llama_version(out.out + "\n" + out.err);
  std::optional<std::string> build = v.build;
  if (v.version) r["version"] = *v.version;
  if (v.commit) r["commit"] = *v.commit;
  if (!build) build = build_from_folder(folder.filename().string());
  if (build) {
    r["build"] = *build;
    // Build 1234 becomes tag "b1234".
    r["tag"] = "b" + *build;
  }
  return r;
}

json HostProbes::llama_build() {
  {
    std::lock_guard lock(cache_mutex_);
    if (llama_) return *llama_;
  }
  json value = compute_llama_build();
  std::lock_guard lock(cache_mutex_);
  llama_ = value;
  return value;
}

// Tries sources in order and returns at the first that answers: on Linux ROCm, then Vulkan; after
// that nvidia-smi, then the rocm-sdk command, environment paths and, on Windows, installed files.
// Vendor words are looked for in all GPU names joined together.
json HostProbes::compute_gpu_runtime() {
  json r{{"vendor", nullptr}, {"runtime", nullptr}, {"version", nullptr},
         {"driver", nullptr}, {"detail", nullptr},  {"probe", nullptr}};
  const std::vector<std::string> names = gpu_names(_static_specs());
  const std::string joined = core::join(names, " ");

  if (PlatformLinux::available()) {
    const std::string lower = core::ascii_lower(joined);
    if (core::contains(lower, "nvidia") || core::contains(lower, "geforce")) {
      r["vendor"] = "NVIDIA";
    } else if (core::contains(lower, "intel") || core::contains(lower, "arc")) {
      r["vendor"] = "Intel";
    } else if (!names.empty()) {
      r["vendor"] = "AMD";
    }
    if (json rocm = linux_.rocm_runtime(); !rocm.is_null()) {
      // Only these four keys are copied, so the vendor worked out from the GPU names stays.
      for (const char* k : {"runtime", "version", "driver", "detail"}) r[k] = rocm[k];
      const json vk = linux_.vulkan_runtime("radeon");
      if (!vk.is_null() && vk["version"].is_string()) {
        r["detail"] = (r["detail"].is_string() ? r["detail"].get<std::string>() : std::string()) + " · Vulkan " +
                      vk["version"].get<std::string>() + "（" + vk["driver"].get<std::string>() + "）";
      }
      return r;
    }
    // The preferred driver follows the vendor, with "radeon" also used when no vendor is known.
    const std::string prefer = r["vendor"] == "NVIDIA" ? "nouveau" : r["vendor"] == "Intel" ? "intel" : "radeon";
    if (json vk = linux_.vulkan_runtime(prefer); !vk.is_null()) {
      for (const auto& [k, v] : vk.items()) r[k] = v;
      if (r["vendor"] == "AMD") {
        if (json amdgpu = linux_.amdgpu_driver_version(); amdgpu.is_string())
          r["driver"] = vk["driver"].get<std::string>() + " · amdgpu " + amdgpu.get<std::string>();
      }
      return r;
    }
  }

  const std::string upper = core::upper(joined);
  bool nvidia = false, amd = false;
  for (const char* w : {"NVIDIA", "GEFORCE", "QUADRO", "TESLA"}) nvidia = nvidia || core::contains(upper, w);
  for (const char* w : {"AMD", "RADEON"}) amd = amd || core::contains(upper, w);

  // nvidia-smi is also asked when no GPU name is known, since it can then identify the card by
  // itself.
  if (nvidia || names.empty()) {
    const auto smi = run({"nvidia-smi"}, 20);
    if (json found = parse_nvidia_smi(smi.out); !found.is_null()) {
      for (const auto& [k, v] : found.items()) r[k] = v;
      return r;
    }
  }
  if (amd) {
    r["vendor"] = "AMD";
    std::vector<std::string> tries;
    std::optional<std::string> version;
    for (const char* word : {"version", "--version"}) {
      const auto out = run({"rocm-sdk", word}, 30);
      if (out.missing) {
        tries.push_back(std::string(word) + ":找不到 rocm-sdk");
        // The other spelling would look for the same absent program, so there is no point in
        // trying it. A failed run, by contrast, goes on to the next word.
        break;
      }
      if (!out.failure.empty()) {
        tries.push_back(std::string(word) + ":" + out.failure);
        continue;
      }
      const std::string text = core::trim(out.out + " " + out.err);
      // Each attempt is recorded, cut to 60 code points, so the "probe" field and the console line
      // can show why no version was found.
      tries.push_back(std::string(word) + ":" + (text.empty() ? std::string("(空)") : core::cp_prefix(text, 60)));
      if ((version = first_version(text))) break;
    }
    if (version) {
      r["version"] = *version;
      r["detail"] = "rocm-sdk";
      const auto targets = run({"rocm-sdk", "targets"}, 30);
      static const core::Regex blanks("\\s+");
      const std::string t = core::trim(blanks.replace(targets.out + " " + targets.err, " "));
      // The target list replaces the plain "rocm-sdk" detail only after a clean run with some
      // text; otherwise the version already found stands.
      if (targets.failure.empty() && !targets.missing && !t.empty()) r["detail"] = "rocm-sdk · " + core::cp_prefix(t, 40);
    }
    if (!version) {
      std::string path = settings::env_text("HIP_PATH", "");
      if (path.empty()) path = settings::env_text("ROCM_PATH", "");
      if (!path.empty()) {
        // The path is kept as detail even if no version can be read from it. HIP_PATH takes
        // precedence over ROCM_PATH.
        r["detail"] = path;
        // The comma joins both assignments under the one if, so version and the record change
        // together.
        if (auto v = version_from_path(path)) version = *v, r["version"] = *v;
      }
    }
#ifdef _WIN32
    if (!version) {
      std::vector<fs::path> found;
      std::error_code ec;
      for (fs::directory_iterator it("C:\\Program Files\\AMD\\ROCm", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) found.push_back(it->path());
      std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
      });
      if (!found.empty()) {
        version = found.back().filename().string();
        r["version"] = *version;
        r["detail"] = found.back().string();
      }
    }
    if (!version) {
      std::vector<std::string> dlls;
      std::error_code ec;
      for (fs::directory_iterator it("C:\\Windows\\System32", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (core::starts_with_ci(n, "amdhip64") && core::ascii_lower(n).ends_with(".dll")) dlls.push_back(n);
      }
      std::sort(dlls.begin(), dlls.end());
      // A runtime DLL only supplies the detail; version stays empty, so "runtime" remains null.
      if (!dlls.empty()) r["detail"] = dlls.back();
    }
#endif
    r["probe"] = tries.empty() ? json(nullptr) : json(core::join(tries, "; "));
    if (version) {
      r["runtime"] = "ROCm";
    } else {
      core::say("  [gpu] 認不出 ROCm。試過:" + (tries.empty() ? std::string("(沒有可試的)") : core::join(tries, "; ")));
    }
  }
#ifdef _WIN32
  // Fills the driver only where no earlier step set one, and only for a recognised vendor, which
  // avoids starting PowerShell needlessly.
  if ((nvidia || amd) && r["driver"].is_null()) {
    const std::string d = core::trim(_powershell(kDriverScript, 15));
    if (!d.empty()) r["driver"] = d;
  }
#endif
  return r;
}

// compute_gpu_runtime locks cache_mutex_ itself through _static_specs, so it must run after the
// first lock is released. A failure is cached as an all-null record and isn't retried.
json HostProbes::gpu_runtime() {
  {
    std::lock_guard lock(cache_mutex_);
    if (runtime_) return *runtime_;
  }
  json value;
  try {
    value = compute_gpu_runtime();
  } catch (const std::exception&) {
    value = json{{"vendor", nullptr}, {"runtime", nullptr}, {"version", nullptr},
                 {"driver", nullptr}, {"detail", nullptr},  {"probe", nullptr}};
  }
  std::lock_guard lock(cache_mutex_);
  runtime_ = value;
  return value;
}

// Works on a copy of the static specs, so the changing values added here never enter the cache. A
// probe without an answer leaves its key present with null.
json HostProbes::system_info() {
  json out = _static_specs();
  out["ram"] = _phys_mem();
  out["commit_avail_gb"] = available_commit_gb();
  out["gpu_stats"] = _gpu_stats();
  out["models_disk"] = _models_disk();
  out["llama"] = llama_build();
  out["gpu_runtime"] = gpu_runtime();
  return out;
}

}  // namespace kb::backends
