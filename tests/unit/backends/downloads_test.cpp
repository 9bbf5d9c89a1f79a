// Downloads against the real fake-hub: the hub client's paging, redirects, ranges and
// failures, the GGUF and PyTorch downloads with their progress and final states, and
// every refusal before a byte is written.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "backends/downloads.h"
#include "backends/hub_client.h"
#include "backends/model_store.h"
#include "core/errors.h"
#include "fake_hub_process.h"
#include "hub_pattern.h"
#include "support.h"

namespace kb::backends {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::FakeHub;
using test::TempDir;

// The expected body is computed from the file's full path in the repo, starting at offset 0. A
// shard saved flat as m-00002-of-00003.gguf must therefore be compared with the pattern of
// q4/m-00002-of-00003.gguf, and two files of equal size can be told apart.
std::string pattern(const std::string& path, size_t n) { return fake::hub_pattern(path, 0, n); }

// Describes one repo file for the hub. The keys of extra are laid over path and size, so a test
// can set how the hub behaves for that file; size is the real body length, while listed_size
// changes only what the listing says about it, with null for no size at all.
json file(const std::string& path, uint64_t size, json extra = json::object()) {
  json f = {{"path", path}, {"size", size}};
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

// Each test calls start_hub first, since that sets the endpoint the client reads, then builds its
// Downloads as a local. The local is gone before the fixture's members are, which matters because
// its model_dir callback holds a pointer to the fixture.
class DownloadsTest : public ::testing::Test {
 protected:
  void start_hub(const json& repos, int page_size = 0) {
    hub_ = std::make_unique<FakeHub>(json{{"page_size", page_size}, {"repos", repos}});
    // The slash added to the endpoint is deliberate input: the tests look for logged paths such as
    // /api/models/o/r/tree/main, so joining must not produce a double slash.
    endpoint_ = std::make_unique<EnvGuard>("KB_HF_ENDPOINT", hub_->endpoint() + "/");
  }
  // An empty free means the free space is unknown, which lets downloads run without a size test.
  // The short poll keeps progress fresh enough for tests that watch a transfer while it runs.
  Downloads make(std::optional<uint64_t> free = std::nullopt) {
    DownloadOptions o;
    o.model_dir = [this] { return models(); };
    o.poll = 50ms;
    // Every look gets the same figure, whatever has been written meanwhile. A test that needs the
    // disk to change has to set its own callback.
    o.free_space = [free](const fs::path&) { return free; };
    return Downloads(o);
  }
  // Waits for the running download to end and returns its final status. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value; after a timeout the caller
  // gets the unfinished status and its own checks fail too.
  json finish(Downloads& d) {
    EXPECT_TRUE(d.wait_until_idle(30s));
    return d.download_status();
  }
  fs::path models() const { return tmp_ / "models"; }
  fs::path gguf() const { return models() / "gguf"; }
  // Every file below a folder, relative, in order.
  std::vector<std::string> tree(const fs::path& root) const {
    std::vector<std::string> out;
    // A folder that was never created counts as empty; the directory iterator would throw on it.
    if (!fs::exists(root)) return out;
    // Folders are listed as well as files, so leftover cache folders show up in the comparison.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Members are destroyed in reverse order: the endpoint setting goes first, then the hub, and the
  // folder last.
  TempDir tmp_;
  std::unique_ptr<FakeHub> hub_;
  std::unique_ptr<EnvGuard> endpoint_;
};

// list_files keeps the hub's order and every kind of file, while list_gguf_repo_files trims the
// repo id, keeps names ending in .gguf in either case, and sorts them.
TEST_F(DownloadsTest, ListsEveryPageAndTheSizesItHas) {
  start_hub({{"o/r", {{"files", {file("b.gguf", 3), file("A.GGUF", 0), file("c.txt", 1),
                                 file("n.gguf", 9, {{"listed_size", nullptr}}), file("big.gguf", 2'345'000'000)}}}}},
            2);
  const auto files = list_files("o/r", "");
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[3].path, "n.gguf");
  EXPECT_FALSE(files[3].size.has_value());
  // Five files at two per page make pages of 2, 2 and 1, hence three requests. The count is taken
  // before the second listing adds its own.
  EXPECT_EQ(hub_->requests_to("/api/models/o/r/tree/main").size(), 3u);
  Downloads d = make();
  // A listed size of 0 is shown as null, like a missing one, but 3 bytes round to 0.0.
  // 2'345'000'000 bytes are 2.345 GB and round to 2.35.
  EXPECT_EQ(d.list_gguf_repo_files(" o/r ", ""), json::parse(R"([
    {"file": "A.GGUF", "size_gb": null}, {"file": "b.gguf", "size_gb": 0.0},
    {"file": "big.gguf", "size_gb": 2.35}, {"file": "n.gguf", "size_gb": null}])"));
}

// Naming any one shard fetches the whole set from the same subfolder. The q8 shard has the same
// file name as the first q4 one, so choosing by name without the folder would mix two sets.
TEST_F(DownloadsTest, ShardSetInASubfolderLandsFlatAndByteExact) {
  const uint64_t n1 = 300'000, n2 = 200'001, n3 = 5;
  start_hub({{"o/r", {{"files", {file("q4/m-00001-of-00003.gguf", n1, {{"rate", 1'000'000}}),
                                 file("q4/m-00002-of-00003.gguf", n2, {{"redirect", "relative"}}),
                                 file("q4/m-00003-of-00003.gguf", n3, {{"redirect", "none"}}),
                                 file("q8/m-00001-of-00003.gguf", 7), file("README.md", 4)}}}}});
  fs::create_directories(gguf());
  // This file is in the folder before the start, so the byte count must be measured against a
  // starting size and not taken from the folder's total.
  test::write_file(gguf() / "old.gguf", std::string(1000, 'o'));
  Downloads d = make();
  const json started = d.start_gguf_download("o/r", "q4/m-00002-of-00003.gguf", "");
  // The name drops both the folder and the shard suffix. The three sizes add up to 500'006 bytes,
  // which is 0.0005 GB and rounds to 0.0.
  EXPECT_EQ(started, json::parse(R"({"started": true, "name": "m", "files":
    ["q4/m-00001-of-00003.gguf", "q4/m-00002-of-00003.gguf", "q4/m-00003-of-00003.gguf"], "total_gb": 0.0})"));
  const json running = d.download_status();
  EXPECT_EQ(running["status"], "downloading");
  EXPECT_EQ(running["total_bytes"], n1 + n2 + n3);
  // These are the flat local names, without q4/, unlike the repo paths that the start returned.
  EXPECT_EQ(d.downloading_gguf(),
            (std::vector<std::string>{"m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf"}));
  bool saw_progress = false, saw_speed = false;
  // Polls until the status leaves downloading. The first shard is paced so that some of these
  // looks fall in the middle of the transfer.
  for (json s = d.download_status(); s["status"] == "downloading"; s = d.download_status()) {
    if (s["downloaded_bytes"].get<uint64_t>() > 0) {
      saw_progress = true;
      EXPECT_LE(s["percent"].get<int>(), 99);
      // Reading the speed as a double throws on null, so once bytes have arrived the speed has to
      // be a number, even if it is 0.0.
      saw_speed |= s["speed_mb_s"].get<double>() > 0.0;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(saw_progress);
  EXPECT_TRUE(saw_speed);
  const json done = finish(d);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["downloaded_bytes"], n1 + n2 + n3);  // the growth only: old.gguf not counted
  EXPECT_EQ(done["speed_mb_s"], nullptr);
  EXPECT_EQ(done["error"], nullptr);
  // Partial files are kept under .cache with their repo subfolder, and the finished shards leave
  // from there. The emptied folders stay behind.
  EXPECT_EQ(tree(gguf()), (std::vector<std::string>{".cache", ".cache/q4", "m-00001-of-00003.gguf", "m-00002-of-00003.gguf",
                                                    "m-00003-of-00003.gguf", "old.gguf"}));
  EXPECT_EQ(test::read_file(gguf() / "m-00002-of-00003.gguf"), pattern("q4/m-00002-of-00003.gguf", n2));
  EXPECT_EQ(test::read_file(gguf() / "m-00001-of-00003.gguf"), pattern("q4/m-00001-of-00003.gguf", n1));
  EXPECT_TRUE(hub_->requests_to("/o/r/resolve/main/q8").empty());
  // The CDN redirect leads to the other address, the relative one stays on the hub's.
  for (const auto& r : hub_->requests_to("/cdn/")) {
    const bool relative = r["path"].get<std::string>().find("00002") != std::string::npos;
    EXPECT_EQ(r["address"], relative ? "127.0.0.1" : "127.0.0.2");
  }
}

// Of eight files only three are fetched: other frameworks' weights, GGUF files and the
// consolidated copy are skipped. Unlike GGUF shards, the files keep their subfolders, and the
// local folder is named after the last part of the repo id, so two owners can collide.
TEST_F(DownloadsTest, PytorchRepoSkipsPatternsAndKeepsReposApart) {
  start_hub({{"Qwen/Qwen2.5-7B-Instruct",
              {{"files", {file("config.json", 20), file("model.safetensors", 5000), file("onnx/model.onnx", 9),
                          file("flax_model.msgpack", 9), file("sub/tf_model.h5", 9), file("model.gguf", 9),
                          file("consolidated.00.safetensors", 9), file("tokenizer/vocab.json", 33)}}}},
             {"Other/Qwen2.5-7B-Instruct", {{"files", {file("weights.bin", 10)}}}},
             {"o/noconfig", {{"files", {file("weights.bin", 10)}}}}});
  Downloads d = make();
  EXPECT_EQ(d.start_download("Qwen/Qwen2.5-7B-Instruct", ""),
            json::parse(R"({"started": true, "name": "Qwen2.5-7B-Instruct", "total_gb": 0.0})"));
  EXPECT_EQ(d.downloading_pytorch(), "Qwen2.5-7B-Instruct");
  const json done = finish(d);
  ASSERT_EQ(done["status"], "done") << done.dump();
  const fs::path dest = models() / "pytorch/Qwen2.5-7B-Instruct";
  EXPECT_EQ(test::read_file(dest / "tokenizer/vocab.json"), pattern("tokenizer/vocab.json", 33));
  EXPECT_FALSE(fs::exists(dest / "onnx"));
  json resolved = json::array();
  // Listing requests go to /api/, so this prefix gathers only file fetches, in the order they were
  // made.
  for (const auto& r : hub_->requests_to("/Qwen/")) resolved.push_back(r["path"]);
  EXPECT_EQ(resolved, json::parse(R"(["/Qwen/Qwen2.5-7B-Instruct/resolve/main/config.json",
    "/Qwen/Qwen2.5-7B-Instruct/resolve/main/model.safetensors",
    "/Qwen/Qwen2.5-7B-Instruct/resolve/main/tokenizer/vocab.json"])"));

  // Another repository of the same local name never writes into that folder.
  fs::remove(dest / "config.json");
  try {
    d.start_download("Other/Qwen2.5-7B-Instruct", "");
    ADD_FAILURE();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.zh(), "已經有同名模型「Qwen2.5-7B-Instruct」,不重覆下載(要重下請先移除該資料夾)");
  }
  // A repo without config.json is not refused at the start. The call returns normally and the lack
  // appears only in the final status, so callers must read the status as well as catch errors.
  d.start_download("o/noconfig", "");
  const json failed = finish(d);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_NE(failed["error_en"].get<std::string>().find("config.json is missing"), std::string::npos);
}

// Each call must throw from the start itself, not fail later in the background. One Downloads
// serves all cases, so a refusal that left state behind would disturb the next one or the idle
// check at the end.
TEST_F(DownloadsTest, RefusalsComeBeforeAnyStateOrByte) {
  start_hub({{"o/two", {{"files", {file("m-q4.gguf", 10), file("mmproj-m.gguf", 10)}}}},
             {"o/huge", {{"files", {file("m.gguf", 10, {{"listed_size", 1'000'000'000'000'000}})}}}},
             {"o/unsafe", {{"files", {file("../../evil.gguf", 10)}}}},
             {"o/unsafe-pt", {{"files", {file("config.json", 2), file("/abs/x.bin", 10), file("skip/../../x.onnx", 1)}}}},
             {"o/none", {{"files", {file("config.json", 2)}}}},
             {"o/ten", {{"files", {file("m.gguf", 10, {{"listed_size", 10'000'000'000}})}}}}});
  Downloads d = make(5'000'000'000);
  struct Case {
    std::function<void()> call;
    std::string en;
  };
  const Case cases[] = {
      {[&] { d.start_gguf_download("o/two", "", ""); },
       "This repo has multiple GGUF files; specify a filename (use “List files” to pick one): m-q4.gguf, mmproj-m.gguf"},
      {[&] { d.start_gguf_download("o/two", "x.gguf", ""); }, "This file is not in the repo: x.gguf"},
      {[&] { d.start_gguf_download("o/huge", "", ""); }, "Not enough disk space: need ~1000000.0 GB, 5.0 GB available"},
      {[&] { d.start_gguf_download("o/unsafe", "", ""); }, "The model hub listed an unsafe file path: ../../evil.gguf"},
      {[&] { d.start_download("o/unsafe-pt", ""); }, "The model hub listed an unsafe file path: /abs/x.bin"},
      {[&] { d.start_gguf_download("o/none", "", ""); }, "No .gguf file found in this repo"},
      {[&] { d.start_gguf_download("../x", "", ""); }, "Enter a Hugging Face repo id, e.g. org/name"},
      {[&] { d.start_download("o/../etc", ""); }, "Enter a Hugging Face repo id, e.g. Qwen/Qwen2.5-7B-Instruct"},
      {[&] { d.start_download("plain", ""); }, "Enter a Hugging Face repo id, e.g. Qwen/Qwen2.5-7B-Instruct"},
  };
  // Catching the common base accepts bad input and runtime failures alike; the exact English text
  // tells the cases apart.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.en;
    } catch (const core::BiError& e) {
      EXPECT_EQ(e.en(), c.en);
    }
  }
  // 11 GB needed for 10 GB, 10.5 GB free.
  Downloads tight = make(10'500'000'000);
  try {
    tight.start_gguf_download("o/ten", "", "");
    ADD_FAILURE();
  } catch (const core::BiRuntimeError& e) {
    // The message gives the listed 10.0 GB, without the extra tenth that made 10.5 GB too little.
    EXPECT_EQ(e.zh(), "磁碟空間不足:需約 10.0 GB,可用 10.5 GB");
  }
  EXPECT_EQ(d.download_status()["status"], "idle");
  EXPECT_EQ(d.download_status()["downloaded_gb"], nullptr);
  EXPECT_FALSE(fs::exists(models()));
  // File fetches would start with /o/, while the listings these refusals rely on go to /api/.
  EXPECT_TRUE(hub_->requests_to("/o/").empty());
}

TEST_F(DownloadsTest, WithoutListedSizesPercentAndTotalStayNull) {
  start_hub({{"o/r", {{"files", {file("m.gguf", 1000, {{"listed_size", nullptr}})}}}}});
  Downloads d = make(100'000);  // no total: the size test before the start is skipped
  EXPECT_EQ(d.start_gguf_download("o/r", "", "")["total_gb"], nullptr);
  const json s = d.download_status();
  EXPECT_EQ(s["percent"], nullptr);
  EXPECT_EQ(s["total_gb"], nullptr);
  EXPECT_EQ(s["total_bytes"], nullptr);
  // Success sets 100 even though no percentage could be worked out on the way.
  EXPECT_EQ(finish(d)["percent"], 100);
  EXPECT_EQ(fs::file_size(gguf() / "m.gguf"), 1000u);
}

TEST_F(DownloadsTest, AFileWithoutAListedSizeStopsWhereTheDiskWouldFillAndLeavesNoPartial) {
  const uint64_t size = 12'000'000;
  start_hub({{"o/r", {{"files", {file("m.gguf", size, {{"listed_size", nullptr}})}}}}});
  struct Case {
    std::string what;
    std::function<std::optional<uint64_t>(int look)> free;  // by the number of looks so far
    bool done;
  };
  const Case cases[] = {
      // Past what the free space allows, less the tenth the size test keeps.
      {"the cap", [](int) { return std::optional<uint64_t>(5'000'000); }, false},
      // The disk fills from elsewhere while the file arrives.
      {"the disk", [](int look) { return std::optional<uint64_t>(look < 2 ? 1'000'000'000 : 50'000'000); }, false},
      {"room enough", [](int) { return std::optional<uint64_t>(1'000'000'000); }, true},
      {"no free space known", [](int) { return std::optional<uint64_t>(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models());
    // The callback is copied into the options and on into Downloads, so the counter is shared
    // through a pointer and every copy advances the same number. The first look sees 0, so in the
    // second case looks 0 and 1 report 1 GB and later ones 50 MB.
    auto looks = std::make_shared<int>(0);
    DownloadOptions o;
    o.model_dir = [this] { return models(); };
    o.poll = 50ms;
    o.free_space = [looks, f = c.free](const fs::path&) { return f((*looks)++); };
    Downloads d(o);
    d.start_gguf_download("o/r", "", "");
    const json s = finish(d);
    if (c.done) {
      EXPECT_EQ(s["status"], "done") << s.dump();
      EXPECT_EQ(fs::file_size(gguf() / "m.gguf"), size);
      continue;
    }
    EXPECT_EQ(s["status"], "error") << s.dump();
    EXPECT_NE(s["error"].get<std::string>().find("磁碟空間不足:m.gguf 沒有列出大小"), std::string::npos) << s.dump();
    EXPECT_NE(s["error_en"].get<std::string>().find("Not enough disk space: m.gguf has no listed size"),
              std::string::npos) << s.dump();
    EXPECT_FALSE(fs::exists(gguf() / "m.gguf"));
    // A stop for lack of space deletes the partial to give the room back, whereas a broken
    // connection keeps it for resuming.
    EXPECT_FALSE(fs::exists(gguf() / ".cache/m.gguf.incomplete"));
  }
}

TEST_F(DownloadsTest, BrokenBodyKeepsThePartialAndTheNextAttemptResumes) {
  const uint64_t size = 400'000;
  start_hub({{"o/r", {{"files", {file("m.gguf", size, {{"break_after", 150'000}})}}}}});
  Downloads d = make();
  d.start_gguf_download("o/r", "", "");
  json s = finish(d);
  EXPECT_EQ(s["status"], "error");
  EXPECT_NE(s["error"].get<std::string>().find("broke off"), std::string::npos) << s.dump();
  EXPECT_FALSE(fs::exists(gguf() / "m.gguf"));
  EXPECT_EQ(fs::file_size(gguf() / ".cache/m.gguf.incomplete"), 150'000u);

  d.start_gguf_download("o/r", "", "");
  s = finish(d);
  ASSERT_EQ(s["status"], "done") << s.dump();
  // Only the growth of this attempt counts: 400'000 - 150'000 = 250'000 bytes.
  EXPECT_EQ(s["downloaded_bytes"], size - 150'000);
  EXPECT_EQ(test::read_file(gguf() / "m.gguf"), pattern("m.gguf", size));
  const json cdn = hub_->requests_to("/cdn/o/r/m.gguf");
  ASSERT_EQ(cdn.size(), 2u);
  EXPECT_FALSE(cdn[0]["headers"].contains("range"));
  // Offsets start at 0, so with bytes 0 to 149'999 on disk the first missing one is 150'000. The
  // request is logged at the CDN path, which shows that the range is still sent after the
  // redirect.
  EXPECT_EQ(cdn[1]["headers"]["range"], "bytes=150000-");
}

TEST_F(DownloadsTest, RedirectLoopsAndOtherSchemesEndInError) {
  start_hub({{"o/loop", {{"files", {file("m.gguf", 10, {{"redirect", "loop"}})}}}},
             {"o/ftp", {{"files", {file("m.gguf", 10, {{"redirect", "ftp"}})}}}},
             {"o/gone", {{"files", {file("m.gguf", 10, {{"status", 500}})}}}}});
  Downloads d = make();
  struct Case {
    std::string repo, text;
    size_t requests;
  };
  // Six requests are the first one plus five redirects followed. The ftp target is turned down
  // before it is contacted, and the 500 is not tried again, so both stay at one.
  const Case cases[] = {{"o/loop", "too many redirects", 6}, {"o/ftp", "other than http or https", 1}, {"o/gone", "HTTP 500", 1}};
  for (const auto& c : cases) {
    // The same object is started again after each error, so a failed download must not block the
    // next.
    d.start_gguf_download(c.repo, "", "");
    const json s = finish(d);
    EXPECT_EQ(s["status"], "error") << c.repo;
    EXPECT_NE(s["error"].get<std::string>().find(c.text), std::string::npos) << s.dump();
    EXPECT_EQ(hub_->requests_to("/" + c.repo + "/resolve").size(), c.requests) << c.repo;
  }
  EXPECT_FALSE(fs::exists(gguf() / "m.gguf"));
}

TEST_F(DownloadsTest, OneDownloadAtATimeAndPercentStaysBelowHundred) {
  // The listing gives no size for the weights: more arrives than the total counts.
  start_hub({{"o/held", {{"files", {file("config.json", 20), file("weights.bin", 200'000, {{"hold", 100'000}, {"listed_size", nullptr}})}}}},
             {"o/next", {{"files", {file("config.json", 2)}}}}});
  Downloads d = make();
  d.start_download("o/held", "");
  // Five thousand times the listed total arrives while the body waits: percent is held at 99.
  for (int i = 0; i < 500 && d.download_status()["downloaded_bytes"] < 100'000; ++i) std::this_thread::sleep_for(10ms);
  // Longer than two polls of 50 ms, so the status has time to catch up with the bytes on disk.
  std::this_thread::sleep_for(120ms);
  const json s = d.download_status();
  EXPECT_GE(s["downloaded_bytes"], 100'000);
  EXPECT_EQ(s["percent"], 99);
  try {
    d.start_download("o/next", "");
    ADD_FAILURE();
  } catch (const core::BiRuntimeError& e) {
    EXPECT_EQ(e.en(), "A download is already in progress: o/held (wait for it to finish or fail)");
  }
  EXPECT_FALSE(fs::exists(models() / "pytorch" / "next"));
  // The held body must be let go before finish, or the wait would run into its 30 second limit.
  hub_->release();
  EXPECT_EQ(finish(d)["percent"], 100);
}

}  // namespace
}  // namespace kb::backends
