#include "ocr/line_reader.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <thread>

#include <omp.h>
#include <opencv2/imgproc.hpp>
#include <tesseract/baseapi.h>

#include "core/text.h"
#include "ocr/engine.h"

namespace kb::ocr {

namespace {

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) ||   // radicals, CJK punctuation, kana, CJK ideographs
         (c >= 0xAC00 && c <= 0xD7AF) ||   // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||   // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||   // CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||   // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);   // extension planes
}

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == 0x3000; }

// The crop as Tesseract reads lines best: grey, at least 40 pixels high, with a white
// margin of a third of its height so the first and last glyphs do not touch the edge.
cv::Mat prepare(const cv::Mat& crop) {
  cv::Mat grey;
  if (crop.channels() == 3) {
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
  } else if (crop.channels() == 4) {
    cv::cvtColor(crop, grey, cv::COLOR_BGRA2GRAY);
  } else {
    grey = crop;
  }
  if (grey.rows < 40) {
    const double f = 48.0 / grey.rows;
    cv::resize(grey, grey, cv::Size(std::max(1, static_cast<int>(grey.cols * f)), 48), 0, 0, cv::INTER_CUBIC);
  }
  const int pad = std::max(4, grey.rows / 3);
  cv::Mat out;
  cv::copyMakeBorder(grey, out, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(255));
  return out;
}

}  // namespace

std::string languages_for(const std::string& kb_lang) {
  return core::starts_with_ci(kb_lang, "en") ? "eng+chi_tra" : "chi_tra+eng";
}

fs::path default_tessdata() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix && *prefix) return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<fs::path> language_files(const fs::path& tessdata, const std::string& languages) {
  std::vector<fs::path> out;
  for (const auto& lang : core::split(languages, "+")) {
    if (!lang.empty()) out.push_back(tessdata / (lang + ".traineddata"));
  }
  return out;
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

LineReader::LineReader(fs::path tessdata, std::string languages, int threads)
    : tessdata_(std::move(tessdata)), languages_(std::move(languages)), threads_(std::max(1, threads)) {
  // Tesseract's LSTM forks an OpenMP team for every time step of a line; beside our own
  // threads (one per line) the spinning teams only fight over the cores, badly so on a
  // busy machine. With no active levels every such region runs on its calling thread.
  // The setting is process-wide; nothing else here uses OpenMP.
  static std::once_flag serial;
  std::call_once(serial, [] { omp_set_max_active_levels(0); });
  for (const auto& file : language_files(tessdata_, languages_)) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw EngineLoadError("Tesseract language data not found: " + file.string());
  }
  // The first API object is loaded here, on a thread of its own for the same reason as
  // in read(), so a language Tesseract cannot load fails the engine at once.
  std::exception_ptr failure;
  std::thread([&] {
    try {
      give_back(open());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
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

std::unique_ptr<tesseract::TessBaseAPI> LineReader::take() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      auto api = std::move(pool_.back());
      pool_.pop_back();
      return api;
    }
  }
  return open();
}

void LineReader::give_back(std::unique_ptr<tesseract::TessBaseAPI> api) const {
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(api));
}

std::vector<std::pair<std::string, float>> LineReader::read(const std::vector<cv::Mat>& crops) const {
  std::vector<std::pair<std::string, float>> results(crops.size(), {"", 0.0f});
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    try {
      auto api = take();
      for (size_t i = next++; i < crops.size(); i = next++) {
        if (crops[i].empty()) continue;
        const cv::Mat img = prepare(crops[i]);
        api->SetImage(img.data, img.cols, img.rows, 1, static_cast<int>(img.step));
        api->SetSourceResolution(300);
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

}  // namespace kb::ocr
