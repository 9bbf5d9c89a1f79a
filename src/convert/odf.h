// Readers of OpenDocument text and spreadsheet files. They never raise: a failure prints
// one console line ("  [odt] 解析失敗:<error>", "  [ods] 解析失敗:<error>") and gives
// the empty text, so a broken file still yields a staging file with its header alone.
//
// Thread-safety: pure functions of the file.
#pragma once

#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "convert/tables.h"

namespace kb::convert {

inline constexpr const char* ODF_OFFICE_NS = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr const char* ODF_TEXT_NS = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr const char* ODF_TABLE_NS = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr const char* ODF_DRAW_NS = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";

// The parsed content.xml of a package; throws when the package or the part is broken.
void odf_content(const std::filesystem::path& src, pugi::xml_document& doc);
// All text inside an element, descendants included, joined without separators, trimmed;
// text:s, text:tab and text:line-break count as the blanks, tab and line break they stand for.
std::string odf_text(const pugi::xml_node& node);
// The rows of a table:table element: direct table-row children, their direct table-cell
// and covered-table-cell children. Every filled cell keeps its column (repeated as often as
// the file says); a run of columns empty in every row longer than 64 becomes one empty
// column. Filled cells that would still stand past column 1024 are left out (the
// converters say so in a [warn] line and under the table).
std::vector<Row> odf_table_rows(const pugi::xml_node& table);

std::string convert_odt(const std::filesystem::path& src);
std::string convert_ods(const std::filesystem::path& src);

}  // namespace kb::convert
