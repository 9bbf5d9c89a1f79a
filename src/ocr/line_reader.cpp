#include "ocr/line_reader.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <thread>

#include <omp.h>
#include <opencc/opencc.h>
#include <opencv2/imgproc.hpp>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "core/text.h"
#include "ocr/engine.h"
#include "ocr/latin_runs.h"

namespace kb::ocr {

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) ||   // radicals, CJK punctuation, kana, CJK ideographs
         (c >= 0xAC00 && c <= 0xD7AF) ||   // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||   // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||   // CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||   // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);   // extension planes
}

bool is_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

std::string tidy_line(const char* text) { return latin_dashes(cjk_punctuation(tidy_spaces(text))); }

namespace {


// A BGR or BGRA picture converted with the code for its channel count; grey ones as they
// are.
cv::Mat converted(const cv::Mat& image, int from_bgr, int from_bgra) {
  if (image.channels() != 3 && image.channels() != 4) return image;
  cv::Mat out;
  cv::cvtColor(image, out, image.channels() == 3 ? from_bgr : from_bgra);
  return out;
}

cv::Mat as_grey(const cv::Mat& image) { return converted(image, cv::COLOR_BGR2GRAY, cv::COLOR_BGRA2GRAY); }

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == 0x3000; }

// The crop as Tesseract reads lines best: grey, at least 40 pixels high, with a white
// margin of a third of its height so the first and last glyphs do not touch the edge.
cv::Mat prepared_crop(const cv::Mat& crop) {
  cv::Mat grey = as_grey(crop);
  if (grey.rows < 40) {
    const double f = 48.0 / grey.rows;
    cv::resize(grey, grey, cv::Size(std::max(1, static_cast<int>(grey.cols * f)), 48), 0, 0, cv::INTER_CUBIC);
  }
  const int pad = std::max(4, grey.rows / 3);
  cv::Mat out;
  cv::copyMakeBorder(grey, out, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(255));
  return out;
}


// Which ideographs a Chinese script writes otherwise than the other one: those OpenCC's
// character table turns into another character. One converter per direction for the
// process, made at first use; conversions are serialised by its mutex.
class ScriptForms {
 public:
  explicit ScriptForms(const char* config) : converter_(opencc_open(config)) {}
  ~ScriptForms() {
    if (usable()) opencc_close(converter_);
  }
  ScriptForms(const ScriptForms&) = delete;
  ScriptForms& operator=(const ScriptForms&) = delete;

  // Whether the character (one UTF-8 code point) has a different form in the other script.
  bool of_this_script_only(const std::string& character) const {
    if (!usable()) return false;
    std::lock_guard lock(mutex_);
    char* out = opencc_convert_utf8(converter_, character.c_str(), character.size());
    if (out == nullptr) return false;
    const bool differs = character != out;
    opencc_convert_utf8_free(out);
    return differs;
  }

 private:
  bool usable() const { return converter_ != reinterpret_cast<opencc_t>(-1); }
  opencc_t converter_;
  mutable std::mutex mutex_;
};

// The forms of the script a language list reads, or null when it names no Chinese one.
const ScriptForms* script_forms(const std::string& languages) {
  static const ScriptForms traditional("t2s.json"), simplified("s2t.json");
  if (languages.find("chi_tra") != std::string::npos) return &traditional;
  if (languages.find("chi_sim") != std::string::npos) return &simplified;
  return nullptr;
}

// Adds one model's confidence in `count` characters to the mean held.
void add(PageScript& to, double confidence_sum, int count) {
  if (count <= 0) return;
  to.confidence = (to.confidence * to.ideographs + confidence_sum) / (to.ideographs + count);
  to.ideographs += count;
}

