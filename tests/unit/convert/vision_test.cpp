// The vision unit against fake-llm: the capability probe at the server root, the files
// describe refuses before any request, and a folder run's cache, limit and log lines.
#include "convert/vision.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_llm_process.h"
#include "support.h"
#include "wiki/figures.h"

namespace kb::convert {
namespace {

using kb::test::EnvGuard;
using kb::test::FakeLlm;
using kb::test::TempDir;

TEST(Vision, CapabilityProbe) {
  struct Case {
    json props;
    bool capable;
  };
  // A modalities object decides alone: vision false wins over an mmproj key, and an empty object
  // means not capable. Without it, a key whose name contains mmproj or vision in any case is
  // enough, whatever its value, as has_Vision with 0 shows.
  const std::vector<Case> cases = {
      {{{"modalities", {{"vision", true}}}}, true},
      {{{"modalities", {{"vision", false}}}, {"mmproj", "x"}}, false},
      {{{"modalities", json::object()}}, false},
      {{{"default_generation_settings", json::object()}, {"MMPROJ_path", "m.gguf"}}, true},
      {{{"has_Vision", 0}}, true},
      {{{"model", "text-only"}}, false},
  };
  for (const Case& c : cases) {
    FakeLlm fake(json{{"props", c.props}});
    // The probe asks the root, whatever endpoint form it is given.
    EXPECT_EQ(available(fake.url("/v1/chat/completions/")), c.capable) << c.props;
    // Counted before the second probe, so the one request belongs to the first call. It shows that
    // the whole endpoint path, with its trailing slash, was removed before /props was asked for.
    EXPECT_EQ(fake.requests_to("/props").size(), 1u);
    EXPECT_EQ(available(fake.url("/v1")), c.capable) << c.props;
  }
  // Nothing is expected to listen on a port just found free, so the probe must turn a refused
  // connection into false instead of throwing.
  const std::string dead = "http://127.0.0.1:" + std::to_string(kb::test::free_port());
  EXPECT_FALSE(available(dead));
}

TEST(Vision, DescribeRefusesFilesBeforeAnyRequest) {
  TempDir tmp;
  // 9000 bytes is an accepted size, so only the extension can be the reason for refusal.
  kb::test::write_file(tmp / "a.tiff", std::string(9000, 'x'));
  // One byte under 8192. The next file is one byte over 8 MiB (8388608), so the pair sits just
  // outside both limits.
  kb::test::write_file(tmp / "small.png", std::string(8191, 'x'));
  kb::test::write_file(tmp / "huge.jpg", std::string(8388609, 'x'));
  struct Case {
    const char* file;
    std::string text;
  };
  // The size in the last message counts a megabyte as 1,000,000 bytes: 8388609 bytes print as 8.4
  // MB.
  const std::vector<Case> cases = {{"a.tiff", "不是支援的圖片格式:a.tiff"},
                                   {"small.png", "圖太小,略過:small.png(8191 bytes)"},
                                   {"huge.jpg", "圖太大,略過:huge.jpg(8.4 MB)"}};
  for (const Case& c : cases) {
    try {
      describe(tmp / c.file);
      ADD_FAILURE() << c.file;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(Vision, FolderRunsUseTheCacheAndTheLimit) {
  // The reply carries a think block and outer blanks. Both must be gone from the stored text,
  // which leaves the three characters that the log lines count.
  FakeLlm fake(json{{"rules", json::array({json{{"path", "/v1/chat/completions"},
                                                {"replies", json::array({json{{"content", "<think>hm</think> 一張圖 "}}})}}})}});
  EnvGuard url("KB_LLM_SERVER_URL", fake.url());
  EnvGuard backend("KB_BUILD_BACKEND", "llamacpp");
  TempDir tmp;
  // Created out of order on purpose: the results below must come back sorted by name.
  for (const char* name : {"c.png", "a.png", "b.jpg"}) kb::test::write_file(tmp / name, std::string(9000, 'x'));
  kb::test::write_file(tmp / "tiny.png", "x");
  kb::test::write_file(tmp / "notes.txt", std::string(9000, 'x'));
  std::vector<std::string> lines;
  const auto log = [&](std::string_view l) { lines.emplace_back(l); };

  // With a limit of 2, a.png and b.jpg are described and the run stops at c.png, so tiny.png does
  // not get a skip line yet.
  auto first = describe_folder(tmp.path(), "en", "deck.pptx", 2, log);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].file, "a.png");
  EXPECT_EQ(first[0].text, "一張圖");
  EXPECT_EQ(first[1].file, "b.jpg");
  EXPECT_EQ(lines, (std::vector<std::string>{"  [vision] a.png → 3 字", "  [vision] b.jpg → 3 字",
                                             "  [vision] 圖片超過 2 張,其餘略過(KB_VISION_MAX_IMAGES 可調)"}));
  const json saved = core::parse_json(kb::test::read_file(tmp / "_descriptions.json"));
  EXPECT_EQ(saved["lang"], "en");
  EXPECT_EQ(saved["images"], json({{"a.png", "一張圖"}, {"b.jpg", "一張圖"}}));
  // The source name goes on a line of its own before the prompt, and "en" selects the English
  // wording.
  const json body = fake.requests_to("/v1/chat/completions")[0]["body"];
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "(This figure comes from: deck.pptx)\nDescribe this image.");
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["temperature"], 0.1);

  lines.clear();
  // The two saved descriptions are reused although the language is now "zh". They do not count
  // against the limit of 2, so c.png is still described and no limit line appears.
  auto second = describe_folder(tmp.path(), "zh", "", 2, log);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2].file, "c.png");
  EXPECT_EQ(lines, (std::vector<std::string>{"  [vision] 沿用 2 張已存的描述", "  [vision] c.png → 3 字",
                                             "  [vision] 跳過 tiny.png:kb::core::ValueError: 圖太小,略過:tiny.png(1 bytes)"}));
  // Two requests from the first run and one for c.png; neither the reused images nor tiny.png cost
  // one.
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 3u);
}

}  // namespace
}  // namespace kb::convert
