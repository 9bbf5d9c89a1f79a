#include "chat/index/chunk_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "chat/index/bm25.h"
#include "chat/index/index_entry.h"
#include "chat/index/page_chunks.h"
#include "chat/index/parallel.h"
#include "chat/index/segment.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/text.h"
#include "settings/config.h"
#include "wiki/enrichment_page.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"

namespace kb::chat {
namespace {

using namespace cache_entry;

fs::path staging_dir() { return settings::paths_for().staging; }

// ---- Signature -----------------------------------------------------------------------

// The page folders an index is built from, in the order of ChunkSignature::generations.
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
thread_local int scope_depth = 0;
thread_local std::vector<ScopeMemo> scope_memo;

ChunkSignature signature_of(const fs::path& wiki_dir, const fs::path& staging) {
  if (scope_depth == 0) return take_signature(wiki_dir, staging);
  for (const auto& m : scope_memo)
    if (m.wiki_dir == wiki_dir && m.staging == staging) return m.signature;
  const ChunkSignature sig = take_signature(wiki_dir, staging);
  scope_memo.push_back(ScopeMemo{wiki_dir, staging, sig});
  return sig;
}

// ---- Cache ---------------------------------------------------------------------------

// The smallest number of chunks outside the base worth a compaction.
constexpr size_t kCompactMinChunks = 4096;

// Never destroyed: the warm-up thread may still use them while the process exits.
std::mutex& CHUNKS_LOCK = *new std::mutex;
// Guarded by CHUNKS_LOCK: the one cache entry.
std::shared_ptr<const CacheEntry>& CHUNKS_CACHE = *new std::shared_ptr<const CacheEntry>;
// Held by the one build under way (a compaction holds it only to install its result).
std::mutex& BUILD_LOCK = *new std::mutex;

// The names of a folder's pages read afresh, in name order; the records of the pages gone
// (of every page when the feed lost track) are dropped.
std::set<std::string> plan_folder(const fs::path& folder, const wiki::FolderChanges& changes, std::set<std::string> also,
                                  size_t f, Update& update) {
  if (changes.whole) {
    std::vector<std::string> names;
    for (const auto& [name, rec] : update.entry.pages[f]) names.push_back(name);
    for (const auto& name : names) update.drop(f, name);
    std::set<std::string> fresh;
    for (const auto& page : wiki::list_pages(folder)) fresh.insert(page.filename().string());
    return fresh;
  }
  std::set<std::string> fresh = std::move(also);
  for (const auto& name : changes.names) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec) && core::entry_stays_inside(folder, folder / name)) {
      fresh.insert(name);
    } else {
      fresh.erase(name);
      update.drop(f, name);
    }
  }
  return fresh;
}

// The pages whose chunks are made again (or moved into the new segment), in list order,
// each with the reader thread that made its chunks (0 for chunks copied on one thread).
struct Pending {
  size_t folder;
  std::string name;
  ChunkList chunks;
  size_t reader = 0;
};

// The chunks a build laid out: some hundreds of thousands of strings, freed once the index
// is stored (a chat waiting for it need not wait for that too).
struct Spent {
  std::vector<Pending> pages;
  size_t readers = 1;  // the reader threads that made them

  // Frees the chunks over the reader threads, each freeing what one of them made (its own
  // allocator arena, without waiting on the others'); chunks made on one thread are freed
  // over the cores.
  void release() {
    if (readers > 1) {
      run_ranges(readers, readers, [&](size_t reader, size_t, size_t) {
        for (auto& p : pages)
          if (p.reader == reader) ChunkList().swap(p.chunks);
      });
    } else {
      run_ranges(pages.size(), ranges_for(pages.size(), 512), [&](size_t, size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) ChunkList().swap(pages[k].chunks);
      });
    }
    pages.clear();
  }
};

// One segment over the pending pages (nullptr when they have no chunks); their records
// point into it.
std::shared_ptr<const Segment> place_pending(const std::vector<Pending>& pending, Records& pages) {
  std::vector<const WikiChunk*> all;
  std::vector<uint32_t> firsts;
  size_t total = 0;
  for (const auto& p : pending) total += p.chunks.size();
  all.reserve(total);
  for (const auto& p : pending) {
    firsts.push_back(static_cast<uint32_t>(all.size()));
    for (const auto& c : p.chunks) all.push_back(&c);
  }
  if (all.empty()) {
    for (auto& p : pending) pages[p.folder].put(p.name).segment.reset();
    return nullptr;
  }
  auto segment = std::make_shared<const Segment>(all);
  for (size_t k = 0; k < pending.size(); ++k) {
    PageRecord& rec = pages[pending[k].folder].put(pending[k].name);
    rec.segment = rec.count ? segment : nullptr;
    rec.first = firsts[k];
  }
  return segment;
}

