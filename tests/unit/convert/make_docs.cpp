/*
 * Builds the sample documents that conversion tests read. PDF pages are drawn through cairo, while
 * two special PDFs are written by hand as numbered objects with a cross reference table of byte
 * offsets. Office files are gathered as pairs of part name and content, with content types and
 * relationships that must agree with those names, and then handed to make_zip. The smaller
 * functions return XML fragments or whole parts for the caller to combine: the id in a chart or
 * diagram frame has to match a slide relationship, whose target is a part passed along as an
 * extra. Most text goes into the XML unescaped, so callers supply it ready for XML.
 */
#include "make_docs.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace kb::test {

namespace {

// The generator is seeded from the image, so the same seed and pixel size give the same pixels on
// each run, which tests of duplicate images rely on. The caller owns the returned surface and must
// destroy it.
cairo_surface_t* noise_surface(const PdfImage& img) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.pixels_w, img.pixels_h);
  std::mt19937 rng(img.seed);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.pixels_h; ++y) {
    // Rows are found through the stride, which cairo may make longer than the width times four
    // bytes.
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    // RGB24 keeps a pixel in the low 24 bits of a 32-bit word, so the mask clears the unused top
    // byte.
    for (int x = 0; x < img.pixels_w; ++x) row[x] = rng() & 0xFFFFFF;
  }
  // Cairo has to be told that pixels were written behind its back, before the surface is used as a
  // source.
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace

// Coordinates are in points with the origin at the top left, as cairo has them, so a larger y is
// further down the page. Missing parent folders are created, and a failure anywhere in the drawing
// shows up in the one status check at the end.
void make_pdf(const fs::path& path, const std::vector<PdfPage>& pages) {
  // The surface needs a size before any page is known; 595 by 842 points is A4 and applies when
  // the list is empty.
  double w0 = pages.empty() ? 595 : pages[0].width;
  double h0 = pages.empty() ? 842 : pages[0].height;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), w0, h0);
  cairo_t* cr = cairo_create(surface);
  for (const PdfPage& page : pages) {
    // The size has to be set before anything is drawn on the page, which allows pages of different
    // sizes in one file.
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const PdfText& t : page.texts) {
      cairo_select_font_face(cr, t.font.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, t.size);
      // The point is the left end of the baseline, so the letters stand above y.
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
        // On a little-endian machine an RGB24 word lies in memory as blue, green, red and an
        // unused byte, which matches OpenCV's BGRA order. The conversion drops that fourth byte,
        // as JPEG has no place for it.
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        std::vector<unsigned char> jpg;
        cv::imencode(".jpg", bgr, jpg);
        // The bytes go on the heap because the surface refers to them without copying and may
        // outlive this block. The callback passed below deletes the vector once cairo has no more
        // use for it.
        auto* copy = new std::vector<unsigned char>(std::move(jpg));
        cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, copy->data(), copy->size(),
                                    [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); }, copy);
      }
      // The saved state brings back both the unscaled coordinates and the black text source for
      // whatever is drawn next.
      cairo_save(cr);
      cairo_translate(cr, img.x, img.y);
      // One pixel is one unit before scaling, so the factor is wanted size over pixel count: 40 ×
      // 40 pixels shown at 60 × 30 points gives 1.5 across and 0.75 down.
      cairo_scale(cr, img.width / img.pixels_w, img.height / img.pixels_h);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      // This gives up our own reference; cairo holds others for as long as it still needs the
      // picture.
      cairo_surface_destroy(s);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file. The status is read after it, so that late write
  // errors are seen, and before the destroy, after which the surface may not be touched.
  cairo_surface_finish(surface);
  cairo_status_t st = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not write the PDF");
}

