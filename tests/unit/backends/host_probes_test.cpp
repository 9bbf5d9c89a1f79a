// The host and GPU probes over fixture machines (a discrete card, a unified-memory chip, no
// GPU), the probe caches on a fake clock, and the readers of recorded program outputs.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backends/host_probes.h"
#include "backends/platform_linux.h"
#include "backends/probe_parsers.h"
#include "core/text.h"
#include "support.h"

namespace kb::backends {
namespace {

using test::TempDir;
using test::write_file;

// Points PlatformLinux and HostProbes at a directory used as the file system root, so kernel files
// and driver manifests come from fixtures and results can be compared exactly. PlatformLinux reads
// that tree; HostProbes adds caching on an injected clock and joins those readings with the output
// of small shell scripts posing as llama-server or rocm-sdk. Tests that alter a machine work on a
// temporary copy. The ProbeParsers tests skip both classes and hand recorded or inline text
// straight to free functions, which lets Windows output be checked on Linux.
fs::path fixture(const std::string& name) { return test::source_path("tests/fixtures/backends/" + name); }

std::string recorded(const std::string& name) { return test::read_file(fixture("windows/" + name)); }

// A writable copy of a fixture machine.
fs::path copy_machine(const TempDir& tmp, const std::string& name) {
  const fs::path root = tmp / name;
  fs::copy(fixture(name), root, fs::copy_options::recursive);
  return root;
}

TEST(PlatformLinux, DiscreteCardReadsMemoryCpuAndTheCardBehindItsConnectors) {
  const PlatformLinux p(fixture("discrete"));
  // Load is the used share as a whole percent: (32 - 20) / 32 = 37.5 gives 38.
  EXPECT_EQ(p.phys_mem(), (json{{"total_gb", 32.0}, {"avail_gb", 20.0}, {"load_pct", 38}}));
  EXPECT_EQ(p.commit_avail_gb(), 20.0);
  EXPECT_EQ(p.cpu_model(), "AMD Ryzen 9 7950X 16-Core Processor");
  // card0 and its DP connector have no VRAM counter; card1 is the GPU.
  ASSERT_TRUE(p.gpu_card());
  EXPECT_EQ(p.gpu_card()->parent_path().filename(), "card1");
  EXPECT_EQ(p.gpu_stats(), (json{{"util_pct", 37},
                                 {"dedicated_used_gb", 2.0},
                                 {"dedicated_total_gb", 16.0},
                                 {"shared_used_gb", 0.1},
                                 {"shared_total_gb", 16.0}}));
  EXPECT_EQ(p.gpu_total_gb(), 32.0);
  EXPECT_EQ(p.amdgpu_driver_version(), "6.8.5");
  EXPECT_TRUE(p.rocm_runtime().is_null());
  EXPECT_TRUE(p.gfx_target().is_null());
}

TEST(PlatformLinux, UnifiedChipAddsGttToItsSmallVramAndFindsRocm) {
  const PlatformLinux p(fixture("unified"));
  // No MemAvailable: MemFree stands in, and there is no committable figure.
  EXPECT_EQ(p.phys_mem(), (json{{"total_gb", 64.0}, {"avail_gb", 48.0}, {"load_pct", 25}}));
  EXPECT_TRUE(p.commit_avail_gb().is_null());
  const json stats = p.gpu_stats();
  EXPECT_TRUE(stats["util_pct"].is_null());
  EXPECT_EQ(stats["dedicated_total_gb"], 0.5);
  EXPECT_EQ(stats["shared_total_gb"], 62.5);
  EXPECT_EQ(stats["shared_used_gb"], 0.0);  // an unreadable size counts 0
  // The small dedicated part alone would report 0.5; adding the shared 62.5 gives the 63.0 that
  // system_info() shows as vram_gb.
  EXPECT_EQ(p.gpu_total_gb(), 63.0);
  const json rocm = p.rocm_runtime();
  EXPECT_EQ(rocm["runtime"], "ROCm");
  EXPECT_EQ(rocm["version"], "6.4.1");
  EXPECT_EQ(rocm["driver"], "gfx1151");
  // The detail holds the path with symbolic links resolved, so the expected value must go through
  // canonical() as well.
  EXPECT_EQ(fs::path(rocm["detail"].get<std::string>()), fs::canonical(fixture("unified/opt/rocm")));
  EXPECT_TRUE(p.amdgpu_driver_version().is_null());
}

TEST(PlatformLinux, NoGpuGivesNullsAndTheMissingDeviceReason) {
  const PlatformLinux p(fixture("nogpu"));
  EXPECT_EQ(p.phys_mem()["total_gb"], 8.0);
  EXPECT_TRUE(p.cpu_model().is_null());  // a blank model name
  EXPECT_FALSE(p.gpu_card());
  EXPECT_TRUE(p.gpu_stats().is_null());
  EXPECT_TRUE(p.gpu_total_gb().is_null());
  EXPECT_TRUE(p.vulkan_runtime().is_null());  // no loader
  EXPECT_TRUE(p.rocm_runtime().is_null());
  // The hint is null here. The hints of the other tests deal with a missing render node or missing
  // group rights, which would not help without a card.
  EXPECT_EQ(p.gpu_device_access(),
            (json{{"ok", false}, {"device", nullptr}, {"reason", "找不到 GPU 裝置(沒有 amdgpu 的 sysfs 節點)"}, {"hint", nullptr}}));
  // Nothing at all under the root.
  TempDir empty;
  const PlatformLinux bare(empty.path());
  EXPECT_TRUE(bare.phys_mem().is_null());
  EXPECT_TRUE(bare.cpu_model().is_null());
  EXPECT_TRUE(bare.amdgpu_driver_version().is_null());
}

TEST(PlatformLinux, VulkanManifestPreferenceLabelsAndSkips) {
  const PlatformLinux p(fixture("discrete"));
  const fs::path icd = fixture("discrete/usr/share/vulkan/icd.d");
  struct Case {
    std::string prefer, driver;
    fs::path detail;
  };
  // broken.json does not parse and intel's library is missing: both skipped, so a
  // preference nobody matches takes the first found (lavapipe, by its bare library name).
  for (const Case& c : {Case{"radeon", "RADV (Mesa)", icd / "radeon_icd.x86_64.json"},
                        Case{"nouveau", "lavapipe (軟體算繪)", icd / "lvp_icd.x86_64.json"},
                        Case{"intel", "lavapipe (軟體算繪)", icd / "lvp_icd.x86_64.json"},
                        Case{"custom", "custom_gpu", fixture("discrete/etc/vulkan/icd.d/custom_gpu.json")}}) {
    const json vk = p.vulkan_runtime(c.prefer);
    SCOPED_TRACE(c.prefer);
    EXPECT_EQ(vk["runtime"], "Vulkan");
    EXPECT_EQ(vk["driver"], c.driver);
    EXPECT_EQ(vk["detail"], c.detail.string());
    EXPECT_EQ(vk["device_ok"], true);
    EXPECT_FALSE(vk.contains("problem"));
  }
  EXPECT_EQ(p.vulkan_runtime("radeon")["version"], "1.3.255");
  EXPECT_TRUE(p.vulkan_runtime("custom")["version"].is_null());  // empty api_version
  EXPECT_EQ(p.gpu_device_access()["device"], fixture("discrete/dev/dri/renderD128").string());
}

TEST(PlatformLinux, GfxTargetNames) {
  // The number packs major * 10000 + minor * 100 + stepping, and the stepping is written as a hex
  // digit. 110501 splits into 11, 5 and 1 for gfx1151; 90010 splits into 9, 0 and 10, and the 10
  // becomes the letter a in gfx90a.
  for (const auto& [v, name] : std::vector<std::pair<long long, std::string>>{
           {110501, "gfx1151"}, {110000, "gfx1100"}, {90010, "gfx90a"}, {90402, "gfx942"}, {120001, "gfx1201"}})
    EXPECT_EQ(gfx_target_name(v), name) << v;
}

TEST(PlatformLinux, RocmVersionFallsBackToVersionRocmAndMissingRenderNodeIsNamed) {
  TempDir tmp;
  const fs::path root = copy_machine(tmp, "unified");
  // With the usual version file gone the reader takes version-rocm and cuts the suffix: 7.0.2-56
  // is reported as 7.0.2.
  fs::remove(root / "opt/rocm/.info/version");
  write_file(root / "opt/rocm/.info/version-rocm", "7.0.2-56\n");
  // The card stays in sysfs while its device node goes, which sets this case apart from having no
  // GPU: the reason names /dev/dri and a hint is given.
  fs::remove(root / "dev/dri/renderD128");
  const PlatformLinux p(root);
  EXPECT_EQ(p.rocm_runtime()["version"], "7.0.2");
  EXPECT_EQ(p.gpu_device_access(), (json{{"ok", false},
                                         {"device", nullptr},
                                         {"reason", "/dev/dri 底下沒有 renderD* 裝置節點"},
                                         {"hint", "確認 amdgpu 核心模組已載入(lsmod | grep amdgpu)"}}));
}

// The device test of a copy whose render node this process may not open. Root opens any
// file, so as root the probe runs in a child under an unprivileged uid.
json vulkan_as_unprivileged(const fs::path& root, gid_t node_group) {
  const fs::path node = root / "dev/dri/renderD128";
  // Without root, clearing the mode bits is enough, as the owner is refused too and the probe can
  // run in this process. node_group is ignored, so the caller must pass the group the file already
  // has.
  if (::geteuid() != 0) {
    fs::permissions(node, fs::perms::none);
    return PlatformLinux(root).vulkan_runtime();
  }
  // Root owns the node and node_group may read and write it. Others get nothing, so a child with
  // uid 65534 and no groups is refused, and node_group is the one the reason should name.
  EXPECT_EQ(::chown(node.c_str(), 0, node_group), 0);
  fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  // The child must also reach the files, so each directory from the copy up to the temp directory
  // gains read and search rights for others. One closed parent would hide the tree, and the probe
  // would see no GPU instead of a refused one. The loop condition stops at the file system root if
  // the temp directory is not met.
  for (fs::path p = root; p != p.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    if (p == fs::temp_directory_path()) break;
  }
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Order matters: groups and gid are dropped first, because after setuid() the process has no
    // right to change them. A leftover group could open the node and hide the refusal. Exit code 3
    // marks a failed drop, 4 a failed write.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The result object lives in the child's memory, so it travels as JSON. Leaving through
    // _exit() skips exit handlers and stdio buffers copied from the parent.
    const std::string out = core::dump_compact(PlatformLinux(root).vulkan_runtime());
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so read() returns 0 once the child is gone; otherwise
  // the loop would hang. Reading before waitpid() keeps a child with more output than the pipe
  // holds from blocking.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return core::parse_json(text);
}

TEST(PlatformLinux, RenderNodeWithoutPermissionNamesItsGroupWhileMemoryIsStillReported) {
  TempDir tmp;
  const fs::path root = copy_machine(tmp, "discrete");
  const std::string node = (root / "dev/dri/renderD128").string();
  struct Case {
    gid_t gid;
    std::string group;
  };
  // Root can give the node to any group, so two are tried; an ordinary user is tied to its own
  // effective group. When the id has no name, the message falls back to render, which the 54321
  // case checks.
  std::vector<Case> cases;
  if (::geteuid() == 0) {
    cases = {{0, "root"}, {54321, "render"}};  // 54321 has no name here
  } else {
    const struct group* g = ::getgrgid(::getegid());
    cases = {{::getegid(), g ? g->gr_name : "render"}};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const json vk = vulkan_as_unprivileged(root, c.gid);
    const std::string reason = "沒有權限開啟 " + node + "(需要 " + c.group + " 群組)";
    EXPECT_EQ(vk["device_ok"], false);
    EXPECT_EQ(vk["problem"], reason);
    EXPECT_EQ(vk["detail"], "⚠ 偵測到 Vulkan,但本行程無法使用 GPU:" + reason);
    EXPECT_EQ(vk["hint"], "sudo usermod -aG " + c.group +
                              " $(id -un) 之後重新登入;systemd 服務請在 unit 加 SupplementaryGroups=" + c.group);
  }
  // Memory totals come from sysfs and need no open render node, so 16 + 16 GB are still reported
  // after the node was closed.
  EXPECT_EQ(PlatformLinux(root).gpu_total_gb(), 32.0);
}

TEST(PlatformLinux, ListDevicesNameIsTheFirstVulkanLine) {
  // The name runs from the colon to the first opening parenthesis, so the RADV note and the memory
  // figures are cut. The header line mentions Vulkan too but is not a device line.
  EXPECT_EQ(parse_list_devices("ggml_vulkan: Found 1 Vulkan devices:\nAvailable devices:\n"
                               "  Vulkan0: AMD Radeon 8060S Graphics (RADV GFX1151) (65536 MiB, 64000 MiB free)\n"
                               "  Vulkan1: Other (x)\n"),
            "AMD Radeon 8060S Graphics");
  EXPECT_FALSE(parse_list_devices("Available devices:\n  CUDA0: NVIDIA GeForce RTX 4090 (24 GiB)\n"));
  EXPECT_FALSE(parse_list_devices("x Vulkan0: not at the start (y)\n"));
  EXPECT_FALSE(parse_list_devices(""));
}

// ---- the host record and its caches -------------------------------------------------

struct FakeClock {
  double t = 1000;
  // The closure points at this object, so later changes to t reach the probes; the clock must
  // outlive them and stay in place.
  std::function<double()> fn() {
    return [this] { return t; };
  }
};

TEST(HostProbes, GpuStatsAreKeptFiveSecondsAndNotRetriedForAMinuteAfterAFailure) {
  TempDir tmp;
  const fs::path root = copy_machine(tmp, "discrete");
  const fs::path card = root / "sys/class/drm/card1/device";
  FakeClock clock;
  // The options are the machine root, the clock, a callback for the models folder and one for the
  // llama-server path, which this test leaves empty.
  HostProbes probes({root, clock.fn(), [&] { return tmp / "models"; }, {}});
  EXPECT_EQ(probes._gpu_stats()["util_pct"], 37);
  write_file(card / "gpu_busy_percent", "80\n");
  // The reading taken at 1000 still answers at 1004.9, though the file already says 80. At 1005.1
  // it is older than five seconds and the file is read again.
  clock.t += 4.9;
  EXPECT_EQ(probes._gpu_stats()["util_pct"], 37);  // one probe within 5 s
  clock.t += 0.2;
  EXPECT_EQ(probes._gpu_stats()["util_pct"], 80);

  // A failed probe: the card loses both totals.
  fs::rename(card, root / "gone");
  clock.t += 10;
  EXPECT_TRUE(probes._gpu_stats().is_null());
  // The card is back, but the failure at 1015.1 is remembered: at 1074.1 just 59 s have passed, at
  // 1075.6 it is 60.5 s and the probe runs again.
  fs::rename(root / "gone", card);
  clock.t += 59;
  EXPECT_TRUE(probes._gpu_stats().is_null());  // no new attempt yet
  clock.t += 1.5;
  EXPECT_EQ(probes._gpu_stats()["util_pct"], 80);
}

TEST(HostProbes, ModelDiskIsKeptThirtySecondsAndUsesTheNearestExistingParent) {
  TempDir tmp;
  FakeClock clock;
  // Neither folder exists yet, so the model sizes are 0 while the disk figures come from the
  // nearest parent that does exist, here tmp.
  fs::path models = tmp / "not-yet/models";
  HostProbes probes({fixture("nogpu"), clock.fn(), [&] { return models; }, {}});
  const json empty = probes._models_disk();
  EXPECT_EQ(empty["total_gb"], 0.0);
  EXPECT_GT(empty["disk_total_gb"].get<double>(), 0.0);  // the volume of tmp

  fs::create_directories(models / "pytorch/qwen");
  fs::create_directories(models / "gguf/.cache");
  // resize_file() sets the length without writing data, so gigabytes of models take almost no
  // space where sparse files are supported. The probe counts file lengths, not blocks in use.
  auto sparse = [](const fs::path& p, uintmax_t bytes) {
    write_file(p, "");
    fs::resize_file(p, bytes);
  };
  sparse(models / "pytorch/qwen/model.safetensors", 3ull << 30);
  sparse(models / "gguf/a.gguf", 1ull << 30);
  sparse(models / "gguf/.cache/b.gguf.incomplete", 1ull << 29);
  sparse(models / "loose.bin", 1ull << 29);
  // At 29 s the whole record, free space included, equals the first one because it is the cached
  // one. At 31 s the folders are measured again.
  clock.t += 29;
  EXPECT_EQ(probes._models_disk(), empty);
  clock.t += 2;
  const json d = probes._models_disk();
  EXPECT_EQ(d["pytorch_gb"], 3.0);
  EXPECT_EQ(d["gguf_gb"], 1.5);  // the partial download counts
  // loose.bin lies outside both subfolders and counts in the total alone: 3.0 + 1.5 + 0.5 = 5.0.
  EXPECT_EQ(d["total_gb"], 5.0);
  const std::vector<std::string> keys{"pytorch_gb", "gguf_gb", "total_gb", "disk_free_gb", "disk_total_gb"};
  std::vector<std::string> got;
  for (const auto& [k, v] : d.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
}

// A llama.cpp folder holding a llama-server script that prints `version_text`.
fs::path llama_folder(const TempDir& tmp, const std::string& folder, const std::string& version_text,
                      const std::vector<std::string>& libs) {
  const fs::path dir = tmp / folder;
  fs::create_directories(dir);
  write_file(dir / "version.txt", version_text);
  // The text goes to stderr, so the build probe must read that stream too. Keeping it in a file
  // beside the script avoids shell quoting.
  write_file(dir / "llama-server", "#!/bin/sh\ncat \"$(dirname \"$0\")/version.txt\" >&2\n");
  fs::permissions(dir / "llama-server", fs::perms::owner_all);
  for (const auto& lib : libs) write_file(dir / lib, "");
  return dir / "llama-server";
}

TEST(HostProbes, LlamaBuildFromTheFolderNamesAndVersionOutput) {
  TempDir tmp;
  struct Case {
    std::string folder, version_text;
    std::vector<std::string> libs;
    json expected;  // tag, version, build, commit, backend
  };
  // Program output comes first and the folder name fills the gaps. For cuda-b4000 the line gives
  // 7245 and 3a1b2c4d, so 4000 is dropped; for llama-b5000-bin the 0 is kept as version but not
  // taken as a build, and 5000 is used. The tag is the build with b in front, null without a
  // build.
  const std::vector<Case> cases = {
      {"llama-b9787-bin-win-vulkan-x64", "no version here\n", {"libggml-vulkan.so", "libggml-cpu.so", "libllama.so"},
       json::array({"b9787", nullptr, "9787", nullptr, "Vulkan"})},
      {"cpu-only", "version: 6002 (build 6002, commit 9c35706b9)\nbuilt with cc\n", {"libggml-cpu-haswell.so"},
       json::array({"b6002", "6002", "6002", "9c35706b9", "CPU"})},
      // Today's line names the build and the commit; the folder's number gives way to it.
      {"cuda-b4000", "load_backend: x\nversion: 7245 (3a1b2c4d)\n", {"ggml-cuda.dll", "ggml-vulkan.dll", "ggml-cpu.dll"},
       json::array({"b7245", "7245", "7245", "3a1b2c4d", "CUDA"})},
      // A build made without git names neither; the folder still gives the build.
      {"llama-b5000-bin", "version: 0 (unknown)\nbuilt with cc\n", {"libggml-cpu.so"},
       json::array({"b5000", "0", "5000", nullptr, "CPU"})},
      {"plain", "", {"readme.txt"}, json::array({nullptr, nullptr, nullptr, nullptr, nullptr})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path bin = llama_folder(tmp, c.folder, c.version_text, c.libs);
    HostProbes probes({fixture("nogpu"), {}, [&] { return tmp / "models"; }, [&] { return bin; }});
    const json b = probes.llama_build();
    EXPECT_EQ(json::array({b["tag"], b["version"], b["build"], b["commit"], b["backend"]}), c.expected);
    EXPECT_EQ(b["backend_detail"], c.folder);
    EXPECT_EQ(b["path"], bin.string());
  }
  HostProbes none({fixture("nogpu"), {}, [&] { return tmp / "models"; }, [] { return std::nullopt; }});
  const json nothing = none.llama_build();
  for (const auto& [k, v] : nothing.items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST(HostProbes, SystemInfoKeyOrderAndTheLinuxGpuEntry) {
  TempDir tmp;
  HostProbes probes({fixture("unified"), {}, [&] { return tmp / "models"; }, [] { return std::nullopt; }});
  const json info = probes.system_info();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // The comparison fixes the order of the keys, not just their presence, so a field added to
  // system_info() needs its place here.
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "os_generic", "cpu", "cpu_cores", "gpu", "server_runtime", "ram",
                                            "commit_avail_gb", "gpu_stats", "models_disk", "llama", "gpu_runtime"}));
  EXPECT_EQ(info["cpu"], "AMD RYZEN AI MAX+ 395 w/ Radeon 8060S");
  // Without a llama-server to list devices the name is the generic one.
  EXPECT_EQ(info["gpu"], (json::array({{{"name", "AMD Radeon Graphics"}, {"vram_gb", 63.0}}})));
  EXPECT_TRUE(info["commit_avail_gb"].is_null());
  EXPECT_TRUE(core::contains(info["server_runtime"].get<std::string>(), "libcurl"));
  // ROCm found: its record, with the Vulkan driver added to the detail.
  const json rt = info["gpu_runtime"];
  EXPECT_EQ(rt["vendor"], "AMD");
  EXPECT_EQ(rt["runtime"], "ROCm");
  EXPECT_EQ(rt["version"], "6.4.1");
  EXPECT_EQ(rt["driver"], "gfx1151");
  EXPECT_EQ(rt["detail"], fs::canonical(fixture("unified/opt/rocm")).string() + " · Vulkan 1.4.305（RADV (Mesa)）");
}

TEST(HostProbes, GpuRuntimeOnADiscreteRadeonIsVulkanWithTheAmdgpuVersion) {
  TempDir tmp;
  const fs::path bin = llama_folder(tmp, "llama", "", {});
  // Overwrites the version script with one that prints a device list whatever its arguments. The
  // test relies on the execute bit set by llama_folder() surviving the rewrite.
  write_file(bin.parent_path() / "llama-server",
             "#!/bin/sh\necho 'Available devices:'\necho '  Vulkan0: AMD Radeon RX 7900 XTX (RADV NAVI31) (24560 MiB)'\n");
  HostProbes probes({fixture("discrete"), {}, [&] { return tmp / "models"; }, [&] { return bin; }});
  // The name comes from the device list but vram_gb is the sysfs sum 16 + 16; the 24560 MiB
  // printed by the script is not used.
  EXPECT_EQ(probes._static_specs()["gpu"], (json::array({{{"name", "AMD Radeon RX 7900 XTX"}, {"vram_gb", 32.0}}})));
  const json rt = probes.gpu_runtime();
  EXPECT_EQ(rt["vendor"], "AMD");
  EXPECT_EQ(rt["runtime"], "Vulkan");
  EXPECT_EQ(rt["driver"], "RADV (Mesa) · amdgpu 6.8.5");
  EXPECT_EQ(rt["device_ok"], true);
}

// An AMD GPU without a Vulkan loader or ROCm folder: the search asks rocm-sdk on PATH,
// then HIP_PATH or ROCM_PATH, and notes what it tried.
TEST(HostProbes, GpuRuntimeOfAnAmdHostWithoutVulkanAsksRocmSdk) {
  TempDir tmp;
  const fs::path root = copy_machine(tmp, "discrete");
  fs::remove(root / "usr/lib/x86_64-linux-gnu/libvulkan.so.1");
  const fs::path tools = tmp / "tools";
  fs::create_directories(tools);
  write_file(tools / "version.txt", recorded("rocm-sdk-version.txt"));
  write_file(tools / "targets.txt", recorded("rocm-sdk-targets.txt"));
  // ROCm settings of the host would change the result, so both variables are cleared. PATH starts
  // with the test's tools and keeps /usr/bin and /bin because the script calls cat and dirname.
  test::EnvGuard hip("HIP_PATH", std::nullopt);
  test::EnvGuard rocm("ROCM_PATH", std::nullopt);
  test::EnvGuard path("PATH", tools.string() + ":/usr/bin:/bin");
  // Each call builds a new HostProbes, so an answer kept by an earlier one cannot mask the changed
  // tools and variables.
  auto runtime = [&] {
    return HostProbes({root, {}, [&] { return tmp / "models"; }, [] { return std::nullopt; }}).gpu_runtime();
  };

  // "version" prints nothing useful, "--version" the recorded text.
  write_file(tools / "rocm-sdk", R"(#!/bin/sh
case "$1" in
  version) echo 'usage: rocm-sdk' >&2 ;;
  --version) cat "$(dirname "$0")/version.txt" ;;
  targets) cat "$(dirname "$0")/targets.txt" ;;
esac
)");
  fs::permissions(tools / "rocm-sdk", fs::perms::owner_all);
  json rt = runtime();
  // The probe field notes each attempt as argument and reply. The usage text holds no version, so
  // a second attempt follows and its 7.0.0rc20250818+gfx1151 is taken.
  EXPECT_EQ(rt, (json{{"vendor", "AMD"},
                      {"runtime", "ROCm"},
                      {"version", "7.0.0rc20250818+gfx1151"},
                      {"driver", nullptr},
                      {"detail", "rocm-sdk · gfx1151 gfx1100 gfx1101 gfx1102 gfx1103 "},
                      {"probe", "version:usage: rocm-sdk; --version:rocm-sdk 7.0.0rc20250818+gfx1151 (python 3.12)"}}));