ChunkList chunks_of(const PageRecord& rec) {
  ChunkList out;
  for (uint32_t k = 0; k < rec.count; ++k) out.push_back(rec.segment->chunk(rec.first + k));
  return out;
}

// The chunks of one page read afresh.
PageInfo read_page_chunks(const fs::path& wiki_dir, const fs::path& folder, size_t f, const std::string& name,
                          ChunkList& out) {
  const fs::path page = folder / name;
  // Taken before reading: a page changed meanwhile then differs at the next check.
  const FileStamp file = stamp_of(page);
  PageInfo info;
  if (f == kSummaries) info = summary_chunks(page, out);
  else if (f == kEnrichments) info = enrichment_chunks(wiki_dir, page, out);
  else if (f == kStaging) staged_chunks(page, no_owner(), out);
  else node_chunks(page, WIKI_FOLDERS[f], f == 1 ? KIND_ENTITY : KIND_CONCEPT, out);
  info.file = file;
  return info;
}

// A new segment takes in the segments outside the base that are at most this many times
// the chunks it lays out (or the floor), smallest first: those outside the base then grow
// by at least that factor from one to the next, so a build lays out again only a few
// times its own chunks, and the index holds a few segments besides the base. A document
// lays out a few dozen chunks twice (its staging file, then its pages with the staging
// file's chunks under their owner): a floor far above that would lay out the pile of
// small segments again at every step, and a larger factor a larger share of it.
constexpr size_t kTakeFactor = 2;
constexpr size_t kTakeFloor = 16;

// The segments of the old index, besides its base, whose pages move into the segment laid
// out for the fresh pages.
std::unordered_set<const Segment*> segments_taken(const CacheEntry* old, const std::vector<Pending>& fresh) {
  std::unordered_set<const Segment*> taken;
  if (!old) return taken;
  size_t laying = 0;
  for (const auto& p : fresh) laying += p.chunks.size();
  std::vector<const Segment*> outside;
  const auto& segments = old->index->segments();
  for (size_t s = 1; s < segments.size(); ++s) outside.push_back(segments[s].get());
  std::sort(outside.begin(), outside.end(), [](const Segment* a, const Segment* b) { return a->size() < b->size(); });
  for (const Segment* seg : outside) {
    if (seg->size() > kTakeFactor * std::max(laying, kTakeFloor)) break;
    taken.insert(seg);
    laying += seg->size();
  }
  return taken;
}

// Names per folder to read again besides those the change feeds name.
using ExtraNames = std::array<std::vector<std::string>, kSignatureFolders>;

