// The model store: shard and projector names, repository ids and hub paths, the skip
// patterns, the listings and completeness over the two GGUF roots, and deletion with its
// refusals (running child by resolved files, running download, shipped models untouched).
#include <gtest/gtest.h>

#include "backends/model_store.h"
#include "core/errors.h"
#include "support.h"

namespace kb::backends {
namespace {

using test::TempDir;
using test::write_file;

// Each name goes through shard_of twice, once with exact case and once ignoring it, so a row can
// show a name that counts as a shard in only one mode.
TEST(ModelNames, ShardsProjectorsAndBases) {
  struct Case {
    std::string name;
    bool exact, any_case;
    std::string base;
    int number, count;
  };
  // Both numbers need five digits, so m-0001 is refused, and nothing may follow .gguf. An empty
  // base is accepted as long as its hyphen is there: "-00001-of-00003.gguf" parses with base "",
  // while the same name without the hyphen does not.
  const Case cases[] = {
      {"m-00002-of-00005.gguf", true, true, "m", 2, 5},
      {"Big-Model-Q4-00001-of-00003.gguf", true, true, "Big-Model-Q4", 1, 3},
      {"m-00001-OF-00003.GGUF", false, true, "m", 1, 3},
      {"m-0001-of-00003.gguf", false, false, "", 0, 0},
      {"m-00001-of-00003.gguf.part", false, false, "", 0, 0},
      {"00001-of-00003.gguf", false, false, "", 0, 0},
      {"-00001-of-00003.gguf", true, true, "", 1, 3},
  };
  for (const auto& c : cases) {
    const auto exact = shard_of(c.name, false);
    const auto any = shard_of(c.name, true);
    EXPECT_EQ(exact.has_value(), c.exact) << c.name;
    ASSERT_EQ(any.has_value(), c.any_case) << c.name;
    // Rows that are no shard in either mode carry "" and 0, which are never compared.
    if (any) {
      EXPECT_EQ(any->base, c.base) << c.name;
      EXPECT_EQ(any->number, c.number);
      EXPECT_EQ(any->count, c.count);
    }
  }
  EXPECT_EQ(_shard_base("m-00001-OF-00003.GGUF"), "m");
  // A name that is no shard loses just its ending and keeps its folder.
  EXPECT_EQ(_shard_base("q4/model.gguf"), "q4/model");
  // The word mmproj counts in any case, at the start of the name or after a separator such as "-",
  // "_" or ".".
  for (const std::string yes : {"mmproj-f16.gguf", "model-mmproj.gguf", "x_MMPROJ_y.gguf", "a.mmproj.gguf"}) {
    EXPECT_TRUE(is_mmproj(yes)) << yes;
  }
  // Here a letter stands directly before mmproj, the word is absent, or the .gguf ending is
  // missing.
  for (const std::string no : {"xmmproj.gguf", "model.gguf", "model.mmproj"}) EXPECT_FALSE(is_mmproj(no)) << no;
}

TEST(ModelNames, SiblingsOfASetInTheRepository) {
  // The list is out of order on purpose, and each decoy differs from the wanted set in one
  // respect: the base (m-extra), the folder (q8), the total (00004) or having no shard suffix at
  // all.
  const std::vector<std::string> repo = {"q4/m-00002-of-00003.gguf", "q4/m-00001-of-00003.gguf", "q4/m-00003-of-00003.gguf",
                                         "q4/m-extra-00001-of-00002.gguf", "q8/m-00001-of-00003.gguf",
                                         "q4/m-00001-of-00004.gguf", "q4/m.gguf"};
  // The siblings come back sorted by shard, whichever member was asked for.
  EXPECT_EQ(_shard_siblings("q4/m-00002-of-00003.gguf", repo),
            (std::vector<std::string>{"q4/m-00001-of-00003.gguf", "q4/m-00002-of-00003.gguf", "q4/m-00003-of-00003.gguf"}));
  EXPECT_EQ(_shard_siblings("q4/m.gguf", repo), (std::vector<std::string>{"q4/m.gguf"}));
}

TEST(ModelNames, RepoIdsHubPathsAndLocalNames) {
  struct Id {
    std::string in;
    std::optional<std::string> out;
  };
  // Spaces and slashes around the id are trimmed before the check. What remains must be two plain
  // parts: no empty part, no part starting with a dot, no inner space, no percent escape and no
  // non-ASCII letter.
  const Id ids[] = {{" /Qwen/Qwen2.5-7B-Instruct/ ", "Qwen/Qwen2.5-7B-Instruct"},
                    {"owner/name", "owner/name"},
                    {"noslash", std::nullopt},
                    {"../etc", std::nullopt},
                    {"owner/..", std::nullopt},
                    {"owner/.hidden", std::nullopt},
                    {"owner//name", std::nullopt},
                    {"own er/name", std::nullopt},
                    {"owner/na%2fme", std::nullopt},
                    {"owner/名字", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(checked_repo_id(c.in), c.out) << c.in;

  // Paths inside a repository are looser than repository ids: they may be nested and may hold
  // non-ASCII letters.
  for (const std::string ok : {"config.json", "q4/model-00001-of-00003.gguf", "a/b/c.bin", "名.gguf"}) {
    EXPECT_TRUE(is_safe_hub_path(ok)) << ok;
  }
  for (const std::string bad : {"/etc/passwd", "../x", "a/../../x", "a//b", "a\\b", "./a", "a/", "", "a\nb"}) {
    EXPECT_FALSE(is_safe_hub_path(bad)) << bad;
  }
  EXPECT_EQ(_safe_model_name("Qwen/Qwen2.5-7B-Instruct"), "Qwen2.5-7B-Instruct");
  // Just the part after the slash is kept. The space and the plus each become "_", while the
  // Chinese letters stay; the line above shows that dots and hyphens stay too.
  EXPECT_EQ(_safe_model_name("org/模型 v1+x"), "模型_v1_x");
}

TEST(ModelNames, SkipPatternsCrossSlashes) {
  struct Case {
    std::string path, pattern;
    bool match;
  };
  // The star also matches "/", so "*.onnx" reaches into folders. The pattern must still cover the
  // whole path: "consolidated*" fails on "sub/consolidated.safetensors" because of its start, and
  // "*.h5" fails on "a.h5x" because of its end.
  const Case cases[] = {{"onnx/model.onnx", "*.onnx", true},     {"model.gguf", "*.gguf", true},
                        {"flax_model.msgpack", "*flax*", true},  {"sub/flax/x.bin", "*flax*", true},
                        {"consolidated.00.safetensors", "consolidated*.safetensors", true},
                        {"sub/consolidated.safetensors", "consolidated*.safetensors", false},
                        {"model.safetensors", "*.onnx", false},   {"config.json", "*tf_model*", false},
                        {"a.h5x", "*.h5", false}};
  for (const auto& c : cases) EXPECT_EQ(matches_pattern(c.path, c.pattern), c.match) << c.path << " " << c.pattern;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    fs::create_directories(models() / "gguf");
    fs::create_directories(shipped());
    fs::create_directories(models() / "pytorch");
  }
  fs::path models() const { return tmp_ / "models"; }
  fs::path shipped() const { return tmp_ / "prog/Model/gguf"; }
  // A sparse file of that size.
  void put(const fs::path& p, size_t bytes) {
    // The file must exist before resize_file, which fails on a missing one. Callers pass paths in
    // folders not made yet, such as b/.git/objects, so write_file has to create the parents.
    write_file(p, "");
    fs::resize_file(p, bytes);
  }
  // Builds a fresh store for each call. The seams capture the fixture and read its members when
  // they are called, so a test changes what is running or downloading by assigning a member.
  ModelStore store() {
    ModelStoreSeams s;
    s.model_dir = models();
    // The writable folder comes first; the listing test expects its Alpha.gguf to win over the
    // shipped one.
    s.gguf_roots = [this] { return std::vector<fs::path>{models() / "gguf", shipped()}; };
    s.running_pytorch = [this] { return running_pytorch_; };
    s.running_gguf = [this] { return running_gguf_; };
    s.downloading_pytorch = [this] { return downloading_pytorch_; };
    s.downloading_gguf = [this] { return downloading_gguf_; };
    return ModelStore(s);
  }
  TempDir tmp_;
  std::optional<std::string> running_pytorch_, running_gguf_, downloading_pytorch_;
  std::vector<std::string> downloading_gguf_;
};

TEST_F(StoreTest, ListsGgufSetsProjectorsAndCompleteness) {
  const fs::path g = models() / "gguf";
  // Two of three shards are present. The set is listed with the sum of what is there, 1.0 + 0.2 =
  // 1.2 GB, and "shards" is 2, the files found and not the total in the name. It must be missing
  // from the complete names below.
  put(g / "big-00001-of-00003.gguf", 1'000'000'000);
  put(g / "big-00002-of-00003.gguf", 200'000'000);
  // Without its first shard a set is not listed at all.
  put(g / "orphan-00002-of-00002.gguf", 10);
  put(g / "Alpha.gguf", 150'000'000);
  put(g / "mmproj-alpha-f16.gguf", 12'345'678);
  put(g / "odd-00001-OF-00001.gguf", 5);  // not a shard when listing: exact case
  put(g / "Upper.GGUF", 250'000'000);      // the file ending in any case
  put(g / "notes.txt", 5);
  put(shipped() / "Alpha.gguf", 1);  // shadowed by the writable copy
  put(shipped() / "shipped.gguf", 1);
  put(shipped() / "whole-00001-of-00002.gguf", 1);
  put(shipped() / "whole-00002-of-00002.gguf", 1);

  // The order ignores case, so Upper comes after shipped. Sizes have one decimal and a tie goes
  // up: 250,000,000 bytes are 0.25 GB and show as 0.3.
  const json models = store().list_gguf_models();
  EXPECT_EQ(models, json::parse(R"([
    {"file": "Alpha.gguf", "label": "Alpha", "size_gb": 0.2, "shards": 1},
    {"file": "big-00001-of-00003.gguf", "label": "big", "size_gb": 1.2, "shards": 2},
    {"file": "odd-00001-OF-00001.gguf", "label": "odd-00001-OF-00001", "size_gb": 0.0, "shards": 1},
    {"file": "shipped.gguf", "label": "shipped", "size_gb": 0.0, "shards": 1},
    {"file": "Upper.GGUF", "label": "Upper", "size_gb": 0.3, "shards": 1},
    {"file": "whole-00001-of-00002.gguf", "label": "whole", "size_gb": 0.0, "shards": 2}])"));
  // Projectors stay out of the model list and are rounded to two decimals, so 12,345,678 bytes
  // give 0.01 instead of 0.0.
  EXPECT_EQ(store().list_mmproj(),
            json::parse(R"([{"file": "mmproj-alpha-f16.gguf", "label": "mmproj-alpha-f16", "size_gb": 0.01}])"));
  // A complete set stands under its first shard's name. Projectors are included here.
  EXPECT_EQ(store().gguf_complete_names(),
            (std::set<std::string>{"Alpha.gguf", "mmproj-alpha-f16.gguf", "odd-00001-OF-00001.gguf", "shipped.gguf",
                                   "Upper.GGUF", "whole-00001-of-00002.gguf"}));
}

TEST_F(StoreTest, ListsPytorchFoldersWithConfigOnlyAndHidesTheOneDownloading) {
  const fs::path p = models() / "pytorch";
  put(p / "b/config.json", 10);
  put(p / "b/model.safetensors", 340'000'000);
  // This must not count towards the size: with it, b would show 1.2 GB instead of 0.3.
  put(p / "b/.git/objects/pack", 900'000'000);
  put(p / "a/config.json", 1);
  put(p / "noconfig/model.bin", 1);
  EXPECT_EQ(store().list_models(), json::parse(R"([
    {"file": "a", "label": "a", "backend": "pytorch", "size_gb": 0.0},
    {"file": "b", "label": "b", "backend": "pytorch", "size_gb": 0.3}])"));
  downloading_pytorch_ = "b";
  EXPECT_EQ(store().list_models().size(), 1u);
  // A missing root gives an empty list, not an error.
  fs::remove_all(p);
  EXPECT_EQ(store().list_models(), json::array());
}

TEST_F(StoreTest, DeletesAShardSetOnlyAndNeverShippedModels) {
  const fs::path g = models() / "gguf";
  // m-extra and mm begin with the same letter as the set m, so deleting by a loose prefix would
  // take them too.
  for (const char* n : {"m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf",
                        "m-extra-00001-of-00002.gguf", "mm-00001-of-00001.gguf", "single.gguf"}) {
    put(g / n, 1);
  }
  put(shipped() / "shipped.gguf", 1);
  // The folder part of the request is dropped, "-OF-" matches the files' "-of-", and naming any
  // member removes the whole set.
  EXPECT_EQ(store().delete_model("gguf", "../x/m-00002-OF-00003.gguf"),
            json::parse(R"({"deleted": ["m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf"]})"));
  EXPECT_TRUE(fs::exists(g / "m-extra-00001-of-00002.gguf"));
  EXPECT_TRUE(fs::exists(g / "mm-00001-of-00001.gguf"));
  EXPECT_EQ(store().delete_model("gguf", "single.gguf"), json::parse(R"({"deleted": ["single.gguf"]})"));

  struct Refusal {
    std::string backend, file, text;
  };
  // A shipped model gets the same answer as a missing one, because deletion acts on the writable
  // folder alone. The second row was deleted above. "a/.." ends in "..", which counts as no name
  // and must not resolve to the root itself.
  const Refusal refusals[] = {{"gguf", "shipped.gguf", "Model not found: shipped.gguf"},
                              {"gguf", "m-00001-of-00003.gguf", "Model not found: m-00001-of-00003.gguf"},
                              {"pytorch", "missing", "Model not found: missing"},
                              {"gguf", "", "No model specified to delete"},
                              {"pytorch", "a/..", "No model specified to delete"}};
  for (const auto& r : refusals) {
    try {
      store().delete_model(r.backend, r.file);
      ADD_FAILURE() << r.file;
    } catch (const core::BiError& e) {
      EXPECT_EQ(e.en(), r.text) << r.file;
    }
  }
  EXPECT_TRUE(fs::exists(shipped() / "shipped.gguf"));
  try {
    store().delete_model("onnx", "x");
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown backend: onnx");
  }
}

TEST_F(StoreTest, RefusesWhatTheChildRunsOrTheDownloadWrites) {
  const fs::path g = models() / "gguf";
  for (const char* n : {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf", "other.gguf"}) put(g / n, 1);
  put(models() / "pytorch/qwen/config.json", 1);
  put(models() / "pytorch/fresh/config.json", 1);
  // Returns the refusal's English text, or "" when the deletion went through, so a deletion that
  // should have been refused shows up as a mismatch.
  const auto refused = [&](const std::string& backend, const std::string& file) -> std::string {
    try {
      store().delete_model(backend, file);
      return "";
    } catch (const core::BiRuntimeError& e) {
      return e.en();
    }
  };
  const std::string running = "This model is currently running; stop it in the Dashboard before deleting.";
  const std::string loading = "This model is being downloaded; wait until the download ends before deleting it.";
  running_gguf_ = "sub/m-00001-of-00002.gguf";  // the child runs the set; a later shard is asked for
  EXPECT_EQ(refused("gguf", "m-00002-of-00002.gguf"), running);
  running_pytorch_ = "qwen";
  EXPECT_EQ(refused("pytorch", "x/qwen"), running);
  downloading_gguf_ = {"other.gguf"};
  // running_gguf_ is still set, but to another model, so the download is the reason given.
  EXPECT_EQ(refused("gguf", "other.gguf"), loading);
  downloading_pytorch_ = "fresh";
  EXPECT_EQ(refused("pytorch", "fresh"), loading);
  EXPECT_TRUE(fs::exists(g / "m-00002-of-00002.gguf"));
  EXPECT_TRUE(fs::exists(models() / "pytorch/fresh/config.json"));
  // The download of fresh goes on; it blocks its own folder and not the deletion of qwen.
  running_pytorch_.reset();
  EXPECT_EQ(store().delete_model("pytorch", "qwen"), json::parse(R"({"deleted": ["qwen"]})"));
  EXPECT_FALSE(fs::exists(models() / "pytorch/qwen"));
}

}  // namespace
}  // namespace kb::backends
