// The ingested test: whether a document, named by its source file name, is already in a
// wiki folder — its summary page summaries/<slug>.md exists, or a merge marker
// enrichments/*__from_<slug>.md filed it under another entry. Reads the file system only;
// safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kb::ingest {

namespace fs = std::filesystem;

// The value of the first line of the staging file's leading block that begins with
// "source:", trimmed, else the staging file's own name. Reads only the leading block.
std::string source_name_of(const fs::path& staging_file);
bool already_ingested(const std::string& source_name, const fs::path& wiki);
bool is_ingested(const fs::path& staging_file, const fs::path& wiki);

}  // namespace kb::ingest