// The confidence of the ideographs of a recognised page that belong to its model's script
// alone, symbol by symbol; with `lines`, also line by line.
PageScript own_script_confidence(tesseract::ResultIterator* iterator, const ScriptForms& forms,
                                 std::vector<LineScript>* lines = nullptr) {
  std::unique_ptr<tesseract::ResultIterator> it(iterator);
  PageScript out;
  if (!it) return out;
  double sum = 0;
  int count = 0;
  LineScript line;
  auto end_line = [&] {
    add(out, sum, count);
    add(line.script, sum, count);
    if (lines && !line.box.empty()) lines->push_back(line);
    sum = 0;
    count = 0;
    line = {};
  };
  do {
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      end_line();
      int l = 0, t = 0, r = 0, b = 0;
      if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) line.box = cv::Rect(l, t, r - l, b - t);
    }
    std::unique_ptr<char[]> symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
    if (!symbol) continue;
    const std::u32string u = core::to_u32(symbol.get());
    if (u.size() == 1 && is_ideograph(u[0]) && forms.of_this_script_only(symbol.get())) {
      sum += it->Confidence(tesseract::RIL_SYMBOL) / 100.0;
      ++count;
    }
  } while (it->Next(tesseract::RIL_SYMBOL));
  end_line();
  return out;
}

// Layout analysis now and then finds a sliver inside a line (a few pixels of its glyphs)
// and reads it as a line of its own: a short line (at most three characters) read with
// little confidence whose box lies mostly inside a larger line's box.
std::vector<TextLine> drop_fragments(std::vector<TextLine> lines) {
  auto rect = [](const Quad& q) { return cv::Rect2f(q[0], q[2]); };
  std::vector<TextLine> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const cv::Rect2f a = rect(lines[i].box);
    bool fragment = false;
    if (lines[i].confidence >= 0.5f || core::cp_length(lines[i].text) > 3) {
      out.push_back(std::move(lines[i]));
      continue;
    }
    for (size_t j = 0; j < lines.size() && !fragment; ++j) {
      const cv::Rect2f b = rect(lines[j].box);
      fragment = j != i && b.area() > a.area() && (a & b).area() >= 0.7f * a.area();
    }
    if (!fragment) out.push_back(std::move(lines[i]));
  }
  return out;
}

}  // namespace

namespace {
constexpr int kFewestOwnScript = 10;
}  // namespace

bool printed_simplified(const PageScript& traditional, const PageScript& simplified) {
  constexpr double kSimplifiedLead = 0.001;
  if (!tells_script(traditional) || !tells_script(simplified)) return false;
  return simplified.confidence - traditional.confidence >= kSimplifiedLead;
}

bool sample_tells_script(const PageScript& sample) {
  constexpr int kFewestInSample = 5;
  return sample.ideographs >= kFewestInSample;
}

bool other_script_first(const PageScript& other_sample, bool other_is_simplified) {
  constexpr int kFewest = 8;
  constexpr double kSureSimplified = 0.9905, kSureTraditional = 0.9912;
  if (other_sample.ideographs < kFewest) return false;
  return other_sample.confidence >= (other_is_simplified ? kSureSimplified : kSureTraditional);
}

bool reading_kept(const PageScript& read_sample, const PageScript& other_sample) {
  constexpr double kLead = -0.001, kComparableCounts = 0.8;
  if (!sample_tells_script(read_sample) || !sample_tells_script(other_sample)) return false;
  const int fewer = std::min(read_sample.ideographs, other_sample.ideographs);
  const int more = std::max(read_sample.ideographs, other_sample.ideographs);
  if (fewer < kComparableCounts * more) return false;
  return other_sample.confidence - read_sample.confidence <= kLead;
}

SampledScript judge_samples(const PageScript& traditional, const PageScript& simplified) {
  constexpr double kSimplifiedLead = 0.0012, kTraditionalLead = -0.004, kComparableCounts = 0.8;
  if (!sample_tells_script(traditional) || !sample_tells_script(simplified)) return SampledScript::open;
  const int fewer = std::min(traditional.ideographs, simplified.ideographs);
  const int more = std::max(traditional.ideographs, simplified.ideographs);
  if (fewer < kComparableCounts * more) return SampledScript::open;
  const double lead = simplified.confidence - traditional.confidence;
  if (lead >= kSimplifiedLead) return SampledScript::simplified;
  if (lead <= kTraditionalLead) return SampledScript::traditional;
  return SampledScript::open;
}

