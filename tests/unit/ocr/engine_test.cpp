#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/text.h"
#include "ocr/engine.h"
#include "ocr/latin_runs.h"
#include "ocr/line_reader.h"
#include "ocr/polygon.h"
#include "pages.h"
#include "support.h"

namespace kb::ocr {
namespace {

using test::char_error_rate;

std::string joined(const std::vector<TextLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.text + "\n";
  return out;
}

// One engine for the whole program: loading the models is the slow part.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install();
    dir_ = new kb::test::TempDir();
    test::make_model_dir(dir_->path(), {"small"});
    EngineParams p;
    p.models_dir = dir_->path();
    engine_ = new Engine(p);
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete dir_;
  }
  static inline kb::test::TempDir* dir_ = nullptr;
  static inline Engine* engine_ = nullptr;
};

// Traditional Chinese (with characters the packaged recognition dictionary lacks: 掃,
// 說, 頁, 規), English, digits and punctuation.
const std::vector<std::string> kPage = {
    "臺灣的資料管理與維護工作",
    "請於三月十五日前回覆",
    "本系統支援掃描文件的文字辨識",
    "沒有說明的頁面依規定處理",
    "The quick brown fox jumps over 13 lazy dogs!",
    "Phone (02) 2345-6789, fax 8765.",
};

std::string reference() {
  std::string ref;
  for (const auto& l : kPage) ref += l + "\n";
  return ref;
}

TEST_F(EngineTest, CleanPageReadsExactlyInReadingOrder) {
  const cv::Mat page = test::draw_lines(kPage, 32);
  const auto lines = engine_->run(page);
  ASSERT_EQ(lines.size(), kPage.size()) << joined(lines);
  EXPECT_EQ(char_error_rate(reference(), joined(lines)), 0.0) << joined(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GT(lines[i].confidence, 0.5f);
    EXPECT_LE(lines[i].confidence, 1.0f);
    // Each box is a quadrilateral around its own drawn line (margin 40, line pitch 57.6).
    const auto& b = lines[i].box;
    const float top = 40 + 57.6f * i;
    EXPECT_LT(b[0].x, 60);
    EXPECT_LT(b[0].x, b[1].x);
    EXPECT_LT(b[0].y, b[3].y);
    EXPECT_NEAR((b[0].y + b[3].y) / 2, top + 24, 24) << i;
  }
}

struct Degradation {
  const char* name;
  cv::Mat (*apply)(const cv::Mat&);
  double max_cer;
};

// The worst error rate each degraded page may show; the clean page reads exactly.
const Degradation kDegradations[] = {
    {"scaled to 60%", [](const cv::Mat& m) { return test::scaled(m, 0.6); }, 0.05},
    {"rotated 2 degrees", [](const cv::Mat& m) { return test::rotated(m, 2.0); }, 0.05},
    {"blurred", [](const cv::Mat& m) { return test::blurred(m, 1.2); }, 0.05},
    {"noise", [](const cv::Mat& m) { return test::noisy(m, 25.0); }, 0.05},
    {"JPEG quality 25", [](const cv::Mat& m) { return test::jpeg(m, 25); }, 0.05},
    {"scaled, rotated, noisy JPEG",
     [](const cv::Mat& m) { return test::jpeg(test::noisy(test::rotated(test::scaled(m, 0.8), 2.0), 15.0), 40); },
     0.08},
};

TEST_F(EngineTest, DegradedPagesStayUnderTheirErrorRate) {
  const cv::Mat page = test::draw_lines(kPage, 32);
  for (const auto& d : kDegradations) {
    const auto lines = engine_->run(d.apply(page));
    const double cer = char_error_rate(reference(), joined(lines));
    std::printf("%-30s CER %.3f\n", d.name, cer);
    EXPECT_LE(cer, d.max_cer) << d.name << "\n" << joined(lines);
  }
}

TEST_F(EngineTest, BlankAndTinyImagesGiveNoLines) {
  EXPECT_TRUE(engine_->run(cv::Mat(400, 600, CV_8UC3, cv::Scalar(255, 255, 255))).empty());
  EXPECT_TRUE(engine_->run(cv::Mat(5, 3, CV_8UC3, cv::Scalar(255, 255, 255))).empty());
  EXPECT_TRUE(engine_->run(cv::Mat()).empty());
}

