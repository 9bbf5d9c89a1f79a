// The conversion dispatcher: the table from file extension to converter, convert_file
// (which writes one staging markdown file per source and skips work already done), the
// plain-text converter and the tidy step of office output.
//
// Staging markdown: "---\nsource: <source file name>\n---\n\n" followed by the converter's
// text as returned. The file is <stem>.md in the output folder and is replaced atomically,
// so a reader never sees half of it.
//
// Thread-safety: convert_file may run on several threads at once for different outputs;
// two calls for the same output each replace the file whole (the later one wins).
#pragma once

#include "core/errors.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::convert {

namespace fs = std::filesystem;

using ConverterFn = std::string (*)(const fs::path& src);

struct ConverterRow {
  const char* extension;  // lower case, with its dot
  const char* name;
  ConverterFn convert;
};

// The eleven convertible extensions; also the list the convert loop and the upload gates
// accept.
extern const std::array<ConverterRow, 11> CONVERTERS;

// The converter for an extension (compared in lower case), or nothing.
std::optional<ConverterFn> converter_for(std::string_view extension);
bool is_convertible(const fs::path& file);

// The staging file of a source: out_dir/<stem>.md.
fs::path staging_path(const fs::path& src, const fs::path& out_dir);
// Whether that staging file exists and is not older than the source.
bool staging_is_current(const fs::path& src, const fs::path& out_dir);
// Lets the converters look at a pass's files before convert_file is called for each: when a
// file on the LibreOffice road has no current staging file, the resident LibreOffice is
// started ahead (libreoffice.h). Never throws; convert_file works the same without it.
void prepare_conversions(const std::vector<fs::path>& files, const fs::path& out_dir);

// The refusal of a file whose stem another document holds: its staging copy and its entry
// would be that document's.
core::BiError same_stem_refusal(const std::string& other_name);

// Converts src into out_dir/<stem>.md and returns that path; nothing (after the "[skip]"
// line) for an extension outside the table. A staging file not older than the source is
// reused ("[cached]"). A staging file that came from another source file (its leading
// block names another source) is never reused nor replaced: same_stem_refusal is thrown.
// A file no converter can read (empty, encrypted) and a converter's failure of known cause
// raise a bilingual error (failures.h), any other failure its own text without paths;
// nothing is written.
std::optional<fs::path> convert_file(const fs::path& src, const fs::path& out_dir);

// The staging file's content for a source file name and converted text.
std::string staging_markdown(std::string_view source_name, std::string_view text);

// The body of staging markdown: the text after the front matter (from the first "---" line
// through the next "---" line), or the whole text when it has none.
std::string staging_body(std::string_view staging);
// Whether staging markdown carries no text: its body holds nothing but white space and page
// headings ("## 第 <n> 頁", "## 第 <n> 頁（OCR）"), as an OCR run that recognised nothing gives.
bool is_empty_staging(std::string_view staging);

// The file's bytes as UTF-8, undecodable bytes as U+FFFD, line endings unchanged.
std::string convert_text(const fs::path& src);

// Office output clean-up: backslashes before _ * ` ~ dropped, blanks and tabs before a line
// break dropped, three or more line breaks made two, outer white space trimmed.
std::string tidy_md(std::optional<std::string_view> text);

}  // namespace kb::convert
