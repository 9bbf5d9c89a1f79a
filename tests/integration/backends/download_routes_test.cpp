// Model downloads through kb-server's routes with fake-hub as the hub: progress followed
// through download-status to byte-exact files, the refusals, broken and resumed bodies,
// bad redirects, the token's handling, deletions and a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <thread>

#include "backend_server.h"
#include "core/text.h"
#include "fake_hub_process.h"
#include "hub_pattern.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Runs model downloads from start to end against a fake hub whose address the server gets through
// KB_HF_ENDPOINT. A post to a download route answers as soon as the download has started; follow()
// then polls download-status until it ends, and the test compares the files on disk, the hub's
// recorded requests and the server log. Each test has its own hub, server and model folders. The
// server runs one download at a time, so a test has to follow one to its end before it starts the
// next.
json body_of(const HttpReply& r) { return core::parse_json(r.body); }

// Describes one file of a fake repository. The extra fields change how the hub treats it: "rate"
// slows it down, "listed_size" makes the listing differ from the real size, and "break_after",
// "hold" and "redirect" disturb the transfer.
json file(const std::string& path, uint64_t size, json extra = json::object()) {
  json f = {{"path", path}, {"size", size}};
  // Merged last, so an extra field named "path" or "size" would replace the argument.
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

// The expected content is computed from path and length, so no test data is stored. Pass the path
// as the hub lists it, with its subfolder, even when the file lands under a shorter name.
std::string pattern(const std::string& path, size_t n) { return fake::hub_pattern(path, 0, n); }

struct Hubbed {
  explicit Hubbed(const json& repos, int page_size = 0)
      : hub(json{{"page_size", page_size}, {"repos", repos}}), server({{"KB_HF_ENDPOINT", hub.endpoint()}}) {
    server.start();
  }
  json status() const { return body_of(server.get("/api/llm/download-status")); }
  // Polls download-status until it leaves "downloading"; every record seen in between.
  std::vector<json> follow(std::chrono::seconds limit = 40s) const {
    std::vector<json> seen;
    // The steady clock keeps the limit right when the system time is changed during a run.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json s = status();
      // Stored before the check below, so the last element is the final record when the download
      // ends. Callers rely on this when they use back().
      seen.push_back(s);
      // Any state other than "downloading" ends the wait, "idle" and "error" included, so callers
      // have to check which one they got.
      if (s["status"] != "downloading") return seen;
      std::this_thread::sleep_for(150ms);
    }
    // gtest's ASSERT macros need a function that returns void, so the timeout is recorded as a
    // failure and the records seen so far are returned.
    ADD_FAILURE() << "the download did not end";
    return seen;
  }
  std::string log() const { return read_file(server.tmp() / "server.log"); }
  // Must stay declared before server: members are built in this order, and the server's
  // environment needs the hub's endpoint. They are destroyed in reverse, so the hub outlives the
  // server.
  FakeHub hub;
  BackendServer server;
};

// Progress seen while downloading: some poll with bytes, a percent of at most 99 and a speed.
void expect_progress(const std::vector<json>& seen, uint64_t total) {
  bool moved = false, speed = false;
  for (const auto& s : seen) {
    // Skips the final record, which is checked on its own after the loop.
    if (s["status"] != "downloading") continue;
    // 100 is kept for a finished download, so a client may take it as the end.
    EXPECT_LE(s["percent"].get<int>(), 99);
    const uint64_t bytes = s["downloaded_bytes"].get<uint64_t>();
    if (bytes > 0 && bytes < total) {
      moved = true;
      // One poll with a speed is enough, as an early poll may have bytes but no speed yet.
      speed |= s["speed_mb_s"].get<double>() > 0.0;
      // The percentage is of what the download itself counts, which may include small
      // files the caller's total leaves out.
      const uint64_t counted = s["total_bytes"].get<uint64_t>();
      // Integer division drops the fraction: 1,200,000 of 2,400,000 bytes gives 50, and 2,399,999
      // of them gives 99.
      EXPECT_EQ(s["percent"].get<int>(), static_cast<int>(bytes * 100 / counted)) << s.dump();
      // Rounds to hundredths of a GB: 15,000,000 bytes make 1.5, which rounds to 2 and gives 0.02,
      // while 2,400,000 make 0.24 and give 0.0.
      EXPECT_DOUBLE_EQ(s["downloaded_gb"].get<double>(), std::round(bytes / 1e7) / 100) << s.dump();
    }
  }
  // Fails when the transfer ends between two polls, which is why the callers give their large
  // files a "rate".
  EXPECT_TRUE(moved);
  EXPECT_TRUE(speed);
  const json& last = seen.back();
  EXPECT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["speed_mb_s"], nullptr);
}