TEST_F(EngineTest, GreyAndAlphaPicturesReadLikeColourOnes) {
  const cv::Mat page = test::draw_lines({kPage[0], kPage[4]}, 32);
  const std::string expected = joined(engine_->run(page));
  ASSERT_EQ(expected, kPage[0] + "\n" + kPage[4] + "\n");
  cv::Mat grey, bgra;
  cv::cvtColor(page, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(page, bgra, cv::COLOR_BGR2BGRA);
  EXPECT_EQ(joined(engine_->run(grey)), expected);
  EXPECT_EQ(joined(engine_->run(bgra)), expected);
  cv::Mat wide;
  page.convertTo(wide, CV_16UC3, 257);
  EXPECT_THROW(engine_->run(wide), std::invalid_argument);
}

TEST_F(EngineTest, ConcurrentRunsOnOneEngineAgree) {
  const cv::Mat page = test::draw_lines({kPage[0], kPage[4]}, 32);
  const std::string expected = joined(engine_->run(page));
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = joined(engine_->run(page)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST_F(EngineTest, ReadsAnImageFileAndRefusesAnUnreadableOne) {
  kb::test::TempDir tmp;
  const fs::path png = tmp / "page.png";
  cv::imwrite(png.string(), test::draw_lines({kPage[2]}, 32));
  const auto lines = engine_->run_file(png);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, kPage[2]);
  kb::test::write_file(tmp / "broken.png", "not an image");
  EXPECT_THROW(engine_->run_file(tmp / "broken.png"), std::runtime_error);
  EXPECT_THROW(engine_->run_file(tmp / "missing.png"), std::runtime_error);
}

// Pages of a Traditional Chinese knowledge base, drawn as a 200-dpi scan draws 12-point
// text: characters the packaged recognition dictionary lacks (則 斷 須 異 規 沒 頁 說),
// Latin words between CJK runs, and lines whose first glyph sits right at the box edge.
TEST_F(EngineTest, TraditionalPagesReadExactlyWithTheirWordSpaces) {
  const std::vector<std::vector<std::string>> pages = {
      {"進入機房須刷卡登記", "不斷電系統異常時請通知值班人員", "附則：機房溫度須維持在攝氏十八到二十七度之間",
       "沒有說明的頁面依規定處理"},
      {"掃描測試 OCR 1234", "知識庫伺服器 Hello World"},
  };
  for (const auto& page : pages) {
    const auto lines = engine_->run(test::draw_lines(page, 33, "Noto Sans CJK TC", 1654));
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(l.text);
    EXPECT_EQ(got, page) << joined(lines);
  }
}

// Page layout now and then leaves a line's first glyphs out of it, or keeps only a sliver
// of a short line's last glyph: short lines under a long one, each read whole.
TEST_F(EngineTest, ShortLinesUnderALongOneReadWhole) {
  const std::vector<std::string> page = {"不能把自己降級，請由另一位管理員操作", "法務部", "財務部", "業務部", "行銷部",
                                         "研發部", "產品部", "製造部", "品保部", "採購部", "資訊部", "人資部", "客服部"};
  const auto lines = engine_->run(test::draw_lines(page, 33, "Noto Sans CJK TC", 1654));
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.text);
  EXPECT_EQ(got, page) << joined(lines);
}

// A paragraph of ordinary Traditional text, scanned at 150 dpi (12-point text 25 pixels
// high), wrapped to the page's width.
TEST_F(EngineTest, TraditionalParagraphAt150DpiReadsNearlyExactly) {
  const std::string paragraph =
      "本系統讓管理員上傳公司內部的文件，伺服器會把文件轉成文字，掃描檔則先經過文字辨識。"
      "接著由語言模型整理出摘要、重點與相關的人名、產品和概念，並依類型歸入知識庫的頁面。"
      "使用者可以用自然的句子提問，系統會根據知識庫的內容回答，並附上引用的來源頁面。"
      "所有操作都在機構自己的伺服器上進行，資料不會離開內部網路，也不需要連線到外部服務。"
      "管理員還能檢視每份文件的處理狀態，必要時重新分析或刪除，每一次變更都會留下完整的紀錄。";
  ASSERT_GE(core::cp_length(paragraph), 200u);
  std::vector<std::string> lines;
  for (size_t at = 0; at < core::cp_length(paragraph); at += 40) lines.push_back(core::cp_slice(paragraph, at, 40));
  const auto got = engine_->run(test::draw_lines(lines, 25, "Noto Sans CJK TC", 1240));
  const double cer = char_error_rate(paragraph, joined(got));
  EXPECT_LE(cer, 0.02) << joined(got);
}

// The same paragraph printed in each script reads back in that script: the Traditional
// model alone turns Simplified glyphs into Traditional forms.
TEST_F(EngineTest, EachPageKeepsTheScriptItIsPrintedIn) {
  const std::vector<std::string> traditional = {"本系統讓管理員上傳公司內部的文件", "伺服器會把文件轉成文字",
                                                "掃描檔則先經過文字辨識", "接著由語言模型整理出摘要與重點"};
  const std::vector<std::string> simplified = {"本系统让管理员上传公司内部的文件", "服务器会把文件转成文字",
                                               "扫描档则先经过文字识别", "接着由语言模型整理出摘要与重点"};
  auto text = [](const std::vector<std::string>& lines) { return core::join(lines, "\n"); };
  const std::string read_tra = joined(engine_->run(test::draw_lines(traditional, 33, "Noto Sans CJK TC", 1654)));
  const std::string read_sim = joined(engine_->run(test::draw_lines(simplified, 33, "Noto Sans CJK SC", 1654)));
  EXPECT_LE(char_error_rate(text(traditional), read_tra), 0.02) << read_tra;
  EXPECT_LE(char_error_rate(text(simplified), read_sim), 0.02) << read_sim;
  EXPECT_GT(char_error_rate(text(traditional), read_sim), 0.2) << read_sim;
  // Skewed pages too, whose sample lines are read turned level.
  for (const auto* lines : {&traditional, &simplified}) {
    const char* font = lines == &traditional ? "Noto Sans CJK TC" : "Noto Sans CJK SC";
    const std::string read = joined(engine_->run(test::rotated(test::draw_lines(*lines, 33, font, 1654), 2.0)));
    EXPECT_LE(char_error_rate(text(*lines), read), 0.05) << read;
  }

  // As pages of one document: after a Simplified page the next is read in Simplified
  // first, and a Traditional one still comes out Traditional.
  DocumentScript document;
  const std::string first = joined(engine_->run(test::draw_lines(simplified, 33, "Noto Sans CJK SC", 1654), &document));
  EXPECT_LE(char_error_rate(text(simplified), first), 0.02) << first;
  ASSERT_TRUE(document.mostly_simplified());
  const std::string again = joined(engine_->run(test::draw_lines(simplified, 33, "Noto Sans CJK SC", 1654), &document));
  EXPECT_LE(char_error_rate(text(simplified), again), 0.02) << again;
  const std::string other = joined(engine_->run(test::draw_lines(traditional, 33, "Noto Sans CJK TC", 1654), &document));
  EXPECT_LE(char_error_rate(text(traditional), other), 0.02) << other;
  EXPECT_TRUE(document.mostly_simplified());  // two Simplified pages, one Traditional

  const auto files = engine_->files();
  EXPECT_NE(std::find(files.begin(), files.end(), default_tessdata() / "chi_sim.traineddata"), files.end());
}

// An English knowledge base reads a page with English alone first: English pages read as
// that model reads them, a Chinese line among English ones is read again with Chinese and
// kept so, and a page of Chinese text is read as a Chinese knowledge base reads it.
TEST(LatinFirst, EnglishPagesChineseLinesAndChinesePagesOfAnEnglishKnowledgeBase) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp.path(), {"small"});
  EngineParams p;
  p.models_dir = tmp.path();
  p.languages = languages_for("en");
  const Engine engine(p);
  const std::vector<std::string> english = {"The quick brown fox jumps over 13 lazy dogs!",
                                            "Phone (02) 2345-6789, fax 8765.", "Uploads are converted to markdown",
                                            "and filed as entries of the wiki."};
  auto text = [](const std::vector<std::string>& lines) { return core::join(lines, "\n") + "\n"; };
  const std::string read_english = joined(engine.run(test::draw_lines(english, 33, "Noto Sans", 1654), nullptr, 200));
  EXPECT_EQ(read_english, text(english));

  std::vector<std::string> with_chinese = english;
  with_chinese.insert(with_chinese.begin() + 2, "本系統支援掃描文件的文字辨識");
  const std::string read_mixed =
      joined(engine.run(test::draw_lines(with_chinese, 33, "Noto Sans CJK TC", 1654), nullptr, 200));
  EXPECT_LE(char_error_rate(text(with_chinese), read_mixed), 0.02) << read_mixed;
  EXPECT_NE(read_mixed.find(with_chinese[2]), std::string::npos) << read_mixed;

  const std::vector<std::string> chinese = {"本系統讓管理員上傳公司內部的文件", "伺服器會把文件轉成文字",
                                            "掃描檔則先經過文字辨識", "接著由語言模型整理出摘要與重點"};
  DocumentScript document;
  const std::string read_chinese =
      joined(engine.run(test::draw_lines(chinese, 33, "Noto Sans CJK TC", 1654), &document, 200));
  EXPECT_LE(char_error_rate(text(chinese), read_chinese), 0.02) << read_chinese;
  EXPECT_TRUE(document.mostly_with_script());
}

