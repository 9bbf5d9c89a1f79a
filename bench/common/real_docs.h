// Real text for the benchmarks that take documents, found on every Debian machine with our
// dependencies: the pandoc manual (/usr/share/man/man1/pandoc.1.gz) and the Traditional
// and Simplified man pages of manpages-zh (/usr/share/man/zh_TW, zh_CN), each made
// markdown by pandoc, and questions asked of that text with the page that answers each.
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

}  // namespace kb::bench