namespace {

// A PDF of the given objects (numbered from 1, the first the catalogue) with its cross
// reference table.
std::string pdf_of_objects(const std::vector<std::string>& objects) {
  // The header line is 9 bytes long, so the first object starts at offset 9. Offsets are taken
  // from the growing string just before each object is appended, so nothing may be inserted ahead
  // of them later.
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The count is one more than the number of objects because entry 0, the head of the free list,
  // is part of the table.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes, including the space before the newline, because
    // readers compute an entry's position from its number. Offset 9 becomes "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  // The Size value counts object 0 as well, and startxref gives the byte position of the word
  // xref, from which a reader begins.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

void make_invisible_text_pdf(const fs::path& path, const std::string& text) {
  // Render mode 3 neither fills nor strokes, so the text can be extracted but a rendered page
  // stays blank. The text is placed in a PDF literal string as it is, so it must hold no backslash
  // or unbalanced parenthesis.
  const std::string content = "BT 3 Tr /F1 14 Tf 72 760 Td (" + text + ") Tj ET";
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes on disk equal to the string the offsets were counted in. The
  // temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << pdf_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

// A well-formed document whose page tree has no pages. The two objects start at offsets 9 and 58,
// and the table has three entries with entry 0.
void make_empty_pdf(const fs::path& path) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  offsets.push_back(pdf.size());
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  offsets.push_back(pdf.size());
  pdf += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
  size_t xref = pdf.size();
  pdf += "xref\n0 3\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  // No folder is created here, unlike in the other PDF writers, so the parent must exist;
  // otherwise the open fails and the function throws.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(pdf.data(), 1, pdf.size(), f);
  std::fclose(f);
}

// The first baseline is at y 72 and the step is 1.6 times the font size, so size 10 puts lines at
// 72, 88 and 104. Nothing breaks the page: too many lines simply run past its lower edge.
PdfPage text_page(const std::vector<std::string>& lines, double size) {
  PdfPage page;
  double y = 72;
  for (const std::string& line : lines) {
    page.texts.push_back({72, y, size, line});
    y += size * 1.6;
  }
  return page;
}

}  // namespace kb::test

namespace kb::test {

namespace {
const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// Serves two purposes: bound to the r prefix in the main parts, and the stem of relationship types
// in rel.
const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The short type is appended to the common stem, so "styles" becomes the full styles relationship
// type. A target is relative to the folder of the part that owns the relationship, not to the
// package root.
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelNs + "/" + type + "\" Target=\"" + target + "\"/>";
}
std::string rels(const std::string& body) {
  return std::string(kXmlHead) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}
// A single pass, so the ampersand of an entity just written is not escaped again: a<b&c becomes
// a&lt;b&amp;c. Quotation marks pass through unchanged.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}
// Content types with the main part's override, as producers write them; LibreOffice needs it.
std::string content_types(const std::string& main_part, const std::string& main_type,
                          const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::string out = std::string(kXmlHead) +
                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                    "<Override PartName=\"/" + main_part + "\" ContentType=\"" + main_type + "\"/>";
  // Part names come without the leading slash, which is added here. XML parts not listed fall back
  // to the general XML type above.
  for (const auto& [part, type] : more) {
    out += "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
  }
  return out + "</Types>";
}
const char* kOfficeType = "application/vnd.openxmlformats-officedocument.";
}  // namespace

// Takes ready-made row elements and returns a complete worksheet part, the form that make_xlsx
// expects for a sheet.
std::string sheet_xml(const std::string& sheet_data) {
  return std::string(kXmlHead) +
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + sheet_data +
         "</sheetData></worksheet>";
}

void make_xlsx(const fs::path& path, const std::vector<XlsxSheet>& sheets, const std::vector<std::string>& shared,
               const std::string& styles_xml, bool date1904) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::pair<std::string, std::string>> types;
  for (size_t i = 0; i < sheets.size(); ++i) {
    types.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                       std::string(kOfficeType) + "spreadsheetml.worksheet+xml");
  }
  // Shared strings and styles are optional. The same emptiness test guards the content type, the
  // part and its relationship, and the three must stay in step or the package would name a part it
  // does not hold.
  if (!shared.empty()) types.emplace_back("xl/sharedStrings.xml", std::string(kOfficeType) + "spreadsheetml.sharedStrings+xml");
  if (!styles_xml.empty()) types.emplace_back("xl/styles.xml", std::string(kOfficeType) + "spreadsheetml.styles+xml");
  entries.emplace_back("[Content_Types].xml",
                       content_types("xl/workbook.xml", std::string(kOfficeType) + "spreadsheetml.sheet.main+xml", types));
  entries.emplace_back("_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml")));
  std::string wb = std::string(kXmlHead) +
                   "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                   kRelNs + "\">" + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets>";
  std::string wb_rels;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Sheet ids start at rId10, which leaves rId2 and rId3 free for shared strings and styles. The
    // first sheet thus gets rId10, sheetId 1 and the file sheet1.xml, and the workbook finds the
    // file through that id.
    std::string id = "rId" + std::to_string(i + 10);
    wb += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" +
          id + "\"/>";
    wb_rels += rel(id, "worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".xml");
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].xml);
  }
  wb += "</sheets></workbook>";
  if (!shared.empty()) {
    std::string sst = std::string(kXmlHead) +
                      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    // A cell refers to a string by its position in this list, counted from 0, so order and
    // duplicates are kept. The preserve attribute saves leading and trailing spaces.
    for (const std::string& s : shared) sst += "<si><t xml:space=\"preserve\">" + xml_escape(s) + "</t></si>";
    sst += "</sst>";
    entries.emplace_back("xl/sharedStrings.xml", sst);
    wb_rels += rel("rId2", "sharedStrings", "sharedStrings.xml");
  }
  if (!styles_xml.empty()) {
    entries.emplace_back("xl/styles.xml", styles_xml);
    wb_rels += rel("rId3", "styles", "styles.xml");
  }
  entries.emplace_back("xl/workbook.xml", wb);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels(wb_rels));
  make_zip(path, entries);
}

