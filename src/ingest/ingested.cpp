#include "ingest/ingested.h"

#include "core/files.h"
#include "core/text.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"

namespace kb::ingest {

std::string source_name_of(const fs::path& staging_file) {
  if (auto text = core::read_leading_block(staging_file)) {
    for (const auto& line : core::split_lines(*text)) {
      if (line.starts_with("source:")) {
        std::string value = core::trim(core::to_valid_utf8(std::string_view(line).substr(7)));
        if (!value.empty()) return value;
        break;
      }
    }
  }
  return staging_file.filename().string();
}

bool already_ingested(const std::string& source_name, const fs::path& wiki) {
  const std::string slug = wiki::slugify(source_name);
  if (!wiki::is_page_slug(slug)) return false;
  std::error_code ec;
  if (fs::exists(wiki / wiki::SUMMARIES / (slug + ".md"), ec)) return true;
  return wiki::has_merge_marker(wiki, slug);
}

bool is_ingested(const fs::path& staging_file, const fs::path& wiki) {
  return already_ingested(source_name_of(staging_file), wiki);
}

}  // namespace kb::ingest