// Lines a Chinese model alone misreads ("ZT-4590", "malntenance", "1s", "了he"), read in a
// Chinese knowledge base: Latin text as written, on an English page and among Chinese lines.
TEST(EveryScript, LatinTextReadsRightInAChineseKnowledgeBase) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp.path(), {"small"});
  EngineParams p;
  p.models_dir = tmp.path();
  p.languages = languages_for("zh");
  const Engine engine(p);
  const std::vector<std::string> english = {"Model ZT-450 voltage 220V current 5A.",
                                            "The maintenance interval is three months.", "Replace the filter",
                                            "Reset the controller after cleaning."};
  auto text = [](const std::vector<std::string>& lines) { return core::join(lines, "\n") + "\n"; };
  for (const char* family : {"Noto Sans", "Noto Sans CJK TC"}) {
    EXPECT_EQ(joined(engine.run(test::draw_lines(english, 33, family, 1654), nullptr, 200)), text(english)) << family;
  }
  const std::vector<std::string> mixed = {"本設備型號為 ZT-450，額定電壓 220V，電流 5A。",
                                          "The maintenance interval is three months.",
                                          "請每三個月更換一次濾網，並檢查接線是否鬆脫。",
                                          "Replace the filter", "清潔後請重新啟動控制器，確認指示燈正常。",
                                          "Reset the controller after cleaning."};
  // Punctuation counts in its NFKC form: a comma after a model number is the same mark
  // full-width or not.
  const std::string read = joined(engine.run(test::draw_lines(mixed, 33, "Noto Sans CJK TC", 1654), nullptr, 200));
  EXPECT_EQ(char_error_rate(core::nfkc(text(mixed)), core::nfkc(read)), 0.0) << read;
}

// A Simplified line among English ones in an English knowledge base, read as letters the
// English model is sure of, is read in Chinese, in its own script.
TEST(EveryScript, ASimplifiedLineOnAnEnglishPageReadsInChinese) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp.path(), {"small"});
  EngineParams p;
  p.models_dir = tmp.path();
  p.languages = languages_for("en");
  const Engine engine(p);
  const std::vector<std::string> page = {"The maintenance interval is three months.",
                                         "Replace the filter before the season starts.",
                                         "警报灯闪烁时，先关闭电源再检查接线。", "Reset the controller after cleaning.",
                                         "Keep the cover closed while the unit runs."};
  const std::string read = joined(engine.run(test::draw_lines(page, 33, "Noto Sans CJK SC", 1654), nullptr, 200));
  EXPECT_EQ(char_error_rate(core::nfkc(core::join(page, "\n")), core::nfkc(read)), 0.0) << read;
}

// Which glyphs of a Chinese reading make up its Latin runs, and the line they give.
// Latin words between Chinese ones, as a manual page prints them: the Latin model's reading
// of a run keeps no letters of its own for the edges of the ideographs beside it ("SOCKS4 fe
// 伺服器", "只有 5 root A 才能").
TEST(EveryScript, LatinWordsBetweenIdeographsGainNoStrayLetters) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp.path(), {"small"});
  EngineParams p;
  p.models_dir = tmp.path();
  p.languages = languages_for("zh");
  const Engine engine(p);
  const std::vector<std::string> lines = {"將充當 SOCKS4 伺服器. 只有 root 才能轉發特權埠.", "只使用 IPv6 地址.",
                                          "指出 X11 伺服器的位置.", "用安全通路轉發 X11 連線."};
  const std::string read = joined(engine.run(test::draw_lines(lines, 30, "Noto Sans CJK TC", 1654), nullptr, 200));
  EXPECT_EQ(char_error_rate(core::nfkc(core::join(lines, "\n")), core::nfkc(read)), 0.0) << read;
}

