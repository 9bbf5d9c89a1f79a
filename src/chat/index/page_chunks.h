// The chunks of one wiki page or staging file, as the search index is built from them, and
// what the index keeps of the page besides: the file's stamp, the source a summary page
// owns (or a merge marker files under its entry), its document type, the entry an
// enrichment page belongs to.
//
// Every function reads the page it is given and nothing else (an enrichment page also its
// parent entry); a page that cannot be read gives no chunks. No state is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "chat/index/retrieval.h"

namespace kb::chat {

namespace fs = std::filesystem;

// The page file as it was just before it was read: what the saved index is checked by.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = -1;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a page; the empty stamp when it cannot be stat-ed.
FileStamp stamp_of(const fs::path& page);

// What assembling the whole list needs of one page besides its chunks.
struct PageInfo {
  // Summary pages: the stem of `source`, whose raw chunks the page owns. Merge markers
  // under an entry that exists: the stem of the `source` filed under it.
  std::string source_stem;
  // Summary pages: `doc_type` of the leading block. Merge markers: the entry's.
  std::optional<std::string> doc_type;
  std::string parent;                   // enrichment pages: the entry slug they belong to
  FileStamp file;
};

// The chunks of a summary page, appended to out.
PageInfo summary_chunks(const fs::path& page, ChunkList& out);
// The one chunk of an entity or concept page of `folder`, of the given kind.
void node_chunks(const fs::path& page, const char* folder, const char* kind, ChunkList& out);
// The chunks of an enrichment page, filed under its parent entry when that exists.
PageInfo enrichment_chunks(const fs::path& wiki_dir, const fs::path& page, ChunkList& out);
// The raw-source chunks of one staging file: one or more slices per heading section, filed
// under their owner's page and type.
void staged_chunks(const fs::path& path, const WikiChunk& owner, ChunkList& out);

// Owner of each source stem: the first summary page (in name order) that names it; for a
// stem no summary page names, the entry of the first merge marker (in name order) that
// files it (add_merged_owner, called after every summary page's add_owner), so raw
// chunks of a document filed under another entry link to that entry and are read as its.
using Owners = std::unordered_map<std::string, WikiChunk>;
// The owner a summary page makes of its source's raw chunks (its file and type), and the
// one a merge marker makes (its entry's); none when they file no source.
std::optional<WikiChunk> summary_owner(const std::string& page_name, const PageInfo& info);
std::optional<WikiChunk> merged_owner(const PageInfo& enrichment);
void add_owner(Owners& owners, const std::string& page_name, const PageInfo& info);
void add_merged_owner(Owners& owners, const PageInfo& enrichment);
// The owner of a stem; no_owner() when no summary page names it.
const WikiChunk& owner_of(const Owners& owners, const std::string& stem);
// The owner of staging files no page names: no page, the empty type.
const WikiChunk& no_owner();

}  // namespace kb::chat
