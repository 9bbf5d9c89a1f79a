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

#include <condition_variable>
#include <filesystem>
#include <functional>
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

// A word as recognised: its text, its confidence (0..1) and its box on the page.
struct Word {
  std::string text;
  float confidence = 0;
  cv::Rect box;
};

// Whether a code point is CJK (radicals, punctuation, kana, ideographs, Hangul, full-width
// forms), and whether it is an ideograph.
bool is_cjk(char32_t c);
bool is_ideograph(char32_t c);

// A line as recognised, blanks tidied: runs of white space become one blank, the ends are
// trimmed, and a blank between two CJK characters is dropped (CJK text has no word
// spaces, while Latin words keep theirs).
std::string tidy_spaces(const std::string& text);

// Punctuation that Tesseract gives in its ASCII form inside CJK text turned to the
// full-width form CJK text writes: a comma, colon, semicolon, question or exclamation mark
// or closing bracket right after a CJK character, an opening bracket right before one.
std::string cjk_punctuation(const std::string& text);

// A dash between Latin words that a Chinese model gave as the ideograph 一 (one), which it
// resembles, turned back into the em dash: a 一 with a blank on either side whose nearest
// characters on both sides are no CJK characters ("verbatim 一 no"). Within Chinese text, or
// at either end of a line, 一 stays.
std::string latin_dashes(const std::string& text);
// A line's text as Tesseract gave it, tidied: blanks (tidy_spaces), punctuation next to CJK
// text (cjk_punctuation) and dashes between Latin words (latin_dashes).
std::string tidy_line(const char* text);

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

// A page of a knowledge base that reads both Chinese scripts is laid out with the model of
// the script it is likely printed in, and a sample of its lines (script_sample_lines) read
// with the other model, each line alone, before the page is recognised. The decisions
// below rest on how sure each model was of its own script's characters (measured on drawn
// and degraded pages at their true resolution).

// Whether the other model's reading of the sample says, before the page is read, that the
// page is printed in the other script, so that it is read with that model first. The
// Simplified model's confidence on the sample was 0.9897 at most on Traditional and mixed
// pages and 0.9905 or more on most Simplified ones; the Traditional model's 0.9909 at most
// on Simplified pages with more than 10 such characters. Only a sample of 8 such characters
// or more tells. A page sent the wrong way is only read once more, not misread: the reading
// is checked with reading_kept all the same.
bool other_script_first(const PageScript& other_sample, bool other_is_simplified);

// Whether a page's reading is kept without reading it with the other model too: the model
// that read the page was, on the sample's lines, surer of its own script's characters than
// the other model reading them alone, by 0.001 or more, and the two found comparable
// numbers of them (at least 0.8 times as many; lines of a skewed page whose boxes take in
// parts of their neighbours read otherwise). The other model's lead there (its confidence
// less the reading's) was -0.0029 or less on every Traditional page read with the
// Traditional model and 0.0006 or more on Simplified ones; with the Simplified model reading,
// -0.0015 or less on Simplified pages and 0.0042 or more on Traditional ones. A reading not
// kept has the page read with the other model too and its script judged over the whole page
// (printed_simplified).
bool reading_kept(const PageScript& read_sample, const PageScript& other_sample);

// What the sample says when both models read its lines alone, asked where a reading was not
// kept: the Simplified model's lead there was -0.005 or less on Traditional and mixed pages
// but two (-0.0024 and 0.0004) and 0.0017 or more on every Simplified page. A lead of 0.0012
// or more says Simplified, one of -0.004 or less Traditional; between them, or with counts
// that are not comparable (0.8), the sample leaves the script open and the whole page tells
// (printed_simplified).
enum class SampledScript { traditional, simplified, open };
SampledScript judge_samples(const PageScript& traditional, const PageScript& simplified);

// What a sample with few characters of a script alone (fewer than 8 in either reading)
// says: Simplified only by a clear lead of the Simplified model (0.01; a sparse Simplified
// page read in Traditional lost 0.03), else Traditional. Such a page is not judged over its
// whole reading either: on a mixed page with ten such characters the Simplified model came
// out the surer.
bool few_say_simplified(const PageScript& traditional, const PageScript& simplified);

// Whether a sample found enough characters of its model's script alone (5) to judge by. A
// page whose sample holds fewer is read in the knowledge base's own script: with so few
// characters that the scripts write otherwise it reads nearly the same in either.
bool sample_tells_script(const PageScript& sample);

// The lines of a page its script is judged on: up to `count` of the widest lines of ordinary
// height (0.6 to 1.6 times the median line height, so that headings, pictures and slivers
// stay out), in page order.
std::vector<cv::Rect> script_sample_lines(const std::vector<cv::Rect>& lines, size_t count);

