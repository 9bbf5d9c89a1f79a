// Retrieval: the chunk index of one wiki folder and the keyword search over it.
//
// Every field, key point, relation, chapter and summary of a summary page is a chunk of its
// own; entity, concept and enrichment pages give chunks too, and the converted documents
// of the staging folder are cut into raw-source chunks. search_wiki filters the chunks by
// the viewer's read decisions before anything is scored, then ranks them with BM25.
//
// Thread-safety: every function may be called from several request threads at once. The
// chunk cache holds one entry (the most recently used wiki folder), brought up to date
// page by page by one build at a time (chunk_index.h). A stored chunk list is
// immutable and shared: readers get it through a shared pointer to const, and search
// results are copies. The whole-word pattern memo has its own mutex. A SignatureScope is
// per thread and never shared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/regex.h"
#include "wiki/views.h"

namespace kb::chat {

namespace fs = std::filesystem;

// The kind words of chunks, in the order the builder emits them for one page.
inline constexpr const char* KIND_SUMMARY = "摘要";
inline constexpr const char* KIND_OUTLINE = "大綱";
inline constexpr const char* KIND_CHAPTER = "章節";
inline constexpr const char* KIND_FIELD = "欄位";
inline constexpr const char* KIND_KEY_POINT = "知識點";
inline constexpr const char* KIND_RELATION = "關係";
inline constexpr const char* KIND_ENTITY = "實體";
inline constexpr const char* KIND_CONCEPT = "概念";
inline constexpr const char* KIND_ENRICH = "補充來源";
inline constexpr const char* KIND_ENRICH_POINT = "補充知識點";
inline constexpr const char* RAW_KIND = "原文";

// Largest raw-source slice, in code points.
inline constexpr size_t RAW_CHUNK_MAX = 1800;

// One retrieval chunk. The optional members are absent on chunks that do not carry them,
// and to_json leaves absent members out.
struct WikiChunk {
  std::string file;   // file key of the owning item; empty for an ownerless raw chunk
  std::string title;  // the entry's display title
  std::string kind;   // one of the kind words above
  std::optional<std::string> doc_type;  // summary-derived and raw chunks only
  std::string text;   // what is scored and put into a prompt
  bool raw = false;   // raw-source chunks only
  std::string raw_file;  // raw-source chunks: the staging file name "<stem>.md"
  std::optional<double> score;  // "_score": set on search results only
  bool pinned = false;          // "_pinned": set by the raw backfill of the reference lookup
  std::optional<std::string> ref;     // "_ref": set by the reference lookup
  std::optional<int64_t> ref_score;   // "_ref_score": set by the reference lookup