// The entry over the old one (nullptr: from nothing) with the pages the change feeds (and
// extra) name read again; the chunks laid out are left in spent for the caller to free.
// The new entry shares the old one's records and layers but for what changed: the work is
// that of the pages read, the segments they take in and the pages outside the base.
std::shared_ptr<const CacheEntry> build_entry(const fs::path& wiki_dir, const fs::path& staging,
                                              const CacheEntry* old, Spent& spent,
                                              const ExtraNames* extra = nullptr) {
  const auto folders = folders_of(wiki_dir, staging);
  auto entry = old ? std::make_shared<CacheEntry>(*old) : std::make_shared<CacheEntry>();
  entry->wiki_dir = wiki_dir;
  entry->staging = staging;
  entry->index = nullptr;

  // Every feed is asked before any page is read, so a change made while building shows
  // up again at the next use.
  std::array<wiki::FolderChanges, kSignatureFolders> changes;
  for (size_t f = 0; f < folders.size(); ++f) {
    changes[f] = wiki::changes_since(folders[f], old ? old->signature.generations[f] : 0);
    entry->signature.generations[f] = changes[f].generation;
    if (extra) changes[f].names.insert(changes[f].names.end(), (*extra)[f].begin(), (*extra)[f].end());
    if (!old) changes[f].whole = true;
  }
  // Enrichment chunks carry their entry's title and file: a changed entry re-reads them.
  std::set<std::string> changed_entries;
  for (const auto& name : changes[kSummaries].names) changed_entries.insert(name.substr(0, name.size() - 3));
  if (changes[kSummaries].whole) changes[kEnrichments].whole = true;

  // Which pages are read afresh; the others keep their records.
  // A build from nothing makes the side tables once all records are there.
  Update update{*entry, old != nullptr, {}, {}};
  std::vector<Pending> fresh;
  for (size_t f = 0; f < folders.size(); ++f) {
    std::set<std::string> also;
    if (f == kEnrichments)
      for (const auto& parent : changed_entries) {
        const std::string prefix = parent + '\0';
        for (auto it = entry->children.lower_bound(prefix);
             it != entry->children.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
          also.insert(it->first.substr(prefix.size()));
      }
    for (const auto& name : plan_folder(folders[f], changes[f], std::move(also), f, update))
      fresh.push_back(Pending{f, name, {}});
  }
  // Pages are read and chunked over the cores the process may use, a few at a time by
  // whichever reader is free.
  std::vector<PageInfo> infos(fresh.size());
  const size_t readers = ranges_for(fresh.size(), 64);
  run_blocks(fresh.size(), 16, readers, [&](size_t reader, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      infos[k] = read_page_chunks(wiki_dir, folders[fresh[k].folder], fresh[k].folder, fresh[k].name, fresh[k].chunks);
      fresh[k].reader = reader;
    }
  });
  for (size_t k = 0; k < fresh.size(); ++k) {
    PageRecord rec;
    rec.count = static_cast<uint32_t>(fresh[k].chunks.size());
    rec.info = std::move(infos[k]);
    rec.stamp = next_stamp();
    update.replace(fresh[k].folder, fresh[k].name, std::move(rec));
  }
  if (!update.sides) rebuild_sides(*entry);

  // Raw-source chunks carry the file and type of their owner, the first summary page (in
  // name order) naming their source, else the entry a merge marker files it under: a
  // staging page read afresh takes its owner, and one whose owner moved is laid out again.
  const std::unordered_set<const Segment*> taken = segments_taken(old, fresh);
  std::vector<Pending> pending;
  std::set<std::string> fresh_staged;
  for (auto& p : fresh) {
    if (p.folder == kStaging) {
      fresh_staged.insert(p.name);
      const WikiChunk& owner = owner_in(*entry, stem_of_staged(p.name));
      for (auto& c : p.chunks) {
        c.file = owner.file;
        c.doc_type = owner.doc_type;
      }
    }
    pending.push_back(std::move(p));
  }
  for (const auto& stem : update.stems) {
    const std::string name = stem + ".md";
    const PageRecord* rec = entry->pages[kStaging].find(name);
    if (!rec || rec->count == 0 || fresh_staged.count(name)) continue;
    const WikiChunk& owner = owner_in(*entry, stem);
    if (rec->segment->file(rec->first) == owner.file && rec->segment->doc_type(rec->first) == owner.doc_type) continue;
    ChunkList chunks = chunks_of(*rec);
    for (auto& c : chunks) {
      c.file = owner.file;
      c.doc_type = owner.doc_type;
    }
    update.retire(*rec);
    PageRecord& moved = entry->pages[kStaging].put(name);
    moved.segment = nullptr;
    moved.stamp = next_stamp();
    pending.push_back(Pending{kStaging, name, std::move(chunks)});
  }
  // The pages of the smaller segments outside the base move into the new one.
  for (const auto& [key, unused] : entry->outside) {
    const size_t f = static_cast<size_t>(key[0] - '0');
    const PageRecord* rec = entry->pages[f].find(std::string_view(key).substr(1));
    if (rec && rec->segment && taken.count(rec->segment.get())) pending.push_back(Pending{f, key.substr(1), chunks_of(*rec)});
  }
  std::sort(pending.begin(), pending.end(),
            [](const Pending& a, const Pending& b) { return std::tie(a.folder, a.name) < std::tie(b.folder, b.name); });
  const auto segment = place_pending(pending, entry->pages);

  // The layers kept (masked where their pages changed), then the new one: the first one
  // laid out is the base.
  std::vector<SearchIndex::Layer> layers;
  if (old)
    for (const auto& layer : old->index->layers()) {
      if (taken.count(layer.segment.get())) continue;
      const auto masks = update.masks.find(layer.segment.get());
      if (masks == update.masks.end()) {
        layers.push_back(layer);
        continue;
      }
      SearchIndex::Layer kept = layer.masked(masks->second);
      if (kept.live_count || layers.empty()) layers.push_back(std::move(kept));
    }
  if (segment) {
    if (layers.empty()) {
      auto base = std::make_shared<BasePages>();
      for (const auto& p : pending)
        if (!p.chunks.empty()) base->emplace_back(page_key(p.folder, p.name), entry->pages[p.folder].find(p.name)->first);
      entry->base_pages = std::move(base);
    } else {
      for (const auto& p : pending) {
        if (p.chunks.empty()) entry->outside.erase(page_key(p.folder, p.name));
        else entry->outside.put(page_key(p.folder, p.name));
      }
    }
    layers.push_back(SearchIndex::Layer::whole(segment));
  } else {
    for (const auto& p : pending) entry->outside.erase(page_key(p.folder, p.name));
  }
  entry->index = index_over(*entry, std::move(layers));
  spent = Spent{std::move(pending), readers};
  return entry;
}