// The a, p and r prefixes are declared on the root, so shapes may use them freely. The group
// properties ahead of the shapes are required by the format.
std::string slide_xml(const std::string& shapes) {
  return std::string(kXmlHead) +
         "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" xmlns:r=\"" +
         kRelNs + "\"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
         "</p:nvGrpSpPr><p:grpSpPr/>" + shapes + "</p:spTree></p:cSld></p:sld>";
}

void make_pptx(const fs::path& path, const std::vector<std::string>& slides, const std::vector<std::string>& slide_rels,
               const PackageParts& more) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::pair<std::string, std::string>> types;
  // Types are declared for the slides alone; the extra parts rely on the general XML type.
  for (size_t i = 0; i < slides.size(); ++i) {
    types.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                       std::string(kOfficeType) + "presentationml.slide+xml");
  }
  entries.emplace_back("[Content_Types].xml",
                       content_types("ppt/presentation.xml",
                                     std::string(kOfficeType) + "presentationml.presentation.main+xml", types));
  entries.emplace_back("_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml")));
  std::string pres = std::string(kXmlHead) +
                     "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                     "xmlns:r=\"" + kRelNs + "\"><p:sldIdLst>";
  std::string pres_rels;
  for (size_t i = 0; i < slides.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 10);
    // Slide ids start at 256, the lowest value the format allows. The order of this list sets the
    // order of the slides.
    pres += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
    pres_rels += rel(id, "slide", "slides/slide" + std::to_string(i + 1) + ".xml");
    entries.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml", slides[i]);
    // The relationship list may be shorter than the slide list, and slides beyond its end get no
    // relationships part. An empty string in the list still produces a part, with nothing in it.
    if (i < slide_rels.size()) {
      entries.emplace_back("ppt/slides/_rels/slide" + std::to_string(i + 1) + ".xml.rels", rels(slide_rels[i]));
    }
  }
  // Extra parts carry their full package name, such as ppt/charts/chart1.xml, while a slide's
  // relationship reaches the same part as ../charts/chart1.xml.
  for (const auto& part : more) entries.push_back(part);
  pres += "</p:sldIdLst></p:presentation>";
  entries.emplace_back("ppt/presentation.xml", pres);
  entries.emplace_back("ppt/_rels/presentation.xml.rels", rels(pres_rels));
  make_zip(path, entries);
}

namespace {
// The uri argument is just the last segment, chart or diagram, and tells a reader which kind of
// content the frame holds.
std::string graphic_frame(const std::string& uri, const std::string& data) {
  return "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"7\" name=\"f\"/><p:cNvGraphicFramePr/><p:nvPr/>"
         "</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/"
         "2006/" + uri + "\">" + data + "</a:graphicData></a:graphic></p:graphicFrame>";
}
std::string chart_points(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i)
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  return out;
}
}  // namespace

