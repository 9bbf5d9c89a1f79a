// Test pages for the recognition tests: text drawn with pango on a white cairo surface,
// the degradations a scanner adds, and the character error rate against the drawn text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kb::ocr::test {

namespace fs = std::filesystem;

// Draws each line at the given point size (72 dpi page units times scale) in the font
// family, one line under the other with a margin; returns a BGR image.
cv::Mat draw_lines(const std::vector<std::string>& lines, double font_px = 36,
                   const std::string& family = "Noto Sans CJK TC", int width = 1200);

cv::Mat scaled(const cv::Mat& img, double factor);
cv::Mat rotated(const cv::Mat& img, double degrees);
cv::Mat blurred(const cv::Mat& img, double sigma);
cv::Mat noisy(const cv::Mat& img, double stddev, unsigned seed = 7);
cv::Mat jpeg(const cv::Mat& img, int quality);

// Edit distance over code points divided by the reference length; white space is left
// out of both sides, since line breaks and blanks between boxes are layout, not text.
double char_error_rate(const std::string& reference, const std::string& hypothesis);

// Writes a PDF whose pages are the given images, drawn as pictures with no text layer, at
// the given resolution (pixels per inch of the images).
void write_scanned_pdf(const fs::path& path, const std::vector<cv::Mat>& pages, double dpi = 200);
// The same with each page's own resolution.
void write_scanned_pdf(const fs::path& path, const std::vector<cv::Mat>& pages, const std::vector<double>& dpi);

// A model folder holding the installed small set under the given set names (links to the
// packaged models).
void make_model_dir(const fs::path& dir, const std::vector<std::string>& sets);
fs::path packaged_models();

}  // namespace kb::ocr::test
