// The general office-to-markdown converter. .docx is read by our own reader (docx.h);
// the legacy binary formats .doc, .ppt and .xls go through LibreOffice headless when it
// is installed (converted to the OOXML form in a private folder with a throw-away profile,
// under a time limit, then read by our readers), else through antiword, catppt and
// xls2csv. .xlsx and .pptx come here only when their own reader failed or found nothing:
// LibreOffice saves them afresh and our reader tries again. Output passes the tidy step.
//
// Thread-safety: pure functions of the file; each LibreOffice run has its own folder and
// profile, so runs may overlap.
#pragma once

#include <filesystem>
#include <string>

namespace kb::convert {

// Throws with a text naming the missing program when no converter for the format is
// installed, and with the program's own error when it fails.
std::string convert_office(const std::filesystem::path& src);
// The dispatcher's converter for .docx (the general converter above).
std::string convert_docx(const std::filesystem::path& src);

// Time limit of one LibreOffice or fallback-tool run, in seconds.
inline constexpr int OFFICE_TOOL_TIMEOUT_SECONDS = 300;

}  // namespace kb::convert
