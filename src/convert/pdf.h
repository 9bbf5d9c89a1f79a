// The narrow PDF interface of the program. Everything that reads a PDF (the text-layer
// converter, OCR page rendering, embedded-image extraction) goes through this header, so
// that the PDF library behind it (Poppler today) can be replaced in one place.
//
// Facilities: open a document by path, page count and size, a page's text within its full
// bounds, each character's origin, font size and text, the image objects of a page with
// their stored (undecoded) bytes and their export to an image file, and rendering a page
// at a scale to an 8-bit RGB or gray bitmap.
//
// Coordinates are PDF points in page space: x to the right, y upwards from the bottom of
// the page's media box, as the page's own content uses them.
//
// Thread-safety: a Document is used by one thread at a time; distinct Documents (of the
// same file or not) may be used from different threads concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kb::convert::pdf {

namespace fs = std::filesystem;

// A file that cannot be opened as a PDF (missing, damaged, encrypted with a password), or
// a page number out of range.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One character of a page's text layer, in content order.
struct CharInfo {
  std::string text;  // UTF-8; usually one code point, several for a ligature
  double x = 0;      // origin (the pen position on the baseline)
  double y = 0;
  double font_size = 0;  // effective size in points (font size times text and page scaling)
};

// One image drawn on a page (image XObjects; inline images are not listed).
struct ImageObject {
  int index = 0;           // position among this page's image objects, from 0
  int width = 0;           // pixels as stored
  int height = 0;
  std::string filter;      // the stored encoding's last filter name, e.g. "DCTDecode", "FlateDecode", or ""
  std::string stored;      // the stream's bytes exactly as stored in the file (still encoded)
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // where it is drawn, in page space
};

// One line of a page's text layer: characters in content order, grouped by baseline (a jump
// of more than 1.0 point in origin y from the previous kept character starts a new line;
// CR and LF are skipped), with the largest font size among them.
struct TextLine {
  std::string text;  // not trimmed
  double size = 0;   // points
};

// Builds lines from characters fed in content order; the one place the grouping rule lives.
class LineBuilder {
 public:
  void add(std::string_view text, double y, double font_size);
  std::vector<TextLine> finish();

 private:
  std::vector<TextLine> lines_;
  TextLine current_;
  bool open_ = false;       // current_ holds at least one character
  bool have_prev_ = false;  // a kept character precedes
  double prev_y_ = 0;
};

// A page's text in reading order and its lines with their sizes, read in one pass.
struct PageText {
  std::string text;
  std::vector<TextLine> lines;
};

// The most pixels a page is rendered with, and an image exported or decoded with.
inline constexpr double MAX_RENDER_PIXELS = 400.0 * 1000 * 1000;

enum class PixelFormat { rgb, gray };

// A rendered page: rows top to bottom, `stride` bytes apart, 3 bytes (R, G, B) or 1 byte
// per pixel. Hand it to OpenCV as cv::Mat(height, width, CV_8UC3 or CV_8UC1, data.data(),
// stride); note the channel order is RGB, not OpenCV's BGR.
struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelFormat format = PixelFormat::rgb;
  std::vector<uint8_t> data;
  int channels() const { return format == PixelFormat::rgb ? 3 : 1; }
};

class Document {
 public:
  // Opens the file; throws PdfError when it is missing or cannot be read as a PDF.
  static Document open(const fs::path& path);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  int page_count() const;
  // Media box size of a page in points (rotation not applied). Pages count from 0 in
  // every call of this class. Throws PdfError for an index out of range.
  double page_width(int index) const;
  double page_height(int index) const;

  // The page's text within its full bounds in reading order, lines separated by "\n".
  std::string page_text(int index) const;
  // The page's characters in content order, with origin and size. Line breaks the text
  // layer inserts are not characters of the page and are not listed.
  std::vector<CharInfo> page_chars(int index) const;
  // What page_text and the lines of page_chars give, from one interpretation of the page.
  PageText page_text_and_lines(int index) const;
  // The page's image objects in drawing order.
  std::vector<ImageObject> page_images(int index) const;
  // Writes image `image_index` of a page to `stem` plus an extension chosen by the
  // stored encoding: ".jpg" for DCT (the stored bytes as they are), ".jp2" for JPEG 2000
  // (as stored), else ".png" (decoded to RGB). Returns the written path, or nothing when
  // the image does not exist, cannot be decoded, or would decode to more pixels than a
  // page may be rendered with.
  std::optional<fs::path> export_image(int index, int image_index, const fs::path& stem) const;

  // Renders the page at `scale` (1.0 = 72 dpi) on white, crop box, page rotation applied.
  Bitmap render_page(int index, double scale, PixelFormat format = PixelFormat::rgb) const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a bitmap as a PNG file (gray or RGB). Throws std::runtime_error on failure.
void write_png(const Bitmap& bitmap, const fs::path& path);

}  // namespace kb::convert::pdf
