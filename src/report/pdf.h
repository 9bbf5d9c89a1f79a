// The PDF rendering of a report: the blocks of pdf_html.h drawn with cairo and pango on
// A4 pages, with the stylesheet's sizes, margins, colours, line height and weights.
//
// Unless the report is English, lines break between any two characters and pango lays
// text out as zh-TW (so a CJK font draws Traditional forms); an English report breaks at
// blanks. Text is never read as markup. A paragraph or table row taller than the room left
// on a page continues on the next. Rendering is serialised by one process-wide mutex,
// since the font map is shared.
#pragma once

#include <filesystem>
#include <string>

#include "report/pdf_font.h"
#include "report/report_doc.h"

namespace kb::report {

// Writes the report as a PDF at path (creating its folder) and returns the path. Throws
// std::runtime_error "PDF 排版失敗(<n> 個錯誤)" when the layout meets errors, and on any
// other failure of drawing or writing.
std::filesystem::path render_pdf(const ReportDoc& report, const std::filesystem::path& path,
                                 const FontSearch& search = default_font_search());

// The PDF bytes of the report.
std::string pdf_bytes(const ReportDoc& report, const FontSearch& search = default_font_search());

}  // namespace kb::report
