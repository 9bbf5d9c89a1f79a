#include "convert/pdf.h"

#include <GfxState.h>
#include <GlobalParams.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <png.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace kb::convert::pdf {

namespace {

// The library's diagnostics (broken xref tables, odd fonts) are noise for a converter
// that reports its own failures.
void quiet_errors(ErrorCategory, Goffset, const char*) {}

// Library-wide parameters are counted by the library's own initialiser, which other
// users of it in this process (the C++ front end) share; ours lives as long as the process.
void ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] { new GlobalParamsIniter(quiet_errors); });
}

// Pages at a huge scale would allocate without bound; a page bitmap of more than this
// many pixels is refused.
constexpr double kMaxRenderPixels = MAX_RENDER_PIXELS;

// Walks the characters the content draws, in content order, and hands each to `Sink`
// (`void emit(std::string_view text, double x, double y, double font_size)`). Many
// producers position words instead of drawing blanks; a gap on the same baseline wider than
// kGapBlank times the font size is handed on as a blank, as text extraction shows it.
constexpr double kGapBlank = 0.15;

template <class Sink>
class CharWalker {
 public:
  explicit CharWalker(Sink& sink) : sink_(sink) {}

  void draw(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
            const Unicode* u, int u_len) {
    if (u == nullptr || u_len <= 0) return;
    text_.clear();
    for (int i = 0; i < u_len; ++i) {
      char32_t cp = u[i];
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = core::kReplacementChar;
      core::append_utf8(text_, cp);
    }
    double cx, cy;
    state->transform(x - origin_x, y - origin_y, &cx, &cy);
    const double size = state->getTransformedFontSize();
    double end_x, end_y;
    state->transform(x - origin_x + dx, y - origin_y + dy, &end_x, &end_y);
    const bool blank = text_ == " ";
    if (have_prev_ && !blank && !prev_blank_ && std::fabs(cy - prev_end_y_) <= 1.0 &&
        cx - prev_end_x_ > kGapBlank * size) {
      sink_.emit(" ", prev_end_x_, prev_end_y_, size);
    }
    have_prev_ = true;
    prev_blank_ = blank;
    prev_end_x_ = end_x;
    prev_end_y_ = end_y;
    sink_.emit(text_, cx, cy, size);
  }

 private:
  Sink& sink_;
  std::string text_;  // reused: no allocation per character
  bool have_prev_ = false;
  bool prev_blank_ = false;
  double prev_end_x_ = 0, prev_end_y_ = 0;
};

struct CharListSink {
  std::vector<CharInfo> chars;
  void emit(std::string_view text, double x, double y, double size) { chars.push_back({std::string(text), x, y, size}); }
};

struct LineSink {
  LineBuilder lines;
  void emit(std::string_view text, double, double y, double size) { lines.add(text, y, size); }
};

class CharCollector : public OutputDev {
 public:
  CharListSink sink;

  bool upsideDown() override { return false; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode, int, const Unicode* u, int u_len) override {
    walker_.draw(state, x, y, dx, dy, origin_x, origin_y, u, u_len);
  }

 private:
  CharWalker<CharListSink> walker_{sink};
};

// Text extraction that also builds the page's lines while the content is interpreted, so
// a page is read once for its text and its font sizes. The flipped page space of text
// extraction changes the sign of y, not the distances the line rule compares.
class TextAndLines : public TextOutputDev {
 public:
  TextAndLines(TextOutputFunc func, void* stream) : TextOutputDev(func, stream, false, 0, false) {}
  LineSink sink;

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode c, int n_bytes, const Unicode* u, int u_len) override {
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, c, n_bytes, u, u_len);
    walker_.draw(state, x, y, dx, dy, origin_x, origin_y, u, u_len);
  }

 private:
  CharWalker<LineSink> walker_{sink};
};

void append_text(void* stream, const char* text, int len) { static_cast<std::string*>(stream)->append(text, len); }

