/*
 * Checks how a recognition model id is described, saved, loaded and turned into a set of files
 * that is present. The label test needs no folders; the others run in a fixture that points two
 * environment variables into a temporary folder and reloads the settings on the way in and out.
 * The saved id comes back through load(), resolve() sets it against the files on disk and names
 * either that set or the small one with a reason, and engine_params() follows the same outcome.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "ocr/ocr_config.h"
#include "pages.h"
#include "settings/config.h"
#include "support.h"

namespace kb::ocr {
namespace {

// A configuration folder and a model folder of the test's own, with the given sets.
class ConfigTest : public ::testing::Test {
 protected:
  // Adds to what earlier calls made, so a test can start with small and bring in medium later.
  // Naming one set twice in a test would throw, because its links already exist.
  void use_models(const std::vector<std::string>& sets, bool with_folder = true) {
    if (with_folder) test::make_model_dir(tmp_ / "Model" / "ocr" / "models", sets);
  }
  void SetUp() override { settings::reload(); }
  void TearDown() override {
    // The guards go first: a reload while they still stand would read this test's folders again.
    guards_.clear();
    settings::reload();
  }
  kb::test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it; members are built in declaration
  // order. Both variables are set by the time SetUp() reloads the settings.
  std::vector<std::unique_ptr<kb::test::EnvGuard>> guards_ = [this] {
    std::vector<std::unique_ptr<kb::test::EnvGuard>> g;
    g.push_back(std::make_unique<kb::test::EnvGuard>("KB_CONFIG_DIR", (tmp_ / "Config").string()));
    g.push_back(std::make_unique<kb::test::EnvGuard>("KB_MODEL_DIR", (tmp_ / "Model").string()));
    return g;
  }();
  fs::path config_file() const { return tmp_ / "Config" / "ocr_config.json"; }
};

// An empty language tag gives Chinese, and English is recognised in either case and with a region,
// as in EN-us. An id outside the table is its own label and has no detail.
TEST(OcrLabels, LanguageChoiceAndFallbacks) {
  struct Case {
    std::string key, lang, label, detail;
  };
  const Case cases[] = {
      {"small", "", "標準(預設)", "偵測 9.5 MB + 辨識 20.3 MB,速度快。多數文件夠用。"},
      {"small", "EN-us", "Standard (default)",
       "9.5 MB detection + 20.3 MB recognition. Fast, and good enough for most documents."},
      {"medium", "zh-TW", "高精度", "偵測 59.2 MB + 辨識 73.1 MB,約慢三倍。掃描品質差(歪斜、雜訊、傳真件)時值得試。"},
      {"medium", "en", "High accuracy",
       "59.2 MB detection + 73.1 MB recognition, about three times slower. Worth trying when the scan is poor — "
       "skewed, noisy or faxed."},
      {"large", "en", "large", ""},
      {"large", "zh", "large", ""},
      {"", "en", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label(c.key, c.lang), c.label) << c.key << " " << c.lang;
    EXPECT_EQ(detail(c.key, c.lang), c.detail) << c.key << " " << c.lang;
  }
  ASSERT_EQ(CHOICES.size(), 2u);
  EXPECT_EQ(CHOICES[0].id, "small");
  EXPECT_EQ(CHOICES[1].id, "medium");
  // The engine finds the files the table names.
  for (const auto& c : CHOICES) {
    EXPECT_EQ(c.files[0], det_model_file(c.id));
    EXPECT_EQ(c.files[1], rec_model_file(c.id));
  }
}

TEST_F(ConfigTest, AvailabilityNeedsTheFolderAndBothFiles) {
  EXPECT_FALSE(models_dir().has_value());
  EXPECT_EQ(available(), (std::map<std::string, bool>{{"small", false}, {"medium", false}}));
  use_models({"small"});
  ASSERT_TRUE(models_dir().has_value());
  EXPECT_EQ(models_dir()->string(), (tmp_ / "Model" / "ocr" / "models").string());
  EXPECT_EQ(available(), (std::map<std::string, bool>{{"small", true}, {"medium", false}}));
  // One of the two medium files, or a folder under a model file's name, is not enough.
  kb::test::write_file(tmp_ / "Model" / "ocr" / "models" / "PP-OCRv6_det_medium.onnx", "x");
  fs::create_directory(tmp_ / "Model" / "ocr" / "models" / "PP-OCRv6_rec_medium.onnx");
  EXPECT_FALSE(available()["medium"]);
}

TEST_F(ConfigTest, LoadKeepsTheDefaultForMissingBrokenOrUnknownSettings) {
  EXPECT_EQ(load(), "small");
  fs::create_directories(tmp_ / "Config");
  // Only text that fails to parse, the empty file included, puts a message on stderr; well-formed
  // JSON with an unknown id, a number or an array falls back silently.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model_type": "medium"})", "medium"},
      {R"({"model_type": "large"})", "small"},
      {R"({"model_type": 3})", "small"},
      {R"(["medium"])", "small"},
      {"{not json", "small"},
      {"", "small"},
  };
  for (const auto& [text, expected] : cases) {
    kb::test::write_file(config_file(), text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(), expected) << text;
    const std::string err = testing::internal::GetCapturedStderr();
    if (text == "{not json" || text.empty()) {
      EXPECT_NE(err.find("  [ocr] 讀取 ocr_config.json 失敗,用預設值:"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << text;
    }
  }
}

TEST_F(ConfigTest, ResolveUsesThePresentSetOrFallsBackWithAReason) {
  use_models({"small"});
  Resolution r = resolve("en");
  EXPECT_EQ(r.model_type, "small");
  EXPECT_EQ(r.requested, "small");
  EXPECT_FALSE(r.fell_back);
  EXPECT_EQ(r.reason, "");

  // save() keeps the id that was asked for even when its files are absent, and answers with the
  // set that will run instead. No language is passed, so the reason comes in Chinese.
  r = save("medium");
  EXPECT_EQ(kb::test::read_file(config_file()), "{\n  \"model_type\": \"medium\"\n}");
  EXPECT_EQ(r.model_type, "small");
  EXPECT_EQ(r.requested, "medium");
  EXPECT_TRUE(r.fell_back);
  EXPECT_EQ(r.reason,
            "這個版本沒有打包「高精度」的模型檔,已改用「標準(預設)」。(硬要用會讓程式嘗試連外網下載,而這台機器沒有對外連線。)");
  EXPECT_EQ(resolve("en-GB").reason,
            "This build does not include the model files for “High accuracy”; using “Standard (default)” instead. "
            "(Forcing it would make the program try to download them, and this machine has no internet access.)");
  EXPECT_EQ(engine_params().det_model_type, "small");

  // The settings are not reloaded here, so the next resolve() has to notice the new files by
  // itself.
  use_models({"medium"});
  r = resolve("en");
  EXPECT_EQ(r.model_type, "medium");
  EXPECT_FALSE(r.fell_back);
  const EngineParams p = engine_params();
  EXPECT_EQ(p.det_model_type, "medium");
  EXPECT_EQ(p.rec_model_type, "medium");
  EXPECT_EQ(p.models_dir.string(), (tmp_ / "Model" / "ocr" / "models").string());
}

TEST_F(ConfigTest, WithoutAnyModelsTheSmallSetIsNamedUnavailable) {
  Resolution r = resolve();
  EXPECT_EQ(r.model_type, "small");
  EXPECT_EQ(r.requested, "small");
  EXPECT_TRUE(r.fell_back);
  EXPECT_EQ(r.reason, "這個版本沒有打包「標準(預設)」的模型檔,無法進行文字辨識(OCR)。");
  EXPECT_NE(resolve("en").reason.find("“Standard (default)”"), std::string::npos);
  // Asking for the medium set changes nothing: no reason may promise the small set.
  r = save("medium");
  EXPECT_EQ(r.model_type, "small");
  EXPECT_EQ(r.requested, "medium");
  EXPECT_TRUE(r.fell_back);
  EXPECT_EQ(r.reason, "這個版本沒有打包「標準(預設)」的模型檔,無法進行文字辨識(OCR)。");
  EXPECT_EQ(resolve("en").reason,
            "This build does not include the model files for “Standard (default)”; text recognition (OCR) is "
            "unavailable.");
}

TEST_F(ConfigTest, SavingAnUnknownIdIsRefusedAndChangesNothing) {
  // Saved first because it differs from the default: if the refused save cleared the file, load()
  // would give "small" and the check below would see it.
  save("medium");
  try {
    save("large");
    FAIL() << "unknown id saved";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "不認得的模型:large");
  }
  EXPECT_EQ(load(), "medium");
  EXPECT_THROW(save(""), core::ValueError);
}

}  // namespace
}  // namespace kb::ocr
