// Readers of OOXML workbooks and slide decks. convert_xlsx and convert_pptx are the
// converters of the dispatcher's table: they read the package themselves and fall back to
// the general office converter when reading fails or finds nothing. read_xlsx and
// read_pptx are the readers alone (the office converter uses them on LibreOffice's output).
//
// Thread-safety: pure functions of the file.
#pragma once

#include <filesystem>
#include <string>

namespace kb::convert {

// "## <sheet>" blocks of pipe tables, empty sheets left out; no tidy step. Throws on a
// broken package.
std::string read_xlsx(const std::filesystem::path& src);
std::string convert_xlsx(const std::filesystem::path& src);

// "## 投影片 <n>" blocks (title as "### ", paragraphs as "- " lines indented by level,
// tables), slides without content left out; joined by empty lines, before the tidy step.
// Throws on a broken package.
std::string read_pptx(const std::filesystem::path& src);
std::string convert_pptx(const std::filesystem::path& src);

}  // namespace kb::convert