std::string filter_name(StreamKind kind) {
  switch (kind) {
    case strASCIIHex: return "ASCIIHexDecode";
    case strASCII85: return "ASCII85Decode";
    case strLZW: return "LZWDecode";
    case strRunLength: return "RunLengthDecode";
    case strCCITTFax: return "CCITTFaxDecode";
    case strDCT: return "DCTDecode";
    case strFlate: return "FlateDecode";
    case strJBIG2: return "JBIG2Decode";
    case strJPX: return "JPXDecode";
    default: return "";
  }
}

std::string read_all(Stream* s) {
  std::string out;
  s->fillString(out);
  s->close();
  return out;
}

// Lists image objects; with `export_index` set it writes that one image instead.
class ImageCollector : public OutputDev {
 public:
  std::vector<ImageObject> images;
  int export_index = -1;
  fs::path export_stem;
  std::optional<fs::path> exported;

  bool upsideDown() override { return false; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return true; }

  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* color_map,
                 bool interpolate, const int* mask_colors, bool inline_img) override {
    if (inline_img) {
      OutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors, inline_img);
      return;
    }
    int index = record(state, str, width, height);
    if (index == export_index) export_color(str, width, height, color_map);
  }

  void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                     bool interpolate, bool inline_img) override {
    if (inline_img) {
      OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_img);
      return;
    }
    int index = record(state, str, width, height);
    if (index == export_index) export_mask(str, width, height, invert);
  }

 private:
  int record(GfxState* state, Stream* str, int width, int height) {
    ImageObject img;
    img.index = static_cast<int>(images.size());
    img.width = width;
    img.height = height;
    img.filter = filter_name(str->getKind());
    if (export_index < 0) img.stored = read_all(str->getUndecodedStream());
    double xs[4], ys[4];
    state->transform(0, 0, &xs[0], &ys[0]);
    state->transform(1, 0, &xs[1], &ys[1]);
    state->transform(0, 1, &xs[2], &ys[2]);
    state->transform(1, 1, &xs[3], &ys[3]);
    img.x0 = *std::min_element(xs, xs + 4);
    img.x1 = *std::max_element(xs, xs + 4);
    img.y0 = *std::min_element(ys, ys + 4);
    img.y1 = *std::max_element(ys, ys + 4);
    images.push_back(std::move(img));
    return images.back().index;
  }

  void export_color(Stream* str, int width, int height, GfxImageColorMap* color_map) {
    StreamKind kind = str->getKind();
    if ((kind == strDCT || kind == strJPX) && str->getNextStream() != nullptr) {
      // The encoded image itself is a complete file of its format.
      std::string bytes = read_all(str->getNextStream());
      write_bytes(export_stem.string() + (kind == strDCT ? ".jpg" : ".jp2"), bytes);
      return;
    }
    if (color_map == nullptr || !color_map->isOk() || !decodable(width, height)) return;
    Bitmap bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.stride = width * 3;
    bmp.format = PixelFormat::rgb;
    bmp.data.resize(static_cast<size_t>(bmp.stride) * height);
    ImageStream img(str, width, color_map->getNumPixelComps(), color_map->getBits());
    img.reset();
    for (int row = 0; row < height; ++row) {
      unsigned char* line = img.getLine();
      if (line == nullptr) break;
      unsigned char* out = bmp.data.data() + static_cast<size_t>(row) * bmp.stride;
      if (color_map->useRGBLine()) {
        color_map->getRGBLine(line, out, width);
      } else {
        int comps = color_map->getNumPixelComps();
        for (int x = 0; x < width; ++x) {
          GfxRGB rgb;
          color_map->getRGB(line + x * comps, &rgb);
          out[3 * x] = colToByte(rgb.r);
          out[3 * x + 1] = colToByte(rgb.g);
          out[3 * x + 2] = colToByte(rgb.b);
        }
      }
    }
    img.close();
    finish_png(bmp);
  }

  void export_mask(Stream* str, int width, int height, bool invert) {
    if (!decodable(width, height)) return;
    Bitmap bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.stride = width;
    bmp.format = PixelFormat::gray;
    bmp.data.resize(static_cast<size_t>(width) * height);
    ImageStream img(str, width, 1, 1);
    img.reset();
    for (int row = 0; row < height; ++row) {
      unsigned char* line = img.getLine();
      if (line == nullptr) break;
      for (int x = 0; x < width; ++x) {
        // A set bit paints (black) unless the mask is inverted.
        bool paint = (line[x] != 0) != invert;
        bmp.data[static_cast<size_t>(row) * width + x] = paint ? 0 : 255;
      }
    }
    img.close();
    finish_png(bmp);
  }

  // The dimensions come from the file: a few hundred bytes may declare an image of
  // gigabytes, so one larger than a rendered page may be is not decoded.
  static bool decodable(int width, int height) {
    return width > 0 && height > 0 && static_cast<double>(width) * height <= kMaxRenderPixels;
  }

  void write_bytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) exported = path;
  }

  void finish_png(const Bitmap& bmp) {
    fs::path path = export_stem.string() + ".png";
    try {
      write_png(bmp, path);
      exported = path;
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

void LineBuilder::add(std::string_view text, double y, double font_size) {
  if (text == "\r" || text == "\n" || text == "\r\n") return;
  if (have_prev_ && std::fabs(y - prev_y_) > 1.0 && open_) {
    lines_.push_back(std::move(current_));
    current_ = TextLine{};
    open_ = false;
  }
  current_.text += text;
  current_.size = std::max(current_.size, font_size);
  open_ = true;
  have_prev_ = true;
  prev_y_ = y;
}

std::vector<TextLine> LineBuilder::finish() {
  if (open_) lines_.push_back(std::move(current_));
  current_ = TextLine{};
  open_ = have_prev_ = false;
  return std::move(lines_);
}

struct Document::Impl {
  std::unique_ptr<PDFDoc> doc;

  int check(int index) const {
    if (index < 0 || index >= doc->getNumPages()) {
      throw PdfError("page " + std::to_string(index + 1) + " out of range");
    }
    return index + 1;
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::open(const fs::path& path) {
  ensure_library();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw PdfError("cannot open PDF: no such file: " + path.string());
  auto impl = std::make_unique<Impl>();
  impl->doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path.string()));
  if (!impl->doc->isOk()) {
    int code = impl->doc->getErrorCode();
    std::string why = code == errEncrypted ? "encrypted" : code == errDamaged || code == errBadCatalog ? "damaged" : "unreadable";
    throw PdfError("cannot open PDF (" + why + "): " + path.filename().string());
  }
  return Document(std::move(impl));
}

int Document::page_count() const { return impl_->doc->getNumPages(); }

double Document::page_width(int index) const { return impl_->doc->getPageMediaWidth(impl_->check(index)); }

double Document::page_height(int index) const { return impl_->doc->getPageMediaHeight(impl_->check(index)); }

namespace {

std::string finish_text(std::string text) {
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return core::to_valid_utf8(text);
}

}  // namespace

std::string Document::page_text(int index) const {
  int page = impl_->check(index);
  std::string text;
  // Reading order, without the physical layout's indentation; the page is dumped whole.
  TextOutputDev dev(&append_text, &text, false, 0, false, false);
  if (!dev.isOk()) throw PdfError("text extraction unavailable");
  impl_->doc->displayPage(&dev, page, 72, 72, 0, true, false, false);
  return finish_text(std::move(text));
}

PageText Document::page_text_and_lines(int index) const {
  int page = impl_->check(index);
  PageText out;
  TextAndLines dev(&append_text, &out.text);
  if (!dev.isOk()) throw PdfError("text extraction unavailable");
  impl_->doc->displayPage(&dev, page, 72, 72, 0, true, false, false);
  out.text = finish_text(std::move(out.text));
  out.lines = dev.sink.lines.finish();
  return out;
}

std::vector<CharInfo> Document::page_chars(int index) const {
  int page = impl_->check(index);
  CharCollector dev;
  impl_->doc->displayPage(&dev, page, 72, 72, 0, true, false, false);
  return std::move(dev.sink.chars);
}

std::vector<ImageObject> Document::page_images(int index) const {
  int page = impl_->check(index);
  ImageCollector dev;
  impl_->doc->displayPage(&dev, page, 72, 72, 0, true, false, false);
  return std::move(dev.images);
}

std::optional<fs::path> Document::export_image(int index, int image_index, const fs::path& stem) const {
  int page = impl_->check(index);
  if (image_index < 0) return std::nullopt;
  ImageCollector dev;
  dev.export_index = image_index;
  dev.export_stem = stem;
  impl_->doc->displayPage(&dev, page, 72, 72, 0, true, false, false);
  return dev.exported;
}

Bitmap Document::render_page(int index, double scale, PixelFormat format) const {
  int page = impl_->check(index);
  if (!(scale > 0)) throw PdfError("render scale must be positive");
  double w = impl_->doc->getPageCropWidth(page) * scale;
  double h = impl_->doc->getPageCropHeight(page) * scale;
  if (w * h > kMaxRenderPixels) throw PdfError("page too large to render at this scale");
  SplashColor paper;
  paper[0] = paper[1] = paper[2] = 255;
  SplashOutputDev dev(format == PixelFormat::rgb ? splashModeRGB8 : splashModeMono8, 1, false, paper);
  dev.setFontAntialias(true);
  dev.setVectorAntialias(true);
  dev.startDoc(impl_->doc.get());
  impl_->doc->displayPage(&dev, page, 72 * scale, 72 * scale, 0, false, true, false);
  SplashBitmap* bmp = dev.getBitmap();
  if (bmp == nullptr) throw PdfError("page could not be rendered");
  Bitmap out;
  out.width = bmp->getWidth();
  out.height = bmp->getHeight();
  out.format = format;
  out.stride = out.width * out.channels();
  out.data.resize(static_cast<size_t>(out.stride) * out.height);
  const unsigned char* src = bmp->getDataPtr();
  int row_size = bmp->getRowSize();
  for (int y = 0; y < out.height; ++y) {
    std::memcpy(out.data.data() + static_cast<size_t>(y) * out.stride, src + static_cast<size_t>(y) * row_size,
                out.stride);
  }
  return out;
}

namespace {

// Whether every pixel of an RGB bitmap is grey (its three channels equal), as the pages of
// most scans are even where the file stores them in colour.
bool all_grey(const Bitmap& bitmap) {
  for (int y = 0; y < bitmap.height; ++y) {
    const unsigned char* p = bitmap.data.data() + static_cast<size_t>(y) * bitmap.stride;
    for (int x = 0; x < bitmap.width; ++x, p += 3) {
      if (p[0] != p[1] || p[1] != p[2]) return false;
    }
  }
  return true;
}

// Encodes the bitmap as PNG into `f`; false when libpng fails. A grey picture stored as RGB
// is written grey: the same pixels in a third of the data to compress. zlib's default level:
// a 200 dpi page takes some 50 ms, where the highest level took ten times as long for a
// larger file.
bool encode_png(FILE* f, const Bitmap& bitmap) {
  const bool grey = bitmap.format == PixelFormat::gray || all_grey(bitmap);
  std::vector<unsigned char> row(grey && bitmap.format == PixelFormat::rgb ? static_cast<size_t>(bitmap.width) : 0);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap.width), static_cast<png_uint_32>(bitmap.height), 8,
               grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < bitmap.height; ++y) {
    const unsigned char* src = bitmap.data.data() + static_cast<size_t>(y) * bitmap.stride;
    if (!row.empty()) {
      for (int x = 0; x < bitmap.width; ++x) row[static_cast<size_t>(x)] = src[3 * x];
      src = row.data();
    }
    png_write_row(png, const_cast<unsigned char*>(src));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void write_png(const Bitmap& bitmap, const fs::path& path) {
  if (bitmap.width <= 0 || bitmap.height <= 0) throw std::runtime_error("empty bitmap");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  bool ok = encode_png(f, bitmap);
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace kb::convert::pdf