// How many Latin letters and digits, and how many ideographs, some lines were read as.
struct LetterCounts {
  int latin = 0;
  int ideographs = 0;
};
// Adds those of a text.
void count_letters(const std::string& text, LetterCounts& counts);
// Whether lines a Chinese model read hold Latin text alone: 20 Latin letters or digits or
// more, and no more than one ideograph for every 20 of them (a Chinese model reads a Latin
// letter as an ideograph now and then, "了" for "T"). The sample of a page's lines its
// script is judged on says so of an English page, which is then read with the Latin model
// first (see engine.h) rather than with the Chinese one and each Latin run again.
bool latin_text_alone(const LetterCounts& counts);

// Whether a reading found enough characters of its model's script alone (10) to tell which
// script the page is printed in.
bool tells_script(const PageScript& reading);

// A page of a knowledge base whose first language is not Chinese is read with its other
// languages alone first (latin_languages in model_files.h), which read a page without
// Chinese text as the whole list does in a fraction of the time. Those models read Chinese
// text as letters they are unsure of: a line read with a confidence below 0.75 is unsure. On
// drawn and degraded English pages at most 2 lines of a page were (of 10 and of 32), on pages
// of Chinese with English words at least 4 of 10 and 10 of 32. A line of Chinese text may
// also be read as a few letters it is sure of ("BROAN , AKA PRB." for a Simplified line):
// its characters then stand far wider apart than Latin ones, so a line of three characters
// or more whose width is more than 0.8 of its height per character (blanks aside; Latin
// print takes about half) is unsure too.
bool latin_line_unsure(const TextLine& line);
// Whether the first reading is kept: fewer than 3 of its lines, or fewer than a tenth of
// them, are unsure. Else the page is read as any other (its script judged, see engine.h).
bool latin_reading_kept(size_t unsure_lines, size_t lines);
// The same for a page whose sample read as Latin text alone (latin_text_alone), where
// scanning faults rather than Chinese text make lines unsure: a line is doubtful when read
// with a confidence below 0.35 or spaced like ideographs (the English model read the lines
// of degraded Traditional and Simplified pages at a median 0.24, three in four of them below
// 0.35; those of degraded English pages at a median 0.51 to 0.93, at most 6 of 40 below
// 0.35), and the reading is kept while fewer than a third of its lines are.
bool latin_line_doubtful(const TextLine& line);
bool latin_sampled_reading_kept(size_t doubtful_lines, size_t lines);
// Whether a doubtful line of such a page, read again alone with the Chinese model, takes
// that reading: as chinese_reading_replaces, and read with a confidence of 0.6 or more as
// mostly CJK characters (half of its characters or more, blanks aside). A Chinese model
// reads a blurred or speckled English line as Latin letters among a few ideographs it is
// unsure of, where a line of Chinese text reads as Chinese surely.
bool chinese_reading_replaces_doubtful(const TextLine& latin, const TextLine& again);
// Whether a kept reading's unsure line, read again alone with all the languages, takes that
// reading: it holds an ideograph and was read with more confidence, or its first reading's
// characters stand as wide apart as ideographs (see latin_line_unsure).
bool chinese_reading_replaces(const TextLine& latin, const TextLine& again);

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

class LineReader;

// A page whose layout one reader's model analysed and that is not yet recognised
// (LineReader::lay_out_here): the boxes of its text lines are known, so a sample of them
// can be read before the page is. Holds one of the reader's API objects until it ends.
class LaidOutPage {
 public:
  LaidOutPage(LaidOutPage&&) noexcept;
  LaidOutPage& operator=(LaidOutPage&&) = delete;
  ~LaidOutPage();

  // The text lines page layout found, in its reading order.
  const std::vector<cv::Rect>& lines() const { return lines_; }
  // The angle layout found the lines to lie at, in radians (Tesseract's deskew angle: the
  // median of its lines'), 0 for a page without lines. On a page skewed by half a degree or
  // more the boxes of its lines take in parts of their neighbours, unless a line read alone
  // is turned level first (see LineReader::read_lines_here).
  float skew() const { return skew_; }
  // Recognises the page with that layout, as LineReader::read_page_here does; once.
  std::vector<TextLine> read(const PageFacts& facts = PageFacts());

 private:
  friend class LineReader;
  LaidOutPage(const LineReader& reader, std::unique_ptr<tesseract::TessBaseAPI> api, cv::Mat pixels, int dpi);
  const LineReader* reader_;
  int dpi_;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  cv::Mat pixels_;  // what api_ holds, as Tesseract was given it
  std::vector<cv::Rect> lines_;
  float skew_ = 0;
};

