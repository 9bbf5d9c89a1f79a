// The Word rendering of a report: title, AI tag, meta line, summary, numbered sections
// with their bullets and comparison table, sources and the closing notice, in that order.
// The section numbering and the AI tag are shared with the PDF rendering, so both files
// number alike.
#pragma once

#include <filesystem>
#include <string>

#include "report/docx_writer.h"
#include "report/report_doc.h"

namespace kb::report {

// The font of every run the renderer adds, for Latin and East-Asian text alike.
inline constexpr const char* DOCX_RUN_FONT = "Microsoft JhengHei";

// Writes the report as a .docx at path (creating its folder) and returns the path. Any
// failure of the writer raises.
std::filesystem::path render_docx(const ReportDoc& report, const std::filesystem::path& path);

// The document of render_docx, before it is written.
DocxDocument docx_document(const ReportDoc& report);

// Adds the table of a section: nothing without headers or rows; header runs bold 9 pt,
// cell runs 9 pt; each row filled or cut to the headers' count; an empty paragraph after.
void _docx_table(DocxDocument& doc, const SectionTable& table);

// Section i (from 1): the heading trimmed; empty gives "<i>."; one that already carries a
// number stays; any other becomes "<i>. <heading>".
std::string _numbered_heading(int i, const std::string& heading);

// The AI label in square brackets for an English report, in 【】 otherwise.
std::string _ai_tag(const std::string& lang);

}  // namespace kb::report