// The id must be one that the slide's own relationships define through slide_rel. The r prefix is
// not declared here, so the frame works inside slide_xml.
std::string chart_frame(const std::string& rid) {
  return graphic_frame("chart", "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"" +
                                    rid + "\"/>");
}

// The given id leads to the data model, the part that diagram_part builds. The layout, style and
// colour ids are fixed, so the slide's other relationships should stay clear of rId90 to rId92.
std::string diagram_frame(const std::string& rid) {
  return graphic_frame("diagram", "<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
                                  "r:dm=\"" + rid + "\" r:lo=\"rId90\" r:qs=\"rId91\" r:cs=\"rId92\"/>");
}

std::string chart_part(const std::string& title, const std::vector<std::string>& series,
                       const std::vector<std::string>& categories) {
  // The values are invented from the category count and shared by all series: three categories
  // give 1, 2 and 3.
  std::vector<std::string> values;
  for (size_t i = 0; i < categories.size(); ++i) values.push_back(std::to_string(i + 1));
  std::string out = std::string(kXmlHead) +
                    "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
                    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><c:chart><c:title><c:tx><c:rich>"
                    "<a:bodyPr/><a:p><a:r><a:t>" + title + "</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea>"
                    "<c:layout/><c:barChart><c:barDir val=\"col\"/>";
  for (size_t s = 0; s < series.size(); ++s) {
    // The series name is a cache with a single point. Names and numbers stand in these caches, and
    // the cell reference is the same for all series, so it tells nothing about the data.
    out += "<c:ser><c:idx val=\"" + std::to_string(s) + "\"/><c:tx><c:strRef><c:f>Sheet1!$A$1</c:f><c:strCache>" +
           chart_points({series[s]}) + "</c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:strCache>" +
           chart_points(categories) + "</c:strCache></c:strRef></c:cat><c:val><c:numRef><c:numCache>" +
           chart_points(values) + "</c:numCache></c:numRef></c:val></c:ser>";
  }
  return out + "</c:barChart></c:plotArea></c:chart></c:chartSpace>";
}

// A point is its text and the zero-based position of its parent in the list, or -1 for the top
// level. Ids are positions plus one and 0 is the document point, so {A, -1}, {B, 0} yields the
// connections 0 to 1 and 1 to 2.
std::string diagram_part(const std::vector<std::pair<std::string, int>>& points) {
  std::string pts = "<dgm:pt modelId=\"0\" type=\"doc\"><dgm:t><a:bodyPr/><a:p/></dgm:t></dgm:pt>";
  std::string cxns;
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    pts += "<dgm:pt modelId=\"" + id + "\"><dgm:t><a:bodyPr/><a:p><a:r><a:t>" + points[i].first +
           "</a:t></a:r></a:p></dgm:t></dgm:pt>";
    // The order number is the position in the whole list, so siblings keep their order though
    // their numbers may have gaps.
    cxns += "<dgm:cxn modelId=\"c" + id + "\" srcId=\"" + std::to_string(points[i].second + 1) + "\" destId=\"" + id +
            "\" srcOrd=\"" + std::to_string(i) + "\"/>";
  }
  return std::string(kXmlHead) + "<dgm:dataModel xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><dgm:ptLst>" + pts + "</dgm:ptLst><dgm:cxnLst>" +
         cxns + "</dgm:cxnLst></dgm:dataModel>";
}

// Makes the file-local rel available to tests, which join several results into one slide's
// relationship string.
std::string slide_rel(const std::string& id, const std::string& type, const std::string& target) {
  return rel(id, type, target);
}

// The size is a lower limit: the loop stops after the paragraph that reaches it, so the overshoot
// is less than one paragraph. The count is returned through the reference, and the text numbers
// run from 0 to count minus one. A size of 0 gives an empty body and a count of 0.
std::string long_word_body(size_t bytes, size_t& paragraphs) {
  const std::string head =
      "<w:p><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/><w:jc w:val=\"both\"/></w:pPr>"
      "<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
      "</w:rPr><w:t>Paragraph ";
  std::string body;
  // One paragraph is well under 512 bytes, so the spare room covers the overshoot and a body of
  // hundreds of megabytes is never reallocated and copied.
  body.reserve(bytes + 512);
  paragraphs = 0;
  while (body.size() < bytes) {
    body += head;
    body += std::to_string(paragraphs++);
    body += " of the pump manual.</w:t></w:r></w:p>";
  }
  return body;
}

