// A scanned PDF through the conversion command: the worker program run directly, and the
// child road of KB_OCR_PYTHON naming a runner that starts it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "convert/dispatcher.h"
#include "convert/ocr_hook.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "pages.h"
#include "support.h"

namespace kb::ocr {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLines = {"不斷電系統異常時請通知值班人員", "訂單編號2024-0815"};
// The second page is blank, so its heading stands with no text under it; the page is not left out.
const std::string kMarkdown =
    "## 第 1 頁（OCR）\n\n不斷電系統異常時請通知值班人員\n訂單編號2024-0815\n\n## 第 2 頁（OCR）\n\n";

// Gives each test a temporary folder with a model folder, a two-page scan (two printed lines, then
// plain white) and a runner script. convert() then runs the real command on it as a child process.
class ConvertRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"small"});
    fs::create_directories(tmp_ / "src");
    test::write_scanned_pdf(tmp_ / "src" / "scan.pdf",
                            {test::draw_lines(kLines, 30, "Noto Sans CJK TC", 1000),
                             cv::Mat(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255))});
    // exec replaces the shell with the command it is given, so that command's exit status and
    // output are the runner's own. The file must be executable to be started by its path.
    runner_ = tmp_ / "runner.sh";
    kb::test::write_file(runner_, "#!/bin/sh\nexec \"$@\"\n");
    ::chmod(runner_.c_str(), 0755);
  }
  // Settings reach the command only through the variables set here, with a configuration folder
  // inside the temporary one. The time limit turns a hanging recognition into a failure.
  core::ProcessResult convert(const std::string& ocr_python, const fs::path& model_dir) {
    core::ProcessOptions o;
    o.argv = {kb::test::bin_path("kb-convert").string(), (tmp_ / "src").string(), (tmp_ / "out").string()};
    o.env_set = {{"KB_MODEL_DIR", model_dir.string()},
                 {"KB_CONFIG_DIR", (tmp_ / "Config").string()},
                 {"KB_OCR_PYTHON", ocr_python}};
    o.timeout = std::chrono::seconds(120);
    return core::run_process(o);
  }
  kb::test::TempDir tmp_;
  fs::path runner_;
};

// An empty setting and a runner that does not exist both end at the worker, so a wrong path does
// not stop the conversion. The third value has outer spaces and quotes around the path, which must
// be removed before it is used.
TEST_F(ConvertRoad, ScannedPdfBecomesOcrPageBlocksOnBothRoads) {
  const std::string expected = convert::staging_markdown("scan.pdf", kMarkdown);
  struct Road {
    const char* name;
    std::string ocr_python;
  };
  const Road roads[] = {
      {"worker", ""},
      {"worker (runner missing)", (tmp_ / "absent.sh").string()},
      {"runner", "  \"" + runner_.string() + "\" "},
  };
  for (const auto& road : roads) {
    // Clears the previous road's output; otherwise an old scan.md could satisfy the checks of a
    // road that wrote nothing.
    fs::remove_all(tmp_ / "out");
    const auto r = convert(road.ocr_python, tmp_ / "Model");
    ASSERT_EQ(r.exit_code, 0) << road.name << r.out << r.err;
    EXPECT_NE(r.out.find("完成：成功 1"), std::string::npos) << road.name << r.out;
    ASSERT_TRUE(fs::exists(tmp_ / "out" / "scan.md")) << road.name << r.out << r.err;
    EXPECT_EQ(kb::test::read_file(tmp_ / "out" / "scan.md"), expected) << road.name;
    // The worker's page progress reaches the console on both roads.
    EXPECT_NE((r.out + r.err).find("  [ocr] 2/2 頁"), std::string::npos) << road.name << r.out << r.err;
  }
  // The source folder must hold just the scan afterwards, so no road may leave working files
  // beside the user's documents.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_ / "src")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"scan.pdf"});
}

// A scan recognised once before: its one sentence is an invisible text layer over the
// picture (a blank page here), too short for the text layer to count, and recognition reads
// nothing. The sentence is kept.
TEST_F(ConvertRoad, AnInvisibleTextLayerKeepsItsSentence) {
  // Takes away the fixture's scan so that layer.pdf is the only input. Its expected heading lacks
  // the OCR mark, because the sentence comes from the PDF's text layer and not from recognition.
  fs::remove_all(tmp_ / "src");
  const std::string sentence = "This is a link to an awesome blog.";
  kb::test::make_invisible_text_pdf(tmp_ / "src" / "layer.pdf", sentence);
  const auto r = convert("", tmp_ / "Model");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(kb::test::read_file(tmp_ / "out" / "layer.md"),
            convert::staging_markdown("layer.pdf", "## 第 1 頁\n\n" + sentence));
}

// The NoModels folder is never created, so the engine has nothing to load. Each road must report
// the same error for the file, exit with 1 and write no scan.md, which means the child's failure
// has to come back through the runner with its text intact.
TEST_F(ConvertRoad, MissingEngineFailsTheFileWithTheSameTextOnBothRoads) {
  for (const std::string ocr_python : {std::string(), runner_.string()}) {
    fs::remove_all(tmp_ / "out");
    const auto r = convert(ocr_python, tmp_ / "NoModels");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("  [error] scan.pdf：") + convert::OCR_ENGINE_MISSING), std::string::npos)
        << ocr_python << "\n" << r.out << r.err;
    EXPECT_FALSE(fs::exists(tmp_ / "out" / "scan.md"));
  }
}

}  // namespace
}  // namespace kb::ocr