// Whether the chunks outside the base (changed pages, and those of removed pages still
// masked in it) have grown enough to be folded into a new base.
bool wants_compaction(const SearchIndex& index) {
  const auto& segments = index.segments();
  if (segments.size() < 2) return segments.size() == 1 && index.live_count() * 2 < index.size();
  const size_t outside = index.size() - segments[0]->size();
  return outside >= std::max<size_t>(kCompactMinChunks, segments[0]->size() / 8) || index.live_count() * 2 < index.size();
}

// ---- Cache file ----------------------------------------------------------------------

// The stored index of the live wiki, in the workspace: derived data, checked by a digest
// of its bytes and by every page's name, size, time and inode before any of it is used;
// pages that differ are read again, and a file that does not hold together is ignored
// (the next save replaces it).
constexpr char kCacheMagic[8] = {'K', 'B', 'S', 'E', 'A', 'R', 'C', 'H'};
constexpr uint64_t kCacheFormat = 5;
// The head: the magic, the format, the payload's size and its digest.
constexpr size_t kCacheHead = sizeof kCacheMagic + 3 * sizeof(uint64_t);
static_assert(kCacheHead % 8 == 0, "arrays are laid out 8-aligned from the payload's start");

fs::path cache_file() { return settings::paths_for().base / ".search_index.cache"; }

uint64_t digest_of_block(std::string_view bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ULL;
  return h ^ (h >> 32);
}

// The payload is digested in blocks of 4 MiB, each worked out on its own (over the cores),
// then the blocks' digests combined in block order: a hundred megabytes are checked in a
// fraction of the time of one pass.
constexpr size_t kDigestBlock = size_t{4} << 20;

uint64_t digest_of_parts(const std::vector<uint64_t>& parts, size_t size) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ size;
  for (const uint64_t p : parts) h = (h ^ p) * 0xFF51AFD7ED558CCDULL, h ^= h >> 29;
  return h ^ (h >> 32);
}

uint64_t digest_of(std::string_view bytes) {
  const size_t blocks = (bytes.size() + kDigestBlock - 1) / kDigestBlock;
  std::vector<uint64_t> parts(blocks);
  run_ranges(blocks, ranges_for(blocks, 2), [&](size_t, size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) parts[b] = digest_of_block(bytes.substr(b * kDigestBlock, kDigestBlock));
  });
  return digest_of_parts(parts, bytes.size());
}

std::mutex& SAVE_LOCK = *new std::mutex;
// Guarded by SAVE_LOCK: the entry saved (or found unchanged in the file) last.
std::weak_ptr<const CacheEntry>& SAVED = *new std::weak_ptr<const CacheEntry>;

std::string cache_bytes(const CacheEntry& entry) {
  ByteWriter w;
  // The head (magic, format, payload size, digest) is filled in once the payload is there.
  w.bytes().assign(kCacheHead, '\0');
  w.put_string(entry.wiki_dir.string());
  w.put_string(entry.staging.string());
  for (const auto& folder : entry.pages) {
    w.put<uint64_t>(folder.size());
    for (const auto& [name, rec] : folder) {
      w.put_string(name);
      w.put(rec.info.file);
      w.put<uint32_t>(rec.first);
      w.put<uint32_t>(rec.count);
      w.put_string(rec.info.source_stem);
      w.put<uint8_t>(rec.info.doc_type.has_value());
      w.put_string(rec.info.doc_type.value_or(""));
      w.put_string(rec.info.parent);
    }
  }
  entry.index->segments()[0]->save(w);
  std::string& out = w.bytes();
  const std::string_view payload = std::string_view(out).substr(kCacheHead);
  const uint64_t head[3] = {kCacheFormat, payload.size(), digest_of(payload)};
  std::memcpy(out.data(), kCacheMagic, sizeof kCacheMagic);
  std::memcpy(out.data() + sizeof kCacheMagic, head, sizeof head);
  return std::move(out);
}