TEST(EveryScript, LatinRunsOfAChineseReading) {
  // Glyphs 40 pixels high are 40 wide when ideographs, 20 when letters.
  auto glyphs = [](const std::vector<std::pair<std::string, bool>>& texts) {
    std::vector<Glyph> out;
    int x = 0;
    for (const auto& [t, word_start] : texts) {
      const std::u32string u = core::to_u32(t);
      const bool wide = !u.empty() && u[0] >= 0x3400 && t != "了";
      out.push_back(Glyph{t, cv::Rect(x, 0, wide ? 40 : 20, 40), word_start});
      x += wide ? 42 : 22;
    }
    return out;
  };
  using Runs = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> glyphs;
    Runs runs;
  };
  const Case cases[] = {
      {"model number among ideographs",
       {{"型", true}, {"號", false}, {"Z", true}, {"T", false}, {"-", false}, {"4", false}, {"5", false}, {"9", false},
        {"0", false}, {"，", false}, {"電", false}},
       Runs{{2, 8}}},
      {"a narrow ideograph for a letter", {{"了", true}, {"h", false}, {"e", false}}, Runs{{0, 2}}},
      {"a wide ideograph before letters stays out", {{"電", true}, {"h", false}, {"e", false}}, Runs{{1, 2}}},
      {"marks of the end words go with the run", {{"(", true}, {"5", false}, {"A", false}, {")", false}}, Runs{{0, 3}}},
      {"marks of other words stay out", {{"-", true}, {"5", true}, {"A", false}, {"/", true}}, Runs{{1, 2}}},
      {"a mark before Chinese text stays out", {{"5", true}, {"A", false}, {",", false}, {"電", false}}, Runs{{0, 1}}},
      {"words run on over their blanks",
       {{"R", true}, {"e", false}, {"s", true}, {"e", false}, {"t", false}, {".", false}}, Runs{{0, 5}}},
      {"one letter is no run", {{"中", true}, {"A", false}, {"文", false}}, Runs{}},
      {"Chinese alone", {{"中", true}, {"文", false}}, Runs{}},
  };
  for (const Case& c : cases) EXPECT_EQ(latin_runs(glyphs(c.glyphs), 40), c.runs) << c.name;

  // The line's own spacing stays outside the runs.
  const std::vector<Glyph> line = glyphs(cases[0].glyphs);
  EXPECT_EQ(line_with_runs("型號 ZT-4590，電\n", line, {{2, 8}}, {"ZT-450"}), "型號 ZT-450，電\n");
  EXPECT_EQ(line_with_runs("型號ZT-4590，電", line, {{2, 8}}, {"ZT-450"}), "型號ZT-450，電");
  EXPECT_EQ(line_with_runs("型號 ZT-4590，電", line, {{2, 8}}, {""}), "型號 ZT-4590，電");  // not replaced
  const std::vector<Glyph> words = glyphs(cases[6].glyphs);  // "Reset."
  EXPECT_EQ(line_with_runs("Re set.", words, {{0, 5}}, {"Reset."}), "Reset.");
  EXPECT_EQ(line_with_runs("something else", words, {{0, 5}}, {"Reset."}), "something else");

  // What a Latin model reads of the glyphs beside a run is cut off where the run's own end
  // glyph is a letter or digit.
  const std::tuple<const char*, const char*, const char*, const char*> edges[] = {
      {"ZT-450 |", "Z", "0", "ZT-450"},       {"(forward", "f", "d", "forward"}, {"(SSH!", "(", "H", "(SSH"},
      {"months.", "m", ".", "months."},       {"rsh,", "r", "h", "rsh"},        {"||", "A", "B", ""},
  };
  for (const auto& [reading, first, last, want] : edges) EXPECT_EQ(within_the_run(reading, first, last), want) << reading;

  // Words the Latin model read on the margins, over the edges of the glyphs beside a run,
  // stay out: only words whose middle lies on the run's glyphs (x 100 to 200) count.
  auto word = [](const char* text, int x, int width) { return Word{text, 0.9f, cv::Rect(x, 10, width, 30)}; };
  const std::pair<std::vector<Word>, const char*> pieces[] = {
      {{word("SOCKS4", 100, 100), word("fe", 204, 14)}, "SOCKS4"},          // an ideograph after it
      {{word("5", 84, 10), word("root", 120, 60), word("A", 206, 12)}, "root"},  // between two
      {{word("is", 100, 20), word("three", 130, 50), word("months.", 190, 20)}, "is three months."},
      {{word("x", 60, 20)}, ""},
      {{}, ""},
  };
  for (const auto& [read, want] : pieces) EXPECT_EQ(words_on_the_run(read, 100, 200), want) << want;
  EXPECT_FLOAT_EQ(mean_confidence({Word{"a", 0.2f, {}}, Word{"b", 0.6f, {}}}), 0.4f);
  EXPECT_EQ(mean_confidence({}), 0.0f);

  struct Reading {
    const char* text;
    float confidence;
    size_t glyphs;
    bool replaces;
  };
  const Reading readings[] = {{"ZT-450", 0.93f, 7, true},  {"ZT-450", 0.40f, 7, false}, {"Z", 0.95f, 7, false},
                              {"ZT-4中", 0.95f, 7, false}, {"", 0.99f, 7, false},      {"the", 0.9f, 3, true}};
  for (const auto& r : readings) {
    EXPECT_EQ(latin_reading_replaces(r.text, r.confidence, r.glyphs), r.replaces) << r.text << " " << r.confidence;
  }
}