  // No rocm-sdk: the folder of HIP_PATH gives the version.
  fs::remove(tools / "rocm-sdk");
  test::EnvGuard hip_set("HIP_PATH", "C:\\Program Files\\AMD\\ROCm\\6.2\\");
  rt = runtime();
  EXPECT_EQ(rt["runtime"], "ROCm");
  EXPECT_EQ(rt["version"], "6.2");
  EXPECT_EQ(rt["detail"], "C:\\Program Files\\AMD\\ROCm\\6.2\\");
  // A missing program ends the attempts at once: the note has no --version entry.
  EXPECT_EQ(rt["probe"], "version:找不到 rocm-sdk");

  // Nothing at all: the vendor stays, the runtime is unknown.
  test::EnvGuard hip_unset("HIP_PATH", std::nullopt);
  rt = runtime();
  EXPECT_EQ(rt["vendor"], "AMD");
  EXPECT_TRUE(rt["runtime"].is_null());
  EXPECT_TRUE(rt["version"].is_null());
  EXPECT_EQ(rt["probe"], "version:找不到 rocm-sdk");
}

// ---- recorded outputs -----------------------------------------------------------------

json base_record() {
  // Values known before the probe. apply_windows_static() writes over the fields it can read, so
  // these show through where the recorded text has nothing usable.
  return json{{"os", "Windows-10"}, {"os_generic", "Windows 10"}, {"cpu", nullptr}, {"cpu_cores", 4}, {"gpu", json::array()}};
}

