/*
 * Finds the stretches of Latin letters and digits in lines a Chinese model has read, has a Latin
 * reader read their part of the picture again, and puts the accepted readings back into the line's
 * text. Glyph indices tie the steps together: a run is an inclusive pair of them, which gives both
 * the picture piece to read and the bytes to replace. A new reading is cut to its run and then
 * judged; a rejected one leaves the first reading in place. No state is kept between calls, but
 * the Tesseract object must still hold the recognised page.
 */
#include "ocr/latin_runs.h"

#include <algorithm>
#include <optional>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "core/text.h"
#include "ocr/engine.h"

namespace kb::ocr {

namespace {

bool is_latin_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_mark(char32_t c) { return c > U' ' && c < 0x7F && !is_latin_alnum(c); }

// Only latin glyphs count towards a run; joins may stand inside one or at its ends, and other ends
// the stretch.
enum class GlyphKind { latin, joins, other };

bool starts_cjk(const Glyph& g) {
  const std::u32string u = core::to_u32(g.text);
  return !u.empty() && is_cjk(u[0]);
}

GlyphKind kind_of(const Glyph& g, int line_height) {
  const std::u32string u = core::to_u32(g.text);
  if (u.empty()) return GlyphKind::other;
  if (std::all_of(u.begin(), u.end(), is_latin_alnum)) return GlyphKind::latin;
  if (std::all_of(u.begin(), u.end(), is_ascii_mark)) return GlyphKind::joins;
  // An ideograph narrower than three quarters of the line height may be a misread Latin letter, so
  // it does not break a run: at height 40, width 29 joins and width 30 does not.
  if (u.size() == 1 && is_ideograph(u[0]) && g.box.width * 4 < line_height * 3) return GlyphKind::joins;
  return GlyphKind::other;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> latin_runs(const std::vector<Glyph>& glyphs, int line_height) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t i = 0;
  while (i < glyphs.size()) {
    if (kind_of(glyphs[i], line_height) == GlyphKind::other) {
      ++i;
      continue;
    }
    // A stretch of Latin and joining glyphs, cut to its first and last Latin one.
    size_t end = i;
    while (end < glyphs.size() && kind_of(glyphs[end], line_height) != GlyphKind::other) ++end;
    std::optional<size_t> first, last;
    size_t latin = 0;
    for (size_t k = i; k < end; ++k) {
      if (kind_of(glyphs[k], line_height) != GlyphKind::latin) continue;
      if (!first) first = k;
      last = k;
      ++latin;
    }
    // A single letter or digit is left as the Chinese model read it. In "(5A)" the two Latin
    // glyphs make a run, which the loops below widen to take in the brackets.
    if (latin >= 2) {
      // Marks that belong to the words at the run's ends ("months.", "(5A)") go with it,
      // unless Chinese text stands right beyond them: a mark between Latin and Chinese text
      // is Chinese punctuation ("ZT-450，額定"), which a Latin model misreads.
      size_t from = *first, to = *last;
      while (from > i && !glyphs[from].word_start && kind_of(glyphs[from - 1], line_height) == GlyphKind::joins) --from;
      // Chinese text beyond the marks gives up all the marks added on this side, not just the
      // outermost.
      if (from < *first && from > 0 && starts_cjk(glyphs[from - 1])) from = *first;
      while (to + 1 < end && !glyphs[to + 1].word_start && kind_of(glyphs[to + 1], line_height) == GlyphKind::joins) {
        ++to;
      }
      if (to > *last && to + 1 < glyphs.size() && starts_cjk(glyphs[to + 1])) to = *last;
      runs.emplace_back(from, to);
    }
    // Going on behind the whole stretch keeps the runs in ascending order and apart, which
    // line_with_runs needs to copy the text between them.
    i = end;
  }
  return runs;
}

std::string line_with_runs(const std::string& text, const std::vector<Glyph>& glyphs,
                           const std::vector<std::pair<size_t, size_t>>& runs, const std::vector<std::string>& readings) {
  // Where each glyph stands in the text: the glyphs follow one another in it, blanks apart.
  std::vector<std::pair<size_t, size_t>> at;  // byte ranges
  size_t cursor = 0;
  for (const Glyph& g : glyphs) {
    const size_t found = g.text.empty() ? std::string::npos : text.find(g.text, cursor);
    // A glyph not found in order means the byte positions can't be trusted, so the line is
    // returned unchanged.
    if (found == std::string::npos) return text;
    for (size_t k = cursor; k < found; ++k) {
      if (text[k] != ' ' && text[k] != '\n') return text;  // not the text these glyphs make
    }
    at.emplace_back(found, found + g.text.size());
    cursor = found + g.text.size();
  }
  std::string out;
  size_t from = 0;
  for (size_t r = 0; r < runs.size() && r < readings.size(); ++r) {
    if (readings[r].empty() || runs[r].second >= at.size()) continue;
    const size_t begin = at[runs[r].first].first, end = at[runs[r].second].second;
    // In "共l2件" the first glyph takes three bytes, so run (1, 2) covers bytes 3 to 5; the reading
    // "12" gives "共12件". Runs with an empty reading are passed over, and their text is copied with
    // the next piece or the tail.
    out += text.substr(from, begin - from) + readings[r];
    from = end;
  }
  return out + text.substr(from);
}

bool latin_reading_replaces(const std::string& reading, float confidence, size_t run_glyphs) {
  const std::u32string u = core::to_u32(reading);
  if (u.empty() || confidence < 0.5f || std::any_of(u.begin(), u.end(), is_cjk)) return false;
  const auto alnum = static_cast<size_t>(std::count_if(u.begin(), u.end(), is_latin_alnum));
  // At least half as many letters and digits as the run has glyphs: a run of 5 needs 3. This turns
  // down readings that lost most of the run or came back as marks.
  return alnum * 2 >= run_glyphs;
}

// The piece read is wider than the run, so marks from its surroundings can get in. They are cut
// only on a side where the run itself ends in a letter or digit: for the run "450", "-450,"
// becomes "450", while a run starting with "(" keeps its bracket.
std::string within_the_run(const std::string& reading, const std::string& first, const std::string& last) {
  const std::u32string u = core::to_u32(reading);
  const auto alnum = [](const std::string& glyph) {
    const std::u32string g = core::to_u32(glyph);
    return !g.empty() && std::all_of(g.begin(), g.end(), is_latin_alnum);
  };
  size_t from = 0, to = u.size();
  if (alnum(first)) {
    while (from < to && !is_latin_alnum(u[from])) ++from;
  }
  if (alnum(last)) {
    while (to > from && !is_latin_alnum(u[to - 1])) --to;
  }
  return core::to_utf8(u.substr(from, to - from));
}

std::string words_on_the_run(const std::vector<Word>& words, int left, int right) {
  std::string text;
  for (const Word& w : words) {
    const int middle = w.box.x + w.box.width / 2;
    // A word belongs to the run when its middle does: with the run at 100 to 200, a word at 190 of
    // width 30 has its middle at 205 and is dropped.
    if (middle < left || middle > right || w.text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

float mean_confidence(const std::vector<Word>& words) {
  // Zero lies below the limit in latin_reading_replaces, so a piece in which nothing was read
  // never replaces text.
  if (words.empty()) return 0;
  double sum = 0;
  for (const Word& w : words) sum += w.confidence;
  return static_cast<float>(sum / static_cast<double>(words.size()));
}

namespace {

// The glyphs of each line of a recognised page, with the line's box and text.
struct GlyphLine {
  cv::Rect box;
  std::string text;
  std::vector<Glyph> glyphs;
};

std::vector<GlyphLine> glyph_lines(tesseract::ResultIterator* iterator) {
  // The caller owns the iterator Tesseract returns, and the text arrays below too, hence the
  // unique_ptr wrappers.
  std::unique_ptr<tesseract::ResultIterator> it(iterator);
  std::vector<GlyphLine> out;
  if (!it) return out;
  do {
    // The second condition makes a line even if the iterator starts inside one, so out.back() is
    // valid below.
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || out.empty()) {
      out.emplace_back();
      int l = 0, t = 0, r = 0, b = 0;
      if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) out.back().box = cv::Rect(l, t, r - l, b - t);
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (text) out.back().text = text.get();
    }
    std::unique_ptr<char[]> symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
    int l = 0, t = 0, r = 0, b = 0;
    // In a do-while loop, continue still evaluates the condition, so the iterator moves on past a
    // symbol without text or box.
    if (!symbol || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
    out.back().glyphs.push_back(Glyph{symbol.get(), cv::Rect(l, t, r - l, b - t), it->IsAtBeginningOf(tesseract::RIL_WORD)});
  } while (it->Next(tesseract::RIL_SYMBOL));
  return out;
}

// The piece of a line a run of its glyphs covers: the run's glyphs over the line's height,
// widened by a quarter of that height on either side, but never into the glyph beside it.
cv::Rect run_piece(const GlyphLine& line, size_t first, size_t last) {
  int left = line.glyphs[first].box.x, right = line.glyphs[first].box.br().x;
  for (size_t k = first; k <= last; ++k) {
    left = std::min(left, line.glyphs[k].box.x);
    right = std::max(right, line.glyphs[k].box.br().x);
  }
  const int margin = line.box.height / 4;
  int from = left - margin, to = right + margin;
  // With height 40 the margin is 10: for a run starting at 100, a neighbour ending at 95 moves the
  // edge from 90 to 96. If the neighbour overlaps the run and ends at 103, the inner min holds the
  // edge at 100, so the run's own glyphs are not cut.
  if (first > 0) from = std::max(from, std::min(left, line.glyphs[first - 1].box.br().x + 1));
  if (last + 1 < line.glyphs.size()) to = std::min(to, std::max(right, line.glyphs[last + 1].box.x - 1));
  return cv::Rect(from, line.box.y, std::max(1, to - from), line.box.height);
}

// Reads the Latin runs of a Chinese reading's lines again with the Latin reader and puts
// the readings that replace them in; `api` holds the recognised page. Returns, per line,
// whether it changed.
}  // namespace

std::vector<bool> read_latin_runs_again(tesseract::TessBaseAPI& api, const cv::Mat& pixels, const LineReader& latin,
                                        int dpi, std::vector<TextLine>& lines) {
  std::vector<bool> changed(lines.size(), false);
  const std::vector<GlyphLine> read = glyph_lines(api.GetIterator());
  struct Runs {
    size_t line;             // in `lines`
    const GlyphLine* glyphs;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  std::vector<Runs> found;
  std::vector<cv::Rect> pieces;
  for (size_t i = 0; i < lines.size(); ++i) {
    const cv::Rect box = rect_of(lines[i].box);
    // Lines are matched by exactly equal boxes; one whose box is no longer Tesseract's own finds
    // no glyphs and keeps its text.
    const auto at = std::find_if(read.begin(), read.end(), [&](const GlyphLine& g) { return g.box == box; });
    if (at == read.end()) continue;
    auto runs = latin_runs(at->glyphs, at->box.height);
    if (runs.empty()) continue;
    for (const auto& [first, last] : runs) pieces.push_back(run_piece(*at, first, last));
    found.push_back(Runs{i, &*at, std::move(runs)});
  }
  if (pieces.empty()) return changed;
  // The pieces of the whole page go in one call. Results are taken back by position, so the loops
  // below must visit lines and runs in the order the pieces were added.
  const std::vector<std::vector<Word>> again = latin.read_pieces_here(pixels, pieces, dpi);
  size_t next = 0;
  for (const Runs& f : found) {
    std::vector<std::string> readings;
    bool any = false;
    for (const auto& [first, last] : f.runs) {
      // The run's bounds without the margin, so that words lying in the margin can be told from
      // its own.
      int left = f.glyphs->glyphs[first].box.x, right = f.glyphs->glyphs[first].box.br().x;
      for (size_t k = first; k <= last; ++k) {
        left = std::min(left, f.glyphs->glyphs[k].box.x);
        right = std::max(right, f.glyphs->glyphs[k].box.br().x);
      }
      const std::vector<Word>& read = again[next++];
      const std::string text = within_the_run(tidy_line(words_on_the_run(read, left, right).c_str()),
                                              f.glyphs->glyphs[first].text, f.glyphs->glyphs[last].text);
      const bool takes = latin_reading_replaces(text, mean_confidence(read), last - first + 1);
      // A rejected reading still takes its place as an empty string, keeping readings and runs in
      // step.
      readings.push_back(takes ? text : std::string());
      any = any || takes;
    }
    if (!any) continue;
    // Built from the text Tesseract gave with these glyphs, since the byte positions are searched
    // for in it, and not from the text already in the line.
    lines[f.line].text = tidy_line(line_with_runs(f.glyphs->text, f.glyphs->glyphs, f.runs, readings).c_str());
    changed[f.line] = true;
  }
  return changed;
}

}  // namespace kb::ocr
