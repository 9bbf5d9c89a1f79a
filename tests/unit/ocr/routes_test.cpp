/*
 * Drives the OCR model routes over HTTP against a server inside the test process, with the
 * settings and model folders pointed at a temporary directory. Each test changes what is on disk
 * or posts a choice, then reads the answer back and compares labels, reasons and file facts in
 * Chinese and English. What was asked for and what is in use are checked separately, since a set
 * whose files are absent is replaced by the small one while the request stays stored.
 */
#include <gtest/gtest.h>

#include "../http/local_server.h"
#include "core/json.h"
#include "ocr/routes.h"
#include "pages.h"
#include "settings/config.h"
#include "support.h"

namespace kb::ocr {
namespace {

// Member order matters: the guards build their paths from tmp_, so it comes first, and the server,
// declared after them, is destroyed before the folder it reads from.
class OcrModelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings read earlier in this process may come from other folders, so they are read again
    // now that the guards are in place.
    settings::reload();
    register_routes(server_.routes());
    port_ = server_.start();
    test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"small"});
  }
  void TearDown() override {
    // Both guards go before the reload; the other way round, the settings would be read once more
    // from this test's folders and stay that way for the next test.
    config_.reset();
    model_.reset();
    settings::reload();
  }
  json get(const std::string& lang) {
    auto r = kb::test::http_get(port_, "/api/ocr-model", {{"X-KB-Lang", lang}});
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function
    // and this one returns the parsed body.
    EXPECT_EQ(r.status, 200);
    return core::parse_json(r.body);
  }
  kb::test::TempDir tmp_;
  std::unique_ptr<kb::test::EnvGuard> config_ =
      std::make_unique<kb::test::EnvGuard>("KB_CONFIG_DIR", (tmp_ / "Config").string());
  std::unique_ptr<kb::test::EnvGuard> model_ =
      std::make_unique<kb::test::EnvGuard>("KB_MODEL_DIR", (tmp_ / "Model").string());
  kb::test::LocalServer server_;
  int port_ = 0;
};

// The facts of the installed files, taken out of an answer so the rest can be compared.
json take_installed(json& answer) {
  // Copied out before the erase. The answer is changed in place, and "effect" is dropped without
  // being returned, so a test that needs it has to read it first.
  json facts = answer["installed"];
  answer.erase("installed");
  answer.erase("effect");
  for (auto& c : answer["choices"]) c.erase("installed");
  return facts;
}

TEST_F(OcrModelRoutes, WithoutASettingTheSmallSetIsUsed) {
  json zh = get("zh-TW");
  take_installed(zh);
  // Compared as one string, so an added field, a changed order or a reworded label fails here too.
  EXPECT_EQ(core::dump_compact(zh),
            R"j({"model_type": "small", "requested": "small", "fell_back": false, "reason": "", "choices": [)j"
            R"j({"id": "small", "label": "標準(預設)", "detail": "偵測 9.5 MB + 辨識 20.3 MB,速度快。多數文件夠用。", "available": true}, )j"
            R"j({"id": "medium", "label": "高精度", "detail": "偵測 59.2 MB + 辨識 73.1 MB,約慢三倍。掃描品質差(歪斜、雜訊、傳真件)時值得試。", "available": false}]})j");
  // An empty language header gets the English labels.
  const json en = get("");
  EXPECT_EQ(en["choices"][0]["label"], "Standard (default)");
  EXPECT_EQ(en["choices"][1]["label"], "High accuracy");
}

