// Picture files read and written for recognition without OpenCV's image I/O: every format
// the OCR test tool takes reads back as the pixels OpenCV itself writes and reads, a
// transparent picture lies on white, anything else reads as nothing, and what we write
// OpenCV reads back.
#include "ocr/pictures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support.h"

namespace kb::ocr {
namespace {

namespace fs = std::filesystem;
using kb::test::TempDir;

// A small picture with edges and colours, so a swapped channel or a flipped row shows.
cv::Mat sample() {
  cv::Mat img(37, 53, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(img, {3, 4}, {20, 30}, cv::Scalar(255, 0, 0), cv::FILLED);
  cv::rectangle(img, {25, 2}, {50, 10}, cv::Scalar(0, 0, 255), cv::FILLED);
  cv::line(img, {0, 36}, {52, 20}, cv::Scalar(0, 160, 0), 2);
  return img;
}

double largest_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  double most = 0;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  return most;
}

TEST(Pictures, EveryFormatReadsAsOpenCvReadsIt) {
  TempDir dir;
  const cv::Mat img = sample();
  cv::Mat gray;
  cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
  const struct {
    const char* name;
    cv::Mat pixels;
    std::vector<int> params;
  } cases[] = {
      {"a.png", img, {}},
      {"a.jpg", img, {cv::IMWRITE_JPEG_QUALITY, 90}},
      {"a.tif", img, {}},
      {"a.webp", img, {cv::IMWRITE_WEBP_QUALITY, 101}},  // above 100: lossless
      {"a.bmp", img, {}},
      {"gray.bmp", gray, {}},  // 8 bits through a palette
      {"gray.png", gray, {}},
      {"gray.jpg", gray, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    ASSERT_TRUE(cv::imwrite(file.string(), c.pixels, c.params));
    const cv::Mat expected = cv::imread(file.string(), cv::IMREAD_COLOR);
    const cv::Mat got = read_picture(file);
    ASSERT_FALSE(got.empty());
    // JPEG decoders may differ by a rounding step.
    EXPECT_LE(largest_difference(got, expected), 2.0);
  }
}

TEST(Pictures, TransparencyLiesOnWhiteAndOtherFilesReadAsNothing) {
  TempDir dir;
  cv::Mat bgra(10, 10, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::rectangle(bgra, {0, 0}, {4, 9}, cv::Scalar(0, 0, 0, 255), cv::FILLED);
  ASSERT_TRUE(cv::imwrite((dir / "alpha.png").string(), bgra));
  const cv::Mat got = read_picture(dir / "alpha.png");
  ASSERT_EQ(got.size(), cv::Size(10, 10));
  EXPECT_EQ(got.at<cv::Vec3b>(5, 2), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(got.at<cv::Vec3b>(5, 8), cv::Vec3b(255, 255, 255));

  kb::test::write_file(dir / "text.png", "not a picture at all");
  kb::test::write_file(dir / "cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  kb::test::write_file(dir / "cut.bmp", "BM" + std::string(60, '\0'));
  for (const char* name : {"text.png", "cut.png", "cut.bmp", "missing.jpg"}) EXPECT_TRUE(read_picture(dir / name).empty()) << name;
}

TEST(Pictures, WhatWeWriteOpenCvReads) {
  TempDir dir;
  const cv::Mat img = sample();
  write_png(img, dir / "ours.png");
  EXPECT_EQ(largest_difference(cv::imread((dir / "ours.png").string(), cv::IMREAD_COLOR), img), 0.0);
  const std::string jpeg = encode_jpeg(img, 82);
  ASSERT_EQ(jpeg.rfind("\xFF\xD8\xFF", 0), 0u);
  const cv::Mat back = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(back.size(), img.size());
  // Lossy, so edges move: as far as they move in OpenCV's own JPEG of the same quality (a
  // swapped channel or a flipped picture would move them much further).
  std::vector<uchar> theirs;
  ASSERT_TRUE(cv::imencode(".jpg", img, theirs, {cv::IMWRITE_JPEG_QUALITY, 82}));
  cv::Mat ours_diff, their_diff;
  cv::absdiff(back, img, ours_diff);
  cv::absdiff(cv::imdecode(theirs, cv::IMREAD_COLOR), img, their_diff);
  const cv::Scalar ours_mean = cv::mean(ours_diff), their_mean = cv::mean(their_diff);
  for (int ch = 0; ch < 3; ++ch) EXPECT_LE(ours_mean[ch], their_mean[ch] + 1.0) << ch;
  EXPECT_THROW(write_png(cv::Mat(), dir / "empty.png"), std::runtime_error);
}

}  // namespace
}  // namespace kb::ocr