class LineReader {
 public:
  // Loads `loaded` API objects side by side (see prepare), at least one. Throws
  // EngineLoadError when a language's data is missing or Tesseract cannot load it.
  LineReader(fs::path tessdata, std::string languages, int threads, size_t loaded = 1);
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
  // thread's OpenMP settings allow. `dpi` is the resolution the page was scanned or
  // rendered at, 0 when unknown.
  std::vector<TextLine> read_page_here(const cv::Mat& image, const PageFacts& facts = PageFacts(), int dpi = 0) const;
  // How sure the model is of the ideographs of its own script on the given lines of a page,
  // each read as a single line, on the calling thread. With the `skew` of a skewed page
  // (LaidOutPage::skew), each line is turned level first and read without the parts of its
  // neighbours its box takes in.
  // With `letters`, also how many Latin letters and digits and how many ideographs the
  // lines were read as.
  PageScript read_lines_here(const cv::Mat& image, const std::vector<cv::Rect>& lines, int dpi = 0,
                             float skew = 0, LetterCounts* letters = nullptr) const;
  // The given lines of a page, each read alone as a single line over its box (with the
  // margin a sample line has), on the calling thread: their texts tidied as a page's lines
  // are, their confidences, and the boxes given, in their order; with `scripts`, also how
  // sure the model was of its own script's ideographs on each.
  std::vector<TextLine> read_boxes_here(const cv::Mat& image, const std::vector<cv::Rect>& boxes, int dpi = 0,
                                        std::vector<PageScript>* scripts = nullptr) const;
  // Pieces of lines, each read alone as a single line: only the pixels inside each box, with
  // a white margin, so the glyphs beside a piece stay out of its reading. The words read on
  // each piece, in its order, with their boxes on the page (a piece that cannot be read
  // has none).
  std::vector<std::vector<Word>> read_pieces_here(const cv::Mat& image, const std::vector<cv::Rect>& boxes,
                                                  int dpi = 0) const;
  // Pages this reader reads have their Latin runs (latin_runs) read again with `latin`, a
  // reader of Latin languages, where its reading replaces them (latin_reading_replaces).
  // Set before the reader reads its first page; `latin` outlives it.
  void read_latin_with(const LineReader* latin) { latin_ = latin; }
  // The page's layout analysed with this reader's model, on the calling thread; the page
  // is read with LaidOutPage::read.
  LaidOutPage lay_out_here(const cv::Mat& image, int dpi = 0) const;

  // Loads API objects, all at once on threads of their own, until `count` are loaded (idle
  // or in use); a load takes a quarter of a second or more, and callers that know how many
  // pages they will read at once load them side by side before reading rather than each on
  // its own reading thread. Throws EngineLoadError like the constructor.
  void prepare(size_t count) const;
  // How many API objects a brief reading (read_lines_here) may load at most: beyond that it
  // waits for one in use to come back, since its own few lines take less time than a load.
  // 0 (the default) never waits.
  void set_brief_limit(size_t count) const;

  // API objects loaded so far, idle or in use.
  size_t loaded() const;

  const std::string& languages() const { return languages_; }
  const fs::path& tessdata() const { return tessdata_; }

 private:
  friend class LaidOutPage;
  // An API object from the pool, else a new one; with `brief`, one that comes back when
  // the brief limit is reached.
  std::unique_ptr<tesseract::TessBaseAPI> take(bool brief = false) const;
  void give_back(std::unique_ptr<tesseract::TessBaseAPI> api) const;
  std::unique_ptr<tesseract::TessBaseAPI> open() const;
  // Reads each box alone as a single line, its pixels given to Tesseract by `set_pixels`
  // (false: nothing to read there).
  using SetPixels = std::function<bool(tesseract::TessBaseAPI&, const cv::Mat&, const cv::Rect&, int)>;
  std::vector<TextLine> read_each_here(const cv::Mat& image, const std::vector<cv::Rect>& boxes, int dpi,
                                       const SetPixels& set_pixels, std::vector<PageScript>* scripts = nullptr) const;

  fs::path tessdata_;
  std::string languages_;
  int threads_;
  const LineReader* latin_ = nullptr;  // see read_latin_with

  mutable std::mutex pool_mutex_;
  mutable std::condition_variable given_back_;                          // signalled by give_back
  mutable std::vector<std::unique_ptr<tesseract::TessBaseAPI>> pool_;  // guarded by pool_mutex_
  mutable size_t loaded_ = 0;       // API objects loaded, idle or in use; guarded by pool_mutex_
  mutable size_t brief_limit_ = 0;  // guarded by pool_mutex_
};

}  // namespace kb::ocr
