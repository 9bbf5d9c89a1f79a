// The ingested test: whether a document, named by its source file name, is already in a
// wiki folder — its summary page summaries/<slug>.md exists, or a merge marker
// enrichments/*__from_<slug>.md filed it under another entry. Reads the file system only;
// safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

namespace kb::ingest {

namespace fs = std::filesystem;

// The value of the first line of the staging file's leading block that begins with
// "source:", trimmed, else the staging file's own name. Reads only the leading block.
std::string source_name_of(const fs::path& staging_file);
bool already_ingested(const std::string& source_name, const fs::path& wiki);
bool is_ingested(const fs::path& staging_file, const fs::path& wiki);

// The same test for many documents against one wiki folder, as it stood when the object
// was made: the merge markers are listed once, so a pass over every staging file (the
// status view, the build loop's search for work) lists enrichments/ once rather than once
// per file.
class WikiHoldings {
 public:
  explicit WikiHoldings(const fs::path& wiki);
  bool holds(const std::string& source_name) const;          // already_ingested
  bool holds_staging(const fs::path& staging_file) const;    // is_ingested

 private:
  fs::path wiki_;
  std::unordered_set<std::string> merged_;  // source slugs a merge marker files under another entry
};

}  // namespace kb::ingest