TEST(ProbeParsers, WindowsStaticHardwareFacts) {
  json one = base_record();
  apply_windows_static(recorded("static_one.json"), one);
  EXPECT_EQ(one["cpu"], "AMD RYZEN AI MAX+ 395 w/ Radeon 8060S");
  EXPECT_EQ(one["cpu_cores"], 32);
  EXPECT_EQ(one["os"], "Microsoft Windows 11 專業版 10.0.26100");
  // One object, not a list; a 4 GB CIM reading is not trusted.
  EXPECT_EQ(one["gpu"], (json::array({{{"name", "AMD Radeon(TM) 8060S Graphics"}, {"vram_gb", nullptr}}})));

  json list = base_record();
  apply_windows_static(recorded("static_list.json"), list);
  EXPECT_EQ(list["cpu"], "Intel(R) Core(TM) i9-14900K");
  EXPECT_EQ(list["cpu_cores"], 4);       // 0 cores keep the platform's count
  EXPECT_EQ(list["os"], "Windows-10");   // an empty caption keeps the platform's
  EXPECT_EQ(list["gpu"], (json::array({{{"name", "NVIDIA GeForce RTX 4090"}, {"vram_gb", 24.0}},
                                       {{"name", "華碩 顯示卡"}, {"vram_gb", 4.5}}})));

  // Empty text, invalid JSON, JSON that is not an object and a gpus field of the wrong type must
  // each leave the record exactly as it was.
  for (const std::string bad : {"", "not json", "[1, 2]", "{\"gpus\": \"x\"}"}) {
    json r = base_record();
    apply_windows_static(bad, r);
    EXPECT_EQ(r, base_record()) << bad;
  }
  // Bytes that are not UTF-8 are replaced, the rest stays readable.
  json bytes = base_record();
  // Each A4 byte is invalid here and becomes U+FFFD, encoded as EF BF BD; E4 B8 AD is valid UTF-8
  // and is kept.
  apply_windows_static("{\"cpu\": \"CPU \xA4\xA4 \xE4\xB8\xAD\"}", bytes);
  EXPECT_EQ(bytes["cpu"], "CPU \xEF\xBF\xBD\xEF\xBF\xBD 中");
}

