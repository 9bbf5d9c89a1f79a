// Our recognition engine against Tesseract on the same scanned pages, in one run.
//
// The pages are drawn with pango (Traditional and Simplified Chinese, English, digits and
// punctuation), put into a PDF as pictures with no text layer, and rendered back at the
// worker's 200 dpi, clean and degraded (rotated 2 degrees with noise, blurred JPEG). Both
// engines read the same PNG files: ours with one engine built once (as the worker does
// per document), Tesseract through its command line over a list of all pages in one
// process (chi_tra+chi_sim+eng, its models loaded once). Prints pages per second and the
// character error rate (edit distance over code points, white space left out) per page
// kind and overall.
//
// Usage: bench-ocr [repeat]   (uses the packaged small set; needs tesseract in PATH)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "convert/pdf.h"
#include "core/process.h"
#include "core/text.h"
#include "ocr/engine.h"
#include "ocr/polygon.h"
#include "pages.h"

namespace fs = std::filesystem;
using namespace kb;

namespace {

struct PageText {
  std::string kind;
  std::vector<std::string> lines;
};

const std::vector<PageText> kTexts = {
    {"Traditional",
     {"臺灣的資料管理與維護工作", "請於三月十五日前回覆確認。", "本系統支援掃描文件的文字辨識",
      "會議時間：下午兩點到四點", "這份報告說明產品規格與價格", "知識庫伺服器的頁面與索引",
      "客戶服務專線：0800-123-456", "第三章　安裝與設定"}},
    {"Simplified",
     {"简体中文的识别也要正确无误", "订单编号与发货日期如下", "请在本周五之前提交报告",
      "服务器配置：内存十六千兆字节", "产品型号：KB-2024-A，价格：1280元", "第二节　系统要求与安装步骤"}},
    {"English",
     {"The quick brown fox jumps over 13 lazy dogs!", "Invoice No. 2024-0815, total: $1,234.56",
      "Please reply before March 15th, 2025.", "Model KB-7 (rev. B) supports 220-240 V.",
      "Section 4.2: Installation and Setup", "Contact: support@example.com; +886 2 2345 6789"}},
};

std::string reference(const PageText& p) { return core::join(p.lines, "\n"); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const fs::path work = fs::temp_directory_path() / ("bench-ocr-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // Pages: each text clean, rotated with noise, and blurred as a low-quality JPEG.
  struct Page {
    std::string kind, variant, ref;
    fs::path png;
  };
  std::vector<Page> pages;
  std::vector<cv::Mat> drawn;
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& t : kTexts) {
    const cv::Mat clean = ocr::test::draw_lines(t.lines, 33, "Noto Sans CJK TC", 1654);
    const std::pair<const char*, cv::Mat> variants[] = {
        {"clean", clean},
        {"rotated+noise", ocr::test::noisy(ocr::test::rotated(clean, 2.0), 20.0)},
        {"blur+jpeg", ocr::test::jpeg(ocr::test::blurred(clean, 1.0), 35)},
    };
    for (const auto& [variant, img] : variants) {
      drawn.push_back(img);
      labels.emplace_back(t.kind, variant);
      pages.push_back({t.kind, variant, reference(t), {}});
    }
  }
  const fs::path pdf = work / "scan.pdf";
  ocr::test::write_scanned_pdf(pdf, drawn, 200);
  auto doc = convert::pdf::Document::open(pdf);
  for (int i = 0; i < doc.page_count(); ++i) {
    pages[i].png = work / ("page" + std::to_string(i) + ".png");
    convert::pdf::write_png(doc.render_page(i, 200.0 / 72.0), pages[i].png);
  }

  // Ours.
  ocr::install();
  ocr::EngineParams params;
  params.models_dir = work / "models";
  ocr::test::make_model_dir(params.models_dir, {"small"});
  auto t0 = std::chrono::steady_clock::now();
  ocr::Engine engine(params);
  const double load_s = seconds_since(t0);
  std::vector<std::string> ours(pages.size());
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (size_t i = 0; i < pages.size(); ++i) {
      std::vector<std::string> lines;
      for (const auto& l : engine.run_file(pages[i].png)) lines.push_back(l.text);
      ours[i] = core::join(lines, "\n");
    }
  }
  const double ours_s = seconds_since(t0);

  // Tesseract: one process over the list of pages; its text output separates pages by a
  // form feed.
  std::string list;
  for (const auto& p : pages) list += p.png.string() + "\n";
  std::ofstream(work / "pages.txt") << list;
  std::vector<std::string> theirs(pages.size());
  double theirs_s = 0;
  bool tesseract_ok = true;
  for (int r = 0; r < repeat && tesseract_ok; ++r) {
    core::ProcessOptions o;
    o.argv = {"tesseract", (work / "pages.txt").string(), "stdout", "-l", "chi_tra+chi_sim+eng", "--psm", "3"};
    o.timeout = std::chrono::minutes(30);
    o.env_set["OMP_THREAD_LIMIT"] = "4";
    t0 = std::chrono::steady_clock::now();
    core::ProcessResult res;
    try {
      res = core::run_process(o);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tesseract could not be started: %s\n", e.what());
      tesseract_ok = false;
      break;
    }
    theirs_s += seconds_since(t0);
    if (res.exit_code != 0) {
      std::fprintf(stderr, "tesseract failed (exit %d): %s\n", res.exit_code, res.err.c_str());
      tesseract_ok = false;
      break;
    }
    const auto parts = core::split(res.out, "\f");
    for (size_t i = 0; i < pages.size() && i < parts.size(); ++i) theirs[i] = parts[i];
  }

  std::printf("%zu scanned pages at 200 dpi, %d round(s); our engine loads in %.2f s\n\n", pages.size(), repeat,
              load_s);
  std::printf("%-12s %-14s %10s %10s\n", "text", "variant", "ours CER", "tess CER");
  double sum_ours = 0, sum_theirs = 0;
  std::map<std::string, std::pair<double, double>> by_kind;
  for (size_t i = 0; i < pages.size(); ++i) {
    const double a = ocr::test::char_error_rate(pages[i].ref, ours[i]);
    const double b = tesseract_ok ? ocr::test::char_error_rate(pages[i].ref, theirs[i]) : 1.0;
    sum_ours += a;
    sum_theirs += b;
    by_kind[pages[i].kind].first += a / 3;
    by_kind[pages[i].kind].second += b / 3;
    std::printf("%-12s %-14s %10.3f %10.3f\n", pages[i].kind.c_str(), pages[i].variant.c_str(), a, b);
  }
  std::printf("\n%-27s %10s %10s\n", "", "ours", "tesseract");
  for (const auto& [kind, v] : by_kind) std::printf("%-27s %10.3f %10.3f\n", (kind + " mean CER").c_str(), v.first, v.second);
  const double n = static_cast<double>(pages.size());
  std::printf("%-27s %10.3f %10.3f\n", "mean CER", sum_ours / n, sum_theirs / n);
  std::printf("%-27s %10.2f %10.2f\n", "pages per second", n * repeat / ours_s,
              tesseract_ok ? n * repeat / theirs_s : 0.0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
