// The host record and the recommendations of a kb-server copy whose host probes read a
// fixture machine (KB_HOST_ROOT), with fake-llama-server as its llama.cpp build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "backend_server.h"
#include "core/text.h"
#include "fake_hub_process.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

json body_of(const HttpReply& r) { return core::parse_json(r.body); }

// Returns the keys in the order the reply holds them. The lists the tests compare against are not
// alphabetical, so a comparison fails when a key moves, not just when one is missing or added.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

std::string machine(const std::string& name) { return source_path("tests/fixtures/backends/" + name).string(); }

// Sets the length without writing the data: resize_file needs an existing file, hence the empty
// write first. On a file system with sparse files the gigabytes these tests ask for take almost no
// disk space, while the reported file size is the full one.
void sparse_file(const fs::path& p, uintmax_t bytes) {
  write_file(p, "");
  fs::resize_file(p, bytes);
}

constexpr const char* kVulkanFolder = "llama-b9787-bin-ubuntu-vulkan-x64";

// Moves the llama.cpp stand-in into a release folder with its back-end libraries beside it,
// and has it list one Vulkan device.
void vulkan_release(BackendServer& server) {
  const fs::path folder = server.prog() / "llama" / kVulkanFolder;
  fs::create_directories(folder);
  // A move, not a copy: nothing stays at llama/bin/llama-server, so the path, backend and folder
  // name in the status must come from the release folder. Call this before the server starts, as
  // the test below does.
  fs::rename(server.prog() / "llama/bin/llama-server", folder / "llama-server");
  write_file(folder / "libggml-vulkan.so", "");
  write_file(folder / "libggml-cpu.so", "");
  write_file(server.tmp() / "llama_script.json",
             core::dump_compact(json{{"record", server.record().string()},
                                     {"list_devices_output",
                                      "ggml_vulkan: Found 1 Vulkan devices:\nAvailable devices:\n"
                                      "  Vulkan0: AMD Radeon RX 7900 XTX (RADV NAVI31) (24560 MiB, 24000 MiB free)"}}));
}

TEST(HostRoutes, StatusCarriesMemoryGpuAndTheHostRecordOutsideLightMode) {
  BackendServer server({{"KB_HOST_ROOT", machine("discrete")}});
  vulkan_release(server);
  server.start();

  const json full = body_of(server.get("/api/llm/status"));
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"llamacpp", "pytorch", "cloud", "download", "memory", "gpu", "roles",
                                                     "system"}));
  // A missing, empty, "0" or "false" value gives the full reply. When the parameter is repeated
  // the first value decides, so "light=0&light=1" is still full.
  for (const char* q : {"?light=0", "?light=false", "?light=", "?light=0&light=1"})
    EXPECT_TRUE(body_of(server.get(std::string("/api/llm/status") + q)).contains("system")) << q;
  // Other values switch light mode on, and the comparison minds case: "False" is not "false" and
  // so counts as light. Light mode drops just the system key; the keys before it stay in the same
  // order.
  for (const char* q : {"?light=1", "?light=yes", "?light=False", "?light=1&light=0"}) {
    const json light = body_of(server.get(std::string("/api/llm/status") + q));
    EXPECT_EQ(keys_of(light), (std::vector<std::string>{"llamacpp", "pytorch", "cloud", "download", "memory", "gpu", "roles"}))
        << q;
  }

  EXPECT_EQ(full["memory"], (json{{"available_commit_gb", 20.0}}));
  EXPECT_EQ(full["gpu"], (json{{"dedicated_gb", 16.0}, {"total_gb", 32.0}, {"integrated", false}, {"source", "sysfs"}}));
  const json& sys = full["system"];
  EXPECT_EQ(keys_of(sys), (std::vector<std::string>{"os", "os_generic", "cpu", "cpu_cores", "gpu", "server_runtime", "ram",
                                                    "commit_avail_gb", "gpu_stats", "models_disk", "llama",
                                                    "gpu_runtime"}));
  EXPECT_EQ(sys["cpu"], "AMD Ryzen 9 7950X 16-Core Processor");
  EXPECT_EQ(sys["gpu"], (json::array({{{"name", "AMD Radeon RX 7900 XTX"}, {"vram_gb", 32.0}}})));
  // load_pct is the used share in whole percent: 32 GB less 20 GB available leaves 12 GB used,
  // 37.5 percent, reported as 38.
  EXPECT_EQ(sys["ram"], (json{{"total_gb", 32.0}, {"avail_gb", 20.0}, {"load_pct", 38}}));
  EXPECT_EQ(sys["gpu_stats"]["util_pct"], 37);
  const fs::path bin = server.prog() / "llama" / kVulkanFolder / "llama-server";
  // The version line names the build and the commit; the folder's number gives way to it.
  EXPECT_EQ(sys["llama"], (json{{"tag", "b7245"},
                                {"version", "7245"},
                                {"build", "7245"},
                                {"commit", "3a1b2c4d"},
                                {"backend", "Vulkan"},
                                {"backend_detail", kVulkanFolder},
                                {"path", bin.string()}}));
  const json& rt = sys["gpu_runtime"];
  EXPECT_EQ(rt["vendor"], "AMD");
  EXPECT_EQ(rt["runtime"], "Vulkan");
  EXPECT_EQ(rt["version"], "1.3.255");
  EXPECT_EQ(rt["driver"], "RADV (Mesa) · amdgpu 6.8.5");
  EXPECT_EQ(rt["device_ok"], true);
}

