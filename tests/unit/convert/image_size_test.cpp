// Picture sizes read from headers alone: every format the pictures come in, from bytes and
// from files (a TIFF whose directory sits at the end of a large file), headers cut short,
// lying headers refused by the pixel cap with their texts, and extraction and previews
// leaving such a picture out.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "convert/images.h"
#include "convert/pdf.h"
#include "convert/preview.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::TempDir;

std::string encoded(const std::string& ext, const cv::Mat& img, const std::vector<int>& params = {}) {
  std::vector<uchar> out;
  if (!cv::imencode(ext, img, out, params)) throw std::runtime_error("cannot encode " + ext);
  return std::string(out.begin(), out.end());
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A real PNG whose header is changed to claim width x height.
std::string lying_png(uint32_t width, uint32_t height) {
  std::string png = encoded(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(255, 255, 255)));
  png.replace(16, 8, be32(width) + be32(height));
  return png;
}

// A real JPEG whose frame header is changed to claim width x height.
std::string lying_jpeg(uint16_t width, uint16_t height) {
  std::string jpg = encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(200, 200, 200)));
  const size_t sof = jpg.find("\xFF\xC0");
  jpg[sof + 5] = static_cast<char>(height >> 8);
  jpg[sof + 6] = static_cast<char>(height);
  jpg[sof + 7] = static_cast<char>(width >> 8);
  jpg[sof + 8] = static_cast<char>(width);
  return jpg;
}

TEST(DeclaredImageSize, EveryFormatFromBytesAndFromFiles) {
  TempDir tmp;
  const cv::Mat picture(37, 53, CV_8UC3, cv::Scalar(10, 120, 230));
  // GIF: OpenCV writes none, so a minimal header by hand (logical screen 53 x 37).
  const std::string gif = std::string("GIF89a\x35\x00\x25\x00\x80\x00\x00", 13);
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"a.png", encoded(".png", picture)},
      {"a.jpg", encoded(".jpg", picture)},
      {"a.bmp", encoded(".bmp", picture)},
      {"a.tif", encoded(".tiff", picture)},
      {"a.webp", encoded(".webp", picture)},
      {"lossless.webp", encoded(".webp", picture, {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"a.gif", gif},
  };
  for (const auto& c : cases) {
    const auto from_bytes = declared_image_size(c.bytes);
    ASSERT_TRUE(from_bytes) << c.name;
    EXPECT_EQ(from_bytes->width, 53u) << c.name;
    EXPECT_EQ(from_bytes->height, 37u) << c.name;
    kb::test::write_file(tmp / c.name, c.bytes);
    const auto from_file = declared_image_file_size(tmp / c.name);
    ASSERT_TRUE(from_file) << c.name;
    EXPECT_EQ(from_file->width, 53u) << c.name;
    EXPECT_EQ(from_file->height, 37u) << c.name;
    // Cut inside the header: nothing is read past the end.
    EXPECT_FALSE(declared_image_size(std::string_view(c.bytes).substr(0, 9))) << c.name;
  }
  // Not pictures at all.
  for (const std::string& other : {std::string(""), std::string("%PDF-1.4"), std::string("\x89PNG\r\n\x1a\n", 8)})
    EXPECT_FALSE(declared_image_size(other));
  EXPECT_FALSE(declared_image_file_size(tmp / "missing.png"));
  EXPECT_FALSE(declared_image_file_size(tmp.path()));
}

TEST(DeclaredImageSize, ATiffDirectoryAtTheEndOfALargeFileIsFound) {
  TempDir tmp;
  // Uncompressed, the pixels come first and the directory after them, far past the
  // first window the file reader takes.
  const std::string tiff = encoded(".tiff", cv::Mat(400, 300, CV_8UC3, cv::Scalar(1, 2, 3)),
                                   {cv::IMWRITE_TIFF_COMPRESSION, 1});
  ASSERT_GT(tiff.size(), 300000u);
  kb::test::write_file(tmp / "big.tif", tiff);
  const auto size = declared_image_file_size(tmp / "big.tif");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 300u);
  EXPECT_EQ(size->height, 400u);
}

TEST(DeclaredImageSize, LyingHeadersAreRefusedByTheOneCapWithBothTexts) {
  const struct {
    const char* name;
    std::string bytes;
    uint64_t width, height;
    bool decodable;
  } cases[] = {
      {"png 100000 x 100000", lying_png(100000, 100000), 100000, 100000, false},
      {"png at the cap", lying_png(20000, 20000), 20000, 20000, true},
      {"png one row past the cap", lying_png(20000, 20001), 20000, 20001, false},
      {"png without height", lying_png(5, 0), 5, 0, false},
      {"jpeg 65535 x 65535", lying_jpeg(65535, 65535), 65535, 65535, false},
  };
  for (const auto& c : cases) {
    const auto size = declared_image_size(c.bytes);
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
    EXPECT_EQ(decodable_size(*size), c.decodable) << c.name;
    if (c.decodable) {
      EXPECT_NO_THROW(check_decodable(*size)) << c.name;
    } else {
      EXPECT_THROW(check_decodable(*size), ImageTooLarge) << c.name;
    }
  }
  try {
    check_decodable(*declared_image_size(lying_png(100000, 100000)));
    FAIL() << "expected a refusal";
  } catch (const ImageTooLarge& e) {
    EXPECT_EQ(e.zh(), "圖片太大(100000 × 100000 像素),超過 400,000,000 像素的上限,不予處理");
    EXPECT_EQ(e.en(), "Image too large (100000 × 100000 pixels); the limit is 400,000,000 pixels");
  }
  EXPECT_EQ(pdf::MAX_RENDER_PIXELS, 20000.0 * 20000.0);
}

TEST(DeclaredImageSize, ExtractionAndPreviewsLeaveOutAPictureBeyondTheCap) {
  TempDir tmp;
  std::string huge = lying_png(100000, 100000);
  huge.resize(_MIN_IMAGE_BYTES + 100, '\0');  // above the extraction floor
  std::string fine = encoded(".png", cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
  fine.resize(_MIN_IMAGE_BYTES + 100, '\0');
  kb::test::make_zip(tmp / "deck.pptx", {{"ppt/media/huge.png", huge}, {"ppt/media/fine.png", fine}});
  EXPECT_EQ(extract_images(tmp / "deck.pptx", tmp / "images"), std::vector<std::string>{"deck_fine.png"});

  HtmlWriter html;
  EXPECT_FALSE(html.img(huge, "huge"));
  EXPECT_TRUE(html.img(fine, "fine"));
  EXPECT_EQ(html.take().find("alt='huge'"), std::string::npos);
}

}  // namespace
}  // namespace kb::convert
