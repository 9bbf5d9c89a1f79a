/*
 * Turns image bytes into 8-bit BGR matrices and back. read_picture loads the whole file, picks a
 * decoder by the leading bytes and hands the bytes on, except for TIFF, which libtiff opens again
 * by path. The decoders report failure as an empty matrix, while the two writers throw. The
 * libjpeg code on both sides leaves through setjmp and longjmp, since the library's default error
 * handler ends the process.
 */
#include "ocr/pictures.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace kb::ocr {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, which matches no signature in read_picture
// and so ends as an empty matrix.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Data shorter than the signature compares unequal instead of throwing, because compare clips its
// length to what is there.
bool starts(const std::string& data, std::string_view magic) { return data.compare(0, magic.size(), magic) == 0; }

// Uses libpng's simplified API: the begin call fills in the size from the header, and the format
// set before the finish call makes libpng convert grey, palette or 16-bit input to BGR.
cv::Mat decode_png(const std::string& data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  image.format = PNG_FORMAT_BGR;
  cv::Mat out(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3);
  // BGR has no alpha channel, so libpng needs a background colour to blend transparent pixels
  // onto.
  const png_color white = {255, 255, 255};
  if (!png_image_finish_read(&image, &white, out.data, static_cast<png_int_32>(out.step), nullptr)) {
    png_image_free(&image);
    return {};
  }
  return out;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// pointer to the whole structure to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp of the
// function that made the failing call.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

cv::Mat decode_jpeg(const std::string& data) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  cv::Mat out;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  // libjpeg has no conversion from CMYK or YCCK to BGR, so such pictures count as undecodable
  // here.
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  out.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.ptr<unsigned char>(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

cv::Mat decode_webp(const std::string& data) {
  int width = 0, height = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  if (!WebPGetInfo(bytes, data.size(), &width, &height) || width <= 0 || height <= 0) return {};
  cv::Mat out(height, width, CV_8UC3);
  // The room passed is width x height x 3 bytes, 120 for a 10 x 4 picture, which lets libwebp
  // refuse to write past the matrix.
  if (!WebPDecodeBGRInto(bytes, data.size(), out.data, out.total() * 3, static_cast<int>(out.step))) return {};
  return out;
}

cv::Mat decode_tiff(const fs::path& file) {
  // These handlers are process-wide in libtiff; with them cleared, its messages stay off standard
  // error and failures show only through return values.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (tif == nullptr) return {};
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  cv::Mat out;
  if (width > 0 && height > 0) {
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    // Top-left orientation puts the first raster row at the top, where libtiff's plain call starts
    // at the bottom. The final 0 lets it go on after a read error in part of the picture.
    if (TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      out.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
      for (uint32_t y = 0; y < height; ++y) {
        auto* row = out.ptr<unsigned char>(static_cast<int>(y));
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t p = raster[static_cast<size_t>(y) * width + x];
          const unsigned a = TIFFGetA(p);
          // Transparent parts on white, as for PNG.
          auto on_white = [a](unsigned c) { return static_cast<unsigned char>((c * a + 255 * (255 - a)) / 255); };
          row[3 * x] = on_white(TIFFGetB(p));
          row[3 * x + 1] = on_white(TIFFGetG(p));
          row[3 * x + 2] = on_white(TIFFGetR(p));
        }
      }
    }
  }
  TIFFClose(tif);
  return out;
}

// Each byte passes through unsigned char first, since a plain char above 0x7F may be negative and
// would fill the upper bits. The caller must make sure that at + 3 lies inside the data.
uint32_t le32(const std::string& d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) | static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}
uint16_t le16(const std::string& d, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

// Uncompressed BMP: 8 bits through its palette, 24 and 32 bits (BI_RGB, or BI_BITFIELDS in
// the usual BGRA order); rows bottom up unless the height is negative.
cv::Mat decode_bmp(const std::string& d) {
  // The 14-byte file header and a 40-byte info header make 54 bytes, so the fixed fields read
  // below are all present.
  if (d.size() < 54) return {};
  const uint32_t offset = le32(d, 10), header = le32(d, 14);
  const int32_t width = static_cast<int32_t>(le32(d, 18)), signed_height = static_cast<int32_t>(le32(d, 22));
  const uint16_t bits = le16(d, 28);
  const uint32_t compression = le32(d, 30);
  // INT32_MIN has no positive counterpart, so it is refused before the height is negated.
  if (width <= 0 || signed_height == 0 || signed_height == INT32_MIN || header < 40) return {};
  if (!(compression == 0 || (compression == 3 && bits == 32))) return {};
  if (bits != 8 && bits != 24 && bits != 32) return {};
  const int height = signed_height < 0 ? -signed_height : signed_height;
  // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes of which 3 are padding.
  const size_t row_bytes = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
  // Dividing the remaining bytes by the row size, instead of multiplying by the height, checks
  // that the rows are present without a product that could overflow.
  if (offset > d.size() || (d.size() - offset) / row_bytes < static_cast<size_t>(height)) return {};
  std::vector<cv::Vec3b> palette;
  if (bits == 8) {
    // A stored count of 0 means the full 256 colours. Reading stops where the pixel data begins,
    // so the palette may be short; an index beyond it becomes black below.
    const uint32_t colours = le32(d, 46) ? le32(d, 46) : 256;
    const size_t at = 14 + header;
    for (uint32_t i = 0; i < colours && i < 256 && at + 4 * i + 3 < offset; ++i)
      palette.emplace_back(static_cast<unsigned char>(d[at + 4 * i]), static_cast<unsigned char>(d[at + 4 * i + 1]),
                           static_cast<unsigned char>(d[at + 4 * i + 2]));
  }
  cv::Mat out(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    const int src_row = signed_height < 0 ? y : height - 1 - y;
    const auto* in = reinterpret_cast<const unsigned char*>(d.data()) + offset + row_bytes * static_cast<size_t>(src_row);
    auto* row = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      if (bits == 8) row[x] = in[x] < palette.size() ? palette[in[x]] : cv::Vec3b(0, 0, 0);
      else row[x] = cv::Vec3b(in[x * (bits / 8)], in[x * (bits / 8) + 1], in[x * (bits / 8) + 2]);
    }
  }
  return out;
}

