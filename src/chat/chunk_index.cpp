/*
 * Turns the pages of a wiki folder and its staging folder into searchable text chunks and holds
 * one built index in memory. A lookup compares the folders' generations with those of the stored
 * entry; when the entry is behind, a build asks each folder's change feed, re-reads the changed
 * pages and copies the other chunks by their recorded offsets. Summary pages are handled first,
 * because they settle which entry owns the raw text in staging. One mutex guards the stored
 * pointer, another is held through a whole build, and a per-thread scope pins the generations that
 * several lookups ask for.
 */
#include "chat/chunk_index.h"

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "chat/bm25.h"
#include "core/paths.h"
#include "core/text.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"
#include "wiki/summary_page.h"

namespace kb::chat {
namespace {

// A page that can't be read counts as empty text, so one bad page doesn't abort a build; the
// builders then fall back to the file name for its title.
std::string read_text(const fs::path& p) {
  try {
    return wiki::read_page(p);
  } catch (...) {
    return {};
  }
}

// Keeps a failed read apart from an empty file, which read_text does not.
std::optional<std::string> read_text_opt(const fs::path& p) {
  try {
    return wiki::read_page(p);
  } catch (...) {
    return std::nullopt;
  }
}

// What assembling the whole list needs of one page besides its chunks.
struct PageInfo {
  std::string source_stem;              // summary pages: the stem of `source` (owner of raw chunks)
  std::optional<std::string> doc_type;  // summary pages: `doc_type` of the leading block
  std::string parent;                   // enrichment pages: the entry slug they belong to
};

// ---- Chunk builder -------------------------------------------------------------------

PageInfo summary_chunks(const fs::path& page, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  const std::string name = page.filename().string();
  const std::string title = parsed.title.empty() ? page.stem().string() : parsed.title;
  const std::string file = std::string(wiki::SUMMARIES) + "/" + name;
  // The bodies passed in below all begin with the title, so each chunk still names its entry when
  // it is found on its own.
  auto add = [&](const char* kind, std::string body) {
    WikiChunk c;
    c.file = file;
    c.title = title;
    c.kind = kind;
    c.doc_type = parsed.doc_type;
    c.text = std::move(body);
    out.push_back(std::move(c));
  };
  if (!parsed.summary.empty()) add(KIND_SUMMARY, title + "\n" + parsed.summary);
  // An outline gives one chunk that lists the chapters and one more per chapter: for title T with
  // chapters A and B, the first says there are 2 chapters and names them in order, and two chapter
  // chunks follow.
  if (!parsed.outline.empty()) {
    std::vector<std::string> titles;
    for (const auto& ch : parsed.outline) titles.push_back(ch.title);
    add(KIND_OUTLINE, title + " 全文共有 " + std::to_string(parsed.outline.size()) + " 個章節,依序為:" +
                          core::join(titles, "、"));
    for (const auto& ch : parsed.outline) add(KIND_CHAPTER, title + " 的「" + ch.title + "」:" + ch.summary);
  }
  if (parsed.attributes.is_object()) {
    for (const auto& [k, v] : parsed.attributes.items()) {
      const std::string value = v.is_string() ? v.get<std::string>() : wiki::stringify_attr(v);
      add(KIND_FIELD, title + " — " + k + ":" + value);
    }
  }
  for (const auto& kp : parsed.key_points) add(KIND_KEY_POINT, title + " — " + kp);
  for (const auto& r : parsed.relations)
    add(KIND_RELATION, title + " — " + r.subject + " " + r.predicate + " " + r.object);

  PageInfo info;
  const wiki::FrontMatter front = wiki::read_front_text(text);
  const std::string source = core::last_component_or_empty(front.get("source"));
  if (!source.empty()) {
    // The stem drops just the last extension, so "report.v2.pdf" becomes "report.v2" and matches
    // the staging page "report.v2.md". Without a source the stem stays empty and add_owner skips
    // the page.
    info.source_stem = fs::path(source).stem().string();
    info.doc_type = front.get("doc_type");
  }
  return info;
}

// An entity or concept page becomes a single chunk holding its whole text, front matter included.
// It is added even when the text is empty, and its doc_type is left unset.
void node_chunks(const fs::path& page, const char* folder, const char* kind, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::FrontMatter front = wiki::read_front_text(text);
  std::string title = front.get("name");
  if (title.empty()) title = wiki::page_title(text, page.stem().string());
  WikiChunk c;
  c.file = std::string(folder) + "/" + page.filename().string();
  c.title = std::move(title);
  c.kind = kind;
  c.text = text;
  out.push_back(std::move(c));
}

PageInfo enrichment_chunks(const fs::path& wiki_dir, const fs::path& page, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  const wiki::FrontMatter front = wiki::read_front_text(text);
  const std::string parent = front.get("parent");
  std::string source = front.get("source");
  if (source.empty()) source = page.stem().string();

  PageInfo info;
  std::string file = std::string(wiki::ENRICHMENTS) + "/" + page.filename().string();
  std::string title = source;
  // The parent comes from a page: only a plain page name is ever joined into a path.
  if (wiki::is_page_slug(parent)) {
    // Recorded even if the entry's page doesn't exist yet: build_entry finds the enrichments to
    // read again through this field, so the chunks pick up the entry's title and file once that
    // page appears.
    info.parent = parent;
    const fs::path parent_page = wiki_dir / wiki::SUMMARIES / (parent + ".md");
    std::error_code ec;
    if (fs::is_regular_file(parent_page, ec)) {
      // From here the chunks count as the entry's own, so a hit on an enrichment points to the
      // summary page. When the entry page is absent they keep the enrichment's file and its source
      // as title.
      file = std::string(wiki::SUMMARIES) + "/" + parent + ".md";
      const wiki::ParsedSummaryPage owner = wiki::parse_summary_page(read_text(parent_page));
      title = owner.title.empty() ? parent : owner.title;
    }
  }
  auto add = [&](const char* kind, std::string body) {
    WikiChunk c;
    c.file = file;
    c.title = title;
    c.kind = kind;
    c.text = std::move(body);
    out.push_back(std::move(c));
  };
  if (!parsed.summary.empty()) add(KIND_ENRICH, title + "(來源:" + source + ") " + parsed.summary);
  for (const auto& kp : parsed.key_points) add(KIND_ENRICH_POINT, title + " — " + kp);
  return info;
}

// Cuts a text into pieces of at most RAW_CHUNK_MAX characters without overlap; a text two and a
// half times that long gives three. File and doc_type come from the owner, while the title comes
// from the staging file and heading.
void add_slices(const std::string& stem, const std::string& file_name, const std::string& heading,
                const std::string& text, const WikiChunk& owner, ChunkList& out) {
  // Slicing works on code points, since a cut at a byte offset could split a multi-byte UTF-8
  // character.
  const std::u32string u = core::to_u32(text);
  for (size_t at = 0; at < u.size(); at += RAW_CHUNK_MAX) {
    WikiChunk c;
    c.file = owner.file;
    c.title = heading.empty() ? stem : stem + " · " + heading;
    c.kind = RAW_KIND;
    c.doc_type = owner.doc_type;
    c.text = core::to_utf8(std::u32string_view(u).substr(at, RAW_CHUNK_MAX));
    c.raw = true;
    c.raw_file = file_name;
    out.push_back(std::move(c));
  }
}

// The raw-source chunks of one staging file: one or more slices per heading section.
void staged_chunks(const fs::path& path, const WikiChunk& owner, ChunkList& out) {
  const std::optional<std::string> content = read_text_opt(path);
  if (!content) return;
  const std::string stem = path.stem().string();
  const std::string file_name = path.filename().string();
  struct Section {
    std::string heading;
    std::vector<std::string> lines;
  };
  // Starts with one unnamed section for text before the first heading, so sections.back() is valid
  // from the first line on.
  std::vector<Section> sections(1);
  for (const auto& line : wiki::page_lines(*content)) {
    // The first character alone decides, so "#tag" opens a section just as "# Title" does.
    if (!line.empty() && line[0] == '#') {
      // A heading directly followed by another heading is dropped: "# A", "## B", "text" leaves a
      // single section, B. The push below refills the list, so it is never left empty.
      if (sections.back().lines.empty()) sections.pop_back();
      Section s;
      // Only the leading marks go: a heading such as "C#" keeps its own.
      const size_t marks = line.find_first_not_of('#');
      if (marks != std::string::npos) s.heading = core::trim(std::string_view(line).substr(marks));
      sections.push_back(std::move(s));
    } else {
      sections.back().lines.push_back(line);
    }
  }
  const size_t before = out.size();
  for (const auto& s : sections) {
    const std::string body = core::trim(core::join(s.lines, "\n"));
    if (!body.empty()) add_slices(stem, file_name, s.heading, body, owner, out);
  }
  // A file with headings but no body text has produced nothing so far; its whole content is then
  // sliced under the bare file name, so the headings can still be found.
  if (out.size() == before && !core::trim(*content).empty()) add_slices(stem, file_name, "", *content, owner, out);
}

// Owner of each source stem: the first summary page (in name order) that names it.
using Owners = std::unordered_map<std::string, WikiChunk>;

void add_owner(Owners& owners, const std::string& page_name, const PageInfo& info) {
  // The first page to claim a stem keeps it, so callers must add pages in a stable order, or
  // ownership could change between builds.
  if (info.source_stem.empty() || owners.count(info.source_stem)) return;
  WikiChunk owner;
  owner.file = std::string(wiki::SUMMARIES) + "/" + page_name;
  owner.doc_type = info.doc_type;
  owners.emplace(info.source_stem, std::move(owner));
}

// Stands in as owner for staging files no summary page claims: an empty file key, and a doc_type
// that is present but empty rather than unset. Being static, it can be returned by reference from
// owner_of.
const WikiChunk& nobody() {
  static const WikiChunk none = [] {
    WikiChunk c;
    c.doc_type = std::string();
    return c;
  }();
  return none;
}

const WikiChunk& owner_of(const Owners& owners, const std::string& stem) {
  auto it = owners.find(stem);
  return it == owners.end() ? nobody() : it->second;
}

fs::path staging_dir() { return settings::paths_for().staging; }

// ---- Signature -----------------------------------------------------------------------

// The page folders an index is built from, in the order of ChunkSignature::generations.
constexpr size_t kSummaries = 0, kEnrichments = 3, kStaging = 4;
// Positions matter: they must agree with the constants above and with build_entry, which takes
// index 1 as entities and the remaining plain folder as concepts.
const std::array<const char*, 4> WIKI_FOLDERS = {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS, wiki::ENRICHMENTS};

std::array<fs::path, kSignatureFolders> folders_of(const fs::path& wiki_dir, const fs::path& staging) {
  std::array<fs::path, kSignatureFolders> out;
  for (size_t f = 0; f < WIKI_FOLDERS.size(); ++f) out[f] = wiki_dir / WIKI_FOLDERS[f];
  out[kStaging] = staging;
  return out;
}

ChunkSignature take_signature(const fs::path& wiki_dir, const fs::path& staging) {
  ChunkSignature sig;
  const auto folders = folders_of(wiki_dir, staging);
  for (size_t f = 0; f < folders.size(); ++f) sig.generations[f] = wiki::folder_generation(folders[f]);
  return sig;
}

// The open SignatureScope of this thread: how deep, and the signatures taken in it.
struct ScopeMemo {
  fs::path wiki_dir;
  fs::path staging;
  ChunkSignature signature;
};
// Kept per thread, so a scope opened by one request doesn't freeze the signatures seen by another.
thread_local int scope_depth = 0;
thread_local std::vector<ScopeMemo> scope_memo;

ChunkSignature signature_of(const fs::path& wiki_dir, const fs::path& staging) {
  // Outside a scope the generations are taken anew at each call; inside one, the first call for a
  // folder pair fixes the answer until the outermost scope closes.
  if (scope_depth == 0) return take_signature(wiki_dir, staging);
  for (const auto& m : scope_memo)
    if (m.wiki_dir == wiki_dir && m.staging == staging) return m.signature;
  const ChunkSignature sig = take_signature(wiki_dir, staging);
  scope_memo.push_back(ScopeMemo{wiki_dir, staging, sig});
  return sig;
}

// ---- Cache ---------------------------------------------------------------------------

// One page's chunks in the entry's list, and what assembling needs of it.
struct PageRecord {
  // An offset into the list the entry's SearchIndex holds. Carrying chunks over relies on chunks()
  // returning them in the order they were handed in.
  uint32_t first = 0;
  uint32_t count = 0;
  PageInfo info;
};
using FolderRecords = std::map<std::string, PageRecord>;  // by file name: the listing's order

struct CacheEntry {
  fs::path wiki_dir;
  fs::path staging;
  ChunkSignature signature;
  std::array<FolderRecords, kSignatureFolders> pages;
  std::shared_ptr<const SearchIndex> index;
};

// Never destroyed: the warm-up thread may still use them while the process exits.
std::mutex& CHUNKS_LOCK = *new std::mutex;
// Guarded by CHUNKS_LOCK: the one cache entry.
std::shared_ptr<const CacheEntry>& CHUNKS_CACHE = *new std::shared_ptr<const CacheEntry>;
// Held by the one build under way.
std::mutex& BUILD_LOCK = *new std::mutex;

// The page names of a folder the next list holds, each with whether it is read afresh.
std::map<std::string, bool> plan_folder(const fs::path& folder, const wiki::FolderChanges& changes,
                                        const FolderRecords* old, const std::set<std::string>& also) {
  // True means read the page, false means copy its old chunks. With a.md and b.md known, and a
  // feed naming a deleted b.md and a new c.md, the plan is a.md false, c.md true.
  std::map<std::string, bool> plan;
  if (!old || changes.whole) {
    for (const auto& page : wiki::list_pages(folder)) plan.emplace(page.filename().string(), true);
    return plan;
  }
  for (const auto& [name, rec] : *old) plan.emplace(name, also.count(name) > 0);
  for (const auto& name : changes.names) {
    std::error_code ec;
    // The feed gives names only, so the disk decides whether a page was written or removed. This
    // runs after the old names are entered, so a deleted page goes even if it was marked for
    // re-reading.
    if (fs::is_regular_file(folder / name, ec)) plan[name] = true;
    else plan.erase(name);
  }
  return plan;
}

std::shared_ptr<const CacheEntry> build_entry(const fs::path& wiki_dir, const fs::path& staging,
                                              const CacheEntry* old) {
  const auto folders = folders_of(wiki_dir, staging);
  auto entry = std::make_shared<CacheEntry>();
  entry->wiki_dir = wiki_dir;
  entry->staging = staging;
  // Points into the old entry, which the caller must keep alive until this function returns.
  const ChunkList* old_chunks = old ? &old->index->chunks() : nullptr;

  // Every feed is asked before any page is read, so a change made while building shows
  // up again at the next use.
  std::array<wiki::FolderChanges, kSignatureFolders> changes;
  for (size_t f = 0; f < folders.size(); ++f) {
    changes[f] = wiki::changes_since(folders[f], old ? old->signature.generations[f] : 0);
    // The generation stored is the one the feed reported with its changes, not the one the caller
    // asked for; it may already be newer.
    entry->signature.generations[f] = changes[f].generation;
  }
  // Enrichment chunks carry their entry's title and file: a changed entry re-reads them.
  std::set<std::string> changed_entries;
  for (const auto& name : changes[kSummaries].names) changed_entries.insert(name.substr(0, name.size() - 3));
  // When the summaries must be listed anew, the names can't be relied on to tell which entries
  // changed, so all enrichments are read again.
  if (changes[kSummaries].whole) changes[kEnrichments].whole = true;

  ChunkList chunks;
  Owners owners;
  // Index order is required here: summaries fill owners before staging, the last folder, looks
  // them up.
  for (size_t f = 0; f < folders.size(); ++f) {
    std::set<std::string> also;
    if (f == kEnrichments && old)
      for (const auto& [name, rec] : old->pages[f])
        if (!rec.info.parent.empty() && changed_entries.count(rec.info.parent)) also.insert(name);
    const FolderRecords* old_records = old ? &old->pages[f] : nullptr;
    for (const auto& [name, fresh] : plan_folder(folders[f], changes[f], old_records, also)) {
      PageRecord rec;
      rec.first = static_cast<uint32_t>(chunks.size());
      if (!fresh) {
        // old_records can't be null here, because plan_folder marks a page as not fresh only when
        // it was given old records.
        const PageRecord& was = old_records->at(name);
        rec.info = was.info;
        chunks.insert(chunks.end(), old_chunks->begin() + was.first, old_chunks->begin() + was.first + was.count);
      } else {
        const fs::path page = folders[f] / name;
        if (f == kSummaries) rec.info = summary_chunks(page, chunks);
        else if (f == kEnrichments) rec.info = enrichment_chunks(wiki_dir, page, chunks);
        else if (f == kStaging) staged_chunks(page, nobody(), chunks);
        else node_chunks(page, WIKI_FOLDERS[f], f == 1 ? KIND_ENTITY : KIND_CONCEPT, chunks);
      }
      rec.count = static_cast<uint32_t>(chunks.size() - rec.first);
      // Carried pages register too, through their copied PageInfo; otherwise an unchanged summary
      // would lose its raw chunks at the next partial build.
      if (f == kSummaries) add_owner(owners, name, rec.info);
      if (f == kStaging) {
        // Owners follow the summary pages of this build, carried or fresh.
        const WikiChunk& owner = owner_of(owners, name.substr(0, name.size() - 3));
        // Copied chunks still bear the owner of the previous build. Setting it again lets a new or
        // deleted summary page change the ownership of staging text that itself didn't change.
        for (size_t i = rec.first; i < chunks.size(); ++i) {
          chunks[i].file = owner.file;
          chunks[i].doc_type = owner.doc_type;
        }
      }
      entry->pages[f].emplace(name, std::move(rec));
    }
  }
  entry->index = std::make_shared<const SearchIndex>(std::move(chunks));
  return entry;
}

}  // namespace

// Compares folder by folder, so being ahead in one doesn't make up for being behind in another:
// (5, 2) covers (4, 2) but not (4, 3).
bool ChunkSignature::covers(const ChunkSignature& other) const {
  for (size_t f = 0; f < generations.size(); ++f)
    if (generations[f] < other.generations[f]) return false;
  return true;
}

std::shared_ptr<const SearchIndex> cached_index(const fs::path& wiki_dir) {
  const fs::path staging = staging_dir();
  const ChunkSignature sig = signature_of(wiki_dir, staging);
  auto fits = [&](const std::shared_ptr<const CacheEntry>& e) {
    return e && e->wiki_dir == wiki_dir && e->staging == staging && e->signature.covers(sig);
  };
  {
    // Held just long enough to check and copy the pointer, so requests the stored entry satisfies
    // don't wait for a build.
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    if (fits(CHUNKS_CACHE)) return CHUNKS_CACHE->index;
  }
  // Taken before CHUNKS_LOCK is taken again; code that needs both must keep this order to avoid a
  // deadlock.
  std::lock_guard<std::mutex> build(BUILD_LOCK);
  std::shared_ptr<const CacheEntry> old;
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    // Checked a second time because another thread may have finished a fitting build while this
    // one waited.
    if (fits(CHUNKS_CACHE)) return CHUNKS_CACHE->index;
    old = CHUNKS_CACHE;
  }
  const bool same_folders = old && old->wiki_dir == wiki_dir && old->staging == staging;
  // For a different folder pair nothing can be carried over, so the build starts from nothing. If
  // it throws, the stored entry remains as it was.
  auto entry = build_entry(wiki_dir, staging, same_folders ? old.get() : nullptr);
  old.reset();
  std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
  // Replaces the one entry; callers still holding the earlier index keep it alive through their
  // own pointers.
  CHUNKS_CACHE = entry;
  return entry->index;
}

