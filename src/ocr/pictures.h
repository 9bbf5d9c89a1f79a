// Pictures read and written for recognition without OpenCV's image I/O module, which would
// bring GDAL, GDCM, HDF5 and dozens more libraries into every program that recognises text:
// PNG through libpng, JPEG through libjpeg, TIFF through libtiff, WebP through libwebp, and
// uncompressed BMP (8-bit palette, 24 and 32 bits) read here.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace kb::ocr {

// The file's picture as 8-bit BGR (transparent parts on white), or an empty Mat when it is
// none of the formats above or cannot be decoded. The caller checks its declared size first.
cv::Mat read_picture(const std::filesystem::path& file);

// Writes an 8-bit BGR picture as PNG; throws std::runtime_error when it cannot.
void write_png(const cv::Mat& bgr, const std::filesystem::path& file);

// An 8-bit BGR picture as JPEG bytes at the quality (1..100); throws when it cannot.
std::string encode_jpeg(const cv::Mat& bgr, int quality);

}  // namespace kb::ocr