TEST(LatinFirst, TheLanguagesReadFirstAndWhenTheirReadingIsKept) {
  const std::pair<const char*, const char*> languages[] = {
      {"eng+chi_tra", "eng"}, {"eng+fra+chi_sim", "eng+fra"}, {"chi_tra", ""}, {"chi_tra+eng", ""}, {"eng", ""}, {"", ""}};
  for (const auto& [in, want] : languages) EXPECT_EQ(latin_languages(in), want) << in;

  EXPECT_TRUE(latin_line_unsure(TextLine{"Word", 0.74f, {}}));
  EXPECT_FALSE(latin_line_unsure(TextLine{"Word", 0.75f, {}}));
  // Characters as far apart as ideographs: a line 40 pixels high, 5 characters on 150
  // pixels is Latin print, on 600 Chinese read as letters; 2 characters say nothing.
  const auto line = [](const char* text, int width) { return TextLine{text, 0.95f, quad_of(cv::Rect(0, 0, width, 40))}; };
  EXPECT_FALSE(latin_line_unsure(line("Reset", 150)));
  EXPECT_TRUE(latin_line_unsure(line("BROAN", 600)));
  EXPECT_FALSE(latin_line_unsure(line("AB", 600)));
  struct Kept {
    size_t unsure, lines;
    bool kept;
  };
  const Kept kept[] = {{0, 0, true}, {2, 10, true}, {3, 10, false}, {3, 32, true}, {4, 32, false}, {10, 32, false}};
  for (const auto& c : kept) EXPECT_EQ(latin_reading_kept(c.unsure, c.lines), c.kept) << c.unsure << " of " << c.lines;

  // Where the page's sample read as Latin text alone, or the document's pages told no
  // script, only lines read below 0.35 (or spaced like ideographs) are doubtful, and the
  // reading stays while fewer than a third of its lines are: a degraded English page keeps
  // its reading, a page of Chinese text read as letters does not.
  EXPECT_TRUE(latin_line_doubtful(TextLine{"Word", 0.34f, {}}));
  EXPECT_FALSE(latin_line_doubtful(TextLine{"Word", 0.36f, {}}));
  EXPECT_TRUE(latin_line_doubtful(line("BROAN", 600)));
  const Kept sampled[] = {{0, 0, true}, {5, 30, true}, {9, 30, true}, {10, 30, false}, {27, 27, false}};
  for (const auto& c : sampled) {
    EXPECT_EQ(latin_sampled_reading_kept(c.unsure, c.lines), c.kept) << c.unsure << " of " << c.lines;
  }
  // A doubtful line takes the Chinese reading only where that reads mostly CJK, surely.
  struct Doubtful {
    const char* latin;
    float latin_confidence;
    const char* again;
    float again_confidence;
    bool replaces;
  };
  const Doubtful doubtful[] = {
      {"ASRFR RAR", 0.20f, "本系統支援 OCR", 0.85f, true},
      {"Face lo mare", 0.30f, "Face 同人和二和計全還", 0.45f, false},     // unsure
      {"spaces. oo ll", 0.30f, "spaces. 還國 file uifh", 0.70f, false},  // mostly Latin
      {"ASRFR RAR", 0.20f, "ASRFR RAR", 0.90f, false},                  // no ideograph
  };
  for (const auto& c : doubtful) {
    EXPECT_EQ(chinese_reading_replaces_doubtful(TextLine{c.latin, c.latin_confidence, {}},
                                                TextLine{c.again, c.again_confidence, {}}),
              c.replaces)
        << c.latin << " / " << c.again;
  }
  // A sample of lines holds Latin text alone with 20 letters or digits and at most one
  // ideograph for every 20; the widest lines of a mixed page hold many.
  struct Sample {
    const char* text;
    bool latin;
  };
  const Sample samples[] = {
      {"Pandoc can convert between numerous markup formats", true},
      {"Replace 了he filter and reset the controller after cleaning", true},
      {"本設備型號為 ZT-450,額定電壓 220V,電流 5A。 The maintenance interval is three months.", false},
      {"ZT-450 220V", false},  // too few to tell
      {"", false},
  };
  for (const auto& c : samples) {
    LetterCounts counts;
    count_letters(c.text, counts);
    EXPECT_EQ(latin_text_alone(counts), c.latin) << c.text;
  }
  LetterCounts counts;
  count_letters("ZT-450 額定 5A", counts);
  EXPECT_EQ(counts.latin, 7);
  EXPECT_EQ(counts.ideographs, 2);

  struct Again {
    const char* latin;
    float latin_confidence;
    const char* again;
    float again_confidence;
    bool replaces;
  };
  const Again again[] = {
      {"ASRFR RAR", 0.40f, "本系統支援", 0.90f, true},
      {"ASRFR RAR", 0.40f, "本系統支援", 0.30f, false},          // less sure
      {"A document named", 0.47f, "A document named", 0.80f, false},  // no ideograph
      {"Job", 0.43f, "Jp", 0.12f, false},
  };
  // A line read as letters spaced like ideographs takes the Chinese reading even when it
  // was read with more confidence.
  EXPECT_TRUE(chinese_reading_replaces(TextLine{"BROAN , AKA PRB.", 0.90f, quad_of(cv::Rect(0, 0, 900, 40))},
                                       TextLine{"警报灯闪烁时", 0.85f, {}}));
  for (const auto& c : again) {
    EXPECT_EQ(chinese_reading_replaces(TextLine{c.latin, c.latin_confidence, {}}, TextLine{c.again, c.again_confidence, {}}),
              c.replaces)
        << c.latin << " / " << c.again;
  }
}

TEST(ScriptChoice, TheOtherScriptsLanguagesAndTheDecision) {
  const std::pair<const char*, const char*> languages[] = {
      {"chi_tra", "chi_sim"}, {"eng+chi_tra", "eng+chi_sim"}, {"chi_sim", "chi_tra"}, {"eng", ""}, {"", ""}};
  for (const auto& [in, want] : languages) EXPECT_EQ(other_script_languages(in), want) << in;

  struct Case {
    PageScript traditional, simplified;
    bool printed_simplified;
  };
  const Case cases[] = {
      {{0.992, 240}, {0.980, 240}, false},  // the Traditional model clearly surer
      {{0.992, 240}, {0.9915, 240}, false}, // about as sure: left open, stays Traditional
      {{0.990, 240}, {0.9905, 240}, false},
      {{0.980, 240}, {0.991, 240}, true},   // the Simplified model clearly surer
      {{0.9895, 240}, {0.9906, 240}, true},
      {{0.980, 9}, {0.991, 9}, false},    // too few characters to tell
      {{0.0, 0}, {0.0, 0}, false},        // an English page
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_simplified(c.traditional, c.simplified), c.printed_simplified)
        << c.traditional.confidence << " " << c.simplified.confidence << " " << c.traditional.ideographs;
  }
}

