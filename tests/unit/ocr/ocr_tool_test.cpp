// The OCR test tool over HTTP: POST /api/ocr-test with pictures and PDFs drawn here, and
// POST /api/ocr-compare. The routes run in an in-process server; the uploaded files must
// leave nothing behind in the temporary folder, and the saved model choice stays as it was.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>

#include "../http/local_server.h"
#include "core/json.h"
#include "core/text.h"
#include "make_docs.h"
#include "ocr/linked_engine.h"
#include "ocr/ocr_test.h"
#include "ocr/routes.h"
#include "pages.h"
#include "settings/config.h"
#include "support.h"

namespace kb::ocr {
namespace {

namespace fs = std::filesystem;
using kb::test::HttpReply;

struct Part {
  std::string name;
  std::string filename;  // empty: a plain field
  std::string data;
};

// Each part opens with a boundary line and ends with a line break; the last boundary carries two
// extra dashes. Names and data go in unescaped, so a quote in a name or the boundary inside the
// data would break the body.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// The extension picks the encoder, so despite the name this also makes TIFF and JPEG bytes.
std::string png_of(const cv::Mat& img, const std::string& ext = ".png") {
  std::vector<uchar> out;
  cv::imencode(ext, img, out);
  return std::string(out.begin(), out.end());
}

// The picture of a data URI, decoded.
cv::Mat picture_of(const std::string& uri) {
  const std::string b64 = uri.substr(uri.find(',') + 1);
  std::vector<uchar> bytes;
  // Six bits enter per character and a byte leaves once eight are held. For "TW" the values 19 and
  // 22 make 19 * 64 + 22 = 1238; of these twelve bits, 1238 >> 4 gives 77, the letter M, and four
  // stay for the next byte. Bits already used drift upwards and are masked off by 0xFF.
  unsigned acc = 0;
  int bits = 0;
  for (char c : b64) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, c);
    if (c == '=' || at == nullptr) break;
    acc = (acc << 6) | static_cast<unsigned>(at - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uchar>((acc >> bits) & 0xFF));
    }
  }
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// Recognition runs on the request's thread; on a loaded machine it can take far longer than
// the helper's usual wait, and a client that gave up would let the fixture be torn down
// under a request still running.
constexpr int kSlowRouteMs = 600000;

// Runs the routes over a folder that holds the small set while the saved choice is medium, so a
// request that names no model has to fall back. Routes are registered before the server starts,
// and the model and configuration files are in place before the first request.
class OcrTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points here, so the folder has to exist before a file is uploaded and when TearDown()
    // asks whether it is empty.
    fs::create_directories(tmp_ / "tmp");
    settings::reload();
    use_engine(&linked_engine());
    register_routes(server_.routes());
    port_ = server_.start();
    test::make_model_dir(tmp_ / "Model" / "ocr" / "models", {"small"});
    fs::create_directories(tmp_ / "Config");
    kb::test::write_file(tmp_ / "Config" / "ocr_config.json", "{\n  \"model_type\": \"medium\"\n}");
  }
  void TearDown() override {
    // Nothing of an uploaded file outlives its request, and the saved choice is untouched.
    EXPECT_TRUE(fs::is_empty(tmp_ / "tmp"));
    EXPECT_EQ(kb::test::read_file(tmp_ / "Config" / "ocr_config.json"), "{\n  \"model_type\": \"medium\"\n}");
    guards_.clear();
    settings::reload();
    use_engine(nullptr);
  }

  // The boundary is sent in quotes, which the route has to strip. This method does not get in the
  // way of the namespace of the same name: in test::draw_lines the lookup before :: passes over
  // functions.
  HttpReply test(const std::vector<Part>& parts, const std::string& lang = "en") {
    return kb::test::http_post(port_, "/api/ocr-test", multipart(parts, "XyZ"), "multipart/form-data; boundary=\"XyZ\"",
                               {{"X-KB-Lang", lang}}, kSlowRouteMs);
  }
  json ok(const std::vector<Part>& parts) {
    const HttpReply r = test(parts);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? core::parse_json(r.body) : json::object();
  }
  // Expects 200 even when nothing could be compared; such an answer says so in its ok field.
  json compare(const json& body, const std::string& lang = "en") {
    const HttpReply r =
        kb::test::http_post(port_, "/api/ocr-compare", body.dump(), "application/json", {{"X-KB-Lang", lang}});
    EXPECT_EQ(r.status, 200) << r.body;
    return core::parse_json(r.body);
  }

  kb::test::TempDir tmp_;
  std::vector<std::unique_ptr<kb::test::EnvGuard>> guards_ = [this] {
    std::vector<std::unique_ptr<kb::test::EnvGuard>> g;
    g.push_back(std::make_unique<kb::test::EnvGuard>("KB_CONFIG_DIR", (tmp_ / "Config").string()));
    g.push_back(std::make_unique<kb::test::EnvGuard>("KB_MODEL_DIR", (tmp_ / "Model").string()));
    g.push_back(std::make_unique<kb::test::EnvGuard>("TMPDIR", (tmp_ / "tmp").string()));
    return g;
  }();
  // Declared after tmp_, so it is destroyed before the folder its routes read from.
  kb::test::LocalServer server_;
  int port_ = 0;
};

