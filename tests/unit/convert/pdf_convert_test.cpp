// The PDF converter: lines by baseline, headings by size, page blocks, the text-layer
// threshold and both OCR roads (in process through the hook, in a child process through a
// fake runner script).
#include "convert/pdf_convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "convert/cancel.h"
#include "convert/ocr_hook.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::EnvGuard;
using kb::test::PdfPage;
using kb::test::PdfText;
using kb::test::TempDir;

// Installs an in-process OCR function for one test and removes it afterwards.
// It reads "from <file name>", or the text given.
struct FakeOcr {
  int calls = 0;
  explicit FakeOcr(std::optional<std::string> read = std::nullopt) {
    set_ocr_pdf_provider([this, read](const fs::path& pdf) {
      ++calls;
      return "## 第 1 頁（OCR）\n\n" + read.value_or("from " + pdf.filename().string());
    });
  }
  ~FakeOcr() { set_ocr_pdf_provider(nullptr); }
};

fs::path write_script(const fs::path& path, const std::string& body) {
  kb::test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(PdfLines, GroupsByBaselineOfThePreviousCharacter) {
  struct Case {
    const char* name;
    std::vector<pdf::CharInfo> chars;
    std::vector<std::pair<std::string, double>> lines;
  };
  const std::vector<Case> cases = {
      {"0.8 apart stays on the line", {{"a", 0, 100, 10}, {"b", 5, 100.8, 12}}, {{"ab", 12}}},
      {"1.2 apart starts a new line", {{"a", 0, 100, 10}, {"b", 5, 101.2, 12}}, {{"a", 10}, {"b", 12}}},
      {"drift compares with the previous character, not the first",
       {{"a", 0, 100, 10}, {"b", 5, 100.8, 10}, {"c", 9, 101.6, 10}, {"d", 13, 102.4, 10}},
       {{"abcd", 10}}},
      {"line feeds are skipped and are not the previous character",
       {{"a", 0, 100, 10}, {"\r", 0, 50, 10}, {"\n", 0, 50, 10}, {"b", 5, 100, 10}},
       {{"ab", 10}}},
      {"blanks are kept untrimmed", {{" ", 0, 10, 8}, {"x", 3, 10, 9}, {" ", 6, 10, 8}}, {{" x ", 9}}},
      {"no characters", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TextLine> got = pdf_lines(c.chars);
    ASSERT_EQ(got.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.lines[i].first) << c.name;
      EXPECT_DOUBLE_EQ(got[i].size, c.lines[i].second) << c.name;
    }
  }
}

// Enough 12-point text that 12 is the body size.
void add_body(PdfPage& page, double y, int lines) {
  for (int i = 0; i < lines; ++i) {
    page.texts.push_back({72, y + 16 * i, 12, "Body line number " + std::to_string(i) + " with some more words"});
  }
}

TEST(PdfHeadings, FirstShortLineTwoPointsAboveBody) {
  TempDir dir;
  PdfPage p1;
  p1.texts.push_back({72, 60, 20, repeat('L', 41)});      // too long
  p1.texts.push_back({72, 90, 13.9, "Almost big"});       // 1.9 above the body
  p1.texts.push_back({72, 120, 14, "Chapter One"});       // exactly 2 above
  p1.texts.push_back({72, 150, 24, "Later big line"});    // not the first that qualifies
  add_body(p1, 180, 10);
  PdfPage p2;
  add_body(p2, 72, 10);
  PdfPage p3;
  p3.texts.push_back({72, 60, 13.9, "Small title"});
  add_body(p3, 90, 3);
  PdfPage p4;
  p4.texts.push_back({72, 60, 18, repeat('M', 40)});      // 40 characters qualify
  add_body(p4, 90, 3);
  kb::test::make_pdf(dir / "h.pdf", {p1, p2, p3, p4});

  pdf::Document doc = pdf::Document::open(dir / "h.pdf");
  std::map<int, std::string> headings = detect_pdf_headings(doc);
  std::map<int, std::string> expected = {{1, "Chapter One"}, {4, repeat('M', 40)}};
  EXPECT_EQ(headings, expected);
}

TEST(PdfHeadings, BodySizeRoundingAndTies) {
  TempDir dir;
  // A tie of character counts goes to the size met first: 10 here, so 12 is a heading.
  PdfPage tie;
  tie.texts.push_back({72, 60, 10, "aaaaaaaaaa"});
  tie.texts.push_back({72, 90, 12, "bbbbbbbbbb"});
  kb::test::make_pdf(dir / "tie.pdf", {tie});
  EXPECT_EQ(detect_pdf_headings(pdf::Document::open(dir / "tie.pdf")), (std::map<int, std::string>{{1, "bbbbbbbbbb"}}));

  // 12.5 rounds to the even 12, so a line at 14.2 is two points above the body.
  PdfPage half;
  half.texts.push_back({72, 60, 14.2, "Half title"});
  for (int i = 0; i < 5; ++i) half.texts.push_back({72, 90.0 + 16 * i, 12.5, "body text at twelve and a half"});
  kb::test::make_pdf(dir / "half.pdf", {half});
  EXPECT_EQ(detect_pdf_headings(pdf::Document::open(dir / "half.pdf")), (std::map<int, std::string>{{1, "Half title"}}));
}

TEST(PdfHeadings, NoTextGivesNoHeadings) {
  TempDir dir;
  kb::test::make_pdf(dir / "e.pdf", {PdfPage{}, PdfPage{}});
  EXPECT_TRUE(detect_pdf_headings(pdf::Document::open(dir / "e.pdf")).empty());
}

TEST(ConvertPdf, PageBlocksSkipEmptyPagesAndCarryHeadings) {
  TempDir dir;
  PdfPage p1;
  p1.texts.push_back({72, 60, 18, "Intro"});
  add_body(p1, 90, 4);
  PdfPage p3;
  add_body(p3, 72, 3);
  kb::test::make_pdf(dir / "three.pdf", {p1, PdfPage{}, p3});
  FakeOcr ocr;

  std::string md = convert_pdf(dir / "three.pdf");
  std::string body4, body3;
  for (int i = 0; i < 4; ++i) body4 += (i ? "\n" : "") + std::string("Body line number ") + std::to_string(i) + " with some more words";
  for (int i = 0; i < 3; ++i) body3 += (i ? "\n" : "") + std::string("Body line number ") + std::to_string(i) + " with some more words";
  EXPECT_EQ(md, "## 第 1 頁\n\n### Intro\n\nIntro\n" + body4 + "\n\n## 第 3 頁\n\n" + body3);
  EXPECT_EQ(ocr.calls, 0);
}

TEST(ConvertPdf, TextLayerThresholdSendsScansToOcr) {
  // Ten pages with 499 characters in all go to OCR; with 500 the text layer is used.
  for (int total : {499, 500}) {
    TempDir dir;
    std::vector<PdfPage> pages;
    for (int i = 0; i < 10; ++i) {
      int n = i == 9 ? total - 450 : 50;
      pages.push_back(kb::test::text_page({repeat(static_cast<char>('a' + i), n)}));
    }
    kb::test::make_pdf(dir / "scan.pdf", pages);
    // Recognition reads more than the thin layer holds, so its reading is kept.
    FakeOcr ocr(repeat('z', 500));
    std::string md = convert_pdf(dir / "scan.pdf");
    if (total == 499) {
      EXPECT_EQ(md, "## 第 1 頁（OCR）\n\n" + repeat('z', 500));
      EXPECT_EQ(ocr.calls, 1);
    } else {
      EXPECT_EQ(md.rfind("## 第 1 頁\n\n" + repeat('a', 50) + "\n\n## 第 2 頁", 0), 0u) << md;
      EXPECT_NE(md.find("## 第 10 頁\n\n" + repeat('j', 50)), std::string::npos);
      EXPECT_EQ(ocr.calls, 0);
    }
  }
}

// A document sent to OCR for its thin text layer keeps that layer where recognition reads
// fewer characters than it holds (white space and page headings not counted), and takes the
// recognition where it reads as many or more.
TEST(ConvertPdf, RecognitionThatReadsLessThanTheTextLayerKeepsTheLayer) {
  const std::string sentence = "This is a link to an awesome blog.";
  struct Case {
    const char* name;
    std::string read;
    bool layer_kept;
  };
  const Case cases[] = {
      {"nothing read", "", true},
      {"a few letters", "This is", true},
      {"the same letters spread over lines", "Thisisalinkto\nanawesome   blog.", false},
      {"more than the layer", sentence + " And the picture's own words.", false},
  };
  TempDir dir;
  kb::test::make_invisible_text_pdf(dir / "layer.pdf", sentence);
  for (const Case& c : cases) {
    FakeOcr ocr(c.read);
    const std::string md = convert_pdf(dir / "layer.pdf");
    EXPECT_EQ(ocr.calls, 1) << c.name;
    EXPECT_EQ(md, c.layer_kept ? "## 第 1 頁\n\n" + sentence : "## 第 1 頁（OCR）\n\n" + c.read) << c.name;
  }
  // A short visible text is treated alike.
  kb::test::make_pdf(dir / "short.pdf", {kb::test::text_page({"Hello, World!"})});
  FakeOcr ocr("");
  EXPECT_EQ(convert_pdf(dir / "short.pdf"), "## 第 1 頁\n\nHello, World!");
}

TEST(ConvertPdf, LibreOfficePdf) {
  // A real producer's PDF: embedded CJK subset fonts, positioned glyphs, a heading style.
  FakeOcr ocr;
  std::string md = convert_pdf(kb::test::source_path("tests/fixtures/convert/sample.pdf"));
  EXPECT_EQ(md.rfind("## 第 1 頁\n\n### 產品說明書\n\n產品說明書\n這是第一段文字,含有 snake_case 名稱。\n", 0), 0u) << md;
  for (const char* part : {"重量 5 公斤\n電壓 220V", "A-100", "1200", "結尾段落。"}) {
    EXPECT_NE(md.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(md.find("## 第 2 頁"), std::string::npos);
  EXPECT_EQ(ocr.calls, 0);
}

std::set<std::string> tokens(const std::string& text) {
  std::set<std::string> out;
  for (const std::string& line : core::split(text, "\n")) {
    for (const std::string& t : core::split(line, " ")) {
      if (!core::trim(t).empty()) out.insert(core::trim(t));
    }
  }
  return out;
}

// Right-to-left text with combining marks keeps its text layer: a LibreOffice-made Arabic
// PDF, and a page whose 52 characters are 26 letters each carrying a vowel mark (the
// threshold counts characters, marks included; counted by letters or words it would be a
// scan).
TEST(ConvertPdf, RightToLeftTextWithCombiningMarksKeepsItsTextLayer) {
  FakeOcr ocr;
  const fs::path arabic = kb::test::source_path("tests/fixtures/convert/arabic.pdf");
  const std::string md = convert_pdf(arabic);
  EXPECT_EQ(ocr.calls, 0);
  EXPECT_EQ(md.rfind("## 第 1 頁\n\n", 0), 0u) << md;
  for (const char* part : {"\u0651", "\u064E", "\u062A", "\u0634"}) EXPECT_NE(md.find(part), std::string::npos) << part;
  core::ProcessOptions opt;
  opt.argv = {"pdftotext", "-enc", "UTF-8", arabic.string(), "-"};
  const core::ProcessResult peer = core::run_process(opt);
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  const auto ours = tokens(md);
  for (const std::string& t : tokens(peer.out)) EXPECT_TRUE(ours.count(t)) << t;

  TempDir dir;
  std::string marked;
  for (char32_t letter = 0x0628; letter < 0x0628 + 26; ++letter) {
    core::append_utf8(marked, letter == 0x0629 ? 0x0645 : letter);
    core::append_utf8(marked, 0x064E);
  }
  ASSERT_EQ(core::cp_length(marked), 52u);
  kb::test::make_pdf(dir / "marked.pdf", {kb::test::text_page({marked}, 14)});
  const std::string kept = convert_pdf(dir / "marked.pdf");
  EXPECT_EQ(ocr.calls, 0) << kept;
  EXPECT_NE(kept.find("\u064E"), std::string::npos) << kept;
}

TEST(ConvertPdf, ZeroPagesGiveEmptyTextWithoutOcr) {
  TempDir dir;
  kb::test::make_empty_pdf(dir / "none.pdf");
  FakeOcr ocr;
  EXPECT_EQ(convert_pdf(dir / "none.pdf"), "");
  EXPECT_EQ(ocr.calls, 0);
}

TEST(ConvertPdf, ImageOnlyPageWithoutEngineFailsWithReason) {
  TempDir dir;
  PdfPage page;
  page.images.push_back({50, 50, 400, 600, 64, 64, 3, false});
  kb::test::make_pdf(dir / "photo.pdf", {page});
  EnvGuard runner("KB_OCR_PYTHON", std::nullopt);
  set_ocr_pdf_provider(nullptr);
  try {
    convert_pdf(dir / "photo.pdf");
    FAIL() << "expected the engine-missing error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), OCR_ENGINE_MISSING);
  }
}

TEST(ConvertPdf, UnreadableFileRaises) {
  TempDir dir;
  kb::test::write_file(dir / "bad.pdf", "%PDF-1.4 garbage");
  EXPECT_THROW(convert_pdf(dir / "bad.pdf"), pdf::PdfError);
  EXPECT_THROW(convert_pdf(dir / "missing.pdf"), pdf::PdfError);
}

TEST(OcrRouting, RunnerSettingChoosesTheRoad) {
  TempDir dir;
  kb::test::make_pdf(dir / "s.pdf", {PdfPage{}});
  fs::path runner = write_script(dir / "runner", "echo \"child $2\"\n");
  fs::path worker = dir / "worker";
  kb::test::write_file(worker, "");
  FakeOcr ocr;

  // Quotes and blanks around the path are accepted.
  {
    EnvGuard env("KB_OCR_PYTHON", "  \"" + runner.string() + "\"  ");
    EXPECT_EQ(ocr_pdf(dir / "s.pdf", worker), "child " + (dir / "s.pdf").string() + "\n");
    EXPECT_EQ(ocr.calls, 0);
    // The converter's own road looks for the worker beside this program.
    try {
      convert_pdf(dir / "s.pdf");
      FAIL() << "the worker is not beside the test program";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "找不到 OCR 工作程式:" + ocr_worker_path().string());
    }
  }
  // A setting naming nothing, or a folder, runs in process.
  for (std::string value : {std::string(""), (dir / "nope").string(), dir.path().string()}) {
    EnvGuard env("KB_OCR_PYTHON", value);
    EXPECT_EQ(ocr_pdf(dir / "s.pdf", worker), "## 第 1 頁（OCR）\n\nfrom s.pdf") << value;
  }
  EXPECT_EQ(ocr.calls, 3);
}

TEST(OcrSubprocess, OutputProgressAndEnvironment) {
  TempDir dir;
  fs::path worker = dir / "ocr_worker";
  kb::test::write_file(worker, "");
  fs::path runner = write_script(dir / "runner",
                                 "printf '## 第 1 頁（OCR）\\r\\n\\r\\nworker=%s\\r\\n' \"$(basename $1)\"\n"
                                 "printf 'kmp=%s secret=%s\\n' \"$KMP_DUPLICATE_LIB_OK\" \"$KB_ADMIN_PASSWORD\"\n"
                                 "echo '  [ocr] 1/2 頁' >&2\n"
                                 "echo 'model loading noise' >&2\n"
                                 "echo '  [ocr] 2/2 頁' >&2\n");
  EnvGuard kmp("KMP_DUPLICATE_LIB_OK", std::nullopt);
  EnvGuard secret("KB_ADMIN_PASSWORD", "hunter2");
  testing::internal::CaptureStdout();
  std::string md = ocr_pdf_subprocess(dir / "a.pdf", runner, worker);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(md, "## 第 1 頁（OCR）\n\nworker=ocr_worker\nkmp=TRUE secret=\n");
  EXPECT_EQ(console, "  [ocr] 1/2 頁\n  [ocr] 2/2 頁\n");
}

// The child's progress lines tell the converting thread's listener the next page while the
// child still runs: this one waits for the listener's first word before it goes on. A line
// cut in two pieces counts once whole; other lines tell nothing.
TEST(OcrSubprocess, ProgressLinesTellTheNextPageWhileTheChildRuns) {
  TempDir dir;
  fs::path worker = dir / "ocr_worker";
  kb::test::write_file(worker, "");
  const fs::path told_file = dir / "told";
  fs::path runner = write_script(dir / "runner",
                                 "echo '  [ocr] 1/4 頁' >&2\n"
                                 "while [ ! -e '" + told_file.string() + "' ]; do sleep 0.05; done\n"
                                 "printf '  [ocr] 2/' >&2; sleep 0.2; echo '4 頁' >&2\n"
                                 "echo '  [ocr] 取得模型設定失敗,用預設值:x/y 頁' >&2\n"
                                 "echo '[ocr] 9/x 頁' >&2\n"
                                 "echo 'noise 3/4 頁' >&2\n"
                                 "echo '  [ocr] 3/4 頁' >&2\n"
                                 "echo '  [ocr] 4/4 頁' >&2\n"
                                 "echo markdown\n");
  EnvGuard limit("KB_OCR_TIMEOUT", "20");
  std::vector<std::pair<int, int>> told;
  const PageProgressScope scope([&](int page, int pages) {
    if (told.empty()) kb::test::write_file(told_file, "");
    told.emplace_back(page, pages);
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(ocr_pdf_subprocess(dir / "a.pdf", runner, worker), "markdown\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{2, 4}, {3, 4}, {4, 4}}));
}

TEST(OcrSubprocess, Failures) {
  TempDir dir;
  fs::path worker = dir / "ocr_worker";
  kb::test::write_file(worker, "");
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit 1 keeps the last four lines of standard error",
       "for i in 1 2 3 4 5; do echo \"line $i\" >&2; done\nexit 1\n", "line 2\nline 3\nline 4\nline 5"},
      {"a silent non-zero exit names its code", "exit 2\n", "OCR 子行程失敗(exit 2)"},
      {"blank-only standard error counts as empty", "echo '   ' >&2\nexit 3\n", "OCR 子行程失敗(exit 3)"},
  };
  for (const Case& c : cases) {
    fs::path runner = write_script(dir / "runner", c.script);
    try {
      ocr_pdf_subprocess(dir / "a.pdf", runner, worker);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // A missing worker fails before anything starts.
  fs::path runner = write_script(dir / "runner2", "exit 0\n");
  try {
    ocr_pdf_subprocess(dir / "a.pdf", runner, dir / "absent_worker");
    ADD_FAILURE() << "missing worker";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "找不到 OCR 工作程式:" + (dir / "absent_worker").string());
  }
}

TEST(OcrSubprocess, TimeLimitKillsTheChild) {
  TempDir dir;
  fs::path worker = dir / "ocr_worker";
  kb::test::write_file(worker, "");
  fs::path runner = write_script(dir / "runner", "sleep 30\n");
  EnvGuard limit("KB_OCR_TIMEOUT", "1");
  try {
    ocr_pdf_subprocess(dir / "a.pdf", runner, worker);
    FAIL() << "expected a time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("逾時"), std::string::npos) << e.what();
  }
}

TEST(OcrSubprocess, ACancelledConversionKillsTheChildAndRemovesItsFiles) {
  TempDir dir;
  fs::path worker = dir / "ocr_worker";
  kb::test::write_file(worker, "");
  // The child notes its temporary folder and a page image in it, then works on and on;
  // the background grandchild would outlive a kill of the child alone.
  fs::path runner = write_script(dir / "runner", "echo \"$TMPDIR\" > " + (dir / "tmpdir").string() +
                                                    "\ntouch \"$TMPDIR/page.png\"\nsleep 60 &\necho $! > " +
                                                    (dir / "grandchild").string() + "\nsleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  const CancelScope scope([&] { return fs::exists(dir / "grandchild") && !kb::test::read_file(dir / "grandchild").empty(); });
  EXPECT_THROW(ocr_pdf_subprocess(dir / "a.pdf", runner, worker), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string scratch = core::trim(kb::test::read_file(dir / "tmpdir"));
  ASSERT_FALSE(scratch.empty());
  EXPECT_FALSE(fs::exists(scratch)) << scratch;
  const int grandchild = std::stoi(kb::test::read_file(dir / "grandchild"));
  // Gone, or a zombie waiting to be reaped by whoever inherited it.
  const auto running = [&] {
    std::ifstream in("/proc/" + std::to_string(grandchild) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace kb::convert
