#include "convert/pdf_convert.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "convert/cancel.h"
#include "convert/console.h"
#include "convert/ocr_hook.h"
#include "convert/output_limit.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "settings/config.h"

namespace kb::convert {

namespace {

constexpr size_t kMaxHeadingChars = 40;
constexpr double kHeadingStep = 2.0;
// Sizes come out of matrix products; a heading drawn exactly 2 points larger must not miss
// by a rounding error of the last bit.
constexpr double kSizeSlack = 1e-6;

std::string clean_page_text(const std::string& text) { return core::trim(core::replace_all(text, "\r\n", "\n")); }

// Characters of a text other than white space.
size_t ink_chars(const std::string& text) {
  size_t n = 0;
  for (char32_t c : core::to_u32(text)) {
    if (!core::is_white_space(c)) ++n;
  }
  return n;
}

// The "## 第 <n> 頁" blocks of the pages with text, each with its chapter title.
std::string text_layer_markdown(const std::vector<std::string>& texts, const std::map<int, std::string>& headings) {
  std::vector<std::string> blocks;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    const int n = static_cast<int>(i) + 1;
    std::string block = "## 第 " + std::to_string(n) + " 頁\n\n";
    if (auto it = headings.find(n); it != headings.end()) block += "### " + it->second + "\n\n";
    block += texts[i];
    blocks.push_back(std::move(block));
  }
  return core::join(blocks, "\n\n");
}

}  // namespace

size_t ocr_text_chars(const std::string& markdown) {
  size_t n = 0;
  for (const std::string& line : core::split(markdown, "\n")) {
    if (line.rfind("## ", 0) == 0) continue;  // a page heading, not read text
    n += ink_chars(line);
  }
  return n;
}

std::vector<TextLine> pdf_lines(const std::vector<pdf::CharInfo>& chars) {
  pdf::LineBuilder lines;
  for (const pdf::CharInfo& c : chars) lines.add(c.text, c.y, c.font_size);
  return lines.finish();
}

std::map<int, std::string> headings_from_lines(const std::vector<std::vector<TextLine>>& page_lines) {
  // Characters per rounded size, in the order the sizes are first met.
  std::vector<std::pair<double, size_t>> tally;
  for (const auto& lines : page_lines) {
    for (const TextLine& line : lines) {
      double key = std::nearbyint(line.size);  // halves go to the even neighbour
      size_t n = core::cp_length(line.text);
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return e.first == key; });
      if (it == tally.end()) tally.emplace_back(key, n);
      else it->second += n;
    }
  }
  std::map<int, std::string> headings;
  if (tally.empty()) return headings;
  auto body = tally.begin();
  for (auto it = tally.begin(); it != tally.end(); ++it) {
    if (it->second > body->second) body = it;
  }
  const double threshold = body->first + kHeadingStep;
  for (size_t i = 0; i < page_lines.size(); ++i) {
    for (const TextLine& line : page_lines[i]) {
      std::string text = core::trim(line.text);
      if (!text.empty() && core::cp_length(text) <= kMaxHeadingChars && line.size + kSizeSlack >= threshold) {
        headings[static_cast<int>(i) + 1] = text;
        break;
      }
    }
  }
  return headings;
}

std::map<int, std::string> detect_pdf_headings(const pdf::Document& doc) {
  const int pages = doc.page_count();
  std::vector<std::vector<TextLine>> page_lines(pages);
  for (int i = 0; i < pages; ++i) {
    try {
      page_lines[i] = doc.page_text_and_lines(i).lines;
    } catch (const std::exception&) {
      // A page whose characters cannot be read has no lines.
    }
  }
  return headings_from_lines(page_lines);
}

std::string convert_pdf(const fs::path& src) {
  std::vector<std::string> texts;
  std::vector<std::vector<TextLine>> page_lines;
  size_t layer_chars = 0;
  bool scanned = false;
  {
    pdf::Document doc = pdf::Document::open(src);
    const int pages = doc.page_count();
    size_t total = 0;
    // Each page is interpreted once, for its text and its lines' sizes together.
    page_lines.resize(pages);
    for (int i = 0; i < pages; ++i) {
      throw_if_cancelled();
      pdf::PageText page = doc.page_text_and_lines(i);
      texts.push_back(clean_page_text(page.text));
      count_output(texts.back());
      total += core::cp_length(texts.back());
      layer_chars += ink_chars(texts.back());
      page_lines[i] = std::move(page.lines);
    }
    scanned = pages > 0 && static_cast<double>(total) / pages < PDF_TEXT_THRESHOLD;
  }  // the document is closed here, before OCR opens the file again
  if (!scanned) return text_layer_markdown(texts, headings_from_lines(page_lines));
  if (layer_chars == 0) return ocr_pdf(src);
  // A thin text layer is kept whenever recognition finds less: an invisible layer left by an
  // earlier recognition, form fields or a short note read what the pictures may not show.
  const std::string read = ocr_pdf(src);
  if (ocr_text_chars(read) >= layer_chars) return read;
  say("  [ocr] " + src.filename().string() + ":辨識出的文字比文字層少,改用文字層");
  return text_layer_markdown(texts, headings_from_lines(page_lines));
}