void make_docx(const fs::path& path, const std::string& body, const std::string& styles_xml,
               const std::string& numbering_xml, const std::string& more_rels, const PackageParts& more) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::pair<std::string, std::string>> types;
  if (!styles_xml.empty()) types.emplace_back("word/styles.xml", std::string(kOfficeType) + "wordprocessingml.styles+xml");
  if (!numbering_xml.empty()) {
    types.emplace_back("word/numbering.xml", std::string(kOfficeType) + "wordprocessingml.numbering+xml");
  }
  entries.emplace_back("[Content_Types].xml",
                       content_types("word/document.xml",
                                     std::string(kOfficeType) + "wordprocessingml.document.main+xml", types));
  entries.emplace_back("_rels/.rels", rels(rel("rId1", "officeDocument", "word/document.xml")));
  // The prefixes w, mc, wps, v and r are bound here for use in the body; a fragment with another
  // prefix must declare it itself.
  entries.emplace_back(
      "word/document.xml",
      std::string(kXmlHead) +
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
          "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
          "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
          "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:r=\"" + kRelNs + "\"><w:body>" + body +
          "</w:body></w:document>");
  std::string doc_rels;
  if (!styles_xml.empty()) {
    entries.emplace_back("word/styles.xml", styles_xml);
    doc_rels += rel("rId2", "styles", "styles.xml");
  }
  if (!numbering_xml.empty()) {
    entries.emplace_back("word/numbering.xml", numbering_xml);
    doc_rels += rel("rId3", "numbering", "numbering.xml");
  }
  // Ids rId2 and rId3 are taken when styles and numbering are given, so the caller's relationships
  // need other ids. The part is written even when there are none.
  entries.emplace_back("word/_rels/document.xml.rels", rels(doc_rels + more_rels));
  for (const auto& part : more) entries.push_back(part);
  make_zip(path, entries);
}

// The mimetype entry is listed first, where ODF readers look for it, and the same string is
// repeated for the root in the manifest. It must suit the body element of the content: text for
// odt_content, spreadsheet for ods_content.
void make_odf(const fs::path& path, const std::string& mimetype, const std::string& content_xml) {
  // With the styles part and the manifest other readers (pandoc) ask for.
  make_zip(path, {{"mimetype", mimetype},
                  {"content.xml", content_xml},
                  {"styles.xml", std::string(kXmlHead) + "<office:document-styles xmlns:office=\"urn:oasis:names:tc:"
                                 "opendocument:xmlns:office:1.0\" office:version=\"1.2\"><office:styles/><office:automatic-styles/>"
                                 "<office:master-styles/></office:document-styles>"},
                  {"META-INF/manifest.xml",
                   std::string(kXmlHead) + "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:"
                   "manifest:1.0\" manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
                   "manifest:media-type=\"" + mimetype + "\"/><manifest:file-entry manifest:full-path=\"content.xml\" "
                   "manifest:media-type=\"text/xml\"/><manifest:file-entry manifest:full-path=\"styles.xml\" "
                   "manifest:media-type=\"text/xml\"/></manifest:manifest>"}});
}

namespace {
// Content passed to the two functions below may use these four prefixes without declaring them.
const char* kOdfNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\"";
}

std::string odt_content(const std::string& text_body) {
  return std::string(kXmlHead) + "<office:document-content " + kOdfNs + "><office:body><office:text>" + text_body +
         "</office:text></office:body></office:document-content>";
}

std::string ods_content(const std::string& spreadsheet_body) {
  return std::string(kXmlHead) + "<office:document-content " + kOdfNs + "><office:body><office:spreadsheet>" +
         spreadsheet_body + "</office:spreadsheet></office:body></office:document-content>";
}

}  // namespace kb::test