TEST(HostRoutes, ModelDiskComesFromTheCacheWarmedAtLoad) {
  BackendServer server({{"KB_HOST_ROOT", machine("nogpu")}});
  // The three files are 2 GiB, 1 GiB and half a GiB. The unfinished download under .cache counts
  // towards the gguf figure, which gives 1.5, and the total is 3.5.
  sparse_file(server.models() / "pytorch/qwen/model.safetensors", 2ull << 30);
  sparse_file(server.models() / "gguf/big.gguf", 1ull << 30);
  sparse_file(server.models() / "gguf/.cache/part.gguf.incomplete", 1ull << 29);
  server.start();  // its readiness poll loads backend management
  // The disk figures are gathered in the background after loading. Without this pause the file
  // added next could still be counted, and the gguf figure would be 5.5 instead of 1.5.
  std::this_thread::sleep_for(500ms);
  sparse_file(server.models() / "gguf/later.gguf", 4ull << 30);

  // Copied into a value on purpose: the parsed reply is a temporary that ends with this statement,
  // so a reference into it would dangle.
  const json disk = body_of(server.get("/api/llm/status"))["system"]["models_disk"];
  EXPECT_EQ(disk["pytorch_gb"], 2.0);
  EXPECT_EQ(disk["gguf_gb"], 1.5);
  EXPECT_EQ(disk["total_gb"], 3.5);
  EXPECT_GT(disk["disk_total_gb"].get<double>(), 0.0);
  EXPECT_EQ(keys_of(disk), (std::vector<std::string>{"pytorch_gb", "gguf_gb", "total_gb", "disk_free_gb", "disk_total_gb"}));
  // The model list itself is read afresh.
  EXPECT_TRUE(core::contains(server.get("/api/llm/gguf-models").body, "later.gguf"));
}

TEST(HostRoutes, GpuRuntimeFromNvidiaSmiOnAHostWithoutVulkanOrRocm) {
  TempDir tools;
  write_file(tools / "nvidia-smi.txt", read_file(source_path("tests/fixtures/backends/windows/nvidia-smi.txt")));
  write_file(tools / "nvidia-smi", "#!/bin/sh\ncat \"$(dirname \"$0\")/nvidia-smi.txt\"\n");
  // Without the execute permission the server could not run the script as a program.
  fs::permissions(tools / "nvidia-smi", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  BackendServer server({{"KB_HOST_ROOT", machine("nogpu")}, {"PATH", tools.path().string() + ":" + (path ? path : "")}});
  server.start();
  const json sys = body_of(server.get("/api/llm/status"))["system"];
  // The report fills gpu_runtime alone. The GPU list, its statistics and the memory pool stay
  // empty, since the fixture machine shows no GPU.
  EXPECT_EQ(sys["gpu"], json::array());
  EXPECT_TRUE(sys["gpu_stats"].is_null());
  EXPECT_EQ(sys["gpu_runtime"], (json{{"vendor", "NVIDIA"},
                                      {"runtime", "CUDA"},
                                      {"version", "12.6"},
                                      {"driver", "560.35.03"},
                                      {"detail", nullptr},
                                      {"probe", nullptr}}));
  EXPECT_EQ(body_of(server.get("/api/llm/status"))["gpu"], json::object());
}

// The second entry leaves out "backend" and is still matched against the gguf folder. The third
// gives a memory minimum in place of a size.
const char* kCatalogue = R"([
  {"backend": "pytorch", "repo_id": "Org/Chat-7B", "size_gb": 15.2, "note": "shown as is"},
  {"repo_id": "org/Split-GGUF", "file": "Q4/split-00001-of-00002.gguf", "size_gb": 70},
  {"backend": "gguf", "repo_id": "o/held", "file": "held.gguf", "min_vram_gb": 8},
  {"backend": "gguf", "repo_id": "org/qwen", "file": "qwen.gguf", "size_gb": 1}
])";