// Releases the encoder's resources on the normal return and on a throw alike. info starts zeroed
// so that destroying it works even before jpeg_create_compress has run, and buffer is allocated
// with malloc by libjpeg, hence free.
struct JpegCompress {
  jpeg_compress_struct info{};
  JpegError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegCompress() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

}  // namespace

cv::Mat read_picture(const fs::path& file) {
  const std::string data = bytes_of(file);
  if (starts(data, "\x89PNG\r\n\x1a\n")) return decode_png(data);
  if (starts(data, "\xFF\xD8\xFF")) return decode_jpeg(data);
  // RIFF also wraps other media such as WAV; the tag after the 4-byte length tells WebP apart.
  if (starts(data, "RIFF") && data.size() >= 12 && data.compare(8, 4, "WEBP") == 0) return decode_webp(data);
  if (starts(data, "II*") || starts(data, "MM\x00*")) return decode_tiff(file);
  if (starts(data, "BM")) return decode_bmp(data);
  return {};
}

void write_png(const cv::Mat& bgr, const fs::path& file) {
  // The library gets a bare pointer and row step and cannot check the pixel layout, so a matrix of
  // another type would be read as wrong bytes.
  if (bgr.empty() || bgr.type() != CV_8UC3) throw std::runtime_error("cannot write " + file.filename().string());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bgr.cols);
  image.height = static_cast<png_uint_32>(bgr.rows);
  image.format = PNG_FORMAT_BGR;
  if (!png_image_write_to_file(&image, file.c_str(), 0, bgr.data, static_cast<png_int_32>(bgr.step), nullptr))
    throw std::runtime_error("cannot write " + file.filename().string());
}

std::string encode_jpeg(const cv::Mat& bgr, int quality) {
  if (bgr.empty() || bgr.type() != CV_8UC3) throw std::runtime_error("cannot encode the page picture");
  JpegCompress c;
  c.info.err = jpeg_std_error(&c.err.mgr);
  c.err.mgr.error_exit = jpeg_fail;
  // After the jump, control is back in this function's own frame, so the throw runs the destructor
  // of c without unwinding through libjpeg's C code.
  if (setjmp(c.err.jump)) throw std::runtime_error("cannot encode the page picture");
  jpeg_create_compress(&c.info);
  jpeg_mem_dest(&c.info, &c.buffer, &c.size);
  c.info.image_width = static_cast<JDIMENSION>(bgr.cols);
  c.info.image_height = static_cast<JDIMENSION>(bgr.rows);
  c.info.input_components = 3;
  c.info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c.info);
  jpeg_set_quality(&c.info, quality, TRUE);
  jpeg_start_compress(&c.info, TRUE);
  while (c.info.next_scanline < c.info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(bgr.ptr<unsigned char>(static_cast<int>(c.info.next_scanline)));
    jpeg_write_scanlines(&c.info, &row, 1);
  }
  // Finishing flushes the last bytes and settles buffer and size, so the copy has to come after
  // it.
  jpeg_finish_compress(&c.info);
  return std::string(reinterpret_cast<const char*>(c.buffer), c.size);
}

}  // namespace kb::ocr
