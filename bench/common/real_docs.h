// Real text for the benchmarks that take documents, found on every Debian machine with our
// dependencies: the pandoc manual (/usr/share/man/man1/pandoc.1.gz) and the Traditional
// and Simplified man pages of manpages-zh (/usr/share/man/zh_TW, zh_CN), each made
// markdown by pandoc, and questions asked of that text with the page that answers each.
// Beside them, the same texts as documents: the manual cut into ten-page DOCX by pandoc,
// man pages made into DOCX by pandoc, and the PDFs under /usr/share/doc/ (compressed ones
// unpacked), everything written into a folder the caller owns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/gen_wiki.h"

namespace kb::bench {

namespace fs = std::filesystem;

struct RealDocument {
  std::string stem;  // "pandoc", "zh_TW.ls", "zh_CN.tar"
  std::string text;  // markdown
};

// The pandoc manual and up to `per_language` man pages of section 1 of each script (by
// name; the pages the questions need always among them), converted once into `cache` and
// read back from it by later calls. Throws when pandoc or the manual is missing.
std::vector<RealDocument> real_documents(const fs::path& cache, size_t per_language = 40);

// The documents as staging files of the converter's form (<stem>.md with its source
// header), written into staging unless there already; answers how many are there.
size_t stage_real_documents(const std::vector<RealDocument>& documents, const fs::path& staging);

// Questions of the real text, each with the stem of the document that answers it.
struct RealQuestion {
  std::string query;
  std::string stem;
};
std::vector<RealQuestion> real_questions();

// ---- Documents as files.

// The standard output of a shell command; throws when it cannot run or exits non-zero.
std::string output_of(const std::string& command);

// The pandoc manual's paragraphs as plain text (pandoc -t plain), in order.
std::vector<std::string> manual_paragraphs();

// The manual cut into documents of `pages` pages of about `words_per_page` words (whole
// paragraphs); as many as the manual gives, at most `most`, never a short last one.
using Pages = std::vector<std::vector<std::string>>;  // the paragraphs of each page
std::vector<Pages> manual_documents(size_t most, size_t pages = 10, size_t words_per_page = 500);

// Markdown that pandoc reads back as exactly the text: every ASCII punctuation mark escaped.
std::string literal_markdown(const std::string& text);

// `dir`/`stem`.docx made by pandoc of the pages, a page break between pages; its path.
fs::path pandoc_docx(const Pages& pages, const fs::path& dir, const std::string& stem);

// The man pages of manpages-zh that pandoc makes into a DOCX of at least `min_bytes` of
// text, in name order, at most `per_language` of zh_TW and as many of zh_CN, written into
// `dir` as <lang>_<name>.docx.
std::vector<fs::path> zh_man_docx(const fs::path& dir, size_t per_language, size_t min_bytes = 2000);

// Every PDF under /usr/share/doc/, each .pdf.gz unpacked into `dir`; sorted by name.
std::vector<fs::path> doc_pdfs(const fs::path& dir);

// Words of a text as whitespace separates them.
size_t word_count(const std::string& text);

}  // namespace kb::bench