  // {"file", "title", "kind", "doc_type"?, "text", "raw"?, "raw_file"?, "_score"?, ...}
  json to_json() const;
};

using ChunkList = std::vector<WikiChunk>;
using ChunkListPtr = std::shared_ptr<const ChunkList>;

// What the caches over the knowledge base compare: the generations (wiki/page_changes.h)
// of the wiki's summaries, entities, concepts and enrichments folders and of the
// workspace's staging folder. Reading it lists nothing: our writers step a generation as
// they write, and changes made behind the server's back step it within a check period.
inline constexpr size_t kSignatureFolders = 5;
struct ChunkSignature {
  std::array<uint64_t, kSignatureFolders> generations{};
  bool operator==(const ChunkSignature&) const = default;
  // Whether this state is the other's or a later one of the same folders: a value cached
  // at a later state serves a request that took its signature earlier.
  bool covers(const ChunkSignature& other) const;
};

ChunkSignature chunks_signature(const fs::path& wiki_dir);

// One request's view of the signature. Every unit that serves a chat question (overview,
// product pages, search, knowledge-base block) checks its cache against the signature, and
// one answer should rest on one state of the knowledge base; while a scope is open on this
// thread the signature of a folder pair is taken once, at its first use, and reused until
// the scope closes. Scopes nest (an inner scope shares the outer one's memo) and belong to
// the thread that opened them. The next scope takes the signature afresh, so a page
// written after one request is seen by the next.
class SignatureScope {
 public:
  SignatureScope();
  ~SignatureScope();
  SignatureScope(const SignatureScope&) = delete;
  SignatureScope& operator=(const SignatureScope&) = delete;
};

// The chunks of that wiki folder (summaries, entities, concepts, enrichments, then raw
// sources), from the cache while the signature is unchanged.
ChunkListPtr wiki_chunks(const fs::path& wiki_dir);
// The chunks a reader may read, in chunk order (every chunk when reader is nullptr);
// a chunk without an owning file is readable only to a reader that reads everything.
ChunkList filter_chunks(const ChunkList& chunks, const fs::path& wiki_dir, const wiki::Reader* reader);

// The raw-source chunks of the workspace's staging folder, owners taken from wiki_dir.
ChunkList build_raw_chunks(const fs::path& wiki_dir);

// Lower-cased runs of ASCII letters and digits and single CJK ideographs, plus the pairs of
// consecutive one-character tokens.
std::set<std::string> tokenize(std::string_view text);

// Keyword search. limit: how many scored chunks; context_title: the title of the page the
// user has open (its chunks score x1.3 and up to page_cap of its chunks are pinned in front
// with score 0); doc_type: keep only chunks of that type (compared by type id); reader:
// whose read decisions filter the chunks before scoring (nullptr reads everything).
std::vector<WikiChunk> search_wiki(const fs::path& wiki_dir, std::string_view query, size_t limit = 6,
                                   std::string_view context_title = "", size_t page_cap = 4,
                                   std::string_view doc_type = "", const wiki::Reader* reader = nullptr);

// The whole-word pattern of a token (memoised for the 512 most recently used tokens) and
// the whole-word test: the character before the token may not share the class of its first
// character, the one after it not the class of its last, the classes being ASCII digits
// and ASCII letters. Case-sensitive; callers lower-case both sides.
std::shared_ptr<const core::Regex> tok_pattern(const std::string& token);
bool tok_in(std::string_view token, std::string_view text);

// One entry of the knowledge-base overview: a summary page's title and file key.
struct OverviewItem {
  std::string title;
  std::string file;
  bool operator==(const OverviewItem&) const = default;
};
// Type name to items, types in the order they first occur.
using Overview = std::vector<std::pair<std::string, std::vector<OverviewItem>>>;
json overview_to_json(const Overview& overview);

// The overview items that the question names, in overview order.
std::vector<OverviewItem> named_entries(std::string_view question, const Overview& overview);

// What named_entries compares of each item of one overview (the title without the type
// names, lower-cased, and its ASCII tokens), worked out once, so that a cached overview
// answers every question of one knowledge-base state by plain comparisons. named() equals
// named_entries for the overview the index was made from.
class NamedIndex {
 public:
  explicit NamedIndex(const Overview& overview);
  std::vector<OverviewItem> named(std::string_view question, const Overview& overview) const;

 private:
  struct Key {
    bool usable = false;                // the title is not empty without the type names
    std::string whole;                  // lower-cased, when at least 4 code points long
    std::vector<std::string> tokens;    // lower-cased ASCII runs of 2 or more
    size_t need = 0;                    // how many of them the question must hold
  };
  std::vector<std::vector<Key>> keys_;  // per type, per item, as in the overview
};
// The hits of the focused entry only; the hits unchanged when that leaves none or the item
// has no file.
std::vector<WikiChunk> focus_hits(const std::vector<WikiChunk>& hits, const OverviewItem& focus);
// Drops the entries whose best score is below KB_CHAT_RELEVANCE (0.35) times the best
// entry's; zero-scored hits stay only as the pinned chunks of the context title.
std::vector<WikiChunk> drop_weak_hits(const std::vector<WikiChunk>& hits, std::string_view context_title = "");

}  // namespace kb::chat