bool few_say_simplified(const PageScript& traditional, const PageScript& simplified) {
  constexpr double kClearLead = 0.01;
  return simplified.ideographs > 0 && simplified.confidence - traditional.confidence >= kClearLead;
}

std::vector<cv::Rect> script_sample_lines(const std::vector<cv::Rect>& lines, size_t count) {
  if (lines.empty() || count == 0) return {};
  std::vector<int> heights;
  for (const auto& l : lines) heights.push_back(l.height);
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  const double median = heights[heights.size() / 2];
  std::vector<size_t> ordinary;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].height >= 0.6 * median && lines[i].height <= 1.6 * median) ordinary.push_back(i);
  }
  std::stable_sort(ordinary.begin(), ordinary.end(), [&](size_t a, size_t b) { return lines[a].width > lines[b].width; });
  if (ordinary.size() > count) ordinary.resize(count);
  std::sort(ordinary.begin(), ordinary.end());
  std::vector<cv::Rect> out;
  for (size_t i : ordinary) out.push_back(lines[i]);
  return out;
}

bool tells_script(const PageScript& reading) { return reading.ideographs >= kFewestOwnScript; }

namespace {

// Whether a line's characters stand as wide apart as ideographs do (see latin_line_unsure).
bool spaced_like_ideographs(const TextLine& line) {
  const cv::Rect box = rect_of(line.box);
  size_t chars = 0;
  for (char32_t c : core::to_u32(line.text)) chars += is_blank(c) ? 0 : 1;
  return chars >= 3 && box.height > 0 && box.width > 0.8 * static_cast<double>(chars) * box.height;
}

}  // namespace

bool latin_line_unsure(const TextLine& line) { return line.confidence < 0.75f || spaced_like_ideographs(line); }

bool latin_reading_kept(size_t unsure_lines, size_t lines) { return unsure_lines < 3 || unsure_lines * 10 < lines; }

bool latin_line_doubtful(const TextLine& line) { return line.confidence < 0.35f || spaced_like_ideographs(line); }

bool latin_sampled_reading_kept(size_t doubtful_lines, size_t lines) {
  return doubtful_lines == 0 || doubtful_lines * 3 < lines;
}

bool chinese_reading_replaces(const TextLine& latin, const TextLine& again) {
  const std::u32string text = core::to_u32(again.text);
  return (again.confidence > latin.confidence || spaced_like_ideographs(latin)) &&
         std::any_of(text.begin(), text.end(), is_ideograph);
}

bool chinese_reading_replaces_doubtful(const TextLine& latin, const TextLine& again) {
  if (again.confidence < 0.6f || !chinese_reading_replaces(latin, again)) return false;
  const std::u32string text = core::to_u32(again.text);
  const auto cjk = std::count_if(text.begin(), text.end(), is_cjk);
  const auto blanks = std::count_if(text.begin(), text.end(), [](char32_t c) { return c == U' '; });
  return cjk * 2 >= static_cast<long>(text.size()) - blanks;
}


std::string tidy_spaces(const std::string& text) {
  const std::u32string in = core::to_u32(text);
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (!is_blank(in[i])) {
      out += in[i];
      continue;
    }
    size_t j = i;
    while (j < in.size() && is_blank(in[j])) ++j;
    const bool inner = !out.empty() && j < in.size();
    if (inner && !(is_cjk(out.back()) && is_cjk(in[j]))) out += U' ';
    i = j - 1;
  }
  return core::to_utf8(out);
}

std::string cjk_punctuation(const std::string& text) {
  static const std::pair<char32_t, char32_t> FULL[] = {{U',', U'，'}, {U':', U'：'}, {U';', U'；'},
                                                       {U'?', U'？'}, {U'!', U'！'}, {U'(', U'（'},
                                                       {U')', U'）'}};
  std::u32string u = core::to_u32(text);
  for (size_t i = 0; i < u.size(); ++i) {
    for (const auto& [half, full] : FULL) {
      if (u[i] != half) continue;
      const bool before = i > 0 && is_cjk(u[i - 1]);
      const bool after = i + 1 < u.size() && is_cjk(u[i + 1]);
      // An opening bracket belongs to what follows it, the other marks to what precedes.
      if (half == U'(' ? after : before) u[i] = full;
    }
  }
  return core::to_utf8(u);
}