TEST(HostRoutes, RecommendationsMarkDownloadsAndJudgeByTheGpuOverride) {
  // The hub holds the file back after 100 of its 50,000 bytes until release() is called, so the
  // download is still running when the recommendations are read and the "downloading" mark can be
  // checked.
  FakeHub hub(json{{"repos", {{"o/held", {{"files", {{{"path", "held.gguf"}, {"size", 50'000}, {"hold", 100}}}}}}}}});
  BackendServer server({{"KB_HOST_ROOT", machine("nogpu")},
                        {"KB_GPU_MEMORY_GB", "96"},
                        {"KB_HF_ENDPOINT", hub.endpoint()}});
  write_file(server.prog() / "recommended_models.json", kCatalogue);
  // A catalogue that does not parse is passed over, and the one in the program folder is used: the
  // four rows expected below are those of kCatalogue.
  write_file(server.tmp() / "config/recommended_models.json", "[{broken");
  write_file(server.models() / "pytorch/Chat-7B/config.json", "{}");
  // No catalogue row names this folder, so it must turn up under "others".
  write_file(server.models() / "pytorch/own/config.json", "{}");
  write_file(server.models() / "gguf/split-00001-of-00002.gguf", "GGUF");
  server.start();
  ASSERT_EQ(server.post("/api/llm/gguf-download", {{"repo_id", "o/held"}}).status, 200);

  const json out = body_of(server.get("/api/llm/recommended"));
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"recommended", "others", "ram_total_gb", "gpu"}));
  EXPECT_EQ(out["ram_total_gb"], 8.0);
  EXPECT_EQ(out["gpu"], (json{{"dedicated_gb", 96.0}, {"total_gb", 96.0}, {"integrated", nullptr}, {"source", "override"}}));
  const json& rows = out["recommended"];
  // Must stop the test on a mismatch: the loop below indexes expected, which has exactly four
  // entries.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["note"], "shown as is");
  struct Row {
    bool downloaded, downloading;
    std::string local, fit;
  };
  // local is the last part of the repository name for a PyTorch model and the file name without
  // its folder for a gguf one, so "Q4/" is gone from the split file.
  const Row expected[] = {{true, false, "Chat-7B", "green"},
                          {false, false, "split-00001-of-00002.gguf", "green"},  // half the shards
                          {false, true, "held.gguf", "green"},
                          {true, false, "qwen.gguf", "green"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["downloaded"], expected[i].downloaded);
    EXPECT_EQ(rows[i]["downloading"], expected[i].downloading);
    EXPECT_EQ(rows[i]["local_file"], expected[i].local);
    EXPECT_EQ(rows[i]["fit"], expected[i].fit);
    EXPECT_EQ(rows[i]["basis"], "gpu");
  }
  // The 70 GB file is judged to need 82 GB, which the 96 GB of the override still covers, hence
  // green.
  EXPECT_EQ(rows[1]["need_gb"], 82.0);
  // The lone shard is listed here as well: its row does not count as downloaded, yet the file is
  // in the folder.
  json others_files = json::array();
  for (const auto& o : out["others"]) others_files.push_back(json::array({o["backend"], o["file"]}));
  EXPECT_EQ(others_files, json::parse(R"([["pytorch", "own"], ["gguf", "shipped.gguf"],
                                          ["gguf", "split-00001-of-00002.gguf"]])"));
  hub.release();

  // The configuration folder's catalogue wins once it parses; a non-array empties the list.
  write_file(server.tmp() / "config/recommended_models.json", R"([{"backend": "pytorch", "repo_id": "a/b", "size_gb": 200}])");
  // The file was replaced under the running server, so this also shows that the catalogue is read
  // again for a request. A 200 GB model against 96 GB is red.
  const json own = body_of(server.get("/api/llm/recommended"));
  ASSERT_EQ(own["recommended"].size(), 1u);
  EXPECT_EQ(own["recommended"][0]["fit"], "red");
  write_file(server.tmp() / "config/recommended_models.json", R"({"rows": []})");
  EXPECT_EQ(body_of(server.get("/api/llm/recommended"))["recommended"], json::array());
}

TEST(HostRoutes, WithoutAGpuPoolRecommendationsJudgeBySystemMemory) {
  // "plenty" is not a number, so the override is ignored and the pool stays empty. The fit then
  // rests on the 8 GB of system memory of the fixture machine.
  BackendServer server({{"KB_HOST_ROOT", machine("nogpu")}, {"KB_GPU_MEMORY_GB", "plenty"}});
  write_file(server.tmp() / "config/recommended_models.json",
             R"([{"repo_id": "a/x", "file": "x.gguf", "size_gb": 4, "min_ram_gb": 6},
                 {"repo_id": "a/y", "file": "y.gguf", "size_gb": 4, "min_ram_gb": 8},
                 {"repo_id": "a/z", "file": "z.gguf"}])");
  server.start();
  const json out = body_of(server.get("/api/llm/recommended"));
  EXPECT_EQ(out["gpu"], json::object());
  const json& rows = out["recommended"];
  EXPECT_EQ(rows[0]["fit"], "green");  // 8 GB >= 6 x 1.25
  // 8 GB meets the minimum of 8 but not the margin above it, 8 x 1.25 = 10, so the row is yellow.
  EXPECT_EQ(rows[1]["fit"], "yellow");
  EXPECT_EQ(rows[1]["ram_total_gb"], 8.0);
  // With neither a size nor a minimum there is nothing to judge by.
  EXPECT_EQ(rows[2]["fit"], "unknown");
  EXPECT_EQ(rows[2]["basis"], "none");
}

}  // namespace
}  // namespace kb::test
