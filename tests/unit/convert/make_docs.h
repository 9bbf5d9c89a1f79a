// Documents made by the tests: PDFs drawn with cairo (text at chosen positions and sizes,
// images), and zip packages (OOXML, OpenDocument) assembled from named entries.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kb::test {

namespace fs = std::filesystem;

struct PdfText {
  double x = 72;
  double y = 72;      // from the top of the page, to the baseline
  double size = 12;
  std::string text;
  std::string font = "DejaVu Sans";
};

struct PdfImage {
  double x = 72, y = 72, width = 100, height = 100;  // on the page, from the top
  int pixels_w = 64, pixels_h = 64;
  unsigned seed = 1;  // noise pattern, so the stored bytes are large and distinct
  bool jpeg = false;  // embed as JPEG data (DCT) rather than decoded pixels
};

struct PdfPage {
  std::vector<PdfText> texts;
  std::vector<PdfImage> images;
  double width = 595, height = 842;
};

void make_pdf(const fs::path& path, const std::vector<PdfPage>& pages);

// A page with lines of text, one per entry, top down at the given size.
PdfPage text_page(const std::vector<std::string>& lines, double size = 12);

// A zip file of (entry name, content) pairs, stored in that order.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace kb::test