std::string latin_dashes(const std::string& text) {
  std::u32string u = core::to_u32(text);
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] != U'一') continue;
    if (i == 0 || i + 1 >= u.size() || !is_blank(u[i - 1]) || !is_blank(u[i + 1])) continue;
    size_t before = i, after = i + 1;
    while (before > 0 && is_blank(u[before - 1])) --before;
    while (after < u.size() && is_blank(u[after])) ++after;
    if (before == 0 || after == u.size() || is_cjk(u[before - 1]) || is_cjk(u[after])) continue;
    u[i] = U'—';
  }
  return core::to_utf8(u);
}


LineReader::LineReader(fs::path tessdata, std::string languages, int threads, size_t loaded)
    : tessdata_(std::move(tessdata)), languages_(std::move(languages)), threads_(std::max(1, threads)) {
  for (const auto& file : language_files(tessdata_, languages_)) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw EngineLoadError("Tesseract language data not found: " + file.string());
  }
  // The first API objects are loaded here, so a language Tesseract cannot load fails the
  // engine at once; so are the script's character tables, which every reading of a Chinese
  // page asks (once in a program whose readers are forked from it, not once in each).
  prepare(std::max<size_t>(1, loaded));
  script_forms(languages_);
}

LineReader::~LineReader() = default;

std::unique_ptr<tesseract::TessBaseAPI> LineReader::open() const {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Tesseract's own messages (resolution guesses, empty pages) are not ours to print.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(tessdata_.string().c_str(), languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    throw EngineLoadError("Tesseract cannot load the languages " + languages_ + " from " + tessdata_.string());
  }
  api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  return api;
}

std::unique_ptr<tesseract::TessBaseAPI> LineReader::take(bool brief) const {
  {
    std::unique_lock lock(pool_mutex_);
    if (brief && brief_limit_ > 0) {
      given_back_.wait(lock, [&] { return !pool_.empty() || loaded_ < brief_limit_; });
    }
    if (!pool_.empty()) {
      auto api = std::move(pool_.back());
      pool_.pop_back();
      return api;
    }
    ++loaded_;
  }
  try {
    return open();
  } catch (...) {
    std::lock_guard lock(pool_mutex_);
    --loaded_;
    given_back_.notify_all();
    throw;
  }
}

void LineReader::give_back(std::unique_ptr<tesseract::TessBaseAPI> api) const {
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(api));
  given_back_.notify_one();
}

