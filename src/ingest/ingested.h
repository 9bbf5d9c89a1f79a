// The ingested test: whether a document, named by its source file name, is already in a
// wiki folder — its summary page summaries/<slug>.md exists, or a merge marker
// enrichments/*__from_<slug>.md filed it under another entry. Reads the file system only;
// safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kb::ingest {

namespace fs = std::filesystem;

// The value of the first line of the staging file's leading block that begins with
// "source:", trimmed, else the staging file's own name. Reads only the leading block.
std::string source_name_of(const fs::path& staging_file);
bool already_ingested(const std::string& source_name, const fs::path& wiki);
bool is_ingested(const fs::path& staging_file, const fs::path& wiki);

// Whether a staging file's text was read by OCR (its first page is headed "## 第 1 頁（OCR）"):
// such a copy of a document waits while a copy with a text layer is pending, so the clean
// copy becomes the entry and the scan is filed under it, never the other way round. Reads
// the file's first 8 KiB only.
bool is_ocr_staging(const fs::path& staging_file);

// The same test for many documents against one wiki folder, as it stood when the object
// was made: the merge markers are listed once, so a pass over every staging file (the
// status view, the build loop's search for work) lists enrichments/ once rather than once
// per file.
class WikiHoldings {
 public:
  explicit WikiHoldings(const fs::path& wiki);
  // `merged_into`, when given, receives the entry slug a document held only by a merge
  // marker was filed under (left alone otherwise).
  bool holds(const std::string& source_name, std::string* merged_into = nullptr) const;  // already_ingested
  bool holds_staging(const fs::path& staging_file, std::string* merged_into = nullptr) const;  // is_ingested
  // holds() for a source name's slug (wiki::slugify), worked out once by the caller.
  bool holds_slug(const std::string& slug, std::string* merged_into = nullptr) const;

 private:
  fs::path wiki_;
  std::unordered_set<std::string> merged_;  // source slugs a merge marker files under another entry
  std::unordered_map<std::string, std::string> entry_of_;  // merged source slug -> its entry slug
};

}  // namespace kb::ingest
