// Recognition with Tesseract's LSTM models in the languages of the knowledge base: a whole
// page with Tesseract's own layout analysis, or cropped text lines with page segmentation
// "single line".
//
// Tesseract's API objects are not re-entrant, so the reader keeps a pool of them: every
// thread that reads takes one for itself and gives it back when done. A call to read()
// spreads its lines over up to `threads` threads of its own,
// which end with the call; the API objects (the loaded models) live as long as the
// reader.
//
// Thread-safety: read() may be called from several threads at once; the pool is guarded
// by its mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/model_files.h"

namespace tesseract {
class TessBaseAPI;
}

namespace kb::ocr {

namespace fs = std::filesystem;

struct TextLine;

// A line as recognised, blanks tidied: runs of white space become one blank, the ends are
// trimmed, and a blank between two CJK characters is dropped (CJK text has no word
// spaces, while Latin words keep theirs).
std::string tidy_spaces(const std::string& text);

// Punctuation that Tesseract gives in its ASCII form inside CJK text turned to the
// full-width form CJK text writes: a comma, colon, semicolon, question or exclamation mark
// or closing bracket right after a CJK character, an opening bracket right before one.
std::string cjk_punctuation(const std::string& text);

// How sure a Chinese model was of the ideographs of its own script it read on a page
// (those the other script writes otherwise: 體 for the Traditional model, 体 for the
// Simplified one): their mean confidence (0..1), and how many there were.
struct PageScript {
  double confidence = 0;
  int ideographs = 0;
};

// Whether a page read with both Chinese models is printed in Simplified characters. Each
// model reads the other script's glyphs too, turning most of them into its own forms with
// high confidence, but it is less sure of the forms it made than of those it saw: the
// Traditional model's lead on its own script's characters was 0.002 to 0.096 on
// Traditional and mixed pages and -0.030 to 0.001 on Simplified ones (measured on drawn
// and degraded pages). A page counts as Simplified only when the Simplified model is the
// surer by 0.001 or more, so a page that leaves it open keeps Traditional text, the safer
// mistake in a Traditional knowledge base; a page with fewer than 10 such characters in
// either reading counts as Traditional.
bool printed_simplified(const PageScript& traditional, const PageScript& simplified);

// Whether a page read with the Traditional model is worth reading with the Simplified one
// too, judged on a sample: the few lines in which the Traditional reading found the most
// characters of its script alone, read again each as a single line with the Simplified
// model. It is when the Simplified model was at most 0.005 less sure of its own script's
// characters there than the Traditional one. On drawn and degraded pages that lead was
// -0.0023 or more on every Simplified page and -0.0059 or less on all Traditional and mixed
// pages but a sparse shrunken one; a page let through is then judged whole by
// printed_simplified, so a needless second reading costs time, not text. A page whose
// reading holds fewer than 10 characters of the Traditional script alone, or whose sample
// holds none, is not read again.
bool worth_reading_simplified(const PageScript& traditional_page, const PageScript& traditional_sample,
                              const PageScript& simplified_sample);

// Whether a page read with the Simplified model first (in a document whose earlier pages
// were printed so) may keep that reading without one with the Traditional model. Only when
// the Simplified model was sure of its own script's characters over the page (0.989 or
// more) and on the sample as sure as the Traditional model reading the sample's lines
// again, which found about as many characters of its own script there (at least 0.8 times
// as many, or the other way round; on a rotated page the lines' boxes take in parts of
// their neighbours). On drawn and degraded pages the Simplified model's confidence over a
// Traditional or mixed page was 0.988 at most, while on 15 of 20 Simplified pages both held;
// the others, and every page with fewer than 10 such characters, are read in Traditional too
// and judged by printed_simplified, so a Traditional page keeps its script whatever the
// document's earlier pages were.
bool surely_simplified(const PageScript& simplified_page, const PageScript& simplified_sample,
                       const PageScript& traditional_sample);

// Whether a reading found enough characters of its model's script alone (10) to tell which
// script the page is printed in.
bool tells_script(const PageScript& reading);

// How sure a reading was of the ideographs of its own script on one line.
struct LineScript {
  cv::Rect box;
  PageScript script;
};

// What a page reading tells beside its lines: how sure the model was of its ideographs,
// over the page and line by line. Null members are not asked for.
struct PageFacts {
  explicit PageFacts(PageScript* page_script = nullptr, std::vector<LineScript>* line_scripts = nullptr)
      : script(page_script), lines(line_scripts) {}
  PageScript* script;
  std::vector<LineScript>* lines;
};

class LineReader {
 public:
  // Throws EngineLoadError when a language's data is missing or Tesseract cannot load it.
  LineReader(fs::path tessdata, std::string languages, int threads);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Text and confidence (0..1) of each crop (8-bit BGR or grey), in the crops' order; an
  // empty crop reads as ("", 0).
  std::vector<std::pair<std::string, float>> read(const std::vector<cv::Mat>& crops) const;

  // The lines of a whole page (8-bit BGR or grey) found and read by Tesseract's own page
  // layout analysis, in its reading order, with their boxes and confidences; a line whose
  // box left out ink beside its ends (a first glyph, the rest of a last one) is read again
  // as a single line over the widened box. With `script`, also how sure the model was of
  // the page's ideographs.
  std::vector<TextLine> read_page(const cv::Mat& image, PageScript* script = nullptr) const;
  // read_page on the calling thread; Tesseract's parallel loops use the threads this
  // thread's OpenMP settings allow.
  std::vector<TextLine> read_page_here(const cv::Mat& image, const PageFacts& facts = PageFacts()) const;
  // How sure the model is of the ideographs of its own script on the given lines of a page,
  // each read as a single line, on the calling thread.
  PageScript read_lines_here(const cv::Mat& image, const std::vector<cv::Rect>& lines) const;

  const std::string& languages() const { return languages_; }
  const fs::path& tessdata() const { return tessdata_; }

 private:
  std::unique_ptr<tesseract::TessBaseAPI> take() const;
  void give_back(std::unique_ptr<tesseract::TessBaseAPI> api) const;
  std::unique_ptr<tesseract::TessBaseAPI> open() const;

  fs::path tessdata_;
  std::string languages_;
  int threads_;

  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<tesseract::TessBaseAPI>> pool_;  // guarded by pool_mutex_
};

}  // namespace kb::ocr
