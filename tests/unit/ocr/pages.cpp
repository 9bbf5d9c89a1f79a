/*
 * Makes the pages that recognition is tried on and the folder its models are looked up in. Text is
 * drawn on a white bitmap; the filters take a bitmap and return a changed copy, so they can be
 * chained to imitate a poor scan; the result can go into a PDF that holds pictures and no text.
 * The error rate then sets what was recognised against what was drawn.
 */
#include "pages.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <cairo.h>
#include <cairo-pdf.h>
#include <pango/pangocairo.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/text.h"

namespace kb::ocr::test {

// Lines are not wrapped, so text wider than the page is cut off at its edge. Two lines at 40
// pixels step by 72 each and give a height of 2 * 40 + 2 * 72 = 224.
cv::Mat draw_lines(const std::vector<std::string>& lines, double font_px, const std::string& family, int width) {
  const int margin = 40;
  const int line_h = static_cast<int>(font_px * 1.8);
  const int height = margin * 2 + line_h * static_cast<int>(lines.size());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string(family.c_str());
  pango_font_description_set_absolute_size(desc, font_px * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  for (size_t i = 0; i < lines.size(); ++i) {
    pango_layout_set_text(layout, lines[i].c_str(), -1);
    cairo_move_to(cr, margin, margin + static_cast<double>(i) * line_h);
    pango_cairo_show_layout(cr, layout);
  }
  pango_font_description_free(desc);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Only a view of the surface's memory, with its row stride. The conversion below copies the
  // pixels out, so it has to come before the surface is destroyed.
  cv::Mat bgra(height, width, CV_8UC4, cairo_image_surface_get_data(surface),
               cairo_image_surface_get_stride(surface));
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  cairo_surface_destroy(surface);
  return bgr;
}

cv::Mat scaled(const cv::Mat& img, double factor) {
  cv::Mat out;
  cv::resize(img, out, cv::Size(), factor, factor, factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  return out;
}

// The canvas keeps its size, so corners that turn past the edge are lost; the gaps are filled with
// white like the paper.
cv::Mat rotated(const cv::Mat& img, double degrees) {
  cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.0f, img.rows / 2.0f), degrees, 1.0);
  cv::Mat out;
  cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
  return out;
}

cv::Mat blurred(const cv::Mat& img, double sigma) {
  cv::Mat out;
  cv::GaussianBlur(img, out, cv::Size(0, 0), sigma);
  return out;
}

cv::Mat noisy(const cv::Mat& img, double stddev, unsigned seed) {
  // Signed 16-bit values hold negative noise and sums above 255; the last conversion clamps them,
  // so 250 + 20 becomes 255. Setting the generator's state makes the same seed give the same
  // noise.
  cv::Mat noise(img.size(), CV_16SC3);
  cv::theRNG().state = seed;
  cv::randn(noise, 0, stddev);
  cv::Mat wide, out;
  img.convertTo(wide, CV_16SC3);
  wide += noise;
  wide.convertTo(out, CV_8UC3);
  return out;
}

cv::Mat jpeg(const cv::Mat& img, int quality) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(buf, cv::IMREAD_COLOR);
}

// Edit distance divided by the length of the reference, in code points and without white space:
// abcd against abxd is 1 / 4 = 0.25. It can pass 1 when much is added, as a against abc gives 2.
double char_error_rate(const std::string& reference, const std::string& hypothesis) {
  auto strip = [](const std::string& s) {
    std::u32string out;
    for (char32_t c : core::to_u32(s)) {
      if (!core::is_white_space(c)) out.push_back(c);
    }
    return out;
  };
  const std::u32string r = strip(reference), h = strip(hypothesis);
  if (r.empty()) return h.empty() ? 0.0 : 1.0;
  std::vector<size_t> prev(h.size() + 1), cur(h.size() + 1);
  for (size_t j = 0; j <= h.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= r.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= h.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    // The finished row moves to prev, which is why the result is read from there.
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

void write_scanned_pdf(const fs::path& path, const std::vector<cv::Mat>& pages, double dpi) {
  write_scanned_pdf(path, pages, std::vector<double>(pages.size(), dpi));
}

void write_scanned_pdf(const fs::path& path, const std::vector<cv::Mat>& pages, const std::vector<double>& dpi) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.string().c_str(), 100, 100);
  for (size_t i = 0; i < pages.size(); ++i) {
    const cv::Mat& page = pages[i];
    // Points per pixel: 0.48 at 150 dpi, so 400 pixels become 192 points. A dpi list shorter than
    // the pages throws here.
    const double pt = 72.0 / dpi.at(i);
    cairo_pdf_surface_set_size(pdf, page.cols * pt, page.rows * pt);
    cairo_t* cr = cairo_create(pdf);
    cv::Mat bgra;
    cv::cvtColor(page, bgra, cv::COLOR_BGR2BGRA);
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, page.cols, page.rows);
    cairo_surface_flush(img);
    const int stride = cairo_image_surface_get_stride(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    for (int y = 0; y < page.rows; ++y) std::memcpy(data + y * stride, bgra.ptr(y), page.cols * 4);
    cairo_surface_mark_dirty(img);
    // Scaled before the source is set, because the source is fixed to the matrix in force at that
    // moment.
    cairo_scale(cr, pt, pt);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(img);
    cairo_destroy(cr);
    cairo_surface_show_page(pdf);
  }
  cairo_surface_finish(pdf);
  cairo_surface_destroy(pdf);
}

fs::path packaged_models() {
  return fs::path(KB_SOURCE_DIR) / "node_modules" / "@gutenye" / "ocr-models" / "assets";
}

void make_model_dir(const fs::path& dir, const std::vector<std::string>& sets) {
  fs::create_directories(dir);
  const fs::path src = packaged_models();
  for (const auto& set : sets) {
    // The sets link to the same pair of files under different names, so they differ by id and not
    // in what they recognise.
    fs::create_symlink(src / "ch_PP-OCRv4_det_infer.onnx", dir / ("PP-OCRv6_det_" + set + ".onnx"));
    fs::create_symlink(src / "ch_PP-OCRv4_rec_infer.onnx", dir / ("PP-OCRv6_rec_" + set + ".onnx"));
  }
  if (!fs::exists(dir / "ppocr_keys_v1.txt")) fs::create_symlink(src / "ppocr_keys_v1.txt", dir / "ppocr_keys_v1.txt");
}

}  // namespace kb::ocr::test
