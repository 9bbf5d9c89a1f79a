// Reports the report tests render: a Chinese and an English one with the cases that
// matter to the renderers (markup in the title, line feeds in the summary, a table with
// empty cells and short and long rows, a blank bullet, sources), and helpers that run the
// real readers over what we write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/report_doc.h"

namespace kb::test {

namespace fs = std::filesystem;

// A long paragraph of Chinese text without blanks, and an English one of words.
std::string long_chinese(size_t chars);
std::string long_english(size_t words);

report::ReportDoc chinese_fixture(bool long_paragraph = false);
report::ReportDoc english_fixture(bool long_paragraph = false);

// Runs a program to its end (argv, 120 s limit) and returns its standard output; nothing
// when it is not installed or fails.
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// Text without any white space, for comparing what a reader extracted.
std::string squeeze(const std::string& text);

}  // namespace kb::test