TEST_F(OcrTool, APictureIsOnePageWithLinesScoresBoxesAndItsImage) {
  const cv::Mat page = test::draw_lines({"OCR TEST 1234", "Second line 5678"}, 40, "DejaVu Sans", 1400);
  // The model id is sent with spaces around it and must still match. At 1400 pixels the page is
  // wider than the picture that is sent back may be, yet width and height below are those of the
  // page itself.
  const json r = ok({{"file", "scan.png", png_of(page)}, {"dpi", "", "150"}, {"model", "", " small "}});
  EXPECT_EQ(r["model_type"], "small");
  // The files the test's engine read, as installed.
  EXPECT_EQ(r["engine"]["detection"]["file"], "PP-OCRv6_det_small.onnx");
  EXPECT_GT(r["engine"]["detection"]["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(r["engine"]["detection"]["used"], false);
  EXPECT_EQ(r["engine"]["recognition"]["files"][0]["file"], "chi_tra.traineddata");
  EXPECT_EQ(r["dpi"], 150);
  EXPECT_EQ(r["total_pages"], 1);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_TRUE(r["text_layer"].is_null());
  ASSERT_EQ(r["pages"].size(), 1u);
  const json& p = r["pages"][0];
  EXPECT_EQ(p["page"], 1);
  EXPECT_EQ(p["width"], page.cols);
  EXPECT_EQ(p["height"], page.rows);
  EXPECT_TRUE(p["image"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  ASSERT_GE(p["lines"].size(), 2u) << p.dump();
  // Spaces are dropped first, since the recogniser may split the digits.
  EXPECT_NE(core::replace_all(p["text"].get<std::string>(), " ", "").find("1234"), std::string::npos) << p["text"];
  int low = 0;
  for (const json& line : p["lines"]) {
    const double score = line["score"].get<double>();
    // Scores arrive rounded to four places, so 0.98768 would be sent as 0.9877; the count of low
    // ones is taken here from the rounded value.
    EXPECT_EQ(score, std::round(score * 10000) / 10000);
    low += score < 0.8;
    ASSERT_EQ(line["box"].size(), 4u);
    EXPECT_LT(line["box"][0].get<double>(), line["box"][2].get<double>());
    EXPECT_LT(line["box"][1].get<double>(), line["box"][3].get<double>());
  }
  EXPECT_EQ(p["low_conf"], low);
  EXPECT_EQ(r["low_conf"], low);
  EXPECT_EQ(r["lines"], p["lines"].size());
  // Counted in code points, so a Chinese character is one and not its three UTF-8 bytes.
  EXPECT_EQ(r["chars"], core::cp_length(p["text"].get<std::string>()));
}

TEST_F(OcrTool, DpiIsClampedAndAMissingSetFallsBackToSmall) {
  const std::string png = png_of(test::draw_lines({"1234"}, 40, "DejaVu Sans", 300));
  // The range is 72 to 400: 50 is raised, 600 is lowered, and text that is no number gives 200,
  // the same as leaving the field out. The dpi part comes ahead of the file here, so the order of
  // the parts must not matter.
  for (const auto& [given, used] : std::vector<std::pair<std::string, int>>{{"50", 72}, {"600", 400}, {"abc", 200}}) {
    const json r = ok({{"dpi", "", given}, {"file", "p.png", png}, {"model", "", "medium"}});
    EXPECT_EQ(r["dpi"], used) << given;
    EXPECT_EQ(r["model_type"], "small") << given;
  }
  // Without a model field the saved choice (medium, without its files) resolves to small.
  EXPECT_EQ(ok({{"file", "p.png", png}})["dpi"], 200);
}

TEST_F(OcrTool, AWidePictureIsShownScaledTo1100Pixels) {
  const cv::Mat page = test::draw_lines({"wide"}, 40, "DejaVu Sans", 2200);
  const json r = ok({{"file", "wide.tif", png_of(page, ".tif")}});
  EXPECT_TRUE(r["text_layer"].is_null());
  EXPECT_EQ(r["total_pages"], 1);
  const json& p = r["pages"][0];
  EXPECT_EQ(p["width"], 2200);
  const std::string uri = p["image"].get<std::string>();
  ASSERT_TRUE(uri.starts_with("data:image/jpeg;base64,"));
  const cv::Mat shown = picture_of(uri);
  EXPECT_EQ(shown.cols, 1100);
  // One line at 40 pixels makes a page 80 + 72 = 152 high, so the picture shown is 1100 x 76.
  EXPECT_EQ(shown.rows, static_cast<int>(std::lround(page.rows * 1100.0 / 2200)));
  // A narrower page is shown as it is.
  const json narrow = ok({{"file", "n.jpg", png_of(test::draw_lines({"narrow"}, 40, "DejaVu Sans", 500), ".jpg")}});
  EXPECT_EQ(picture_of(narrow["pages"][0]["image"].get<std::string>()).cols, 500);
}

TEST_F(OcrTool, ALongPdfIsRecognisedOverItsFirstEightPages) {
  std::vector<cv::Mat> pages;
  for (int i = 1; i <= 12; ++i) pages.push_back(test::draw_lines({"Page " + std::to_string(i)}, 30, "DejaVu Sans", 400));
  test::write_scanned_pdf(tmp_ / "long.pdf", pages, 150);
  const json r = ok({{"file", "long.pdf", kb::test::read_file(tmp_ / "long.pdf")}, {"dpi", "", "72"}});
  EXPECT_EQ(r["total_pages"], 12);
  EXPECT_EQ(r["truncated"], true);
  ASSERT_EQ(r["pages"].size(), 8u);
  EXPECT_EQ(r["pages"][7]["page"], 8);
  // A PDF without text reports an empty layer, where a picture reports null.
  EXPECT_EQ(r["text_layer"], json({{"has_text", false}, {"chars_per_page", 0}}));
}

TEST_F(OcrTool, ATextPdfReportsItsLayerAndIsStillRecognised) {
  const std::string line = "A text layer of sixty characters or so on every single page.";
  kb::test::make_pdf(tmp_ / "text.pdf", {kb::test::text_page({line}, 14), kb::test::text_page({line + " More."}, 14)});
  const json r = ok({{"file", "Text.PDF", kb::test::read_file(tmp_ / "text.pdf")}, {"dpi", "", "100"}});
  EXPECT_EQ(r["text_layer"]["has_text"], true);
  // (60 + 66) / 2 = 63 characters a page.
  EXPECT_EQ(r["text_layer"]["chars_per_page"], 63);
  EXPECT_EQ(r["total_pages"], 2);
  EXPECT_EQ(r["truncated"], false);
  ASSERT_EQ(r["pages"].size(), 2u);
  EXPECT_GT(r["lines"].get<int>(), 0);
}

TEST_F(OcrTool, BadRequestsAnswer400) {
  const HttpReply neither = test({{"file", "notes.txt", "just some text"}});
  EXPECT_EQ(neither.status, 400);
  EXPECT_TRUE(core::parse_json(neither.body)["error"].get<std::string>().starts_with("PdfError: ")) << neither.body;

  const HttpReply fake_png = test({{"file", "fake.png", "not a picture"}});
  EXPECT_EQ(fake_png.status, 400) << fake_png.body;

  // A picture whose header declares more pixels than a page may be rendered with.
  std::string huge = png_of(cv::Mat(2, 2, CV_8UC3, cv::Scalar(255, 255, 255)));
  // A PNG keeps its width and height big-endian in bytes 16 to 23, after the signature, the chunk
  // length and "IHDR" (8 + 4 + 4); 0x7530 is 30000. The length 8 is passed because the literal
  // begins with a zero byte and would otherwise end there. The pixel data is still that of the 2 x
  // 2 picture.
  huge.replace(16, 8, std::string("\x00\x00\x75\x30\x00\x00\x75\x30", 8));  // 30000 x 30000
  const HttpReply big = test({{"file", "big.png", huge}});
  EXPECT_EQ(big.status, 400);
  EXPECT_NE(big.body.find("too large"), std::string::npos) << big.body;

  const HttpReply none = test({{"dpi", "", "200"}}, "zh");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(core::parse_json(none.body), json({{"error", "沒有收到檔案"}}));

  // The first type names no boundary, the second names one under the wrong type; either is enough
  // to be refused.
  for (const std::string& ctype : {"multipart/form-data", "application/json; boundary=XyZ"}) {
    const HttpReply r = kb::test::http_post(port_, "/api/ocr-test", multipart({{"file", "a.png", "x"}}, "XyZ"), ctype);
    EXPECT_EQ(r.status, 400) << ctype;
    EXPECT_EQ(core::parse_json(r.body), json({{"error", "multipart/form-data required"}})) << ctype;
  }
}

TEST_F(OcrTool, ComparisonScoresCodePointsWithoutWhiteSpace) {
  // Three of four characters match, giving 75.0. The unmatched c and x lie between the same two
  // matching runs, so they form one "Wrong" entry instead of a missed and an extra one.
  const json one = compare({{"truth", "abcd"}, {"recognised", "abxd"}});
  EXPECT_EQ(one, json::parse(R"({"ok": true, "accuracy": 75.0, "truth_chars": 4, "got_chars": 4, "matched": 3,
                                 "diffs": [{"kind": "Wrong", "truth": "c", "got": "x"}]})"));
  // Without white space, U+3000 included, both sides have six characters. 辨識結 matches, then the 好
  // of the truth pairs with the first of the two recognised. That leaves 果很 with nothing opposite
  // it and 好多 as surplus: 4 of 6 is 66.7.
  const json zh = compare({{"truth", "辨識 結果\n很好"}, {"recognised", "辨識結\u3000好好多"}}, "zh-TW");
  EXPECT_EQ(zh["truth_chars"], 6);
  EXPECT_EQ(zh["got_chars"], 6);
  EXPECT_EQ(zh["matched"], 4);
  EXPECT_EQ(zh["accuracy"], 66.7);
  EXPECT_EQ(zh["diffs"], json::parse(R"([{"kind": "漏辨識", "truth": "果很", "got": ""},
                                         {"kind": "多辨識", "truth": "", "got": "好多"}])"));
  const json layout = compare({{"truth", "line one\nline two"}, {"recognised", "lineone  line\ttwo"}});
  EXPECT_EQ(layout["accuracy"], 100.0);
  EXPECT_EQ(layout["diffs"], json::array());
}

TEST_F(OcrTool, ComparisonWithoutTruthAndItsCaps) {
  // The reason is in Chinese although compare() asks for English here.
  EXPECT_EQ(compare({{"recognised", "abc"}}), json({{"ok", false}, {"reason", "請先貼上正確的文字"}}));
  EXPECT_EQ(compare({{"truth", " \n"}, {"recognised", "abc"}})["ok"], false);
  const HttpReply bad = kb::test::http_post(port_, "/api/ocr-compare", "{not json", "application/json");
  EXPECT_EQ(core::parse_json(bad.body)["ok"], false);

  std::string truth, got;
  // Groups such as aBa stand against aba, so the middle letters differ in case. That makes more
  // differences than the 40 the answer lists, while matched still covers the whole text.
  for (int i = 0; i < 50; ++i) {
    truth += "a" + std::string(1, static_cast<char>('A' + i % 26)) + "a";
    got += "a" + std::string(1, static_cast<char>('a' + i % 26)) + "a";
  }
  const json many = compare({{"truth", truth}, {"recognised", got}});
  EXPECT_EQ(many["diffs"].size(), 40u);
  EXPECT_EQ(many["matched"], 99);  // as the reference matcher finds: one "a" pairs with a lower-case letter
  // The x matches, and the one difference after it is cut to 40 characters on each side.
  const json longer = compare({{"truth", "x" + std::string(60, 'q')}, {"recognised", "x" + std::string(60, 'z')}});
  EXPECT_EQ(longer["diffs"][0]["truth"], std::string(40, 'q'));
  EXPECT_EQ(longer["diffs"][0]["got"], std::string(40, 'z'));
  EXPECT_EQ(longer["diffs"][0]["kind"], "Wrong");
}

TEST(Matcher, LongestRunFirstInTheCorrectTextThenInTheRecognised) {
  struct Case {
    std::u32string truth, got;
    std::vector<std::tuple<size_t, size_t, size_t>> blocks;
  };
  // For ab and ba the candidate runs all have length 1. The one earliest in the correct text wins,
  // a at 0, and b is then out of reach because it stands before that a in the recognised text. An
  // empty side gives an empty list, with no closing block of length zero.
  const std::vector<Case> cases = {
      {U"ab", U"ba", {{0, 1, 1}}},
      {U"abxcd", U"abycd", {{0, 0, 2}, {3, 3, 2}}},
      {U"aaa", U"aa", {{0, 0, 2}}},
      {U"xyz", U"", {}},
      {U"qabcabc", U"abc", {{1, 0, 3}}},
      {U"abc", U"zabcabc", {{0, 1, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<size_t, size_t, size_t>> got;
    // Flattened to start in truth, start in got and length, so that the lists compare with ==.
    for (const MatchBlock& m : matching_blocks(c.truth, c.got)) got.emplace_back(m.a, m.b, m.size);
    EXPECT_EQ(got, c.blocks) << core::to_utf8(c.truth) << " / " << core::to_utf8(c.got);
  }
}

}  // namespace
}  // namespace kb::ocr