// An unnamed file in `folder` (O_TMPFILE: no name leads to it, so nothing but this
// process can change it or cut it short), filled by `fill`, then mapped read-only; nullptr
// when it cannot be made or filled. The searches read the index in place from such a
// mapping: a mapped file that another program shortened would fault them (SIGBUS), so
// the server never maps a file that anything but itself can reach.
//
// The mapping lasts while the pointer does; once a load has checked it, its pages are let
// go (drop_pages) and come back from the page cache as searches touch them, so an idle
// server does not hold what the system can page in.
//
// The mapping starts one page past a 2 MiB boundary. The page cache may hold the file in
// 2 MiB folios, and a mapping in step with them takes a whole folio in at the first touch;
// out of step, a fault maps only the few pages around it, so a search holds what it reads
// rather than most of the file.
std::shared_ptr<const std::string_view> map_unnamed(const fs::path& folder, const std::function<bool(int)>& fill) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a private name, gone before anything is written.
    std::string name = (folder / ".search_index.XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  void* at = MAP_FAILED;
  if (fill(fd) && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    constexpr size_t kFolio = size_t{2} << 20;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto size = static_cast<size_t>(st.st_size);
    const size_t span = (size + page - 1) / page * page;
    // Address room for the file placed anywhere in one folio's stretch, the rest let go.
    void* room = ::mmap(nullptr, span + kFolio + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room != MAP_FAILED) {
      const auto base = reinterpret_cast<uintptr_t>(room);
      const uintptr_t place = (base + kFolio - 1) / kFolio * kFolio + page;
      at = ::mmap(reinterpret_cast<void*>(place), size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
      if (at == MAP_FAILED) {
        ::munmap(room, span + kFolio + page);
      } else {
        if (place > base) ::munmap(room, place - base);
        const uintptr_t end = base + span + kFolio + page;
        if (place + span < end) ::munmap(reinterpret_cast<void*>(place + span), end - (place + span));
      }
    }
  }
  ::close(fd);  // the mapping keeps the unnamed file
  if (at == MAP_FAILED) return nullptr;
  auto* view = new std::string_view(static_cast<const char*>(at), static_cast<size_t>(st.st_size));
  return std::shared_ptr<const std::string_view>(view, [](const std::string_view* v) {
    ::munmap(const_cast<char*>(v->data()), v->size());
    delete v;
  });
}

// Writes all of data to fd; false when it cannot.
bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads all of `n` bytes at `at` of fd into out; false when it cannot.
bool read_whole_at(int fd, char* out, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// A copy of a saved cache file, mapped, with the digest of the payload it holds.
struct MappedCopy {
  std::shared_ptr<const std::string_view> bytes;
  uint64_t digest = 0;
};

// The saved cache file copied into an unnamed file of its folder and mapped (map_unnamed),
// or none. The file is read, never mapped: one shortened meanwhile just gives a short
// copy, which the load's size and digest checks refuse. A link or anything but a regular
// file at the name is not read. The payload's digest is worked out from the copy, read
// back block by block over the cores before it is mapped, so the check costs none of the
// faults of reading it through the mapping.
MappedCopy map_cache_copy(const fs::path& file) {
  MappedCopy out;
  const int src = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0) return out;
  struct stat st {};
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) <= kCacheHead) {
    ::close(src);
    return out;
  }
  const auto want = static_cast<size_t>(st.st_size);
  const size_t payload = want - kCacheHead;
  const size_t blocks = (payload + kDigestBlock - 1) / kDigestBlock;
  std::vector<uint64_t> parts(blocks);
  out.bytes = map_unnamed(file.parent_path(), [&](int dst) {
    size_t done = 0;
    // In the kernel where it can (a shared extent on file systems that clone), else through
    // a buffer.
    while (done < want) {
      const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, want - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < want && ::lseek(src, static_cast<off_t>(done), SEEK_SET) >= 0 &&
        ::lseek(dst, static_cast<off_t>(done), SEEK_SET) >= 0) {
      std::string buf(size_t{1} << 20, '\0');
      while (done < want) {
        const ssize_t n = ::read(src, buf.data(), std::min(buf.size(), want - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_whole(dst, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
        done += static_cast<size_t>(n);
      }
    }
    if (done < want) return false;
    // The copy's own bytes digested, read back over the cores (a read shares the file, where
    // writes from several threads would take turns at it).
    std::atomic<bool> whole{true};
    run_ranges(blocks, ranges_for(blocks, 2), [&](size_t, size_t begin, size_t end) {
      std::string buf(kDigestBlock, '\0');
      for (size_t b = begin; b < end && whole.load(std::memory_order_relaxed); ++b) {
        const size_t n = std::min(kDigestBlock, payload - b * kDigestBlock);
        if (!read_whole_at(dst, buf.data(), n, static_cast<off_t>(kCacheHead + b * kDigestBlock))) {
          whole.store(false);
          return;
        }
        parts[b] = digest_of_block(std::string_view(buf.data(), n));
      }
    });
    return whole.load();
  });
  ::close(src);
  out.digest = digest_of_parts(parts, payload);
  return out;
}

void drop_pages(const std::string_view& mapped) {
  ::madvise(const_cast<char*>(mapped.data()), mapped.size(), MADV_DONTNEED);
}

// The entry the mapped bytes of a cache file hold for these folders, or nullptr (missing,
// short, damaged, or made for other folders); `digest` is that of the payload as it was
// put into the mapped file. Its signature is left for the caller.
std::shared_ptr<CacheEntry> load_cache(const std::shared_ptr<const std::string_view>& mapped, uint64_t digest,
                                       const fs::path& wiki_dir, const fs::path& staging) {
  if (!mapped) return nullptr;
  const std::string_view bytes = *mapped;
  if (bytes.size() < kCacheHead || std::memcmp(bytes.data(), kCacheMagic, sizeof kCacheMagic) != 0) return nullptr;
  uint64_t head[3];
  std::memcpy(head, bytes.data() + sizeof kCacheMagic, sizeof head);
  const std::string_view payload = bytes.substr(kCacheHead);
  if (head[0] != kCacheFormat || head[1] != payload.size() || head[2] != digest) return nullptr;
  try {
    ByteReader r(payload);
    if (r.get_string() != wiki_dir.string() || r.get_string() != staging.string()) return nullptr;
    auto entry = std::make_shared<CacheEntry>();
    entry->wiki_dir = wiki_dir;
    entry->staging = staging;
    for (auto& folder : entry->pages) {
      const uint64_t count = r.get<uint64_t>();
      for (uint64_t k = 0; k < count; ++k) {
        std::string name = r.get_string();
        PageRecord rec;
        rec.info.file = r.get<FileStamp>();
        rec.first = r.get<uint32_t>();
        rec.count = r.get<uint32_t>();
        rec.info.source_stem = r.get_string();
        const bool typed = r.get<uint8_t>();
        std::string doc_type = r.get_string();
        if (typed) rec.info.doc_type = std::move(doc_type);
        rec.info.parent = r.get_string();
        rec.stamp = next_stamp();
        folder.put(name) = std::move(rec);
      }
    }
    // The digest matched: the bytes are the ones a save wrote, so the lists are taken as
    // saved, never decoded one by one here.
    const auto segment = Segment::load(r, mapped, false);
    expect(r.done());
    for (auto& folder : entry->pages)
      folder.each_value([&](const std::string&, PageRecord& rec) {
        expect(uint64_t{rec.first} + rec.count <= segment->size());
        if (rec.count) rec.segment = segment;
      });
    index_whole(*entry);
    drop_pages(*mapped);
    return entry;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The entry the saved file holds for the live wiki and staging folders, or nullptr.
std::shared_ptr<CacheEntry> read_saved(const fs::path& wiki_dir, const fs::path& staging) {
  try {
    const MappedCopy copy = map_cache_copy(cache_file());
    return load_cache(copy.bytes, copy.digest, wiki_dir, staging);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The saved file read ahead of the first build (read_saved_index_early): the folders it
// was read for and the entry, once read; taken by the first build of those folders.
struct EarlyRead {
  fs::path wiki_dir;
  fs::path staging;
  std::shared_future<std::shared_ptr<CacheEntry>> entry;
};
std::mutex& EARLY_LOCK = *new std::mutex;
// Guarded by EARLY_LOCK.
std::optional<EarlyRead>& EARLY = *new std::optional<EarlyRead>;

// The first build of a folder pair: from the cache file when it holds them, reading again
// only the pages whose name, size, time or inode differ from it; else from nothing.
std::shared_ptr<const CacheEntry> first_entry(const fs::path& wiki_dir, const fs::path& staging, Spent& spent) {
  std::shared_ptr<CacheEntry> cached;
  std::optional<EarlyRead> early;
  {
    std::lock_guard<std::mutex> lock(EARLY_LOCK);
    if (EARLY && EARLY->wiki_dir == wiki_dir && EARLY->staging == staging) early.swap(EARLY);
  }
  if (early) cached = early->entry.get();
  else if (wiki_dir == settings::paths_for().wiki) cached = read_saved(wiki_dir, staging);
  if (!cached) return build_entry(wiki_dir, staging, nullptr, spent);
  const auto folders = folders_of(wiki_dir, staging);
  ExtraNames differ;
  for (size_t f = 0; f < folders.size(); ++f) {
    // The generation before the look: whatever changes after it is named by the feed.
    cached->signature.generations[f] = wiki::folder_generation(folders[f]);
    // The pages and their stamps as the feed's look at the folder saw them: the folder is
    // looked at once, by the feed, not again here.
    std::set<std::string> seen;
    for (auto& [name, stamp] : wiki::folder_page_stamps(folders[f])) {
      const PageRecord* rec = cached->pages[f].find(name);
      if (!rec || !(rec->info.file == FileStamp{static_cast<uint64_t>(stamp.size), stamp.mtime_ns, stamp.inode}))
        differ[f].push_back(name);
      seen.insert(seen.end(), std::move(name));
    }
    for (const auto& [name, rec] : cached->pages[f])
      if (!seen.count(name)) differ[f].push_back(name);
  }
  auto entry = build_entry(wiki_dir, staging, cached.get(), spent, &differ);
  if (std::all_of(differ.begin(), differ.end(), [](const auto& names) { return names.empty(); })) {
    std::lock_guard<std::mutex> lock(SAVE_LOCK);
    SAVED = entry;  // the file holds it already
  }
  return entry;
}

}  // namespace

void read_saved_index_early() {
  const fs::path wiki_dir = settings::paths_for().wiki;
  const fs::path staging = staging_dir();
  std::lock_guard<std::mutex> lock(EARLY_LOCK);
  if (EARLY) return;
  {
    std::lock_guard<std::mutex> cache(CHUNKS_LOCK);
    if (CHUNKS_CACHE) return;  // built already
  }
  try {
    EARLY = EarlyRead{wiki_dir, staging, std::async(std::launch::async, read_saved, wiki_dir, staging).share()};
  } catch (const std::system_error&) {
    // No thread to spare: the first build reads the file itself.
  }
}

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
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    if (fits(CHUNKS_CACHE)) return CHUNKS_CACHE->index;
  }
  std::unique_lock<std::mutex> build(BUILD_LOCK);
  std::shared_ptr<const CacheEntry> old;
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    if (fits(CHUNKS_CACHE)) return CHUNKS_CACHE->index;
    old = CHUNKS_CACHE;
  }
  const bool same_folders = old && old->wiki_dir == wiki_dir && old->staging == staging;
  Spent spent;
  auto entry = same_folders ? build_entry(wiki_dir, staging, old.get(), spent) : first_entry(wiki_dir, staging, spent);
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    CHUNKS_CACHE = entry;
  }
  // The chunks laid out are freed after the build lock is let go: a chat waiting on it
  // takes the new index meanwhile. A first build reads every page: its garbage (and the
  // previous folders' index) goes back to the system at once rather than staying with the
  // allocator.
  build.unlock();
  spent.release();
  if (!same_folders) {
    old.reset();
    core::release_free_memory();
  }
  return entry->index;
}

bool compact_index(const fs::path& wiki_dir, bool force) {
  std::shared_ptr<const CacheEntry> snapshot;
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    snapshot = CHUNKS_CACHE;
  }
  if (!snapshot || snapshot->wiki_dir != wiki_dir) return false;
  if (!force && !wants_compaction(*snapshot->index)) return false;
  // One segment over every page of the snapshot, made without holding the build lock: a
  // change meanwhile is built on the current entry as usual.
  Records merged = snapshot->pages;
  std::vector<Pending> all;
  for (size_t f = 0; f < merged.size(); ++f)
    for (const auto& [name, rec] : merged[f])
      if (rec.count) all.push_back(Pending{f, name, chunks_of(rec)});
  place_pending(all, merged);
  Spent{std::move(all)}.release();

  std::lock_guard<std::mutex> build(BUILD_LOCK);
  std::shared_ptr<const CacheEntry> current;
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    current = CHUNKS_CACHE;
  }
  if (!current || current->wiki_dir != snapshot->wiki_dir || current->staging != snapshot->staging) return false;
  // The pages unchanged since the snapshot take their chunks from the new segment; those
  // made again since stay where the build that made them put them.
  auto entry = std::make_shared<CacheEntry>(*current);
  for (size_t f = 0; f < entry->pages.size(); ++f)
    entry->pages[f].each_value([&](const std::string& name, PageRecord& rec) {
      const PageRecord* laid = merged[f].find(name);
      if (laid && laid->stamp == rec.stamp) rec = *laid;
    });
  index_whole(*entry);
  current.reset();
  snapshot.reset();
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    CHUNKS_CACHE = entry;
  }
  merged = Records();
  core::release_free_memory();  // the old base and the chunks copied for the new one
  return true;
}