void LineReader::prepare(size_t count) const {
  size_t missing = 0;
  {
    std::lock_guard lock(pool_mutex_);
    if (loaded_ < count) missing = count - loaded_;
    loaded_ += missing;
  }
  if (missing == 0) return;
  // Each on a thread of its own, for the same reason as in read().
  std::vector<std::unique_ptr<tesseract::TessBaseAPI>> opened(missing);
  std::vector<std::exception_ptr> failures(missing);
  std::vector<std::thread> loads;
  for (size_t i = 0; i < missing; ++i) {
    loads.emplace_back([&, i] {
      try {
        opened[i] = open();
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (auto& t : loads) t.join();
  std::exception_ptr failure;
  {
    std::lock_guard lock(pool_mutex_);
    for (size_t i = 0; i < missing; ++i) {
      if (opened[i]) {
        pool_.push_back(std::move(opened[i]));
      } else {
        --loaded_;
        if (!failure) failure = failures[i];
      }
    }
    given_back_.notify_all();
  }
  if (failure) std::rethrow_exception(failure);
}

size_t LineReader::loaded() const {
  std::lock_guard lock(pool_mutex_);
  return loaded_;
}

void LineReader::set_brief_limit(size_t count) const {
  std::lock_guard lock(pool_mutex_);
  brief_limit_ = count;
  given_back_.notify_all();
}

std::vector<std::pair<std::string, float>> LineReader::read(const std::vector<cv::Mat>& crops) const {
  std::vector<std::pair<std::string, float>> results(crops.size(), {"", 0.0f});
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    // One line a thread: Tesseract's own parallel loops would only add spinning threads.
    omp_set_max_active_levels(0);
    try {
      auto api = take();
      for (size_t i = next++; i < crops.size(); i = next++) {
        if (crops[i].empty()) continue;
        const cv::Mat img = prepared_crop(crops[i]);
        api->SetImage(img.data, img.cols, img.rows, 1, static_cast<int>(img.step));
        api->SetSourceResolution(200);
        std::unique_ptr<char[]> text(api->GetUTF8Text());
        const float conf = std::clamp(api->MeanTextConf() / 100.0f, 0.0f, 1.0f);
        results[i] = {tidy_spaces(text ? text.get() : ""), conf};
        api->Clear();
      }
      give_back(std::move(api));
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  // Always on threads of our own, also for one line: Tesseract's OpenMP keeps a team of
  // idle threads for every thread that ran it, and these go only when that thread ends.
  const size_t n = std::min(static_cast<size_t>(threads_), crops.size());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < n; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return results;
}

std::vector<TextLine> LineReader::read_page(const cv::Mat& image, PageScript* script) const {
  std::vector<TextLine> lines;
  std::exception_ptr failure;
  // On a thread of its own, for the same reason as in read().
  std::thread([&] {
    try {
      lines = read_page_here(image, PageFacts{script});
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return lines;
}

namespace {

// Tells Tesseract the resolution of a page whose resolution is known; otherwise it assumes
// 70 dpi, as its command line does for a picture that names none. Its layout analysis
// measures lines and noise in inches, so a 200 dpi page of small print taken for 70 dpi
// loses lines.
void set_resolution(tesseract::TessBaseAPI& api, int dpi) {
  if (dpi > 0) api.SetSourceResolution(dpi);
}

// Whether lines at this angle (radians) are skewed: by half a degree or more.
bool is_skewed(float skew) { return std::fabs(skew) >= 0.0087f; }

// Colour pages go in as RGB, so Tesseract makes its grey image and threshold from the same
// pixels as its command line does from the file.
cv::Mat tesseract_pixels(const cv::Mat& image) { return converted(image, cv::COLOR_BGR2RGB, cv::COLOR_BGRA2RGB); }

// The connected marks of ink on a grey page (Otsu's threshold), as boxes; a mark inside
// another's hole counts as part of it. Outer contours rather than labelled components:
// OpenCV labels components on its worker threads, and a page is read on one core.
std::vector<cv::Rect> ink_marks(const cv::Mat& grey) {
  cv::Mat ink;
  cv::threshold(grey, ink, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(ink, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> marks;
  marks.reserve(contours.size());
  for (const auto& contour : contours) marks.push_back(cv::boundingRect(contour));
  return marks;
}

// The box of line `at` widened over the ink beside either of its ends that page layout
// left out: marks on the line's row (their middle between its top and bottom) that stick
// out of it by a quarter of its height or more, lie no farther than its height from it, are
// no specks (a quarter of its height at least) and lie in no other line's box. The box as
// it was when there is none.
cv::Rect widened_over_left_out_ink(const std::vector<cv::Rect>& lines, size_t at, const std::vector<cv::Rect>& marks) {
  const cv::Rect line = lines[at];
  const int h = line.height;
  auto in_other_line = [&](const cv::Rect& m) {
    const cv::Point mid(m.x + m.width / 2, m.y + m.height / 2);
    for (size_t j = 0; j < lines.size(); ++j) {
      if (j != at && lines[j].contains(mid)) return true;
    }
    return false;
  };
  cv::Rect box = line;
  for (bool grew = true; grew;) {
    grew = false;
    for (const cv::Rect& m : marks) {
      const int mid_y = m.y + m.height / 2;
      if (mid_y < line.y || mid_y >= line.br().y || std::max(m.width, m.height) * 4 < h || m.height > 2 * h) continue;
      const bool left = m.x * 4 <= box.x * 4 - h && m.br().x >= box.x - h;
      const bool right = m.br().x * 4 >= box.br().x * 4 + h && m.x <= box.br().x + h;
      if ((!left && !right) || in_other_line(m)) continue;
      box |= m;
      grew = true;
    }
  }
  return box;
}

// The text without its white space.
std::string without_blanks(const std::string& text) {
  std::u32string out;
  for (char32_t c : core::to_u32(text)) {
    if (!is_blank(c)) out += c;
  }
  return core::to_utf8(out);
}

// Layout analysis now and then leaves a line's first glyphs out of it, or keeps only a
// sliver of a short line (part of its last glyph, read as "!" or "|") and leaves the rest
// out. Such lines are read again as single lines over their boxes widened over the ink
// left out (widened_over_left_out_ink), and the new reading is kept when it holds at least
// as many characters as the first. On drawn and degraded pages this took the character
// error rate of clean Traditional pages from 0.039 to 0.026 and made no page worse. `api`
// holds the page's picture; lines marked in `keep` stay as they are.
void read_cut_lines_again(tesseract::TessBaseAPI& api, const cv::Mat& pixels, std::vector<TextLine>& lines,
                          const std::vector<bool>& keep) {
  if (lines.empty()) return;
  std::vector<cv::Rect> boxes;
  for (const auto& l : lines) boxes.push_back(rect_of(l.box));
  const std::vector<cv::Rect> marks = ink_marks(as_grey(pixels));
  const cv::Rect page(0, 0, pixels.cols, pixels.rows);
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < keep.size() && keep[i]) continue;  // its Latin runs were read again
    const cv::Rect box = widened_over_left_out_ink(boxes, i, marks);
    if (box == boxes[i]) continue;
    const int pad = box.height / 3;
    const cv::Rect area = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) & page;
    api.SetRectangle(area.x, area.y, area.width, area.height);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    if (!text) continue;
    if (core::cp_length(without_blanks(text.get())) < core::cp_length(without_blanks(lines[i].text))) continue;
    lines[i].text = tidy_line(text.get());
    lines[i].confidence = std::clamp(api.MeanTextConf() / 100.0f, 0.0f, 1.0f);
    lines[i].box = quad_of(box);
  }
}


}  // namespace

LaidOutPage::LaidOutPage(const LineReader& reader, std::unique_ptr<tesseract::TessBaseAPI> api, cv::Mat pixels, int dpi)
    : reader_(&reader), dpi_(dpi), api_(std::move(api)), pixels_(std::move(pixels)) {}

LaidOutPage::LaidOutPage(LaidOutPage&&) noexcept = default;

LaidOutPage::~LaidOutPage() {
  if (!api_) return;
  api_->Clear();
  api_->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  reader_->give_back(std::move(api_));
}

LaidOutPage LineReader::lay_out_here(const cv::Mat& image, int dpi) const {
  LaidOutPage page(*this, take(), tesseract_pixels(image), dpi);
  tesseract::TessBaseAPI& api = *page.api_;
  const cv::Mat& pixels = page.pixels_;
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(pixels.data, pixels.cols, pixels.rows, pixels.channels(), static_cast<int>(pixels.step));
  set_resolution(api, dpi);
  // The layout stays with the API object: Recognize reads the blocks found here.
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  std::vector<float> skews;
  if (it) {
    do {
      if (!PTIsTextType(it->BlockType())) continue;
      int l = 0, t = 0, r = 0, b = 0;
      if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) page.lines_.emplace_back(l, t, r - l, b - t);
      tesseract::Orientation orientation{};
      tesseract::WritingDirection direction{};
      tesseract::TextlineOrder order{};
      float deskew = 0;
      it->Orientation(&orientation, &direction, &order, &deskew);
      skews.push_back(deskew);
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  if (!skews.empty()) {
    std::nth_element(skews.begin(), skews.begin() + skews.size() / 2, skews.end());
    page.skew_ = skews[skews.size() / 2];
  }
  return page;
}

std::vector<TextLine> LaidOutPage::read(const PageFacts& facts) {
  if (!api_) throw std::logic_error("a laid-out page is read once");
  tesseract::TessBaseAPI& api = *api_;
  std::vector<TextLine> lines;
  PageScript seen;
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        int l = 0, t = 0, r = 0, b = 0;
        if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
        const float conf = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
        TextLine line{tidy_line(text.get()), conf,
                      Quad{cv::Point2f(l, t), cv::Point2f(r, t), cv::Point2f(r, b), cv::Point2f(l, b)}};
        if (!line.text.empty()) lines.push_back(std::move(line));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    const ScriptForms* forms = script_forms(reader_->languages());
    if ((facts.script || facts.lines) && forms) seen = own_script_confidence(api.GetIterator(), *forms, facts.lines);
    std::vector<bool> latin_read;
    if (reader_->latin_) latin_read = read_latin_runs_again(api, pixels_, *reader_->latin_, dpi_, lines);
    read_cut_lines_again(api, pixels_, lines, latin_read);
  }
  api.Clear();
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  reader_->give_back(std::move(api_));
  if (facts.script) *facts.script = seen;
  return drop_fragments(std::move(lines));
}

std::vector<TextLine> LineReader::read_page_here(const cv::Mat& image, const PageFacts& facts, int dpi) const {
  return lay_out_here(image, dpi).read(facts);
}

namespace {

// The box of a line that lies at `skew` (radians) turned level about its middle: as wide,
// and as high as the line itself (the box's height less what the slant adds), with a margin
// of a third of that height; the page's white where the turned box reaches past the page.
cv::Mat levelled_line(const cv::Mat& image, const cv::Rect& line, float skew) {
  const int height = std::max(4, static_cast<int>(std::lround(line.height - std::fabs(std::tan(skew)) * line.width)));
  const int pad = height / 3;
  const cv::Size size(line.width + 2 * pad, height + 2 * pad);
  const cv::Point2f middle(line.x + line.width / 2.0f, line.y + line.height / 2.0f);
  cv::Mat turn = cv::getRotationMatrix2D(middle, skew * 180.0 / CV_PI, 1.0);
  turn.at<double>(0, 2) += size.width / 2.0 - middle.x;
  turn.at<double>(1, 2) += size.height / 2.0 - middle.y;
  cv::Mat out;
  cv::warpAffine(image, out, turn, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
  return out;
}

// Gives Tesseract one line of a page alone, as a line is cropped for reading: its pixels
// with a margin of a third of its height, not the page's; turned level first on a skewed
// page. False when the box lies outside the page.
bool set_line(tesseract::TessBaseAPI& api, const cv::Mat& image, const cv::Rect& line, int dpi, float skew = 0) {
  cv::Mat pixels;
  if (is_skewed(skew)) {
    if ((line & cv::Rect(0, 0, image.cols, image.rows)).empty()) return false;
    pixels = tesseract_pixels(levelled_line(image, line, skew));
  } else {
    const int pad = line.height / 3;
    const cv::Rect area = cv::Rect(line.x - pad, line.y - pad, line.width + 2 * pad, line.height + 2 * pad) &
                          cv::Rect(0, 0, image.cols, image.rows);
    if (area.empty()) return false;
    pixels = tesseract_pixels(image(area));
  }
  api.SetImage(pixels.data, pixels.cols, pixels.rows, pixels.channels(), static_cast<int>(pixels.step));
  set_resolution(api, dpi);
  return true;
}

}  // namespace

void count_letters(const std::string& text, LetterCounts& counts) {
  for (char32_t c : core::to_u32(text)) {
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
      ++counts.latin;
    } else if (is_ideograph(c)) {
      ++counts.ideographs;
    }
  }
}

bool latin_text_alone(const LetterCounts& counts) {
  return counts.latin >= 20 && counts.ideographs * 20 <= counts.latin;
}

PageScript LineReader::read_lines_here(const cv::Mat& image, const std::vector<cv::Rect>& lines, int dpi,
                                       float skew, LetterCounts* letters) const {
  PageScript seen;
  const ScriptForms* forms = script_forms(languages_);
  if (!forms || lines.empty()) return seen;
  auto api = take(true);
  api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  for (const cv::Rect& line : lines) {
    if (!set_line(*api, image, line, dpi, skew) || api->Recognize(nullptr) != 0) continue;
    if (letters) {
      std::unique_ptr<char[]> text(api->GetUTF8Text());
      if (text) count_letters(text.get(), *letters);
    }
    const PageScript got = own_script_confidence(api->GetIterator(), *forms);
    add(seen, got.confidence * got.ideographs, got.ideographs);
  }
  api->Clear();
  give_back(std::move(api));
  return seen;
}

namespace {

// Gives Tesseract the pixels inside a box of a page alone, with a white margin of a third of
// its height; `origin` is where the picture given starts on the page. False when the box
// lies outside the page.
bool set_piece(tesseract::TessBaseAPI& api, const cv::Mat& image, const cv::Rect& box, int dpi, cv::Point& origin) {
  const cv::Rect area = box & cv::Rect(0, 0, image.cols, image.rows);
  if (area.empty()) return false;
  const int pad = std::max(4, area.height / 3);
  origin = cv::Point(area.x - pad, area.y - pad);
  cv::Mat framed;
  cv::copyMakeBorder(image(area), framed, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar::all(255));
  const cv::Mat pixels = tesseract_pixels(framed);
  api.SetImage(pixels.data, pixels.cols, pixels.rows, pixels.channels(), static_cast<int>(pixels.step));
  set_resolution(api, dpi);
  return true;
}

}  // namespace

std::vector<TextLine> LineReader::read_boxes_here(const cv::Mat& image, const std::vector<cv::Rect>& boxes, int dpi,
                                                  std::vector<PageScript>* scripts) const {
  return read_each_here(
      image, boxes, dpi,
      [](tesseract::TessBaseAPI& api, const cv::Mat& page, const cv::Rect& box, int at_dpi) {
        return set_line(api, page, box, at_dpi);
      },
      scripts);
}

std::vector<std::vector<Word>> LineReader::read_pieces_here(const cv::Mat& image, const std::vector<cv::Rect>& boxes,
                                                            int dpi) const {
  std::vector<std::vector<Word>> out(boxes.size());
  if (boxes.empty()) return out;
  auto api = take(true);
  api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  for (size_t i = 0; i < boxes.size(); ++i) {
    cv::Point origin;
    if (!set_piece(*api, image, boxes[i], dpi, origin) || api->Recognize(nullptr) != 0) continue;
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (!it) continue;
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      out[i].push_back(Word{text.get(), std::clamp(it->Confidence(tesseract::RIL_WORD) / 100.0f, 0.0f, 1.0f),
                            cv::Rect(origin.x + l, origin.y + t, r - l, b - t)});
    } while (it->Next(tesseract::RIL_WORD));
  }
  api->Clear();
  give_back(std::move(api));
  return out;
}

std::vector<TextLine> LineReader::read_each_here(const cv::Mat& image, const std::vector<cv::Rect>& boxes, int dpi,
                                                 const SetPixels& set_pixels, std::vector<PageScript>* scripts) const {
  std::vector<TextLine> out;
  if (scripts) scripts->assign(boxes.size(), PageScript());
  if (boxes.empty()) return out;
  const ScriptForms* forms = scripts ? script_forms(languages_) : nullptr;
  auto api = take(true);
  api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  for (const cv::Rect& box : boxes) {
    TextLine line{"", 0, quad_of(box)};
    if (set_pixels(*api, image, box, dpi)) {
      std::unique_ptr<char[]> text(api->GetUTF8Text());
      if (text) line.text = tidy_line(text.get());
      line.confidence = std::clamp(api->MeanTextConf() / 100.0f, 0.0f, 1.0f);
      if (forms) (*scripts)[out.size()] = own_script_confidence(api->GetIterator(), *forms);
    }
    out.push_back(std::move(line));
  }
  api->Clear();
  give_back(std::move(api));
  return out;
}

}  // namespace kb::ocr