// Whether a page's reading is kept without a reading in the other script: its model was
// the surer of its own characters on the sample by a margin, with comparable counts.
TEST(ScriptChoice, AReadingIsKeptWhenItsModelWasTheSurerOnTheSample) {
  struct Case {
    PageScript read_sample, other_sample;
    bool kept;
  };
  const Case cases[] = {
      {{0.9926, 19}, {0.9897, 16}, true},   // a Traditional page read in Traditional
      {{0.9917, 30}, {0.9725, 31}, true},
      {{0.9912, 20}, {0.9918, 23}, false},  // a Simplified page read in Traditional
      {{0.9924, 18}, {0.9909, 17}, true},   // a Simplified page read in Simplified
      {{0.9920, 20}, {0.9914, 20}, false},  // inside the margin: the page decides
      {{0.9537, 23}, {0.9369, 16}, false},  // other lines read (a skewed page)
      {{0.9950, 4}, {0.9700, 4}, false},    // too few characters to tell
      {{0.0, 0}, {0.0, 0}, false},          // an English page
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reading_kept(c.read_sample, c.other_sample), c.kept)
        << c.read_sample.confidence << "/" << c.read_sample.ideographs << " " << c.other_sample.confidence << "/"
        << c.other_sample.ideographs;
  }
  EXPECT_TRUE(sample_tells_script({0.99, 5}));
  EXPECT_FALSE(sample_tells_script({0.99, 4}));
}

// Whether the other model's reading of the sample sends the page to it first.
TEST(ScriptChoice, ASurelyOtherSampleSendsThePageToTheOtherModelFirst) {
  struct Case {
    PageScript other_sample;
    bool other_is_simplified, first;
  };
  const Case cases[] = {
      {{0.9917, 30}, true, true},    // a Simplified page in a Traditional reading
      {{0.9897, 16}, true, false},   // a Traditional one
      {{0.9950, 7}, true, false},    // too few characters
      {{0.9930, 15}, false, true},   // a Traditional page in a Simplified reading
      {{0.9909, 17}, false, false},  // a Simplified one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other_script_first(c.other_sample, c.other_is_simplified), c.first)
        << c.other_sample.confidence << "/" << c.other_sample.ideographs << " " << c.other_is_simplified;
  }
}

// Where a reading was not kept, both models' readings of the sample's lines alone decide
// by a clear lead either way; a small one, or very different counts, leave the script open.
// A sample of few such characters tells Simplified only by a wide lead.
TEST(ScriptChoice, SampleLinesReadByBothModelsTellTheScriptOrLeaveItOpen) {
  struct Case {
    PageScript traditional, simplified;
    SampledScript script;
  };
  const Case cases[] = {
      {{0.9859, 12}, {0.9899, 13}, SampledScript::simplified},   // a sparse Simplified page
      {{0.9909, 17}, {0.9926, 18}, SampledScript::simplified},
      {{0.9921, 15}, {0.9872, 15}, SampledScript::traditional},
      {{0.9921, 19}, {0.9897, 16}, SampledScript::open},         // a small lead: the page decides
      {{0.9369, 16}, {0.9624, 10}, SampledScript::open},         // other lines read
      {{0.9900, 4}, {0.9990, 4}, SampledScript::open},           // too few to judge by
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_samples(c.traditional, c.simplified), c.script)
        << c.traditional.confidence << "/" << c.traditional.ideographs << " " << c.simplified.confidence << "/"
        << c.simplified.ideographs;
  }
  EXPECT_TRUE(few_say_simplified({0.9633, 6}, {0.9928, 6}));   // a sparse Simplified page
  EXPECT_FALSE(few_say_simplified({0.9911, 6}, {0.9915, 6}));  // a mixed Traditional one
  EXPECT_FALSE(few_say_simplified({0.0, 0}, {0.0, 0}));
}

// The sample is the widest lines of ordinary height, in page order: no heading, no sliver.
TEST(ScriptChoice, TheSampleIsTheWidestLinesOfOrdinaryHeight) {
  const std::vector<cv::Rect> lines = {
      {100, 50, 900, 90},   // a heading twice as tall as the text
      {100, 200, 700, 45},  {100, 260, 1200, 45}, {100, 320, 400, 44},
      {100, 380, 1300, 6},  // a sliver of ink
      {100, 440, 1000, 46}, {100, 500, 1100, 45},
  };
  EXPECT_EQ(script_sample_lines(lines, 3), (std::vector<cv::Rect>{lines[2], lines[5], lines[6]}));
  EXPECT_EQ(script_sample_lines(lines, 10), (std::vector<cv::Rect>{lines[1], lines[2], lines[3], lines[5], lines[6]}));
  EXPECT_TRUE(script_sample_lines({}, 3).empty());
}

TEST(LineText, BlanksStayBetweenLatinWordsAndGoBetweenCjk) {
  const std::pair<const char*, const char*> cases[] = {
      {"知 識 庫 伺服器", "知識庫伺服器"},
      {"  Hello   World \n", "Hello World"},
      {"掃描測試 OCR 1234", "掃描測試 OCR 1234"},
      {"溫度 ： 18 度", "溫度： 18 度"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tidy_spaces(in), want) << in;
  const std::pair<const char*, const char*> marks[] = {
      {"文件,伺服器:轉成(文字)辨識?", "文件，伺服器：轉成（文字）辨識？"},
      {"Invoice No. 2024-0815, total: $1,234.56 (net)", "Invoice No. 2024-0815, total: $1,234.56 (net)"},
      {"型號 KB-7 (rev. B), 價格", "型號 KB-7 (rev. B), 價格"},
  };
  for (const auto& [in, want] : marks) EXPECT_EQ(cjk_punctuation(in), want) << in;
  const std::pair<const char*, const char*> dashes[] = {
      {"Quote every spec value verbatim 一 no rounding", "Quote every spec value verbatim — no rounding"},
      {"pages 3 一 5, and (a) 一 (b)", "pages 3 — 5, and (a) — (b)"},
      {"第一章 一 總則", "第一章 一 總則"},
      {"Model 一 型號", "Model 一 型號"},
      {"一 first", "一 first"},
      {"last 一", "last 一"},
      {"x一y", "x一y"},
  };
  for (const auto& [in, want] : dashes) EXPECT_EQ(latin_dashes(in), want) << in;
}

TEST(LineText, BoxesOnOneRowBecomeOneLine) {
  auto box = [](float l, float t, float r, float b) {
    return Quad{cv::Point2f(l, t), cv::Point2f(r, t), cv::Point2f(r, b), cv::Point2f(l, b)};
  };
  const auto merged = merge_rows({{"知識庫伺服器", 0.9f, box(40, 100, 300, 140)},
                                  {"Hello World", 0.8f, box(320, 102, 520, 141)},
                                  {"下一行", 0.9f, box(40, 160, 140, 200)},
                                  {"遠處的欄", 0.9f, box(900, 160, 1000, 200)}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].text, "知識庫伺服器 Hello World");
  EXPECT_EQ(merged[0].box[0], cv::Point2f(40, 100));
  EXPECT_EQ(merged[0].box[2], cv::Point2f(520, 141));
  EXPECT_EQ(merged[1].text, "下一行");
  EXPECT_EQ(merged[2].text, "遠處的欄");
}

// Without the other script's data the engine reads in the given languages alone.
TEST(EngineLoad, AMissingOtherScriptLeavesTheGivenLanguagesAlone) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp / "models", {"small"});
  fs::create_directories(tmp / "tessdata");
  fs::create_symlink(default_tessdata() / "chi_tra.traineddata", tmp / "tessdata" / "chi_tra.traineddata");
  EngineParams p;
  p.models_dir = tmp / "models";
  p.tessdata = tmp / "tessdata";
  Engine engine(p);
  EXPECT_EQ(engine.files(), std::vector<fs::path>{tmp / "tessdata" / "chi_tra.traineddata"});
  const std::vector<std::string> page = {"本系統支援掃描文件的文字辨識"};
  const auto lines = engine.run(test::draw_lines(page, 33, "Noto Sans CJK TC", 1654));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, page[0]);
}

