#include "make_docs.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zip.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <stdexcept>
#include <vector>

namespace kb::test {

namespace {

cairo_surface_t* noise_surface(const PdfImage& img) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.pixels_w, img.pixels_h);
  std::mt19937 rng(img.seed);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.pixels_h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < img.pixels_w; ++x) row[x] = rng() & 0xFFFFFF;
  }
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace

void make_pdf(const fs::path& path, const std::vector<PdfPage>& pages) {
  double w0 = pages.empty() ? 595 : pages[0].width;
  double h0 = pages.empty() ? 842 : pages[0].height;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), w0, h0);
  cairo_t* cr = cairo_create(surface);
  for (const PdfPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const PdfText& t : page.texts) {
      cairo_select_font_face(cr, t.font.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, t.size);
      cairo_move_to(cr, t.x, t.y);
      cairo_show_text(cr, t.text.c_str());
    }
    for (const PdfImage& img : page.images) {
      cairo_surface_t* s = noise_surface(img);
      if (img.jpeg) {
        // The JPEG bytes are attached to the surface, and cairo embeds them as they are.
        cv::Mat bgra(img.pixels_h, img.pixels_w, CV_8UC4, cairo_image_surface_get_data(s),
                     cairo_image_surface_get_stride(s));
        cv::Mat bgr;
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        std::vector<unsigned char> jpg;
        cv::imencode(".jpg", bgr, jpg);
        auto* copy = new std::vector<unsigned char>(std::move(jpg));
        cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, copy->data(), copy->size(),
                                    [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); }, copy);
      }
      cairo_save(cr);
      cairo_translate(cr, img.x, img.y);
      cairo_scale(cr, img.width / img.pixels_w, img.height / img.pixels_h);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(s);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_status_t st = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not write the PDF");
}

PdfPage text_page(const std::vector<std::string>& lines, double size) {
  PdfPage page;
  double y = 72;
  for (const std::string& line : lines) {
    page.texts.push_back({72, y, size, line});
    y += size * 1.6;
  }
  return page;
}

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("cannot create zip");
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add zip entry " + name);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write zip");
}

}  // namespace kb::test
