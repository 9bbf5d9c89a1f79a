// Recommended models: the catalogue lookup, GPU names, the memory pool, a model's need, the
// verdict and the payload with its download marks and `others`.
#include <gtest/gtest.h>

#include "backends/recommended.h"
#include "support.h"

namespace kb::backends {
namespace {

using test::TempDir;
using test::write_file;

// Lists an object's keys in iteration order, so a test can pin the order in which a payload
// presents its fields. An empty object gives an empty list, which the unknown-pool cases below
// rely on.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The steps build on the same two folders, so their order matters: no file, then only the
// program's, then both, then a damaged configuration file beside an intact program one.
TEST(Recommended, CatalogueLookupPrefersTheConfigurationFolder) {
  TempDir tmp;
  const fs::path config = tmp / "config", prog = tmp / "prog";
  fs::create_directories(config);
  fs::create_directories(prog);
  EXPECT_EQ(load_recommended(config, prog), json::array());  // neither exists
  // The whole document is compared, nested object included, so a field the lookup has no use for
  // must still come through unchanged.
  write_file(prog / "recommended_models.json", R"([{"repo_id": "p/prog", "extra": {"k": 1}}])");
  EXPECT_EQ(load_recommended(config, prog), json::parse(R"([{"repo_id": "p/prog", "extra": {"k": 1}}])"));
  write_file(config / "recommended_models.json", R"([{"repo_id": "c/config"}])");
  EXPECT_EQ(load_recommended(config, prog)[0]["repo_id"], "c/config");
  write_file(config / "recommended_models.json", "[{broken");
  EXPECT_EQ(load_recommended(config, prog)[0]["repo_id"], "p/prog");  // a broken file passes on
  // Damage and a wrong shape end differently. Text that does not parse lets the program folder's
  // list answer, while a parsed object stops the lookup with an empty list, although the program
  // folder still holds a good one.
  write_file(config / "recommended_models.json", R"({"repo_id": "not a list"})");
  EXPECT_EQ(load_recommended(config, prog), json::array());  // parses, not an array: empty
}

TEST(Recommended, GpuNamesAndTheIntegratedTest) {
  EXPECT_EQ(_norm_gpu_name("AMD Radeon(TM) 8060S Graphics"), "AMD Radeon 8060S Graphics");
  // Removing the final mark leaves blanks at the end, so trimming and the collapsing of blanks
  // must come after the marks are gone.
  EXPECT_EQ(_norm_gpu_name("  Intel(R) Iris(R) Xe   Graphics ™ "), "Intel Iris Xe Graphics");
  EXPECT_EQ(_norm_gpu_name("NVIDIA® GeForce© (C) x"), "NVIDIA GeForce x");
  // The close pairs carry the rule. A Radeon model ending in M counts as integrated (890M), but RX
  // before it makes it discrete (RX 780M); Arc 140V is integrated and Arc A770 is not. The names
  // go in raw, with their trademark marks.
  for (const auto& [name, integrated] : std::vector<std::pair<std::string, bool>>{
           {"AMD Radeon(TM) 8060S Graphics", true},
           {"AMD Radeon 890M", true},
           {"AMD Radeon RX 7900 XTX", false},
           {"AMD Radeon RX 780M", false},
           {"AMD Radeon(TM) Graphics", true},
           {"AMD Radeon Vega 8 Graphics", true},
           {"Intel(R) Arc(TM) 140V GPU (16GB)", true},
           {"Intel(R) Arc(TM) A770 Graphics", false},
           {"Intel(R) Iris(R) Xe Graphics", true},
           {"Intel(R) UHD Graphics 770", true},
           {"Intel(R) HD Graphics 620", true},
           {"NVIDIA GB10 Grace Blackwell Superchip", true},
           {"NVIDIA GeForce RTX 4090", false}})
    EXPECT_EQ(_is_integrated_gpu({name}), integrated) << name;
  // One integrated adapter in the list is enough, even with a discrete card named first.
  EXPECT_TRUE(_is_integrated_gpu({"NVIDIA GeForce RTX 4090", "AMD Radeon(TM) Graphics"}));
  // With no names the answer is false, so a machine whose adapters are unnamed is treated as
  // discrete. The sysfs case without VRAM below shows the same in its pool.
  EXPECT_FALSE(_is_integrated_gpu({}));
}

// Statistics without a shared_total_gb. That missing key separates them from the sysfs cases: the
// shared part has to be worked out from RAM, and the pool's source reads "measured". An absent
// dedicated size becomes a JSON null, not a missing key.
json windows_stats(std::optional<double> dedicated) {
  return json{{"util_pct", 3},
              {"dedicated_used_gb", 0.1},
              {"dedicated_total_gb", dedicated ? json(*dedicated) : json(nullptr)},
              {"shared_used_gb", 0.0}};
}

// Checks which input decides the pool: a usable override first, then totals that include
// shared_total_gb, then the dedicated size combined with RAM. An empty object stands for an
// unknown pool.
TEST(Recommended, GpuMemoryPool) {
  const std::vector<std::string> discrete{"NVIDIA GeForce RTX 4070"}, igpu{"AMD Radeon(TM) 8060S Graphics"};
  struct Case {
    const char* what;
    json stats;
    std::optional<double> ram;
    std::vector<std::string> names;
    // The override arrives as raw text. Blanks around the number are accepted (" 96 " gives 96.0),
    // while text that is no number, and zero, count as no override.
    std::optional<std::string> override_text;
    json pool;
  };
  // Sysfs adds its two totals, 0.5 + 62.5 = 63.0, and a null VRAM adds nothing but stays null in
  // dedicated_gb. An integrated GPU gets the larger of its dedicated size and 0.8 of RAM: 0.8 *
  // 128 = 102.4, but 0.8 * 112 = 89.6 loses to 96. A discrete card adds half the RAM, 8 + 32 / 2 =
  // 24. Without RAM the total is the dedicated size alone.
  const std::vector<Case> cases = {
      {"override", nullptr, 32.0, discrete, " 96 ",
       {{"dedicated_gb", 96.0}, {"total_gb", 96.0}, {"integrated", nullptr}, {"source", "override"}}},
      {"override not a number", nullptr, 32.0, discrete, "lots", json::object()},
      {"override zero", windows_stats(8.0), 32.0, discrete, "0",
       {{"dedicated_gb", 8.0}, {"total_gb", 24.0}, {"integrated", false}, {"source", "measured"}}},
      {"no statistics", nullptr, 32.0, discrete, std::nullopt, json::object()},
      {"sysfs VRAM plus GTT",
       {{"dedicated_total_gb", 0.5}, {"shared_total_gb", 62.5}},
       64.0,
       igpu,
       std::nullopt,
       {{"dedicated_gb", 0.5}, {"total_gb", 63.0}, {"integrated", true}, {"source", "sysfs"}}},
      {"sysfs without VRAM",
       {{"dedicated_total_gb", nullptr}, {"shared_total_gb", 15.5}},
       64.0,
       {},
       std::nullopt,
       {{"dedicated_gb", nullptr}, {"total_gb", 15.5}, {"integrated", false}, {"source", "sysfs"}}},
      {"integrated 128 GB", windows_stats(0.5), 128.0, igpu, std::nullopt,
       {{"dedicated_gb", 0.5}, {"total_gb", 102.4}, {"integrated", true}, {"source", "measured"}}},
      {"integrated firmware share larger than 0.8 RAM", windows_stats(96.0), 112.0, igpu, std::nullopt,
       {{"dedicated_gb", 96.0}, {"total_gb", 96.0}, {"integrated", true}, {"source", "measured"}}},
      {"integrated without RAM", windows_stats(2.0), std::nullopt, igpu, std::nullopt,
       {{"dedicated_gb", 2.0}, {"total_gb", 2.0}, {"integrated", true}, {"source", "measured"}}},
      {"discrete borrows half the RAM", windows_stats(8.0), 32.0, discrete, std::nullopt,
       {{"dedicated_gb", 8.0}, {"total_gb", 24.0}, {"integrated", false}, {"source", "measured"}}},
      {"discrete without RAM", windows_stats(8.0), std::nullopt, discrete, std::nullopt,
       {{"dedicated_gb", 8.0}, {"total_gb", 8.0}, {"integrated", false}, {"source", "measured"}}},
      {"nothing known", windows_stats(std::nullopt), std::nullopt, discrete, std::nullopt, json::object()},
  };
  for (const Case& c : cases) {
    const json pool = gpu_memory_pool(c.stats, c.ram, c.names, c.override_text);
    EXPECT_EQ(pool, c.pool) << c.what;
    // Key order is checked on its own, so the right values in another order fail here with a
    // readable list of names.
    EXPECT_EQ(keys_of(pool), keys_of(c.pool)) << c.what;
  }
}

TEST(Recommended, ModelNeedAndVerdicts) {
  // Without a stated requirement the need is the file size plus 30 percent: 10.0 * 1.3 = 13.0.
  EXPECT_EQ(model_need_gb(json{{"size_gb", 10.0}}), 13.0);
  EXPECT_EQ(model_need_gb(json{{"size_gb", 10.0}, {"min_vram_gb", 20}}), 20.0);
  // A min_vram_gb of zero counts as not given, so the size decides. min_ram_gb does not enter the
  // need; it matters only to the verdict by RAM.
  EXPECT_EQ(model_need_gb(json{{"size_gb", 10.0}, {"min_vram_gb", 0}, {"min_ram_gb", 64}}), 13.0);
  // A size given as text is not converted. The need stays unknown instead of becoming 13.
  EXPECT_EQ(model_need_gb(json{{"size_gb", "10"}}), std::nullopt);
  EXPECT_EQ(model_need_gb(json{{"min_ram_gb", 16}}), std::nullopt);

  auto gpu = [](double dedicated, double total) { return json{{"dedicated_gb", dedicated}, {"total_gb", total}}; };
  // The same figures the pool test expects for an integrated GPU with 128 GB of RAM.
  const json igpu128 = gpu(0.5, 102.4);
  struct Case {
    const char* what;
    json row, pool;
    std::optional<double> ram;
    std::string fit, basis;
  };
  // A need within 0.92 of the dedicated memory is green, within 0.92 of the total yellow, above
  // that red. For 16 GB the limit is 14.72, so 13 is green; with 8 of 24 GB, 13 exceeds 7.36 but
  // not 22.08, so it is yellow. Without a pool, RAM is held against min_ram_gb, or against the
  // need if that is missing: exactly 16 of 16 is yellow, and green takes some headroom.
  const std::vector<Case> cases = {
      {"fits 16 GB dedicated (limit 14.72)", {{"size_gb", 10.0}}, gpu(16, 16), 32.0, "green", "gpu"},
      {"8 GB card, 32 GB RAM (limit 22.08)", {{"size_gb", 10.0}}, gpu(8, 24), 32.0, "yellow", "gpu"},
      {"integrated, 77 GB", {{"min_vram_gb", 77}}, igpu128, 128.0, "yellow", "gpu"},
      {"integrated, 95 GB (limit 94.208)", {{"min_vram_gb", 95}}, igpu128, 128.0, "red", "gpu"},
      {"override 96, 80 GB", {{"min_vram_gb", 80}}, gpu(96, 96), 32.0, "green", "gpu"},
      {"no pool, min_ram 16, 20 GB", {{"size_gb", 5}, {"min_ram_gb", 16}}, json::object(), 20.0, "green", "ram"},
      {"no pool, min_ram 16, 16 GB", {{"size_gb", 5}, {"min_ram_gb", 16}}, json::object(), 16.0, "yellow", "ram"},
      {"no pool, min_ram 16, 15.9 GB", {{"size_gb", 5}, {"min_ram_gb", 16}}, json::object(), 15.9, "red", "ram"},
      {"no pool, need as requirement", {{"size_gb", 10.0}}, json::object(), 15.0, "yellow", "ram"},
      {"no pool, no RAM", {{"size_gb", 10.0}}, json::object(), std::nullopt, "unknown", "none"},
      {"no size", {{"min_ram_gb", 16}}, gpu(16, 16), 32.0, "unknown", "none"},
  };
  for (const Case& c : cases) {
    const json v = _hw_fit(c.row, c.pool, c.ram);
    EXPECT_EQ(v["fit"], c.fit) << c.what;
    EXPECT_EQ(v["basis"], c.basis) << c.what;
  }
  // Whole objects are compared from here on, because the extra fields depend on the basis: both
  // GPU sizes for "gpu", ram_total_gb for "ram" and neither for "none".
  EXPECT_EQ(_hw_fit(json{{"size_gb", 10.0}}, gpu(16, 16), 32.0),
            (json{{"fit", "green"}, {"need_gb", 13.0}, {"basis", "gpu"}, {"gpu_dedicated_gb", 16.0}, {"gpu_total_gb", 16.0}}));
  EXPECT_EQ(_hw_fit(json{{"size_gb", 10.0}}, json::object(), 40.0),
            (json{{"fit", "green"}, {"need_gb", 13.0}, {"basis", "ram"}, {"ram_total_gb", 40.0}}));
  EXPECT_EQ(_hw_fit(json{{"size_gb", 10.0}}, json::object(), std::nullopt),
            (json{{"fit", "unknown"}, {"need_gb", 13.0}, {"basis", "none"}}));
  // need_gb stays in the answer as null when it cannot be worked out, so a reader finds the key in
  // an unknown verdict too.
  EXPECT_EQ(_hw_fit(json::object(), json::object(), 8.0), (json{{"fit", "unknown"}, {"need_gb", nullptr}, {"basis", "none"}}));
}

TEST(Recommended, PayloadMarksDownloadsAndListsTheRest) {
  RecommendedInputs in;
  // The third row names no backend and carries a folder in its file; its local name is the file
  // name without that folder. Its own "fit" must give way to the computed verdict.
  in.catalogue = json::parse(R"([
    {"backend": "pytorch", "repo_id": "Org/Qwen3-8B", "size_gb": 16.4, "title": "kept"},
    {"backend": "pytorch", "repo_id": "Org/Busy", "size_gb": 3},
    {"repo_id": "org/Big-GGUF", "file": "Q4/big-00001-of-00003.gguf", "size_gb": 40, "fit": "overridden"},
    {"backend": "gguf", "repo_id": "org/small", "file": "small.gguf", "min_vram_gb": 4},
    {"backend": "gguf", "repo_id": "org/running", "file": "running.gguf", "size_gb": 1}
  ])");
  in.pytorch_models = json::parse(R"([
    {"file": "Qwen3-8B", "label": "Qwen3-8B", "backend": "pytorch", "size_gb": 16.4},
    {"file": "mine", "label": "mine", "backend": "pytorch", "size_gb": 1.0}])");
  in.gguf_models = json::parse(R"([
    {"file": "big-00001-of-00003.gguf", "label": "big", "size_gb": 26.7, "shards": 2},
    {"file": "running.gguf", "label": "running", "size_gb": 0.3, "shards": 1},
    {"file": "small.gguf", "label": "small", "size_gb": 2.1, "shards": 1}])");
  // Completeness comes from this list, not from a file's presence among the local models: big has
  // 2 shards where its name says 3, and is left out here.
  in.gguf_complete = {"small.gguf", "running.gguf"};
  in.ram_total_gb = 64.0;
  in.pool = json{{"dedicated_gb", 16.0}, {"total_gb", 48.0}, {"integrated", false}, {"source", "measured"}};
  // One download matches two rows by different fields: repo names the repository of the last row,
  // and name equals the local name of the second.
  in.download = json{{"status", "downloading"}, {"repo", "org/running"}, {"name", "Busy"}};

  const json out = recommended_payload(in);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"recommended", "others", "ram_total_gb", "gpu"}));
  const json& rows = out["recommended"];
  // The loop below indexes the rows, so a wrong count has to stop the test here.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"backend", "repo_id", "size_gb", "title", "downloaded", "downloading",
                                                         "fit", "need_gb", "basis", "gpu_dedicated_gb", "gpu_total_gb",
                                                         "local_file"}));
  struct Mark {
    bool downloaded, downloading;
    std::string local, fit;
  };
  // With 16 GB dedicated and 48 GB in total the limits are 14.72 and 44.16. The needs are 16.4 *
  // 1.3 = 21.32 (yellow), 3 * 1.3 = 3.9 (green), 40 * 1.3 = 52 (red), 4 and 1.3 (green).
  const std::vector<Mark> marks = {{true, false, "Qwen3-8B", "yellow"},
                                   {false, true, "Busy", "green"},  // by the download's local name
                                   {false, false, "big-00001-of-00003.gguf", "red"},  // 2 of 3 shards
                                   {true, false, "small.gguf", "green"},
                                   {false, true, "running.gguf", "green"}};  // complete but still downloading
  for (size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["downloaded"], marks[i].downloaded);
    EXPECT_EQ(rows[i]["downloading"], marks[i].downloading);
    EXPECT_EQ(rows[i]["local_file"], marks[i].local);
    EXPECT_EQ(rows[i]["fit"], marks[i].fit);
  }
  EXPECT_EQ(keys_of(rows[2])[3], "fit");  // a verdict key keeps the catalogue key's place
  // A local model leaves this list only once its row counts as downloaded. Qwen3-8B and small.gguf
  // are gone, while the incomplete big and the still running file remain. PyTorch models come
  // first, and the GGUF ones gain their backend as a last key.
  EXPECT_EQ(out["others"], json::parse(R"([
    {"file": "mine", "label": "mine", "backend": "pytorch", "size_gb": 1.0},
    {"file": "big-00001-of-00003.gguf", "label": "big", "size_gb": 26.7, "shards": 2, "backend": "gguf"},
    {"file": "running.gguf", "label": "running", "size_gb": 0.3, "shards": 1, "backend": "gguf"}])"));
  EXPECT_EQ(out["ram_total_gb"], 64.0);
  EXPECT_EQ(out["gpu"], in.pool);

  // Once the download is over nothing is downloading, and an empty pool judges by RAM.
  in.download = json{{"status", "done"}, {"repo", "org/running"}, {"name", "running"}};
  in.pool = json::object();
  // With the pool emptied as well, no measure is left, so the basis becomes "none" and not "ram".
  in.ram_total_gb = std::nullopt;
  const json after = recommended_payload(in);
  // The file was complete all along; only the running download had kept this mark false.
  EXPECT_EQ(after["recommended"][4]["downloaded"], true);
  EXPECT_EQ(after["recommended"][1]["downloading"], false);
  EXPECT_EQ(after["recommended"][0]["basis"], "none");
  EXPECT_TRUE(after["ram_total_gb"].is_null());
}

}  // namespace
}  // namespace kb::backends
