// The Latin runs of a line a Chinese model read: which of its glyphs are Latin text, and
// their reading again with a Latin model (see LineReader::read_latin_with).
//
// Thread-safety: every function is safe to call from any thread; read_latin_runs_again
// takes the Latin reader's API objects from its pool.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/line_reader.h"

namespace tesseract {
class TessBaseAPI;
}

namespace kb::ocr {

// A glyph of a line as a model read it: its text, its box on the page, and whether it
// begins a word.
struct Glyph {
  std::string text;
  cv::Rect box;
  bool word_start = false;
};

// The runs of a line read by a Chinese model that are Latin text (model numbers, units,
// English words): glyph ranges [first, last] that hold at least two Latin letters or digits
// and run on over ASCII punctuation and over ideographs narrower than three quarters of the
// line's height (a Chinese model reads a Latin letter as an ideograph now and then, "了" for
// "T", while the ideographs of Chinese text are about as wide as the line is high); at
// either end only such glyphs as belong to the word of the letter next to them. A Chinese model reads Latin text less well than a Latin model: it joins
// words and turns letters and digits into others ("ZT-4590" for "ZT-450", "1s" for "is"),
// so these runs are read again with the Latin model (see LineReader::read_latin_with).
std::vector<std::pair<size_t, size_t>> latin_runs(const std::vector<Glyph>& glyphs, int line_height);
// The text of a line whose runs were read again: the line's text as read, the stretch of
// each run's glyphs in it replaced by the run's new reading (a reading that is empty leaves
// its run as it was); the text as it is where the glyphs do not make it up.
std::string line_with_runs(const std::string& text, const std::vector<Glyph>& glyphs,
                           const std::vector<std::pair<size_t, size_t>>& runs, const std::vector<std::string>& readings);
// Whether a Latin model's new reading of a run takes its place: it holds no CJK character,
// was read with a confidence of 0.5 or more, and holds at least half as many letters and
// digits as the run has glyphs (a crop read as a stray mark or two does not).
bool latin_reading_replaces(const std::string& reading, float confidence, size_t run_glyphs);

// A run's new reading without the marks a Latin model makes of the edges of the glyphs
// beside the run ("ZT-450 |" for "ZT-450" before a comma, "(forward" for "forward" after a
// bracket, "SSH!" before an ideograph): at either end where the run's own glyph there (`first`,
// `last`) is a letter or digit, what stands before the first letter or digit, or after the
// last, goes.
std::string within_the_run(const std::string& reading, const std::string& first, const std::string& last);

// The words of a run's new reading that stand on the run: those whose middle lies between
// `left` and `right`, the left edge of the run's first glyph and the right edge of its last.
// A run is read with a margin that takes in the edges of the glyphs beside it, which a Latin
// model reads as letters or marks of their own ("SOCKS4 fe" for "SOCKS4" before an
// ideograph, "5 root A" for "root" between two). Their texts joined by blanks; empty when
// none does.
std::string words_on_the_run(const std::vector<Word>& words, int left, int right);
// The mean confidence of a piece's words (0 without words): how sure the Latin model was of
// the piece as a whole, the edges beside the run included.
float mean_confidence(const std::vector<Word>& words);

// Reads the Latin runs of a Chinese reading's lines again with `latin`, a reader of Latin
// languages, and puts the readings that replace them into `lines` (their texts tidied);
// `api` holds the recognised page, `pixels` its picture as given to it. Returns, per line,
// whether it changed.
std::vector<bool> read_latin_runs_again(tesseract::TessBaseAPI& api, const cv::Mat& pixels, const LineReader& latin,
                                        int dpi, std::vector<TextLine>& lines);

}  // namespace kb::ocr
