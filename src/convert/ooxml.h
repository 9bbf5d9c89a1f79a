// Readers of OOXML workbooks and slide decks. convert_xlsx and convert_pptx are the
// converters of the dispatcher's table: they read the package themselves and fall back to
// the general office converter when reading fails or finds nothing. read_xlsx and
// read_pptx are the readers alone (the office converter uses them on LibreOffice's output).
//
// Thread-safety: pure functions of the file.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "convert/tables.h"

namespace kb::convert {

// "## <sheet>" blocks of pipe tables, empty sheets left out; no tidy step. Throws on a
// broken package.
std::string read_xlsx(const std::filesystem::path& src);

// One worksheet: its name and its rows of cell texts (fmt_cell), rows without a filled
// cell left out. Chart and dialog sheets are not listed.
struct Sheet {
  std::string name;
  std::vector<Row> rows;
};
// The worksheets in workbook order; throws on a broken package.
std::vector<Sheet> read_xlsx_sheets(const std::filesystem::path& src);
std::string convert_xlsx(const std::filesystem::path& src);

// "## 投影片 <n>" blocks (title as "### ", paragraphs as "- " lines indented by level,
// tables), slides without content left out; joined by empty lines, before the tidy step.
// Throws on a broken package.
std::string read_pptx(const std::filesystem::path& src);

// One top-level shape of a slide: the non-blank paragraphs (level 0..8, trimmed text) of a
// shape with text, of a chart (its title, axis titles, series and category names) or of a
// SmartArt diagram, the trimmed cell texts of a table, or a picture's stored bytes. Groups
// and other shapes are not listed.
struct SlideShape {
  enum class Kind { text, table, picture };
  Kind kind = Kind::text;
  std::vector<std::pair<int, std::string>> paragraphs;
  std::vector<Row> rows;
  std::string picture;
};
// One slide: its number from 1, the trimmed title (empty when the title placeholder is
// missing or blank) and the other shapes in stored order.
struct Slide {
  int number = 0;
  std::string title;
  std::vector<SlideShape> shapes;
};
// The slides in deck order; pictures are read only when asked for (one that cannot be
// read is left out). Throws on a broken package.
std::vector<Slide> read_pptx_slides(const std::filesystem::path& src, bool with_pictures = false);
std::string convert_pptx(const std::filesystem::path& src);

}  // namespace kb::convert
