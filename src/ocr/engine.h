// The text-recognition engine: finds text boxes on a page image and reads their text.
//
// Detection runs a DB text-detection model over the image (longest side limited, both
// sides multiples of 32), binarises the probability map, turns contours into minimum-area
// rectangles, scores and filters them, expands each box by area x ratio / perimeter (the
// installed polygon provider) with a Clipper round offset, and sorts the boxes into
// reading order. Recognition crops each box with a perspective warp (turned upright when
// the crop is tall), scales it to height 48, runs the CTC recognition model in batches of
// similar aspect ratio and decodes greedily with the dictionary.
//
// The dictionary lies beside the recognition model: "<model stem>.txt", else
// "ppocr_keys_v1.txt". Loading checks that the recognition output has one class per
// dictionary entry plus the blank and the space, so a mismatched set fails at load.
//
// With the default "tesseract" recogniser none of this runs: Tesseract's LSTM reads the
// whole page with its own layout analysis (line_reader.h). Where the languages name one
// Chinese script and the other's data is installed, a page is laid out with the model of
// the script it is likely printed in, and its widest lines are read with the other model
// before it is recognised (other_script_first, reading_kept); where those leave its script
// open, it is read in both and the reading in the script the page is printed in is kept
// (printed_simplified), so a Simplified document in a Traditional knowledge base keeps its
// Simplified text and a Traditional one its Traditional text. Each page takes one core
// (Tesseract's own parallel loops stay off); in a Simplified knowledge base a page read
// while the engine reads no other reads its two scripts at once, on two.
//
// Whole pages are read with the Chinese models alone and the Latin runs of their readings
// (latin_runs) read again with the Latin model of the languages (English), so Latin letters
// and digits are read with a Latin model and Chinese with a Chinese one whatever the
// knowledge base's language.
//
// A knowledge base whose first language is not Chinese (English: "eng+chi_tra") reads a
// page with that language alone first, and so does a Chinese one for a document whose pages
// read so far mostly told no script; the reading is kept unless enough of its lines were
// read unsurely to hold Chinese text (latin_reading_kept), and its few unsure lines are read
// again with the Chinese models, each kept in its script. A page not kept is read as above,
// and so are the pages of a document whose pages read so far mostly told a script. A page
// of a Chinese knowledge base whose sample (the lines its script is judged on) the other
// Chinese model read as Latin text alone is read with the Latin model first as well
// (latin_text_alone, latin_line_doubtful).
//
// The pages of one document are mostly printed in one script. Given the document's
// DocumentScript, a page of a document whose pages read so far were mostly Simplified is
// laid out with the Simplified model first; its script is judged like any other page's, so
// a Traditional page of such a document keeps its script.
//
// An Engine is immutable once built and re-entrant: several threads may call run() on one
// engine at once (ONNX Runtime sessions allow concurrent Run calls).
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/model_files.h"

namespace kb::ocr {

namespace fs = std::filesystem;

// The model types the engine is created with; the files are
// "PP-OCRv6_det_<det_model_type>.onnx" and "PP-OCRv6_rec_<rec_model_type>.onnx" in
// models_dir.
struct EngineParams {
  std::string det_model_type = "small";
  std::string rec_model_type = "small";
  fs::path models_dir;
  // Tesseract languages in order of preference, and their data folder (empty: Tesseract's
  // usual one, see default_tessdata()).
  std::string languages = "chi_tra";
  fs::path tessdata;
};

// Thresholds and sizes; the defaults are the usual ones of these models.
struct EngineOptions {
  int limit_side_len = 960;     // longest side of the detection input
  float det_thresh = 0.3f;      // binarisation of the probability map
  float box_thresh = 0.6f;      // minimum mean probability inside a box
  float unclip_ratio = 1.5f;    // box expansion
  int max_candidates = 1000;
  int min_size = 3;             // shortest side of a box, in map pixels
  int rec_height = 48;
  int rec_min_width = 320;
  int rec_batch = 6;
  float drop_score = 0.5f;      // lines read with a lower confidence are left out (ppocr)
  float tess_drop_score = 0.1f; // the same for Tesseract's line confidence on detected lines
  int threads = 0;              // 0: up to four of the cores this process may use
  int pages_at_once = 1;        // pages the engine is loaded to read at once (see prepare)
  std::string recogniser = "tesseract";  // or "tesseract-lines", "ppocr"
};

using Quad = std::array<cv::Point2f, 4>;  // top-left, top-right, bottom-right, bottom-left

struct TextLine {
  std::string text;
  float confidence = 0;
  Quad box;
};

// The engine or its models could not be loaded.
class EngineLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the pages of one document read so far tell of the script its next pages are
// printed in: how many were found Simplified and how many Traditional. Safe to share
// between the threads that read the document's pages.
class DocumentScript {
 public:
  // Whether more of the pages read so far were Simplified than Traditional.
  bool mostly_simplified() const { return simplified_ > traditional_; }
  // Whether more of the pages read so far held too few Chinese characters to tell their
  // script (English pages) than told it.
  bool mostly_without_script() const { return without_script_ > simplified_ + traditional_; }
  // Whether more of them told their script than did not.
  bool mostly_with_script() const { return simplified_ + traditional_ > without_script_; }
  void add_page(bool simplified) { ++(simplified ? simplified_ : traditional_); }
  void add_page_without_script() { ++without_script_; }

