// Our own reader of Word documents: paragraph styles and outline levels to headings,
// numbered and bulleted paragraphs to list lines, tables through the pipe-table writer,
// tracked insertions kept and deletions dropped, one branch of alternate content, text
// boxes after the paragraph that anchors them.
//
// Thread-safety: a pure function of the file.
#pragma once

#include <filesystem>
#include <string>

namespace kb::convert {

// The document's markdown before the tidy step. Throws on a broken package or a missing
// main part.
std::string read_docx(const std::filesystem::path& src);

}  // namespace kb::convert