bool save_index_cache(const fs::path& wiki_dir) {
  std::shared_ptr<const CacheEntry> entry;
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    entry = CHUNKS_CACHE;
  }
  if (!entry || entry->wiki_dir != wiki_dir || wiki_dir != settings::paths_for().wiki ||
      entry->staging != staging_dir() || entry->index->segments().size() != 1)
    return false;
  std::lock_guard<std::mutex> lock(SAVE_LOCK);
  if (SAVED.lock() == entry) return false;
  // Marked first: a file that cannot be written is tried again with the next index only.
  SAVED = entry;
  const fs::path file = cache_file();
  std::string bytes = cache_bytes(*entry);
  core::atomic_write(file, bytes);
  // The index is then served from the same bytes in an unnamed file of the server's own,
  // mapped, in place of the copy the build laid out in memory: the same pages and chunks
  // (the records keep their stamps), unless a build has stored a newer index meanwhile.
  // The named file is only read again by the next start.
  uint64_t digest = 0;
  if (bytes.size() >= kCacheHead) std::memcpy(&digest, bytes.data() + sizeof kCacheMagic + 2 * sizeof(uint64_t), 8);
  auto own = map_unnamed(file.parent_path(), [&](int fd) { return write_whole(fd, bytes); });
  bytes = std::string();
  const auto mapped = load_cache(own, digest, entry->wiki_dir, entry->staging);
  own.reset();
  if (!mapped) return true;
  for (size_t f = 0; f < mapped->pages.size(); ++f) {
    if (mapped->pages[f].size() != entry->pages[f].size()) return true;
    auto kept = entry->pages[f].begin();
    bool same = true;
    mapped->pages[f].each_value([&](const std::string& name, PageRecord& rec) {
      same = same && name == kept->first && rec.count == kept->second.count;
      if (same) rec.stamp = kept->second.stamp;
      ++kept;
    });
    if (!same) return true;
  }
  mapped->signature = entry->signature;
  std::shared_ptr<const CacheEntry> replaced;
  {
    std::lock_guard<std::mutex> cache(CHUNKS_LOCK);
    if (CHUNKS_CACHE != entry) return true;
    replaced = std::move(CHUNKS_CACHE);
    CHUNKS_CACHE = mapped;
  }
  SAVED = mapped;
  replaced.reset();
  entry.reset();
  core::release_free_memory();  // the laid-out copy, once the last search using it ends
  return true;
}