// Models are loaded side by side up front; brief readings of a few lines share those up to
// the brief limit (waiting for one to come back), while whole pages never wait and load one
// more when none is idle.
TEST(LineReaderPool, BriefReadingsShareTheLimitWholePagesLoadTheirOwn) {
  const LineReader reader(default_tessdata(), "chi_tra", 1, 2);
  EXPECT_EQ(reader.loaded(), 2u);
  reader.prepare(1);
  EXPECT_EQ(reader.loaded(), 2u);
  reader.set_brief_limit(2);
  const cv::Mat page = test::draw_lines({kPage[0], kPage[2], kPage[3]}, 33, "Noto Sans CJK TC", 1654);
  const std::vector<cv::Rect> lines = reader.lay_out_here(page, 200).lines();
  ASSERT_EQ(lines.size(), 3u);
  const PageScript expected = reader.read_lines_here(page, lines, 200);
  EXPECT_GT(expected.ideographs, 0);
  std::vector<PageScript> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = reader.read_lines_here(page, lines, 200); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.ideographs, expected.ideographs);
    EXPECT_DOUBLE_EQ(g.confidence, expected.confidence);
  }
  EXPECT_EQ(reader.loaded(), 2u);
  {
    std::vector<LaidOutPage> held;
    for (int i = 0; i < 3; ++i) held.push_back(reader.lay_out_here(page, 200));
    EXPECT_EQ(reader.loaded(), 3u);
    const std::string text = joined(held.back().read());
    EXPECT_NE(text.find(kPage[2]), std::string::npos) << text;
  }
  reader.prepare(5);
  EXPECT_EQ(reader.loaded(), 5u);
}

// The lines of a page skewed by three degrees, read alone turned level, read as those of the
// page upright do: as many characters, about as surely; read as their boxes lie, they take in
// parts of their neighbours and read fewer.
TEST(LineReaderPool, LinesOfASkewedPageAreReadAloneTurnedLevel) {
  const LineReader traditional(default_tessdata(), "chi_tra", 1);
  const LineReader simplified(default_tessdata(), "chi_sim", 1);
  const std::vector<std::string> lines = {
      "本系統讓管理員上傳公司內部的文件並轉成文字後建立索引與關係圖表", "伺服器會把文件轉成文字再交給語言模型整理出摘要重點與實體概念",
      "掃描檔則先經過文字辨識然後才建立索引讓使用者在對話中查詢來源", "接著由語言模型整理出摘要與重點和關係並寫成互相連結的條目頁面",
      "管理員可以編輯條目重新分析補充內容也能整理重複的實體與概念"};
  const cv::Mat upright = test::draw_lines(lines, 33, "Noto Sans CJK TC", 1654);
  const cv::Mat skewed = test::rotated(upright, 3.0);
  auto sample_of = [&](const cv::Mat& page, float* skew) {
    const LaidOutPage laid = traditional.lay_out_here(page, 200);
    *skew = laid.skew();
    return script_sample_lines(laid.lines(), 3);
  };
  float level = 0, skew = 0;
  const std::vector<cv::Rect> upright_sample = sample_of(upright, &level);
  const std::vector<cv::Rect> skewed_sample = sample_of(skewed, &skew);
  EXPECT_LT(std::fabs(level), 0.0087f);
  EXPECT_GT(std::fabs(skew), 0.02f);
  for (const LineReader* reader : {&traditional, &simplified}) {
    const PageScript want = reader->read_lines_here(upright, upright_sample, 200);
    const PageScript turned = reader->read_lines_here(skewed, skewed_sample, 200, skew);
    const PageScript as_boxed = reader->read_lines_here(skewed, skewed_sample, 200);
    ASSERT_GE(want.ideographs, 10) << reader->languages();
    EXPECT_GE(turned.ideographs, want.ideographs * 0.9) << reader->languages();
    EXPECT_NEAR(turned.confidence, want.confidence, 0.03) << reader->languages();
    EXPECT_LT(as_boxed.ideographs, turned.ideographs * 0.8) << reader->languages();
  }
}