 private:
  std::atomic<int> simplified_{0};
  std::atomic<int> traditional_{0};
  std::atomic<int> without_script_{0};
};

class LineReader;

class Engine {
 public:
  // Throws EngineLoadError when a model file or the dictionary is missing or unreadable,
  // or the recognition model does not fit the dictionary.
  explicit Engine(const EngineParams& params, const EngineOptions& options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Text lines of an 8-bit image (grey, BGR or BGRA) in reading order; with
  // `document`, the page is one of that document's (see DocumentScript), and its script is
  // added to it. `dpi` is the resolution the page was scanned or rendered at, 0 when
  // unknown (Tesseract then assumes 70). Throws std::invalid_argument for other pixel
  // formats.
  std::vector<TextLine> run(const cv::Mat& bgr, DocumentScript* document = nullptr, int dpi = 0) const;
  // Makes ready what reading `pages` pages at once needs, as the constructor does for
  // EngineOptions::pages_at_once: with the "tesseract" recogniser, a loaded model for each
  // page, and for the other script's sample readings one for every three pages (a sample is
  // a few lines, read in less time than a load takes: the pages share those), all loaded
  // side by side now rather than each on a reading thread when its first page comes. Throws
  // EngineLoadError when a model cannot be loaded.
  void prepare(int pages) const;
  // Text lines of an image file; throws std::runtime_error when it cannot be read.
  std::vector<TextLine> run_file(const fs::path& image, DocumentScript* document = nullptr, int dpi = 0) const;

  // The steps of run(), for callers that need one of them.
  // detect() needs the detection model: not with the "tesseract" recogniser.
  std::vector<Quad> detect(const cv::Mat& bgr) const;
  std::vector<std::pair<std::string, float>> recognise(const std::vector<cv::Mat>& crops) const;

  const EngineParams& params() const { return params_; }
  const EngineOptions& options() const { return options_; }
  size_t dictionary_size() const;  // 0 when the set's recognition model is not used
  // The files this engine reads: the detection model (not for "tesseract", which finds
  // lines itself), then the recognition model or the Tesseract language files.
  std::vector<fs::path> files() const;
  std::string languages() const;  // Tesseract languages, empty for ppocr

 private:
  // A page read by Tesseract in the languages given; where those name one Chinese script
  // and the other's data is installed, read in both and kept in the one it is printed in.
  std::vector<TextLine> read_page_in_its_script(const cv::Mat& bgr, DocumentScript* document, int dpi) const;
  // The page read with the Latin reader given (the knowledge base's languages other than
  // Chinese), its unsure lines read again with the Chinese models; nothing when the reading
  // is not kept (latin_reading_kept). With `latin_sampled`, the page's sample read as Latin
  // text alone, and only doubtful lines count (latin_line_doubtful).
  std::optional<std::vector<TextLine>> read_latin_first(const LineReader& latin, const cv::Mat& bgr, int dpi,
                                                        bool latin_sampled = false) const;
  // The reading of a page that a Traditional knowledge base keeps: its script judged on a
  // sample of its lines, the page laid out first with the likely script's model.
  struct Kept;
  Kept read_judged(const cv::Mat& bgr, bool simplified_likely, bool chinese_likely, int dpi) const;
  // Both readings of a page whose first language is the Simplified script, kept in the
  // one it is printed in (Traditional unless clearly Simplified).
  std::vector<TextLine> read_page_in_both_scripts(const cv::Mat& bgr, bool two_at_once, int dpi) const;

  struct Impl;
  EngineParams params_;
  EngineOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The pieces of the pipeline, free of the models.

// Dictionary entries, one per line (line ends removed); throws EngineLoadError.
std::vector<std::string> load_dictionary(const fs::path& path);
// Greedy CTC decoding of one line: probs is T x C, class 0 the blank, classes 1..N the
// dictionary, N+1 the space. Returns the text and the mean probability of its characters.
std::pair<std::string, float> ctc_greedy_decode(const float* probs, int steps, int classes,
                                                const std::vector<std::string>& dictionary);
// Boxes of a probability map (CV_32F) scaled to an image of the given size.
std::vector<Quad> db_boxes(const cv::Mat& prob, cv::Size image_size, const EngineOptions& options);
// Expands a box outwards by area x ratio / perimeter; empty when the offset fails.
std::vector<cv::Point2f> unclip(const std::vector<cv::Point2f>& box, float ratio);
// Top-to-bottom, then left-to-right for boxes whose tops lie within 10 pixels.
void sort_reading_order(std::vector<Quad>& boxes);
// The upright crop of one box.
cv::Mat crop_box(const cv::Mat& bgr, const Quad& box);
// A box as the integer rectangle from its top-left to its bottom-right corner, and a
// rectangle as a box.
cv::Rect rect_of(const Quad& box);
Quad quad_of(const cv::Rect& rect);
// Joins lines whose boxes share a row (they overlap by half the lower box's height and lie
// less than two line heights apart) into one line, left to right; the box is their union.
std::vector<TextLine> merge_rows(std::vector<TextLine> lines);

}  // namespace kb::ocr