TEST(DownloadRoutes, SingleGgufWithATokenFollowedToTheByte) {
  const uint64_t size = 2'400'000;
  Hubbed h(json::object({{"org/gated", {{"token", "hf_sekrit_token"}, {"files", {file("model-q4.gguf", size, {{"rate", 500'000}})}}}}}));
  // The blanks around the repository and the token must be trimmed, and an empty filename picks
  // the repository's single GGUF file.
  auto r = h.server.post("/api/llm/gguf-download", {{"repo_id", " org/gated "}, {"filename", ""}, {"token", " hf_sekrit_token "}});
  ASSERT_EQ(r.status, 200) << r.body;
  // total_gb is 0.0 because 2.4 MB rounds to nothing in hundredths of a GB.
  EXPECT_EQ(body_of(r), json::parse(R"({"started": true, "name": "model-q4", "files": ["model-q4.gguf"], "total_gb": 0.0})"));
  // The checks from here to follow() need the download to be still running; without the file's
  // "rate" they would race with its end.
  const json first = h.status();
  EXPECT_EQ(first["status"], "downloading");
  EXPECT_EQ(first["repo"], "org/gated");
  EXPECT_EQ(first["total_bytes"], size);
  // Hidden while it downloads.
  const json during = body_of(h.server.get("/api/llm/gguf-models"));
  for (const auto& m : during["models"]) EXPECT_NE(m["file"], "model-q4.gguf");
  const json combined = body_of(h.server.get("/api/llm/status?light=1"));
  EXPECT_EQ(combined["download"]["repo"], "org/gated");

  const auto seen = h.follow();
  expect_progress(seen, size);
  EXPECT_EQ(seen.back()["downloaded_bytes"], size);
  EXPECT_EQ(read_file(h.server.models() / "gguf/model-q4.gguf"), pattern("model-q4.gguf", size));
  EXPECT_TRUE(core::contains(h.log(), "  [gguf-download] 完成:org/gated → " + (h.server.models() / "gguf").string() +
                                          "(1 檔,已攤平)"));
  bool listed = false;
  const json after = body_of(h.server.get("/api/llm/gguf-models"));
  for (const auto& m : after["models"]) listed |= m["file"] == "model-q4.gguf";
  EXPECT_TRUE(listed) << after.dump();

  // The token: saved owner-only, sent to the hub's address only, shown nowhere.
  const fs::path saved = h.server.tmp() / "config/cloud_settings.json";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(core::parse_json(read_file(saved))["hf_token"], "hf_sekrit_token");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const auto& req : h.hub.requests()) {
    const bool to_hub = req["address"] == "127.0.0.1";
    // Checks both directions: requests to the hub's address must carry the token, and requests to
    // another address must not.
    EXPECT_EQ(req["headers"].contains("authorization"), to_hub) << req.dump();
    if (to_hub) EXPECT_EQ(req["headers"]["authorization"], "Bearer hf_sekrit_token");
  }
  // Makes sure the loop above also saw the file transfer. With listing requests alone it would
  // have proved little.
  EXPECT_FALSE(h.hub.requests_to("/cdn/").empty());
  for (const std::string path : {"/api/llm/status", "/api/llm/download-status", "/api/llm/cloud-config"}) {
    EXPECT_FALSE(core::contains(h.server.get(path).body, "hf_sekrit")) << path;
  }
  EXPECT_FALSE(core::contains(h.log(), "hf_sekrit"));

  // The saved token serves the next request that brings none.
  r = h.server.post("/api/llm/gguf-list", {{"repo_id", "org/gated"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json::parse(R"({"files": [{"file": "model-q4.gguf", "size_gb": 0.0}]})"));
}

TEST(DownloadRoutes, ThreeShardsInASubfolderLandFlat) {
  const uint64_t n = 1'000'000;
  // With two entries a page, the five files need three pages. A server that read just the first
  // page would miss the third shard.
  Hubbed h({{"o/sharded", {{"files", {file("Q4/big-00001-of-00003.gguf", n, {{"rate", 800'000}}),
                                      file("Q4/big-00002-of-00003.gguf", n, {{"rate", 800'000}}),
                                      file("Q4/big-00003-of-00003.gguf", n, {{"rate", 800'000}}),
                                      file("Q8/big-00001-of-00002.gguf", 1), file("mmproj-big.gguf", 1)}}}}},
           2);
  // Naming one shard brings the whole set, and the other set and the mmproj file stay on the hub.
  auto r = h.server.post("/api/llm/gguf-download", {{"repo_id", "o/sharded"}, {"filename", "Q4/big-00001-of-00003.gguf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["name"], "big");
  EXPECT_EQ(body_of(r)["files"].size(), 3u);
  const auto seen = h.follow();
  expect_progress(seen, 3 * n);
  const fs::path g = h.server.models() / "gguf";
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "big-0000" + std::to_string(i) + "-of-00003.gguf";
    // The content follows the hub's path with "Q4/", while the local file has lost that folder.
    EXPECT_EQ(read_file(g / name), pattern("Q4/" + name, n)) << name;
  }
  EXPECT_FALSE(fs::exists(g / "Q4"));
  EXPECT_TRUE(h.hub.requests_to("/o/sharded/resolve/main/Q8").empty());
  EXPECT_TRUE(h.hub.requests_to("/o/sharded/resolve/main/mmproj").empty());
  EXPECT_TRUE(core::contains(h.log(), "(3 檔,已攤平)"));
  const json models = body_of(h.server.get("/api/llm/gguf-models"))["models"];
  bool found = false;
  for (const auto& m : models) {
    // The three shards show up as one entry: its label drops the shard numbers and its file is the
    // first shard.
    if (m["label"] == "big") {
      found = true;
      EXPECT_EQ(m["shards"], 3);
      EXPECT_EQ(m["file"], "big-00001-of-00003.gguf");
    }
  }
  EXPECT_TRUE(found) << models.dump();
}

TEST(DownloadRoutes, PytorchRepositoryHiddenUntilDoneAndSkipsPatterns) {
  Hubbed h(json::object({{"Qwen/Qwen2.5-7B-Instruct",
             {{"files", {file("config.json", 100), file("model.safetensors", 2'000'000, {{"rate", 700'000}}),
                         file("model-q4.gguf", 50), file("onnx/decoder.onnx", 50), file("flax_model.msgpack", 50)}}}}}));
  auto r = h.server.post("/api/llm/download", {{"repo_id", "Qwen/Qwen2.5-7B-Instruct"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json::parse(R"({"started": true, "name": "Qwen2.5-7B-Instruct", "total_gb": 0.0})"));
  // The wait has to fall between the arrival of config.json and the end of the weights. Too short
  // and the next check fails; too long and the model is rightly listed.
  std::this_thread::sleep_for(600ms);  // config.json has arrived by now
  EXPECT_TRUE(fs::exists(h.server.models() / "pytorch/Qwen2.5-7B-Instruct/config.json"));
  const json during = body_of(h.server.get("/api/llm/models"));
  // The folder already holds a config.json, which is what makes it count as a model, so it has to
  // be hidden because of the running download.
  for (const auto& m : during["models"]) EXPECT_NE(m["file"], "Qwen2.5-7B-Instruct");
  const auto seen = h.follow();
  // The total given here only limits which polls are checked. The percentage is compared with the
  // total_bytes the server reports.
  expect_progress(seen, 2'000'150);
  const fs::path dest = h.server.models() / "pytorch/Qwen2.5-7B-Instruct";
  EXPECT_EQ(read_file(dest / "model.safetensors"), pattern("model.safetensors", 2'000'000));
  // One request each for config.json and model.safetensors. The GGUF file, the onnx folder and the
  // msgpack file are never asked for.
  EXPECT_EQ(h.hub.requests_to("/Qwen/").size(), 2u);
  EXPECT_TRUE(core::contains(h.log(), "  [model-download] 完成:Qwen/Qwen2.5-7B-Instruct → " + dest.string()));
  const json models = body_of(h.server.get("/api/llm/models"))["models"];
  ASSERT_EQ(models.size(), 1u) << models.dump();  // "qwen" has no config.json
  EXPECT_EQ(models[0]["file"], "Qwen2.5-7B-Instruct");
  // Downloading it again is refused as existing.
  r = h.server.post("/api/llm/download", {{"repo_id", "Qwen/Qwen2.5-7B-Instruct"}}, "zh");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "已經有同名模型「Qwen2.5-7B-Instruct」,不重覆下載(要重下請先移除該資料夾)");
}

TEST(DownloadRoutes, RefusalsAnswer400WithNothingWritten) {
  Hubbed h({{"o/held", {{"files", {file("held.gguf", 100'000, {{"hold", 1000}})}}}},
            {"o/two", {{"files", {file("a.gguf", 1), file("b-mmproj.gguf", 1)}}}},
            {"o/huge", {{"files", {file("m.gguf", 10, {{"listed_size", 1'000'000'000'000'000}})}}}},
            {"o/unsafe", {{"files", {file("../escape.gguf", 5)}}}},
            {"o/unsafe-pt", {{"files", {file("config.json", 2), file("a//b.bin", 5)}}}},
            {"o/gated", {{"token", "right"}, {"files", {file("m.gguf", 1)}}}}});
  struct Case {
    std::string path;
    json body;
    std::string en;
  };
  // Each row must be refused before anything is stored, because the checks after the loop expect
  // an idle status and no new files.
  const Case before[] = {
      {"/api/llm/gguf-download", {{"repo_id", "o/two"}},
       "This repo has multiple GGUF files; specify a filename (use “List files” to pick one): a.gguf, b-mmproj.gguf"},
      {"/api/llm/gguf-download", {{"repo_id", "o/two"}, {"filename", "c.gguf"}}, "This file is not in the repo: c.gguf"},
      {"/api/llm/gguf-download", {{"repo_id", "o/huge"}}, ""},  // the disk refusal, checked by its start
      {"/api/llm/gguf-download", {{"repo_id", "o/unsafe"}}, "The model hub listed an unsafe file path: ../escape.gguf"},
      {"/api/llm/download", {{"repo_id", "o/unsafe-pt"}}, "The model hub listed an unsafe file path: a//b.bin"},
      {"/api/llm/download", {{"repo_id", "../../etc"}}, "Enter a Hugging Face repo id, e.g. Qwen/Qwen2.5-7B-Instruct"},
      {"/api/llm/gguf-list", {{"repo_id", "o/x y"}}, "Enter a Hugging Face repo id, e.g. org/name"},
      {"/api/llm/download", {{"repo_id", "  "}}, "Missing 'repo_id'"},
      {"/api/llm/gguf-list", {{"repo_id", "o/gated"}, {"token", "wrong"}}, "HTTP 401 GatedRepo"},
      {"/api/llm/gguf-download", {{"repo_id", "o/missing"}}, "HTTP 404 RepoNotFound"},
      {"/api/llm/download", {{"repo_id", "o/missing"}},
       "Cannot access this model (it may not exist, need authorization, or the token is wrong): HTTP 404 RepoNotFound"},
  };
  for (const auto& c : before) {
    const HttpReply r = h.server.post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    const std::string err = body_of(r)["error"];
    if (c.en.empty()) {
      // The listed 1,000,000,000,000,000 bytes divided by 1e9 give 1000000.0 GB. The free space
      // that follows depends on the machine, so only the start is compared.
      EXPECT_TRUE(core::starts_with_ci(err, "Not enough disk space: need ~1000000.0 GB, ")) << err;
    } else {
      // Compares just the start, so a message may go on with further details.
      EXPECT_EQ(err.substr(0, c.en.size()), c.en) << c.body.dump();
    }
    EXPECT_FALSE(core::contains(err, "right")) << err;
  }
  // A refused request leaves no trace in the status: it is neither "error" nor does it name a
  // repository.
  EXPECT_EQ(h.status()["status"], "idle");
  EXPECT_EQ(h.status()["downloaded_gb"], nullptr);
  // From the gguf folder, "../escape.gguf" would end up here, directly under models.
  EXPECT_FALSE(fs::exists(h.server.models() / "escape.gguf"));
  EXPECT_FALSE(fs::exists(h.server.models() / "gguf/.cache"));
  EXPECT_FALSE(fs::exists(h.server.models() / "pytorch/unsafe-pt"));
  EXPECT_EQ(body_of(h.server.post_raw("/api/llm/download", "{bad")), (json{{"error", "invalid json"}}));

  // A running download: the busy refusal names it, and its file cannot be deleted.
  ASSERT_EQ(h.server.post("/api/llm/gguf-download", {{"repo_id", "o/held"}}).status, 200);
  // This repository would be refused for its unsafe path too. Getting the busy message shows that
  // the running download is checked first.
  auto r = h.server.post("/api/llm/download", {{"repo_id", "o/unsafe-pt"}}, "zh");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "已有下載進行中:o/held(請等它完成或失敗)");
  // The running download blocks both routes: the PyTorch one above and the GGUF one here.
  r = h.server.post("/api/llm/gguf-download", {{"repo_id", "o/two"}, {"filename", "a.gguf"}});
  EXPECT_EQ(body_of(r)["error"], "A download is already in progress: o/held (wait for it to finish or fail)");
  // Waits up to 100 times 20 ms, two seconds, for the partial file to appear.
  for (int i = 0; i < 100 && !fs::exists(h.server.models() / "gguf/.cache/held.gguf.incomplete"); ++i) std::this_thread::sleep_for(20ms);
  // The partial is being written: a stray complete copy of its name is the download's too.
  write_file(h.server.models() / "gguf/held.gguf", "old");
  r = h.server.post("/api/llm/model-delete", {{"backend", "gguf"}, {"file", "held.gguf"}});
  // 409 marks a model that exists but is in use, while unknown or missing names get 400.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["error"], "This model is being downloaded; wait until the download ends before deleting it.");
  // Has to come before follow(), which would otherwise poll until its limit and report a failure.
  h.hub.release();
  EXPECT_EQ(h.follow().back()["status"], "done");
  // The finished download has replaced the "old" content written above.
  EXPECT_EQ(read_file(h.server.models() / "gguf/held.gguf"), pattern("held.gguf", 100'000));
}

TEST(DownloadRoutes, BrokenBodyThenRestartThenResume) {
  const uint64_t size = 900'000;
  Hubbed h({{"o/r", {{"files", {file("m.gguf", size, {{"break_after", 300'000}})}}}},
            {"o/loop", {{"files", {file("l.gguf", 10, {{"redirect", "loop"}})}}}},
            {"o/ftp", {{"files", {file("f.gguf", 10, {{"redirect", "ftp"}})}}}}});
  ASSERT_EQ(h.server.post("/api/llm/gguf-download", {{"repo_id", "o/r"}}).status, 200);
  json s = h.follow().back();
  EXPECT_EQ(s["status"], "error");
  EXPECT_TRUE(core::contains(s["error"].get<std::string>(), "broke off")) << s.dump();
  EXPECT_TRUE(core::contains(h.log(), "  [gguf-download] 失敗:o/r:"));
  const fs::path partial = h.server.models() / "gguf/.cache/m.gguf.incomplete";
  // Exactly the bytes received before the break are kept, as the resumed request starts from this
  // size.
  EXPECT_EQ(fs::file_size(partial), 300'000u);

  // The restart separates what is held in memory from what is on disk: the status goes back to
  // idle with no repository, and the partial file stays.
  h.server.stop();
  h.server.start();
  s = h.status();
  EXPECT_EQ(s["status"], "idle");
  EXPECT_EQ(s["repo"], nullptr);
  EXPECT_TRUE(fs::exists(partial));

  ASSERT_EQ(h.server.post("/api/llm/gguf-download", {{"repo_id", "o/r"}}).status, 200);
  s = h.follow().back();
  ASSERT_EQ(s["status"], "done") << s.dump();
  // Compares the whole file, so a gap or an overlap where the 300,000 kept bytes meet the 600,000
  // fetched later would show.
  EXPECT_EQ(read_file(h.server.models() / "gguf/m.gguf"), pattern("m.gguf", size));
  const json cdn = h.hub.requests_to("/cdn/o/r/m.gguf");
  ASSERT_EQ(cdn.size(), 2u);
  // The kept bytes are 0 to 299,999, so the range begins at 300000 and stays open to the end of
  // the file.
  EXPECT_EQ(cdn[1]["headers"]["range"], "bytes=300000-");

  // Both downloads start with a 200 and fail while running, because the redirect is met only when
  // the file is fetched.
  for (const std::string repo : {"o/loop", "o/ftp"}) {
    ASSERT_EQ(h.server.post("/api/llm/gguf-download", {{"repo_id", repo}}).status, 200);
    s = h.follow().back();
    EXPECT_EQ(s["status"], "error") << repo;
    EXPECT_TRUE(core::contains(s["error_en"].get<std::string>(), repo == "o/loop" ? "too many redirects" : "http or https"))
        << s.dump();
  }
  EXPECT_FALSE(fs::exists(h.server.models() / "gguf/l.gguf"));
  EXPECT_FALSE(fs::exists(h.server.models() / "gguf/f.gguf"));
}

// A file that keeps coming past the size the listing gave is stopped there: the download
// fails with the reason and keeps nothing of it, for a GGUF file and a PyTorch repository.
TEST(DownloadRoutes, AFileLargerThanListedFailsAndIsNotKept) {
  // The first file really sends 5,000,000 bytes but is listed with 1000, so the listed size is the
  // limit that has to stop it.
  Hubbed h({{"o/lie", {{"files", {file("lie.gguf", 5'000'000, {{"listed_size", 1000}})}}}},
            {"o/tree", {{"files", {file("config.json", 20), file("weights.bin", 3'000'000, {{"listed_size", 2048}})}}}}});
  ASSERT_EQ(h.server.post("/api/llm/gguf-download", {{"repo_id", "o/lie"}}).status, 200);
  json s = h.follow().back();
  EXPECT_EQ(s["status"], "error") << s.dump();
  EXPECT_TRUE(core::contains(s["error_en"].get<std::string>(), "larger than the 1000 bytes the hub listed")) << s.dump();
  EXPECT_FALSE(fs::exists(h.server.models() / "gguf/lie.gguf"));
  // A body that merely broke off keeps its partial for resuming. Here the content contradicts the
  // listing, so the partial goes as well.
  EXPECT_FALSE(fs::exists(h.server.models() / "gguf/.cache/lie.gguf.incomplete"));

  ASSERT_EQ(h.server.post("/api/llm/download", {{"repo_id", "o/tree"}}).status, 200);
  s = h.follow().back();
  EXPECT_EQ(s["status"], "error") << s.dump();
  EXPECT_TRUE(core::contains(s["error_en"].get<std::string>(), "larger than the 2048 bytes")) << s.dump();
  std::error_code ec;
  // Walks the whole model tree, as leftovers could lie in any subfolder. The small config.json may
  // remain; the 4096 limit catches the oversized weights. The error code forms end the walk
  // instead of throwing when an entry cannot be read.
  for (fs::recursive_directory_iterator it(h.server.models(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) EXPECT_LT(it->file_size(), 4096u) << it->path();
}

TEST(DownloadRoutes, Deletions) {
  // The hub has no repositories here: the models are written straight to disk, so deletion is
  // tested without a download.
  Hubbed h(json::object());
  const fs::path g = h.server.models() / "gguf";
  for (const char* n : {"set-00001-of-00002.gguf", "set-00002-of-00002.gguf", "set-long-00001-of-00001.gguf",
                        "run-00001-of-00002.gguf", "run-00002-of-00002.gguf"}) {
    write_file(g / n, "GGUF");
  }
  write_file(h.server.models() / "pytorch/qwen/config.json", "{}");
  // Asking for the second shard must remove the whole set, and the answer names both files in
  // order.
  auto r = h.server.post("/api/llm/model-delete", {{"backend", "gguf"}, {"file", "set-00002-of-00002.gguf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json::parse(R"({"deleted": ["set-00001-of-00002.gguf", "set-00002-of-00002.gguf"]})"));
  // This name also begins with "set-", so it would be lost if sets were matched by the start of
  // the name instead of the full name before the shard number.
  EXPECT_TRUE(fs::exists(g / "set-long-00001-of-00001.gguf"));

  // The running child's set, asked for by a later shard and with path parts.
  ASSERT_EQ(h.server.post("/api/llm/llamacpp/start", {{"model", "run-00001-of-00002.gguf"}}).status, 200);
  // The path is cut down to its file name, and the second shard still leads to the set that was
  // started by its first.
  r = h.server.post("/api/llm/model-delete", {{"backend", "gguf"}, {"file", "../gguf/run-00002-of-00002.gguf"}}, "zh");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["error"], "這個模型正在運作中,請先到「總攬」停止再刪除。");
  EXPECT_TRUE(fs::exists(g / "run-00002-of-00002.gguf"));
  ASSERT_EQ(h.server.post("/api/llm/switch", {{"model", "qwen"}}).status, 200);
  r = h.server.post("/api/llm/model-delete", {{"backend", "pytorch"}, {"file", "qwen"}});
  EXPECT_EQ(r.status, 409);
  // The model has to be stopped first: the same deletion was just refused with 409 and succeeds on
  // the next line.
  h.server.post("/api/llm/stop", json::object());
  EXPECT_EQ(body_of(h.server.post("/api/llm/model-delete", {{"backend", "pytorch"}, {"file", "qwen"}})),
            json::parse(R"({"deleted": ["qwen"]})"));

  struct Case {
    json body;
    int status;
    std::string en;
  };
  // shipped.gguf exists in the program folder but counts as not found, because deletion looks in
  // the models folder. An empty file name and a missing one get the same answer.
  const Case cases[] = {
      {{{"backend", "gguf"}, {"file", "shipped.gguf"}}, 400, "Model not found: shipped.gguf"},
      {{{"backend", "gguf"}, {"file", ""}}, 400, "No model specified to delete"},
      {{{"backend", "pytorch"}}, 400, "No model specified to delete"},
      {{{"backend", "pytorch"}, {"file", "nothing"}}, 400, "Model not found: nothing"},
      {{{"backend", "onnx"}, {"file", "x"}}, 400, "unknown backend: onnx"},
  };
  for (const auto& c : cases) {
    r = h.server.post("/api/llm/model-delete", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(r), (json{{"error", c.en}})) << c.body.dump();
  }
  // Confirms on disk that the refused request left the program's own model alone.
  EXPECT_TRUE(fs::exists(h.server.prog() / "Model/gguf/shipped.gguf"));
}

}  // namespace
}  // namespace kb::test