TEST(EngineLoad, MismatchedDictionaryOrMissingFilesFailAtLoad) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp.path(), {"small"});
  EngineParams p;
  p.models_dir = tmp.path();
  // A dictionary beside the recognition model wins over the shared one; one entry short.
  auto dict = core::split_lines(kb::test::read_file(test::packaged_models() / "ppocr_keys_v1.txt"));
  dict.pop_back();
  kb::test::write_file(tmp / "PP-OCRv6_rec_small.txt", core::join(dict, "\n"));
  EngineOptions ppocr;
  ppocr.recogniser = "ppocr";
  try {
    Engine e(p, ppocr);
    FAIL() << "a mismatched dictionary was accepted";
  } catch (const EngineLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("output classes"), std::string::npos) << e.what();
  }

  EngineParams missing = p;
  missing.det_model_type = "medium";
  EXPECT_THROW(Engine{missing}, EngineLoadError);
  // The line recogniser's language data must be there too.
  EngineParams no_language = p;
  no_language.languages = "chi_tra+xyz";
  try {
    Engine e(no_language);
    FAIL() << "a missing language was accepted";
  } catch (const EngineLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("xyz.traineddata"), std::string::npos) << e.what();
  }
  EngineOptions unknown;
  unknown.recogniser = "guess";
  EXPECT_THROW((Engine{p, unknown}), EngineLoadError);
  EngineParams nowhere;
  nowhere.models_dir = tmp / "absent";
  EXPECT_THROW(Engine{nowhere}, EngineLoadError);
}

TEST(EngineLoad, RuntimeThreadsFollowTheCoresThisProcessMayUse) {
  install();
  kb::test::TempDir tmp;
  test::make_model_dir(tmp.path(), {"small"});
  EngineParams p;
  p.models_dir = tmp.path();
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  // Pinned to one core (as a container or taskset may do on a larger machine), the
  // runtime gets one thread, not one per core of the machine.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int pinned = Engine(p).options().threads;
  sched_setaffinity(0, sizeof(saved), &saved);
  EXPECT_EQ(pinned, 1);
  const int all = Engine(p).options().threads;
  EXPECT_EQ(all, std::clamp(CPU_COUNT(&saved), 1, 4));
}

TEST(CtcDecode, CollapsesRepeatsSkipsBlanksAndMapsTheSpace) {
  const std::vector<std::string> dict = {"a", "b", "中"};  // classes: blank, a, b, 中, space
  const int C = 5;
  struct Case {
    std::vector<int> path;
    std::string text;
  };
  const Case cases[] = {
      {{1, 1, 0, 1, 2, 2}, "aab"},  // a blank between repeats keeps both
      {{0, 0, 0}, ""},
      {{3, 4, 4, 1}, "中 a"},
      {{2, 0, 0, 2, 2, 0}, "bb"},
  };
  for (const auto& c : cases) {
    std::vector<float> probs(c.path.size() * C, 0.0f);
    for (size_t t = 0; t < c.path.size(); ++t) probs[t * C + c.path[t]] = 0.9f;
    auto [text, conf] = ctc_greedy_decode(probs.data(), static_cast<int>(c.path.size()), C, dict);
    EXPECT_EQ(text, c.text);
    EXPECT_FLOAT_EQ(conf, c.text.empty() ? 0.0f : 0.9f);
  }
  // The confidence is the mean over the kept characters only.
  std::vector<float> probs = {0, 0.8f, 0, 0, 0, /**/ 0.99f, 0, 0, 0, 0, /**/ 0, 0, 0.6f, 0, 0};
  EXPECT_FLOAT_EQ(ctc_greedy_decode(probs.data(), 3, C, dict).second, 0.7f);
}

TEST(BoxSteps, UnclipGrowsBySquareAreaTimesRatioOverPerimeter) {
  install();
  // 100 x 20 box: distance = 2000 * 1.5 / 240 = 12.5 on every side.
  const auto out = unclip({{100, 100}, {200, 100}, {200, 120}, {100, 120}}, 1.5f);
  ASSERT_GE(out.size(), 4u);
  float minx = 1e9, maxx = -1e9, miny = 1e9, maxy = -1e9;
  for (const auto& p : out) {
    minx = std::min(minx, p.x); maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y); maxy = std::max(maxy, p.y);
  }
  EXPECT_NEAR(minx, 87.5, 1.0);
  EXPECT_NEAR(maxx, 212.5, 1.0);
  EXPECT_NEAR(miny, 87.5, 1.0);
  EXPECT_NEAR(maxy, 132.5, 1.0);
}

TEST(BoxSteps, ProbabilityMapBoxesAreScaledOrderedAndFiltered) {
  install();
  cv::Mat prob = cv::Mat::zeros(100, 200, CV_32FC1);
  cv::rectangle(prob, cv::Rect(120, 10, 60, 10), cv::Scalar(0.9), cv::FILLED);  // right, top
  cv::rectangle(prob, cv::Rect(10, 12, 60, 10), cv::Scalar(0.9), cv::FILLED);   // left, same line
  cv::rectangle(prob, cv::Rect(10, 60, 80, 12), cv::Scalar(0.9), cv::FILLED);   // second line
  cv::rectangle(prob, cv::Rect(10, 85, 80, 8), cv::Scalar(0.4), cv::FILLED);    // weak: dropped
  cv::rectangle(prob, cv::Rect(150, 80, 2, 2), cv::Scalar(0.9), cv::FILLED);    // tiny: dropped
  const auto boxes = db_boxes(prob, cv::Size(400, 200), EngineOptions{});
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_LT(boxes[0][0].x, 40);   // left box of the first line first
  EXPECT_GT(boxes[1][0].x, 200);  // then its right neighbour
  EXPECT_GT(boxes[2][0].y, 100);  // then the second line
  for (const auto& b : boxes) {
    for (const auto& p : b) {
      EXPECT_GE(p.x, 0);
      EXPECT_LT(p.x, 400);
      EXPECT_GE(p.y, 0);
      EXPECT_LT(p.y, 200);
    }
  }
}

TEST(BoxSteps, TallCropsAreTurnedUpright) {
  cv::Mat img(300, 300, CV_8UC3, cv::Scalar(255, 255, 255));
  const Quad wide = {cv::Point2f(10, 10), {110, 10}, {110, 40}, {10, 40}};
  const Quad tall = {cv::Point2f(10, 10), {40, 10}, {40, 110}, {10, 110}};
  EXPECT_EQ(crop_box(img, wide).size(), cv::Size(100, 30));
  EXPECT_EQ(crop_box(img, tall).size(), cv::Size(100, 30));
}

}  // namespace
}  // namespace kb::ocr