TEST(ProbeParsers, WindowsGpuStatistics) {
  EXPECT_EQ(windows_gpu_stats(recorded("gpu_stats.json")),
            (json{{"util_pct", 100}, {"dedicated_used_gb", 2.0}, {"dedicated_total_gb", nullptr}, {"shared_used_gb", 0.5}}));
  EXPECT_EQ(windows_gpu_stats(recorded("gpu_stats_registry.json")),
            (json{{"util_pct", 0}, {"dedicated_used_gb", 0.0}, {"dedicated_total_gb", 24.0}, {"shared_used_gb", 0.0}}));
  // A valid but empty object still gives a record with null fields, whereas text that is not JSON
  // gives no record.
  EXPECT_EQ(windows_gpu_stats("{}")["util_pct"], nullptr);
  EXPECT_TRUE(windows_gpu_stats("garbage").is_null());
}

TEST(ProbeParsers, NvidiaSmiRocmSdkAndRocmFolders) {
  EXPECT_EQ(parse_nvidia_smi(recorded("nvidia-smi.txt")),
            (json{{"vendor", "NVIDIA"}, {"runtime", "CUDA"}, {"version", "12.6"}, {"driver", "560.35.03"}}));
  EXPECT_EQ(parse_nvidia_smi(recorded("nvidia-smi-umd.txt"))["version"], "13.0");
  EXPECT_TRUE(parse_nvidia_smi(recorded("nvidia-smi-failed.txt")).is_null());
  EXPECT_EQ(parse_nvidia_smi("NVIDIA-SMI 550.1"), (json{{"vendor", "NVIDIA"}, {"runtime", nullptr}, {"version", nullptr}, {"driver", "550.1"}}));
  // Only the first 400 characters are read.
  EXPECT_TRUE(parse_nvidia_smi(std::string(400, ' ') + "CUDA Version: 12.6").is_null());

  EXPECT_EQ(first_version(recorded("rocm-sdk-version.txt")), "7.0.0rc20250818+gfx1151");
  EXPECT_FALSE(first_version("rocm-sdk: command has no version"));

  // The last component must itself be a version once trailing separators are dropped: 7.0// gives
  // 7.0, while rocm-6.3.0 has a prefix and gives none. Both kinds of slash are accepted, so
  // Windows paths work on Linux.
  for (const auto& [path, version] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"C:\\Program Files\\AMD\\ROCm\\6.2\\", "6.2"},
           {"C:\\Program Files\\AMD\\ROCm\\6.4.1", "6.4.1"},
           {"/opt/rocm-6.3.0", std::nullopt},
           {"/opt/rocm/7.0//", "7.0"},
           {"C:\\hip", std::nullopt}})
    EXPECT_EQ(version_from_path(path), version) << path;
}

