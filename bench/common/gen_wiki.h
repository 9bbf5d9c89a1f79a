// A generated wiki for benchmarks: summary pages written by the store's own page writer
// (summary, outline, attributes, key points, relations, entity and concept links), the
// entity and concept pages they link to, and a fixed query set drawn from the same
// vocabulary. Everything is decided by the seed, so two runs write the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kb::bench {

namespace fs = std::filesystem;

struct WikiShape {
  size_t summaries = 10000;
  size_t entities = 2000;
  size_t concepts = 1000;
  size_t attributes = 6;       // per summary page
  size_t key_points = 4;
  size_t chapters = 3;
  size_t relations = 2;
  size_t links_per_page = 3;   // entity and concept links of each summary page
  uint64_t seed = 20260101;
};

struct GeneratedWiki {
  size_t pages = 0;  // files written
  size_t bytes = 0;
};

// Writes summaries/, entities/ and concepts/ into wiki_dir (created when missing).
GeneratedWiki generate_wiki(const fs::path& wiki_dir, const WikiShape& shape = {});

// Staging markdown for the first `count` generated documents (doc_<i>.md, the converter's
// header and `## 第 n 頁` sections of pages_each pages), so raw-source chunks have owners.
size_t generate_staging(const fs::path& staging_dir, size_t count, size_t pages_each = 3, uint64_t seed = 11);

// Questions mixing Chinese and English words of the generated vocabulary (some naming
// product codes, some matching nothing), the same for the same seed.
std::vector<std::string> query_set(size_t count = 50, uint64_t seed = 7);

// A question with the page that should come first: "Entity <n>" and "概念 <n>" name a node
// page (whose numbers also occur inside longer numbers of other pages: 42 in 420 and 1426),
// "文件 <i>" a summary page by the number in its title.
struct LabelledQuery {
  std::string query;
  std::string expected_file;  // file key of the expected top hit
};
std::vector<LabelledQuery> labelled_queries(const WikiShape& shape, size_t count = 50, uint64_t seed = 5);

}  // namespace kb::bench
