/*
 * Turns kernel and driver files into small JSON records, with null where a machine lacks the
 * source or it can't be read. System paths pass through at(), which rebases them on the root. The
 * GPU probes start from gpu_card(), whose device folder supplies the memory counters;
 * vulkan_runtime() then merges the verdict of gpu_device_access() into its driver record, and
 * rocm_runtime() takes its driver field from gfx_target(). Nothing is cached, so each call reads
 * the files again and two calls may see different values.
 */
#include "backends/platform_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "backends/backend_common.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"

namespace kb::backends {

namespace {

const char* const kLibDirs[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"};
// The order matters: with no manifest matching the preferred name, vulkan_runtime() takes the
// first usable one, so /usr/share comes before /etc.
const char* const kIcdDirs[] = {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d"};

// Reads up to the end of the stream without asking for the size first, because procfs files report
// a size of 0. An empty file gives an empty string, not nothing.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A whole number of a sysfs file, or nothing.
std::optional<long long> read_number(const fs::path& p) {
  auto t = read_text(p);
  if (!t) return std::nullopt;
  const std::string s = core::trim(*t);
  // A sign, a unit or a decimal point gives nothing here. The catch below covers digits too many
  // for a long long, on which stoll throws.
  if (!core::is_ascii_digits(s)) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing. An error midway ends the loop, and
  // the entries gathered so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // Directory order is unspecified; sorting makes "the first match" in the callers repeatable. The
  // order is textual, so card10 comes before card2.
  std::sort(out.begin(), out.end());
  return out;
}

// An error during the check, such as a parent folder that may not be entered, counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string group_name(gid_t gid) {
  // A group entry that does not fit this buffer makes getgrgid_r fail, and the fallback name below
  // is used.
  std::vector<char> buf(16384);
  struct group g{};
  struct group* found = nullptr;
  if (getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found && found->gr_name && *found->gr_name)
    return found->gr_name;
  return "render";
}

std::string vulkan_label(const std::string& file_name) {
  // Tried from the top, first hit wins. A name without any of these words falls back to its stem,
  // which drops just the last extension: "foo_icd.x86_64.json" gives "foo_icd.x86_64".
  static const std::pair<const char*, const char*> labels[] = {
      {"radeon", "RADV (Mesa)"}, {"amd", "AMDVLK"},       {"intel", "ANV (Mesa)"},
      {"nouveau", "NVK (Mesa)"}, {"nvidia", "NVIDIA"},    {"lvp", "lavapipe (軟體算繪)"}};
  const std::string lower = core::ascii_lower(file_name);
  for (const auto& [word, label] : labels)
    if (core::contains(lower, word)) return label;
  return fs::path(file_name).stem().string();
}

}  // namespace

double gib(double bytes, int digits) { return round_to(bytes / 1073741824.0, digits); }

bool PlatformLinux::available() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

fs::path PlatformLinux::at(const std::string& system_path) const {
  // The leading slashes must go: joining a path with an absolute one discards the left side, so
  // root_ / "/proc/meminfo" would leave the root. With root "/tmp/fx", "/proc/meminfo" becomes
  // "/tmp/fx/proc/meminfo".
  std::string rel = system_path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel.empty() ? root_ : root_ / rel;
}

json PlatformLinux::phys_mem() const {
  const auto m = core::read_meminfo(at("/proc/meminfo"));
  const auto total = m.find("MemTotal");
  // A total of zero is refused as well, since it is the divisor of the load below.
  if (total == m.end() || total->second <= 0) return nullptr;
  double avail = 0;
  // MemFree stands in when MemAvailable is absent. It leaves out reclaimable cache, so the load
  // then reads higher. With neither, avail stays 0 and the load is 100.
  if (auto a = m.find("MemAvailable"); a != m.end()) {
    avail = a->second;
  } else if (auto f = m.find("MemFree"); f != m.end()) {
    avail = f->second;
  }
  // With a total of 16000000 and 4000000 available, 12000000 / 16000000 gives a load of 75.
  const double load = std::nearbyint((total->second - avail) / total->second * 100.0);
  // The meminfo figures are in units of 1024 bytes, hence the factor before gib().
  return json{{"total_gb", gib(total->second * 1024)},
              {"avail_gb", gib(avail * 1024)},
              {"load_pct", static_cast<long long>(load)}};
}

json PlatformLinux::commit_avail_gb() const {
  const auto m = core::read_meminfo(at("/proc/meminfo"));
  // Unlike phys_mem(), this does not fall back to MemFree; without MemAvailable the answer is
  // null.
  const auto a = m.find("MemAvailable");
  if (a == m.end()) return nullptr;
  return gib(a->second * 1024);
}

json PlatformLinux::cpu_model() const {
  auto text = read_text(at("/proc/cpuinfo"));
  if (!text) return nullptr;
  for (const auto& line : core::split_lines(*text)) {
    // The first matching line decides, as the file repeats it for each logical CPU. If that line
    // has no colon or no value, the result is null and later lines are not tried.
    if (!core::starts_with_ci(line, "model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return nullptr;
    const std::string name = core::trim(line.substr(colon + 1));
    if (name.empty()) return nullptr;
    return name;
  }
  return nullptr;
}

std::optional<fs::path> PlatformLinux::gpu_card() const {
  static const core::Regex card("^card[0-9]");
  for (const auto& entry : sorted_entries(at("/sys/class/drm"))) {
    if (!card.match(entry.filename().string())) continue;
    const fs::path device = entry / "device";
    // This counter file comes from the amdgpu driver, so cards of other drivers are passed over
    // even when they sort first.
    if (path_exists(device / "mem_info_vram_total")) return device;
  }
  return std::nullopt;
}

json PlatformLinux::gpu_stats() const {
  const auto card = gpu_card();
  if (!card) return nullptr;
  // Kept optional, unlike the memory counters: a missing load reading must show as null, not as an
  // idle GPU at 0.
  const auto busy = read_number(*card / "gpu_busy_percent");
  const long long vram_total = read_number(*card / "mem_info_vram_total").value_or(0);
  const long long vram_used = read_number(*card / "mem_info_vram_used").value_or(0);
  const long long gtt_total = read_number(*card / "mem_info_gtt_total").value_or(0);
  const long long gtt_used = read_number(*card / "mem_info_gtt_used").value_or(0);
  // Missing counters were read as 0, so this covers both absent and zero totals. One non-zero
  // total is enough to go on, and the other is then reported as null.
  if (vram_total == 0 && gtt_total == 0) return nullptr;
  json util = nullptr;
  if (busy) util = std::clamp<long long>(*busy, 0, 100);
  return json{{"util_pct", util},
              {"dedicated_used_gb", gib(static_cast<double>(vram_used))},
              {"dedicated_total_gb", vram_total > 0 ? json(gib(static_cast<double>(vram_total))) : json(nullptr)},
              {"shared_used_gb", gib(static_cast<double>(gtt_used))},
              {"shared_total_gb", gtt_total > 0 ? json(gib(static_cast<double>(gtt_total))) : json(nullptr)}};
}

json PlatformLinux::gpu_total_gb() const {
  const auto card = gpu_card();
  // gpu_stats() is called for its null check, so both functions agree on when the card has no
  // statistics.
  if (!card || gpu_stats().is_null()) return nullptr;
  const long long vram = read_number(*card / "mem_info_vram_total").value_or(0);
  const long long gtt = read_number(*card / "mem_info_gtt_total").value_or(0);
  // The bytes are added before rounding, so the sum can differ by 0.1 from the two rounded totals
  // of gpu_stats(). VRAM of 8 GiB and GTT of 16 GiB give 24.0.
  return gib(static_cast<double>(vram + gtt));
}

json PlatformLinux::vulkan_runtime(const std::string& prefer) const {
  bool loader = false;
  // Without the loader library no manifest can be put to use, so the manifests are not even read.
  for (const char* dir : kLibDirs) loader = loader || path_exists(at(std::string(dir) + "/libvulkan.so.1"));
  if (!loader) return nullptr;

  struct Found {
    fs::path manifest;
    std::string label;
    std::string version;
  };
  std::vector<Found> found;
  for (const char* dir : kIcdDirs) {
    for (const auto& path : sorted_entries(at(dir))) {
      if (path.extension() != ".json") continue;
      auto text = read_text(path);
      if (!text) continue;
      auto doc = core::try_parse_json(*text);
      // is_object() has to come first, since indexing an array or a scalar by key throws.
      if (!doc || !doc->is_object() || !(*doc)["ICD"].is_object()) continue;
      const json& icd = (*doc)["ICD"];
      const std::string lib = core::get_string(icd, "library_path");
      if (lib.empty()) continue;
      bool lib_ok = false;
      // library_path has three forms: an absolute path is looked up below the root, a bare file
      // name in the library folders, and a relative path with a slash from the manifest's own
      // folder. A manifest whose library isn't found is dropped, so a leftover manifest can't be
      // picked.
      if (lib.front() == '/') {
        lib_ok = path_exists(at(lib));
      } else if (lib.find('/') == std::string::npos) {
        for (const char* d : kLibDirs) lib_ok = lib_ok || path_exists(at(std::string(d) + "/" + lib));
      } else {
        lib_ok = path_exists(path.parent_path() / lib);
      }
      if (!lib_ok) continue;
      found.push_back({path, vulkan_label(path.filename().string()), core::get_string(icd, "api_version")});
    }
  }
  if (found.empty()) return nullptr;
  // The first usable manifest is the default; the loop replaces it with the first one whose file
  // name holds the preferred word.
  const Found* pick = &found.front();
  for (const auto& f : found) {
    if (core::contains(core::ascii_lower(f.manifest.filename().string()), core::ascii_lower(prefer))) {
      pick = &f;
      break;
    }
  }
  const json access = gpu_device_access();
  // The unchecked get relies on gpu_device_access() setting all four keys on each of its return
  // paths.
  const bool ok = access["ok"].get<bool>();
  json out{{"runtime", "Vulkan"},
           {"version", pick->version.empty() ? json(nullptr) : json(pick->version)},
           {"driver", pick->label},
           {"detail", pick->manifest.string()},
           {"device_ok", ok}};
  // An unusable device keeps the driver record, so the driver stays visible, but the warning takes
  // the place of the manifest path in detail.
  if (!ok) {
    out["detail"] = "⚠ 偵測到 Vulkan,但本行程無法使用 GPU:" + access["reason"].get<std::string>();
    out["problem"] = access["reason"];
    if (access["hint"].is_string()) out["hint"] = access["hint"];
  }
  return out;
}

json PlatformLinux::gpu_device_access() const {
  auto result = [](bool ok, json device, json reason, json hint) {
    return json{{"ok", ok}, {"device", device}, {"reason", reason}, {"hint", hint}};
  };
  // The checks go from the outside in: card, render node, then opening the node. The first failure
  // gives the reason, and a hint is added where the user can act on it.
  if (!gpu_card()) return result(false, nullptr, "找不到 GPU 裝置(沒有 amdgpu 的 sysfs 節點)", nullptr);
  static const core::Regex render("^renderD");
  std::optional<fs::path> node;
  for (const auto& entry : sorted_entries(at("/dev/dri"))) {
    if (render.match(entry.filename().string())) {
      node = entry;
      break;
    }
  }
  if (!node)
    return result(false, nullptr, "/dev/dri 底下沒有 renderD* 裝置節點", "確認 amdgpu 核心模組已載入(lsmod | grep amdgpu)");
  const std::string path = node->string();
  // Really opening the node lets the kernel decide, groups and ACLs included, which the mode bits
  // alone would not tell. O_CLOEXEC keeps the descriptor out of a child that another thread may
  // start meanwhile.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because the stat and group lookups below may overwrite errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      struct stat st{};
      // The hint names the group that owns this node, as it differs between systems; "render" is
      // used if the lookup fails.
      const std::string group = ::stat(path.c_str(), &st) == 0 ? group_name(st.st_gid) : "render";
      return result(false, path, "沒有權限開啟 " + path + "(需要 " + group + " 群組)",
                    "sudo usermod -aG " + group + " $(id -un) 之後重新登入;systemd 服務請在 unit 加 SupplementaryGroups=" +
                        group);
    }
    return result(false, path, "開啟 " + path + " 失敗:" + std::string(std::strerror(err)), nullptr);
  }
  ::close(fd);
  return result(true, path, nullptr, nullptr);
}

json PlatformLinux::amdgpu_driver_version() const {
  auto t = read_text(at("/sys/module/amdgpu/version"));
  if (!t) return nullptr;
  const std::string v = core::trim(*t);
  return v.empty() ? json(nullptr) : json(v);
}

json PlatformLinux::rocm_runtime() const {
  // The first folder that exists wins, even when it holds no readable version; the version is then
  // null.
  for (const char* dir : {"/opt/rocm", "/usr/lib/x86_64-linux-gnu/rocm"}) {
    const fs::path folder = at(dir);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    json version = nullptr;
    for (const char* file : {".info/version", ".info/version-rocm"}) {
      auto t = read_text(folder / file);
      if (!t) continue;
      std::string v = core::trim(*t);
      // Cuts a build suffix: "6.2.0-66" becomes "6.2.0". Without a dash, find gives npos and the
      // whole text stays.
      v = v.substr(0, v.find('-'));
      if (!v.empty()) version = v;
      // The first readable file ends the search even if it is blank, so version-rocm counts just
      // when version can't be read.
      break;
    }
    // Resolves a link such as /opt/rocm to the folder it points to; if that fails, the unresolved
    // path is reported.
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    return json{{"runtime", "ROCm"},
                {"version", version},
                {"driver", gfx_target()},
                {"detail", (ec ? folder : resolved).string()}};
  }
  return nullptr;
}

json PlatformLinux::gfx_target() const {
  for (const auto& node : sorted_entries(at("/sys/class/kfd/kfd/topology/nodes"))) {
    auto text = read_text(node / "properties");
    if (!text) continue;
    for (const auto& line : core::split_lines(*text)) {
      if (!line.starts_with("gfx_target_version")) continue;
      std::istringstream rest(line.substr(std::strlen("gfx_target_version")));
      long long v = 0;
      // CPU nodes carry the value 0, so they are passed over until a node with a positive value
      // turns up.
      if (rest >> v && v > 0) return gfx_target_name(v);
    }
  }
  return nullptr;
}

std::string gfx_target_name(long long version) {
  // Two decimal digits each for minor and step, the rest for major: 90010 splits into 9, 0 and 10,
  // and 110501 into 11, 5 and 1.
  const long long major = version / 10000, minor = (version / 100) % 100, step = version % 100;
  std::ostringstream out;
  // std::hex comes after major, so major prints in decimal while a step of 10 prints as "a".
  out << "gfx" << major << std::hex << minor << step;
  return out.str();
}

std::optional<std::string> parse_list_devices(const std::string& output) {
  // kMultiline lets ^ match at each line, so log lines before the list do no harm. The name ends
  // at the first parenthesis: "Vulkan0: Some GPU (driver) (" gives "Some GPU".
  static const core::Regex line_re("^\\s*Vulkan\\d+:([^(\\n]*)\\(", core::Regex::kMultiline);
  auto m = line_re.search(output);
  if (!m) return std::nullopt;
  const std::string name = core::trim(m->str(1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> gpu_name(const std::function<std::optional<fs::path>()>& find_bin) {
  try {
    const auto bin = find_bin ? find_bin() : std::nullopt;
    if (!bin) return std::nullopt;
    core::ProcessOptions o;
    o.argv = {bin->string(), "--list-devices"};
    o.timeout = std::chrono::seconds(10);
    const auto r = core::run_process(o);
    // Both streams are searched, so it does not matter which one carries the list. The newline
    // keeps an unfinished last line of stdout from running into the first line of stderr, where ^
    // would then miss it.
    return parse_list_devices(core::to_valid_utf8(r.out) + "\n" + core::to_valid_utf8(r.err));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kb::backends
