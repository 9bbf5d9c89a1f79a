// kb-server recognises scans through the engine module it opens on first use: it starts
// and answers, its model settings included, with none of the recognition or PDF-layout
// libraries mapped (read from /proc/<pid>/maps); its first scan opens the module and is
// recognised through it. A server whose module is missing says so in both languages,
// for the scan that needed it and for the test tool, and keeps answering.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <fstream>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "pages.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// The libraries only recognition needs, and the ones only the PDF layout of reports needs.
const std::vector<std::string> kRecognitionLibraries = {"kb-ocr-engine.so", "libtesseract.so", "liblept.so",
                                                        "libopencv_core.so", "libopencv_imgproc.so"};
const std::vector<std::string> kLayoutLibraries = {"kb-report-pdf.so", "libpangocairo-1.0.so", "libcairo.so"};
const std::vector<std::string> kLines = {"不斷電系統異常時請通知值班人員", "訂單編號2024-0815"};

// The file names of the shared objects a process maps.
std::set<std::string> mapped_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && core::contains(line.substr(slash), ".so")) out.insert(line.substr(slash + 1));
  }
  return out;
}

// The libraries of the list the process maps (a name matches its versioned files too).
std::vector<std::string> mapped_of(int pid, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& file : mapped_libraries(pid))
    for (const auto& name : names)
      if (file.rfind(name, 0) == 0) found.push_back(file);
  return found;
}

std::string multipart(const std::string& field, const std::string& filename, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n\r\n" +
         data + "\r\n--XyZ--\r\n";
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class EngineModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ocr::test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"small"});
    ocr::test::write_scanned_pdf(tmp_ / "scan.pdf", {ocr::test::draw_lines(kLines, 30, "Noto Sans CJK TC", 1000)});
    std::vector<uchar> png;
    cv::imencode(".png", ocr::test::draw_lines({"OCR TEST 1234"}, 40, "DejaVu Sans", 900), png);
    picture_.assign(png.begin(), png.end());
  }
  // The server with its convert loop on and no build loop.
  KbServerOptions options(const fs::path& program = {}) {
    KbServerOptions o;
    o.env = {{"KB_AUTH", "0"}, {"KB_LANG", "zh"}, {"KB_MODEL_DIR", (tmp_ / "Model").string()},
             {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}};
    o.workers = true;
    o.args = {"--no-ingest"};
    o.program = program;
    return o;
  }
  HttpReply upload_scan(const KbServer& server) const {
    return server.post("/api/upload", multipart("file", "scan.pdf", read_file(tmp_ / "scan.pdf")),
                       "multipart/form-data; boundary=XyZ");
  }
  HttpReply ocr_test(const KbServer& server, const std::string& filename, const std::string& data,
                     const std::string& lang) const {
    return http_post(server.port(), "/api/ocr-test", multipart("file", filename, data),
                     "multipart/form-data; boundary=XyZ", {{"X-KB-Lang", lang}}, 600000);
  }

  TempDir tmp_;
  std::string picture_;
};

TEST_F(EngineModule, TheServerAnswersWithoutTheRecognitionLibrariesAndOpensThemForItsFirstScan) {
  KbServer server(options());
  EXPECT_EQ(server.get("/api/status").status, 200);
  // The administrator's screens ask for the model settings at every page load.
  const HttpReply model = server.get("/api/ocr-model");
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(core::parse_json(model.body)["model_type"], "small") << model.body;
  EXPECT_EQ(mapped_of(server.pid(), kRecognitionLibraries), std::vector<std::string>{});
  EXPECT_EQ(mapped_of(server.pid(), kLayoutLibraries), std::vector<std::string>{});
  EXPECT_EQ(mapped_of(server.pid(), {"libglib-2.0.so"}), std::vector<std::string>{});

  ASSERT_EQ(upload_scan(server).status, 200);
  const fs::path staged = server.ws() / "staging" / "scan.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(staged); }, 120s)) << server.log();
  const std::string text = read_file(staged);
  for (const auto& line : kLines) EXPECT_TRUE(core::contains(text, line)) << text;
  EXPECT_TRUE(core::contains(text, "## 第 1 頁（OCR）")) << text;
  EXPECT_EQ(mapped_of(server.pid(), {"kb-ocr-engine.so", "libtesseract.so"}).size(), 2u);

  // The test tool goes through the same module; its errors keep their kind across it.
  const HttpReply tool = ocr_test(server, "line.png", picture_, "en");
  ASSERT_EQ(tool.status, 200) << tool.body;
  EXPECT_TRUE(core::contains(core::replace_all(tool.body, " ", ""), "1234")) << tool.body;
  const HttpReply neither = ocr_test(server, "notes.txt", "just some text", "en");
  EXPECT_EQ(neither.status, 400);
  EXPECT_TRUE(core::parse_json(neither.body)["error"].get<std::string>().starts_with("PdfError: ")) << neither.body;
  // Nothing of the report layout came with it.
  EXPECT_EQ(mapped_of(server.pid(), kLayoutLibraries), std::vector<std::string>{});
}

TEST_F(EngineModule, WithoutTheModuleAScanFailsWithTheReasonInBothLanguages) {
  // The server's folder without the module: the program itself, everything else linked.
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  for (const auto& e : fs::directory_iterator(bin_path("kb-server").parent_path())) {
    const std::string name = e.path().filename().string();
    if (name == "kb-ocr-engine.so") continue;
    if (name == "kb-server") fs::copy_file(e.path(), bin / name);
    else fs::create_symlink(e.path(), bin / name);
  }
  fs::permissions(bin / "kb-server", fs::perms::owner_all);
  KbServer server(options(bin / "kb-server"));

  ASSERT_EQ(upload_scan(server).status, 200);
  json failed;
  ASSERT_TRUE(eventually([&] {
    failed = core::parse_json(server.get("/api/status").body)["failed_info"];
    return failed.size() == 1;
  }, 60s)) << server.log();
  const std::string error = failed[0]["error"].get<std::string>();
  EXPECT_TRUE(core::contains(error, "無法載入文字辨識(OCR)模組 kb-ocr-engine.so")) << error;
  EXPECT_TRUE(core::contains(error, "The text recognition (OCR) module kb-ocr-engine.so could not be loaded")) << error;
  EXPECT_FALSE(core::contains(error, tmp_.path().string())) << error;

  for (const auto& [lang, text] : {std::pair<std::string, std::string>{"en", "The text recognition (OCR) module"},
                                   {"zh", "無法載入文字辨識(OCR)模組"}}) {
    const HttpReply tool = ocr_test(server, "line.png", picture_, lang);
    EXPECT_EQ(tool.status, 400) << lang;
    EXPECT_TRUE(core::contains(core::parse_json(tool.body)["error"].get<std::string>(), text)) << tool.body;
  }
  EXPECT_EQ(server.get("/api/status").status, 200);
}

}  // namespace
}  // namespace kb::test