TEST_F(OcrModelRoutes, InstalledFilesAreReportedAsTheyAre) {
  // The small set's files are other models under the set's names; the set-up script says
  // which, and an operator's file without an entry keeps its own name.
  kb::test::write_file(tmp_ / "Model" / "ocr" / "models" / "sources.json",
                       R"({"PP-OCRv6_det_small.onnx": "PP-OCRv4 mobile detection"})");
  json zh = get("zh-TW");
  // Taken now because take_installed removes it from the answer.
  const json zh_effect = zh["effect"];
  const json facts = take_installed(zh);
  EXPECT_EQ(facts["detection"]["file"], "PP-OCRv6_det_small.onnx");
  EXPECT_EQ(facts["detection"]["model"], "PP-OCRv4 mobile detection");
  // The file under the set's name links to this packaged model, so the size reported has to be
  // that of the link's target, not of the link.
  EXPECT_EQ(facts["detection"]["bytes"].get<int64_t>(),
            static_cast<int64_t>(std::filesystem::file_size(test::packaged_models() / "ch_PP-OCRv4_det_infer.onnx")));
  EXPECT_EQ(facts["recognition"]["engine"], "tesseract");
  // Latin letters and digits are read with the English model.
  EXPECT_EQ(facts["recognition"]["languages"], "chi_tra+eng");
  EXPECT_EQ(facts["recognition"]["coverage"], "繁體中文、英文");
  ASSERT_EQ(facts["recognition"]["files"].size(), 2u);
  EXPECT_EQ(facts["recognition"]["files"][0]["file"], "chi_tra.traineddata");
  EXPECT_EQ(facts["recognition"]["files"][1]["file"], "eng.traineddata");
  EXPECT_GT(facts["recognition"]["files"][0]["bytes"].get<int64_t>(), 1000000);
  EXPECT_TRUE(facts["recognition"]["files"][0]["present"].get<bool>());
  EXPECT_EQ(facts["recognition"]["other_script"]["languages"], "chi_sim");
  EXPECT_EQ(facts["recognition"]["other_script"]["coverage"], "簡體中文");
  EXPECT_EQ(facts["recognition"]["other_script"]["files"][0]["file"], "chi_sim.traineddata");

  // The answer says what reads the pages and what the choice decides, in either language.
  EXPECT_EQ(zh_effect, "每一頁都由 Tesseract 的 LSTM 模型整頁辨識(繁體中文、英文、簡體中文)。"
                          "這裡的選擇只決定哪一組 PP-OCR 模型檔必須存在,不改變辨識的方式與結果。");
  // Present on disk and reported with its size, yet marked as not used: the pages are read by
  // Tesseract alone.
  EXPECT_FALSE(facts["detection"]["used"].get<bool>());

  json en = get("en");
  EXPECT_EQ(en["effect"], "Every page is read whole by Tesseract's LSTM models (Traditional Chinese, English, "
                          "Simplified Chinese). This choice only decides which PP-OCR model files must be present; it changes "
                          "neither how pages are read nor what is recognised.");
  const json en_facts = en["installed"];
  EXPECT_EQ(en_facts["recognition"]["coverage"], "Traditional Chinese, English");
  // The medium set is reported with its missing files.
  const json medium = en["choices"][1]["installed"];
  EXPECT_EQ(medium["detection"]["file"], "PP-OCRv6_det_medium.onnx");
  // sources.json has no entry for this file, so the model name falls back to the file name; being
  // absent, it counts 0 bytes.
  EXPECT_EQ(medium["detection"]["model"], "PP-OCRv6_det_medium.onnx");
  EXPECT_FALSE(medium["detection"]["present"].get<bool>());
  EXPECT_EQ(medium["detection"]["bytes"], 0);
}

TEST_F(OcrModelRoutes, SavingAMissingSetFallsBackAndExplainsInEitherLanguage) {
  // The server runs in this process, so the line it prints while saving can be caught here.
  testing::internal::CaptureStdout();
  auto r = kb::test::http_post(port_, "/api/ocr-model", R"({"model_type": "medium"})", "application/json",
                               {{"X-KB-Lang", "en"}});
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200) << r.body;
  const json saved = core::parse_json(r.body);
  EXPECT_EQ(saved["model_type"], "small");
  EXPECT_EQ(saved["requested"], "medium");
  EXPECT_EQ(saved["fell_back"], true);
  // The answer's reason is Chinese whatever the UI language.
  EXPECT_EQ(saved["reason"],
            "這個版本沒有打包「高精度」的模型檔,已改用「標準(預設)」。(硬要用會讓程式嘗試連外網下載,而這台機器沒有對外連線。)");
  // Saving answers with the outcome only; the list of choices comes with the GET.
  EXPECT_FALSE(saved.contains("choices"));
  EXPECT_NE(console.find("  [ocr] 模型改為 small(要求 medium,已退回)\n"), std::string::npos) << console;

  const json en = get("en");
  EXPECT_EQ(en["reason"],
            "This build does not include the model files for “High accuracy”; using “Standard (default)” instead. "
            "(Forcing it would make the program try to download them, and this machine has no internet access.)");
  // The fallback does not overwrite the stored choice: small is used, medium stays requested.
  EXPECT_EQ(en["requested"], "medium");

  // With the files in place the same setting is used as it is.
  test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"medium"});
  // Nothing is posted between the two reads. Linking the medium files is enough to turn small into
  // medium, so availability is looked up per request and not remembered from the save.
  const json now = get("zh");
  EXPECT_EQ(now["model_type"], "medium");
  EXPECT_EQ(now["fell_back"], false);
  EXPECT_EQ(now["choices"][1]["available"], true);
}

TEST_F(OcrModelRoutes, UnknownOrUnreadableChoicesAreRefusedAndChangeNothing) {
  // Medium is stored first because it differs from the default: if a refused body reset the
  // setting, the last check would read small.
  ASSERT_EQ(kb::test::http_post(port_, "/api/ocr-model", R"({"model_type": "medium"})").status, 200);
  // An unknown value is quoted in the error, the number 7 as text. A missing key, broken JSON and
  // an array leave the name empty, even though the array holds a valid id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model_type": "large"})", R"({"error": "不認得的模型:large"})"},
      {R"({"model_type": 7})", R"({"error": "不認得的模型:7"})"},
      {R"({})", R"({"error": "不認得的模型:"})"},
      {"not json", R"({"error": "不認得的模型:"})"},
      {R"(["small"])", R"({"error": "不認得的模型:"})"},
  };
  for (const auto& [body, answer] : cases) {
    auto r = kb::test::http_post(port_, "/api/ocr-model", body, "application/json", {{"X-KB-Lang", "en"}});
    EXPECT_EQ(r.status, 400) << body;
    // The request asks for English, but the refusal is expected in Chinese.
    EXPECT_EQ(r.body, answer) << body;
  }
  EXPECT_EQ(get("zh")["requested"], "medium");
}

}  // namespace
}  // namespace kb::ocr