ChunkSignature chunks_signature(const fs::path& wiki_dir) { return signature_of(wiki_dir, staging_dir()); }

SignatureScope::SignatureScope() {
  if (scope_depth++ == 0) scope_memo.clear();
}

SignatureScope::~SignatureScope() {
  if (--scope_depth == 0) scope_memo.clear();
}

ChunkListPtr wiki_chunks(const fs::path& wiki_dir) {
  auto index = cached_index(wiki_dir);
  return ChunkListPtr(index, &index->chunks());
}

ChunkList build_raw_chunks(const fs::path& wiki_dir) {
  Owners owners;
  std::unordered_map<std::string, std::string> entry_types;  // summary slug -> doc_type
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::SUMMARIES)) {
    PageInfo info;
    const wiki::FrontMatter front = wiki::read_front(page);
    entry_types[page.stem().string()] = front.get("doc_type");
    const std::string source = core::last_component_or_empty(front.get("source"));
    if (source.empty()) continue;
    info.source_stem = fs::path(source).stem().string();
    info.doc_type = front.get("doc_type");
    add_owner(owners, page.filename().string(), info);
  }
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::ENRICHMENTS)) {
    if (page.filename().string().find("__from_") == std::string::npos) continue;  // not a merge marker
    const wiki::FrontMatter front = wiki::read_front(page);
    PageInfo info;
    info.parent = front.get("parent");
    const auto type = entry_types.find(info.parent);
    const std::string source = core::last_component_or_empty(front.get("source"));
    if (type == entry_types.end() || source.empty() ||
        !wiki::is_merge_marker_name(page.filename().string(), info.parent))
      continue;
    info.source_stem = fs::path(source).stem().string();
    info.doc_type = type->second;
    add_merged_owner(owners, info);
  }
  ChunkList out;
  for (const auto& path : wiki::list_pages(staging_dir()))
    staged_chunks(path, owner_of(owners, path.stem().string()), out);
  return out;
}

}  // namespace kb::chat
