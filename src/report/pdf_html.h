// The HTML document of a report's PDF rendering, and the block list it is made of.
//
// pdf_blocks lays the report out as a short list of blocks (headings, paragraphs of a
// class, lists, tables); pdf_html writes them as the document with its stylesheet, and
// the PDF layout (pdf.h) draws the same blocks, so what is drawn is exactly what the
// document says. Texts are kept as the report holds them; escaping happens in pdf_html.
#pragma once

#include <string>
#include <vector>

#include "report/report_doc.h"

namespace kb::report {

struct PdfBlock {
  enum Kind { kH1, kH2, kParagraph, kBulletList, kSources, kTable, kEmpty };
  Kind kind = kEmpty;
  std::string css_class;            // paragraphs: "", "aitag", "meta", "ainotice"
  std::string text;                 // headings, paragraphs; the heading of kSources
  std::vector<std::string> items;   // list items, source titles
  SectionTable table;               // kTable: rows already exactly as wide as the headers
};

std::vector<PdfBlock> pdf_blocks(const ReportDoc& report);

// The stylesheet: with the "cjk" body font only when a CJK font is registered, and the
// character line-breaking rule unless the report is English.
std::string pdf_stylesheet(bool with_cjk_font, bool cjk_breaking);

// The whole document, as the renderer's HTML.
std::string pdf_html(const ReportDoc& report, bool with_cjk_font = true);

// "&", "<", ">" as entities; quotes unchanged.
std::string html_escape(std::string_view text);

}  // namespace kb::report
