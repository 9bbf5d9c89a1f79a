// Documents made by the tests: PDFs drawn with cairo (text at chosen positions and sizes,
// images), and zip packages (OOXML, OpenDocument) assembled from named entries.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support.h"  // make_zip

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

// A valid PDF whose page tree is empty.
void make_empty_pdf(const fs::path& path);

// A one-page PDF whose only text is `text` (ASCII) in render mode 3, invisible: the text
// layer an earlier recognition leaves over a scan, here over a blank page.
void make_invisible_text_pdf(const fs::path& path, const std::string& text);

// A page with lines of text, one per entry, top down at the given size.
PdfPage text_page(const std::vector<std::string>& lines, double size = 12);

}  // namespace kb::test

namespace kb::test {

// Minimal OOXML packages around the parts a test writes. Sheet and slide XML is the whole
// part; the helpers add content types, relationships and the workbook or presentation.
struct XlsxSheet {
  std::string name;
  std::string xml;  // the worksheet part
};
void make_xlsx(const fs::path& path, const std::vector<XlsxSheet>& sheets,
               const std::vector<std::string>& shared_strings = {}, const std::string& styles_xml = "",
               bool date1904 = false);
// A worksheet part from its sheetData content, with the usual main namespace.
std::string sheet_xml(const std::string& sheet_data);

// Further parts of a package: (part name, bytes) pairs added as they are, and the
// relationship elements (<Relationship .../>) of one part.
using PackageParts = std::vector<std::pair<std::string, std::string>>;

// slide_rels[i], when given, are the relationships of slide i + 1.
void make_pptx(const fs::path& path, const std::vector<std::string>& slides_xml,
               const std::vector<std::string>& slide_rels = {}, const PackageParts& more = {});
// A slide part from its shape-tree content.
std::string slide_xml(const std::string& shapes);

// A slide's graphic frame showing a chart or a SmartArt diagram, by the relationship id of
// the chart part or of the diagram's data part.
std::string chart_frame(const std::string& rid);
std::string diagram_frame(const std::string& rid);
// A chart part: a bar chart with a title, one series per name and the categories' names
// (values 1, 2, ...).
std::string chart_part(const std::string& title, const std::vector<std::string>& series,
                       const std::vector<std::string>& categories);
// A SmartArt data part: its points as (text, index of the parent point or -1 for the top).
std::string diagram_part(const std::vector<std::pair<std::string, int>>& points);
// A slide relationship of the given type ("chart", "diagramData", ...).
std::string slide_rel(const std::string& id, const std::string& type, const std::string& target);

// A document part from its body content; styles and numbering parts are optional.
// more_rels are further relationships of the document part (rId2 and rId3 are taken).
void make_docx(const fs::path& path, const std::string& body, const std::string& styles_xml = "",
               const std::string& numbering_xml = "", const std::string& more_rels = "",
               const PackageParts& more = {});

// A Word body of plain paragraphs as a word processor writes them (spacing, fonts and sizes
// around every run), at least `bytes` long; paragraph i reads "Paragraph <i> of the pump
// manual." and `paragraphs` gets their number.
std::string long_word_body(size_t bytes, size_t& paragraphs);

// OpenDocument packages from their content.xml.
void make_odf(const fs::path& path, const std::string& mimetype, const std::string& content_xml);
std::string odt_content(const std::string& text_body);
std::string ods_content(const std::string& spreadsheet_body);

}  // namespace kb::test