TEST(ProbeParsers, LlamaBackendLabels) {
  using Names = std::vector<std::string>;
  // A folder can hold several backends, so the label follows a ranking: Vulkan and CUDA beat CPU,
  // and CUDA beats ROCm. Letter case does not matter, and vulkan-1.dll, which lacks the ggml name,
  // is ignored.
  for (const auto& [names, label] : std::vector<std::pair<Names, std::optional<std::string>>>{
           {{"libggml-vulkan.so", "libggml-cpu.so"}, "Vulkan"},
           {{"libggml-cpu.so"}, "CPU"},
           {{"ggml-hip.dll", "ggml-cuda.dll"}, "CUDA"},
           {{"GGML-HIP.DLL"}, "ROCm"},
           {{"libggml-blas.so", "libggml-metal.so"}, "Metal"},
           {{"libllama.so", "vulkan-1.dll"}, std::nullopt}})
    EXPECT_EQ(llama_backend_label(names), label) << core::join(names, ",");
  // The b must begin a part of the folder name, which llamab9787 fails, and the two digits of b12
  // are too few for a build number.
  EXPECT_EQ(build_from_folder("llama-b9787-bin-ubuntu-vulkan-x64"), "9787");
  EXPECT_FALSE(build_from_folder("llama-b12-bin"));
  EXPECT_FALSE(build_from_folder("llamab9787"));
}

}  // namespace
}  // namespace kb::backends
