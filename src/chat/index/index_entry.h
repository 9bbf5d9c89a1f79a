// The index entry of one wiki folder pair, as the chunk cache (chunk_index) keeps it: the
// page records, the tables kept beside them so that a build looks only at the pages it
// changed, and the index over them.
//
// An entry is made by one build (or compaction, or load) and never changed once stored;
// the next one starts as its copy, which shares its records and tables (page_map.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/index/bm25.h"
#include "chat/index/page_chunks.h"
#include "chat/index/page_map.h"

namespace kb::chat::cache_entry {

// The page folders an index is built from, in the order of ChunkSignature::generations.
inline constexpr size_t kSummaries = 0, kEnrichments = 3, kStaging = 4;

// One page's chunks: where they are in which segment, and what assembling needs of it.
// The stamp is new whenever the page's chunks are made again, so two entries agree on a
// page's chunks exactly when they agree on its stamp.
struct PageRecord {
  std::shared_ptr<const Segment> segment;
  uint32_t first = 0;
  uint32_t count = 0;
  PageInfo info;
  uint64_t stamp = 0;
};
using FolderRecords = PageMap<PageRecord>;  // by file name: the listing's order
using Records = std::array<FolderRecords, kSignatureFolders>;

// A page by folder and name, in list order: the folder's number, then the name.
inline std::string page_key(size_t folder, std::string_view name) {
  std::string key(1, static_cast<char>('0' + folder));
  key += name;
  return key;
}

// The base segment's pages with chunks, in list order: (page_key, first chunk).
using BasePages = std::vector<std::pair<std::string, uint32_t>>;

struct CacheEntry {
  fs::path wiki_dir;
  fs::path staging;
  ChunkSignature signature;
  Records pages;
  // Kept beside the records as pages change, so that a build looks only at what it changed:
  // the enrichment pages of each entry ("entry\0page name");
  PageMap<char> children;
  // the pages that may own the raw chunks of a source stem ("stem\0" + page_key): summary
  // pages naming it, then merge markers filing it; the first one owns them;
  PageMap<char> owners;
  // the pages whose chunks lie outside the base (by page_key);
  PageMap<char> outside;
  // the base's pages, from when it was laid out (some since masked).
  std::shared_ptr<const BasePages> base_pages;
  std::shared_ptr<const SearchIndex> index;
};

// A stamp no record has had yet.
uint64_t next_stamp();

// The owner of a stem's raw chunks: the first summary page (in name order) naming it, else
// the entry of the first merge marker filing it, else no_owner().
WikiChunk owner_in(const CacheEntry& entry, const std::string& stem);
// The source stem of a staging file's name.
std::string stem_of_staged(const std::string& name);
// The enrichment pages of each entry and the owners of each stem, from every record at once.
void rebuild_sides(CacheEntry& entry);

// What a build changes besides the records: the chunks no longer live, per segment, and
// the stems whose owner may have moved.
struct Update {
  CacheEntry& entry;
  bool sides = true;  // false: the side tables are made afresh after the records
  std::unordered_map<const Segment*, std::vector<std::pair<uint32_t, uint32_t>>> masks;
  std::set<std::string> stems;

  // The record's chunks are live no more.
  void retire(const PageRecord& rec);
  // A page gone.
  void drop(size_t f, const std::string& name);
  // A page's new record, its chunks not laid out yet.
  void replace(size_t f, const std::string& name, PageRecord rec);
};

// The index over the entry's layers (the base first): each id outside the base takes its
// place in the list from the pages outside the base, in list order, among the base's.
std::shared_ptr<const SearchIndex> index_over(const CacheEntry& entry, std::vector<SearchIndex::Layer> layers);
// The side tables and the index of an entry from its records alone (loaded from the file,
// or compacted): the segment most pages use is the base, and a chunk no record names is
// not live.
void index_whole(CacheEntry& entry);

}  // namespace kb::chat::cache_entry