fs::path ocr_worker_path() { return core::executable_dir() / "kb-ocr-worker"; }

std::string ocr_pdf(const fs::path& src) { return ocr_pdf(src, ocr_worker_path()); }

std::string ocr_pdf(const fs::path& src, const fs::path& worker) {
  std::string runner = core::trim_chars(core::trim(settings::env_text("KB_OCR_PYTHON", "")), "\"");
  std::error_code ec;
  if (!runner.empty() && fs::is_regular_file(runner, ec)) return ocr_pdf_subprocess(src, runner, worker);
  // A setting that names nothing falls back to the in-process road; it is never an error.
  return ocr_pdf_in_process(src);
}

namespace {

// Follows the worker's progress lines ("[ocr] <done>/<pages> 頁") as its standard error
// arrives and tells the converting thread's listener which page reading has got to.
class WorkerPages {
 public:
  explicit WorkerPages(PageProgress on_page) : on_page_(std::move(on_page)) {}
  void take(std::string_view piece) {
    line_.append(piece);
    for (size_t end = line_.find('\n'); end != std::string::npos; end = line_.find('\n')) {
      read_line(std::string_view(line_).substr(0, end));
      line_.erase(0, end + 1);
    }
    // A line this long is none of the worker's progress lines: its rest is not kept.
    if (line_.size() > 4096) line_.clear();
  }

 private:
  void read_line(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kMark = "[ocr] ";
    if (!line.starts_with(kMark)) return;
    line.remove_prefix(kMark.size());
    const size_t slash = line.find('/');
    const size_t blank = line.find(' ');
    if (slash == std::string_view::npos || blank == std::string_view::npos || blank < slash) return;
    if (line.substr(blank) != " 頁" && line.substr(blank) != " 頁\r") return;
    try {
      const int64_t done = core::parse_int(line.substr(0, slash));
      const int64_t pages = core::parse_int(line.substr(slash + 1, blank - slash - 1));
      if (done > 0 && done < pages && pages <= INT32_MAX) tell_page(on_page_, int(done + 1), int(pages));
    } catch (const std::exception&) {
      // Not a count: another line of the worker's.
    }
  }

  PageProgress on_page_;
  std::string line_;
};

// Runs an OCR child whose standard output is the document's markdown; see ocr_pdf_subprocess.
std::string run_ocr_child(std::vector<std::string> argv) {
  const int64_t timeout = settings::env_int("KB_OCR_TIMEOUT", 3600);
  core::ProcessOptions opt;
  opt.argv = std::move(argv);
  opt.env_set["PYTHONIOENCODING"] = "utf-8";
  opt.env_set["PYTHONUTF8"] = "1";
  if (!settings::env("KMP_DUPLICATE_LIB_OK")) opt.env_set["KMP_DUPLICATE_LIB_OK"] = "TRUE";
  opt.timeout = std::chrono::seconds(std::max<int64_t>(timeout, 0));
  opt.max_capture = 512u * 1024 * 1024;  // the whole document's markdown, never cut short
  opt.cancelled = [] { return cancel_requested(); };
  if (PageProgress on_page = page_progress()) {
    auto pages = std::make_shared<WorkerPages>(std::move(on_page));
    opt.on_stderr = [pages](std::string_view piece) { pages->take(piece); };
  }
  // The child's page images go into a folder of ours, removed even when the child is
  // killed before it could clean up.
  const core::PrivateTempDir scratch("kb-ocr-child-");
  opt.env_set["TMPDIR"] = scratch.path().string();
  core::ProcessResult r = core::run_process(opt);
  if (r.cancelled) throw Cancelled();
  if (r.timed_out) {
    throw std::runtime_error("OCR 子行程逾時(超過 " + std::to_string(timeout) + " 秒,已終止)");
  }
  const std::string err = core::trim(core::to_valid_utf8(r.err));
  const int code = r.signal != 0 ? -r.signal : r.exit_code;
  if (code != 0) {
    if (err.empty()) throw std::runtime_error("OCR 子行程失敗(exit " + std::to_string(code) + ")");
    std::vector<std::string> lines = core::split(core::replace_all(err, "\r\n", "\n"), "\n");
    size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
    throw std::runtime_error(core::join(std::vector<std::string>(lines.begin() + from, lines.end()), "\n"));
  }
  // The worker's progress lines are passed on as they are, indentation included.
  for (std::string line : core::split(core::replace_all(core::to_valid_utf8(r.err), "\r\n", "\n"), "\n")) {
    if (core::trim_left(line).rfind("[ocr]", 0) == 0) say(line);
  }
  return core::replace_all(core::to_valid_utf8(r.out), "\r\n", "\n");
}

void require_worker(const fs::path& worker) {
  std::error_code ec;
  if (!fs::exists(worker, ec)) throw std::runtime_error("找不到 OCR 工作程式:" + worker.string());
}

}  // namespace

std::string ocr_pdf_subprocess(const fs::path& src, const fs::path& runner, const fs::path& worker) {
  require_worker(worker);
  return run_ocr_child({runner.string(), worker.string(), src.string()});
}

std::string ocr_pdf_worker(const fs::path& src, const fs::path& worker) {
  require_worker(worker);
  return run_ocr_child({worker.string(), src.string()});
}

}  // namespace kb::convert