ChunkSignature chunks_signature(const fs::path& wiki_dir) { return signature_of(wiki_dir, staging_dir()); }

SignatureScope::SignatureScope() {
  // Scopes may nest: the outermost clears the memo, and inner ones go on using the signatures
  // already taken. A scope must end on the thread that opened it, since the depth is counted per
  // thread.
  if (scope_depth++ == 0) scope_memo.clear();
}

SignatureScope::~SignatureScope() {
  if (--scope_depth == 0) scope_memo.clear();
}

ChunkListPtr wiki_chunks(const fs::path& wiki_dir) {
  auto index = cached_index(wiki_dir);
  // Shares ownership of the whole index while pointing at its chunk list, so the list stays valid
  // after the cache has moved on.
  return ChunkListPtr(index, &index->chunks());
}

// Builds the staging chunks straight from disk, past the cache and its locks. Owners are complete
// before any staging file is read, so the chunks get their owner at once instead of being
// corrected later as in build_entry.
ChunkList build_raw_chunks(const fs::path& wiki_dir) {
  Owners owners;
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::SUMMARIES)) {
    PageInfo info;
    const wiki::FrontMatter front = wiki::read_front(page);
    const std::string source = core::last_component_or_empty(front.get("source"));
    if (source.empty()) continue;
    info.source_stem = fs::path(source).stem().string();
    info.doc_type = front.get("doc_type");
    add_owner(owners, page.filename().string(), info);
  }
  ChunkList out;
  for (const auto& path : wiki::list_pages(staging_dir()))
    staged_chunks(path, owner_of(owners, path.stem().string()), out);
  return out;
}

}  // namespace kb::chat
