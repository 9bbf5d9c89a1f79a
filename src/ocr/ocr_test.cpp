/*
 * Runs text recognition on one uploaded picture or PDF and reports lines, scores, timings and page
 * images as JSON, and scores recognised text against a correct transcript. run writes the upload
 * to a temporary folder, builds an engine for the set that test_model_type settles on, passes each
 * page through one_page and adds up the totals. compare is independent of run: it strips white
 * space, aligns the two texts with matching_blocks and turns the gaps between blocks into a list
 * of differences.
 */
#include "ocr/ocr_test.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "convert/images.h"
#include "convert/pdf.h"
#include "convert/pdf_convert.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"
#include "ocr/engine.h"
#include "ocr/model_facts.h"
#include "ocr/ocr_config.h"
#include "ocr/polygon.h"
#include "ocr/pictures.h"

namespace kb::ocr {

namespace fs = std::filesystem;

// Lower case with the dot, because run lowers the extension before looking it up. Any other
// extension is opened as a PDF.
const std::vector<std::string> IMAGE_EXT = {".bmp", ".jpg", ".tif", ".jpeg", ".tiff", ".webp", ".png"};

namespace {

// The folder of one test: created owner-only, removed with everything in it.
class ProbeDir {
 public:
  ProbeDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "ocrprobe_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // which afterwards holds the real path.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder in " + base.string());
    path_ = templ;
  }
  ~ProbeDir() {
    std::error_code ec;
    // Removal errors are dropped, since a destructor must not throw.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  ProbeDir(const ProbeDir&) = delete;
  ProbeDir& operator=(const ProbeDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

double two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string page_picture(const cv::Mat& bgr) {
  // Shares the pixels instead of copying them. Resizing allocates a new buffer for shown, so the
  // page itself stays untouched.
  cv::Mat shown = bgr;
  if (bgr.cols > PAGE_IMAGE_WIDTH) {
    // Keeps the proportions: with a limit of 1000, a page of 2000 x 3000 becomes 1000 x 1500. A
    // very wide, flat strip could round to height 0, which resize refuses, hence the minimum of 1
    // below.
    const int height = static_cast<int>(std::lround(static_cast<double>(bgr.rows) * PAGE_IMAGE_WIDTH / bgr.cols));
    cv::resize(bgr, shown, cv::Size(PAGE_IMAGE_WIDTH, std::max(height, 1)), 0, 0, cv::INTER_AREA);
  }
  return "data:image/jpeg;base64," + core::base64_encode(encode_jpeg(shown, PAGE_IMAGE_QUALITY));
}

// Recognises one page from a PNG in the test's folder, deleted afterwards; `dpi` is the
// page's resolution when it was rendered from a PDF, 0 for a picture.
json one_page(const Engine& engine, const cv::Mat& bgr, int index, const fs::path& dir, int dpi) {
  const fs::path png = dir / ("p" + std::to_string(index) + ".png");
  std::vector<TextLine> found;
  // The time covers writing the PNG as well as recognising it, but not the JPEG made for display.
  const auto start = std::chrono::steady_clock::now();
  try {
    write_png(bgr, png);
    found = engine.run_file(png, nullptr, dpi);
  } catch (...) {
    std::error_code ec;
    fs::remove(png, ec);
    throw;
  }
  const double seconds = since(start);
  std::error_code ec;
  fs::remove(png, ec);

  json lines = json::array();
  std::vector<std::string> texts;
  int low = 0;
  for (const TextLine& l : found) {
    // Reduces the line's polygon to an upright rectangle: corners (10,20), (110,25), (109,45),
    // (9,40) give [9, 20, 110, 45]. The first point seeds the limits, so a box must have at least
    // one point.
    float x0 = l.box[0].x, y0 = l.box[0].y, x1 = l.box[0].x, y1 = l.box[0].y;
    for (const cv::Point2f& p : l.box) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
    json line = json::object();
    line["text"] = l.text;
    line["score"] = std::round(static_cast<double>(l.confidence) * 10000.0) / 10000.0;
    line["box"] = json::array({static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(x1),
                               static_cast<double>(y1)});
    lines.push_back(std::move(line));
    texts.push_back(l.text);
    // Compares the unrounded confidence, so a line just under the limit counts as low even if its
    // rounded score equals the limit.
    if (l.confidence < LOW_CONFIDENCE) ++low;
  }
  json page = json::object();
  page["page"] = index + 1;
  page["seconds"] = two_decimals(seconds);
  page["width"] = bgr.cols;
  page["height"] = bgr.rows;
  page["image"] = page_picture(bgr);
  page["lines"] = std::move(lines);
  page["text"] = core::join(texts, "\n");
  page["low_conf"] = low;
  return page;
}

// Builds a new engine for the named set, whatever choice is saved, so a test can try a set without
// changing the setting.
std::shared_ptr<const Engine> build_engine(const std::string& model_type) {
  install();
  return std::make_shared<const Engine>(engine_params_for(model_type));
}

// Refuses a picture that is not one or declares more pixels than may be decoded, before
// anything is built or allocated for it.
void check_picture(const std::string& filename, std::string_view data) {
  const auto size = convert::declared_image_size(data);
  if (!size) throw PictureError("not a readable picture: " + fs::path(filename).filename().string());
  convert::check_decodable(*size);
}

cv::Mat picture_of(const fs::path& file) {
  cv::Mat img = read_picture(file);
  // A file may declare a valid size and still fail to decode, so the result is checked again after
  // check_picture.
  if (img.empty()) throw PictureError("not a readable picture: " + file.filename().string());
  return img;
}

cv::Mat bitmap_to_bgr(const convert::pdf::Bitmap& bmp) {
  // The view borrows the bitmap's buffer, and the stride accounts for padding at the end of each
  // row. The const_cast is there because the Mat constructor takes a non-const pointer; the
  // conversion below only reads the view and writes to its own buffer, so the result may outlive
  // the bitmap.
  cv::Mat view(bmp.height, bmp.width, bmp.channels() == 3 ? CV_8UC3 : CV_8UC1,
               const_cast<uint8_t*>(bmp.data.data()), static_cast<size_t>(bmp.stride));
  cv::Mat bgr;
  cv::cvtColor(view, bgr, bmp.channels() == 3 ? cv::COLOR_RGB2BGR : cv::COLOR_GRAY2BGR);
  return bgr;
}

}  // namespace

// Settles the set for a test: the requested one, or the resolved one when none is named. An
// unknown id or a set with missing files gives the default, which is returned without a check of
// its own files.
std::string test_model_type(const std::string& requested) {
  std::string chosen = requested;
  if (chosen.empty()) {
    try {
      chosen = resolve().model_type;
    } catch (const std::exception&) {
      chosen = DEFAULT_MODEL_TYPE;
    }
  }
  const auto avail = available();
  const auto it = avail.find(chosen);
  return it != avail.end() && it->second ? chosen : DEFAULT_MODEL_TYPE;
}

json run(const std::string& filename, std::string_view data, const std::string& model_type, int dpi, int max_pages,
         const std::string& lang) {
  const auto start = std::chrono::steady_clock::now();
  const std::string ext = core::ascii_lower(fs::path(filename).extension().string());
  const bool picture = std::find(IMAGE_EXT.begin(), IMAGE_EXT.end(), ext) != IMAGE_EXT.end();
  if (picture) check_picture(filename, data);
  // Declared before the engine and the document, so the folder is removed after both are gone,
  // also when an exception leaves the function.
  ProbeDir dir;
  // Of the uploaded name only the extension enters the path, and an extension cannot contain a
  // directory separator.
  const fs::path in = dir.path() / ("in" + ext);
  core::atomic_write(in, data, true);

  const std::string used = test_model_type(model_type);
  const std::shared_ptr<const Engine> engine = build_engine(used);

  json pages = json::array();
  json text_layer = nullptr;
  int total_pages = 1;
  bool truncated = false;
  if (picture) {
    pages.push_back(one_page(*engine, picture_of(in), 0, dir.path(), 0));
  } else {
    convert::pdf::Document doc = convert::pdf::Document::open(in);
    total_pages = doc.page_count();
    // The text layer is measured on the first pages of the document regardless of max_pages, so
    // has_text does not depend on how many pages are recognised.
    const int measured = std::min(total_pages, TEXT_LAYER_PAGES);
    size_t chars = 0;
    for (int i = 0; i < measured; ++i) {
      // Line ends are unified and the outer white space removed before counting, so "a\r\nb"
      // counts as 3 characters.
      chars += core::cp_length(core::trim(core::replace_all(doc.page_text(i), "\r\n", "\n")));
    }
    // Pages of 120, 0 and 30 characters average 50. A document without pages gives 0 instead of a
    // division by zero.
    const double average = measured > 0 ? static_cast<double>(chars) / measured : 0.0;
    text_layer = json::object();
    // Uses the exact average, so the rounded figure below can equal the threshold while has_text
    // is false.
    text_layer["has_text"] = average >= convert::PDF_TEXT_THRESHOLD;
    text_layer["chars_per_page"] = static_cast<int64_t>(std::nearbyint(average));  // halves to even
    truncated = total_pages > max_pages;
    // PDF lengths are in points of 1/72 inch: 144 dpi gives a scale of 2, and a page 595 points
    // wide becomes about 1190 pixels wide.
    const double scale = dpi / 72.0;
    for (int i = 0; i < std::min(total_pages, max_pages); ++i) {
      pages.push_back(one_page(*engine, bitmap_to_bgr(doc.render_page(i, scale)), i, dir.path(), dpi));
    }
  }

  size_t chars = 0;
  size_t lines = 0;
  int64_t low = 0;
  for (const json& p : pages) {
    // Counts code points, including the newlines between lines: "abc" and "de" on one page make 6.
    chars += core::cp_length(p["text"].get<std::string>());
    lines += p["lines"].size();
    low += p["low_conf"].get<int64_t>();
  }
  json out = json::object();
  out["model_type"] = used;
  // Describes the set that was really used, which may differ from the one requested.
  out["engine"] = model_facts(used, lang);
  out["dpi"] = dpi;
  out["pages"] = std::move(pages);
  out["total_pages"] = total_pages;
  out["truncated"] = truncated;
  // Includes building the engine and rendering the pages, so it exceeds the sum of the page times.
  out["seconds"] = two_decimals(since(start));
  out["text_layer"] = std::move(text_layer);
  out["chars"] = chars;
  out["lines"] = lines;
  out["low_conf"] = low;
  return out;
}

// ---- comparison ----

namespace {

// Half-open ranges: [alo, ahi) in the first string and [blo, bhi) in the second.
struct Range {
  size_t alo, ahi, blo, bhi;
};

// The longest common run inside the ranges, with the tie rule of matching_blocks. One row
// of run lengths per position of `got`, kept for the previous and the current position of
// `truth` only; the entries a row set are cleared before the row is reused.
class LongestMatch {
 public:
  // Holds a reference to the first string, which must outlive this object; of the second it keeps
  // the positions of each character. They are added in ascending order, which the binary search in
  // find needs.
  LongestMatch(const std::u32string& a, const std::u32string& b) : a_(a), prev_(b.size() + 1, 0), cur_(b.size() + 1, 0) {
    for (size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(j);
  }

  // With "abcd" and "xbcd", b at (1,1) starts a run of 1, c at (2,2) extends it to 2 and d at
  // (3,3) to 3, so the result is {1, 1, 3}. Size 0 means that the ranges share no character.
  MatchBlock find(const Range& r) {
    MatchBlock best{r.alo, r.blo, 0};
    for (size_t i = r.alo; i < r.ahi; ++i) {
      const auto it = b2j_.find(a_[i]);
      if (it != b2j_.end()) {
        const std::vector<size_t>& js = it->second;
        for (auto p = std::lower_bound(js.begin(), js.end(), r.blo); p != js.end() && *p < r.bhi; ++p) {
          const size_t j = *p;
          const size_t k = (j > r.blo ? prev_[j] : 0) + 1;  // prev_[j] is the run ending at j - 1
          cur_[j + 1] = k;
          cur_set_.push_back(j + 1);
          // Strictly greater, so among equally long runs the one earliest in the first string
          // wins, then the one earliest in the second.
          if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
      }
      // Clears only the entries that were set, so the cost follows the number of matches and not
      // the length of the second string. After the swap cur_ is all zeros; a position without any
      // match thus leaves an empty row and ends every run.
      for (size_t j : prev_set_) prev_[j] = 0;
      prev_set_.clear();
      std::swap(prev_, cur_);
      std::swap(prev_set_, cur_set_);
    }
    // Leaves both rows zero for the next call, since one object serves all ranges.
    for (size_t j : prev_set_) prev_[j] = 0;
    prev_set_.clear();
    return best;
  }

 private:
  const std::u32string& a_;
  std::unordered_map<char32_t, std::vector<size_t>> b2j_;
  std::vector<size_t> prev_, cur_;  // run length ending just before index (j + 1 holds j)
  std::vector<size_t> prev_set_, cur_set_;
};

// Spacing and line breaks therefore never count as differences, and the lengths reported by
// compare leave them out.
std::u32string without_white_space(std::string_view text) {
  std::u32string out;
  for (char32_t cp : core::to_u32(text)) {
    if (!core::is_white_space(cp)) out += cp;
  }
  return out;
}

// Rounds through decimal text: 2 of 3 characters gives 66.7. A value of 99.98 becomes 100.0, so
// full accuracy can appear beside a listed difference.
double one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::strtod(buf, nullptr);
}

}  // namespace

// Takes the longest common run, then repeats on what lies before and after it. For "abxcd" and
// "abcd" it finds {0, 0, 2} and then {3, 2, 2}. The ranges wait in a vector instead of on the call
// stack, so long texts cause no deep recursion; their order is irrelevant because the blocks are
// sorted afterwards.
std::vector<MatchBlock> matching_blocks(const std::u32string& truth, const std::u32string& got) {
  LongestMatch finder(truth, got);
  std::vector<MatchBlock> blocks;
  std::vector<Range> queue{{0, truth.size(), 0, got.size()}};
  while (!queue.empty()) {
    const Range r = queue.back();
    queue.pop_back();
    const MatchBlock m = finder.find(r);
    if (m.size == 0) continue;
    blocks.push_back(m);
    // A side is searched only when it is non-empty in both strings; otherwise it cannot contain a
    // match.
    if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
    if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
  }
  std::sort(blocks.begin(), blocks.end(), [](const MatchBlock& x, const MatchBlock& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  std::vector<MatchBlock> joined;
  for (const MatchBlock& m : blocks) {
    // Joins blocks that touch in both strings: {0, 0, 2} and {2, 2, 1} become {0, 0, 3}. Blocks
    // that touch in just one stay apart, as there is a difference between them.
    if (!joined.empty() && joined.back().a + joined.back().size == m.a && joined.back().b + joined.back().size == m.b) {
      joined.back().size += m.size;
    } else {
      joined.push_back(m);
    }
  }
  return joined;
}

json compare(std::string_view recognised, std::string_view truth) {
  const std::u32string a = without_white_space(truth);
  const std::u32string b = without_white_space(recognised);
  json out = json::object();
  // Without a correct text there is nothing to measure against, and the accuracy below would
  // divide by zero.
  if (a.empty()) {
    out["ok"] = false;
    out["reason"] = "請先貼上正確的文字";
    return out;
  }
  std::vector<MatchBlock> blocks = matching_blocks(a, b);
  // An empty block at the end of both texts makes the loop report what follows the last match: for
  // truth "abcd" and recognised "ab" it yields a "delete" of "cd".
  blocks.push_back({a.size(), b.size(), 0});
  size_t matched = 0;
  json diffs = json::array();
  size_t i = 0, j = 0;
  for (const MatchBlock& m : blocks) {
    // The limit applies to the listed differences only; matched keeps growing, so the accuracy
    // covers the whole text.
    if ((i < m.a || j < m.b) && diffs.size() < MAX_DIFFS) {
      json d = json::object();
      // Named from the side of the truth: "delete" is text the recognition missed, "insert" is
      // text it added.
      d["kind"] = i < m.a && j < m.b ? "replace" : (i < m.a ? "delete" : "insert");
      // The excerpts are cut in code points before conversion to UTF-8, so no character is split.
      d["truth"] = core::to_utf8(std::u32string_view(a).substr(i, std::min(m.a - i, DIFF_CHARS)));
      d["got"] = core::to_utf8(std::u32string_view(b).substr(j, std::min(m.b - j, DIFF_CHARS)));
      diffs.push_back(std::move(d));
    }
    matched += m.size;
    i = m.a + m.size;
    j = m.b + m.size;
  }
  out["ok"] = true;
  // Measured against the length of the truth alone: for truth "abc", recognised "abcxyz" scores
  // 100.0 and the extra text appears only as an "insert".
  out["accuracy"] = one_decimal(static_cast<double>(matched) / static_cast<double>(a.size()) * 100.0);
  out["truth_chars"] = a.size();
  out["got_chars"] = b.size();
  out["matched"] = matched;
  out["diffs"] = std::move(diffs);
  return out;
}

}  // namespace kb::ocr
