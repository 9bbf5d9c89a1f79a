// The general office-to-markdown converter. .docx is read by our own reader (docx.h);
// the legacy binary formats .doc, .ppt and .xls go through LibreOffice headless when it
// is installed (saved in the OOXML form under a time limit, in a batch prepared for the
// pass or a run of their own, then read by our readers; libreoffice.h), else through
// antiword, catppt and xls2csv. .xlsx and .pptx come here only when their own reader
// failed or found text it could not read: LibreOffice saves them afresh and our reader
// tries again. Output passes the tidy step.
//
// Thread-safety: pure functions of the file; LibreOffice runs are serialised.
#pragma once

#include <filesystem>
#include <string>

#include "convert/libreoffice.h"

namespace kb::convert {

// Throws with a text naming the missing program when no converter for the format is
// installed, and with the program's own error when it fails.
std::string convert_office(const std::filesystem::path& src);
// The dispatcher's converter for .docx (the general converter above).
std::string convert_docx(const std::filesystem::path& src);

}  // namespace kb::convert
