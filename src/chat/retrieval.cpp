/*
 * Cuts the markdown pages of a wiki folder and the files of the staging folder into text chunks,
 * indexes them, and answers word queries with scored hits. A query first reduces those folders to
 * a signature of names, sizes and times; while it equals that of the one cached entry the index is
 * shared, otherwise everything is read and indexed again. The reader's decisions and the type
 * filter form a mask before scoring starts. Later steps narrow a hit list to one page or drop
 * pages far below the best score. The index cache and the pattern memo have a mutex each, while
 * the signature memo belongs to its thread.
 */
#include "chat/retrieval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "chat/bm25.h"
#include "core/paths.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/summary_page.h"

namespace kb::chat {
namespace {

// Compared by range because the C library's isdigit is undefined for values beyond unsigned char,
// and these are whole code points.
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Only this one block counts: kana and full-width punctuation fall outside it, so tokenize skips
// them.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// 0 for "no class", 1 digits, 2 letters: the classes of the whole-word test.
int word_class(char32_t c) { return is_ascii_digit(c) ? 1 : is_ascii_letter(c) ? 2 : 0; }

// A failed read gives empty text, so one unreadable page does not end the whole build. A caller
// that must tell failure from an empty file uses read_text_opt.
std::string read_text(const fs::path& p) {
  try {
    return wiki::read_page(p);
  } catch (...) {
    return {};
  }
}

std::optional<std::string> read_text_opt(const fs::path& p) {
  try {
    return wiki::read_page(p);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Chunk builder -------------------------------------------------------------------

void summary_chunks(const fs::path& page, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  const std::string name = page.filename().string();
  // The file stem stands in for a missing title, since every body below starts with the title and
  // would otherwise not say which page it belongs to.
  const std::string title = parsed.title.empty() ? page.stem().string() : parsed.title;
  const std::string file = std::string(wiki::SUMMARIES) + "/" + name;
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
  if (!parsed.outline.empty()) {
    std::vector<std::string> titles;
    for (const auto& ch : parsed.outline) titles.push_back(ch.title);
    // Count and order go into one chunk, so a question about the structure can be met by a single
    // hit: chapters A, B and C give "3 個章節" followed by "A、B、C". The chapters then get a chunk
    // each with their own summary.
    add(KIND_OUTLINE, title + " 全文共有 " + std::to_string(parsed.outline.size()) + " 個章節,依序為:" +
                          core::join(titles, "、"));
    for (const auto& ch : parsed.outline) add(KIND_CHAPTER, title + " 的「" + ch.title + "」:" + ch.summary);
  }
  if (parsed.attributes.is_object()) {
    for (const auto& [k, v] : parsed.attributes.items()) {
      // Only a JSON string can be fetched as std::string, any other type would throw; numbers,
      // lists and the rest go through stringify_attr.
      const std::string value = v.is_string() ? v.get<std::string>() : wiki::stringify_attr(v);
      add(KIND_FIELD, title + " — " + k + ":" + value);
    }
  }
  for (const auto& kp : parsed.key_points) add(KIND_KEY_POINT, title + " — " + kp);
  for (const auto& r : parsed.relations)
    add(KIND_RELATION, title + " — " + r.subject + " " + r.predicate + " " + r.object);
}

// Makes the whole page one chunk, front matter included. The title is the front matter's name,
// else the page's own title. doc_type stays unset, which the type filter of search_wiki counts as
// no match.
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

// Files the page's chunks under its parent summary page when there is one, so that read decisions
// and per-page scores treat them as part of that page. Without a usable parent they stay under the
// enrichment's own file, with the source as title.
void enrichment_chunks(const fs::path& wiki_dir, const fs::path& page, ChunkList& out) {
  const std::string text = read_text(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  const wiki::FrontMatter front = wiki::read_front_text(text);
  const std::string parent = front.get("parent");
  std::string source = front.get("source");
  if (source.empty()) source = page.stem().string();

  std::string file = std::string(wiki::ENRICHMENTS) + "/" + page.filename().string();
  std::string title = source;
  // The parent comes from a page: only a plain page name is ever joined into a path.
  if (wiki::is_page_slug(parent)) {
    const fs::path parent_page = wiki_dir / wiki::SUMMARIES / (parent + ".md");
    std::error_code ec;
    // A parent that is named but no longer on disk leaves the fallback values in place. The
    // error_code overload makes a failing lookup count as "no file" instead of throwing.
    if (fs::is_regular_file(parent_page, ec)) {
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
}

// Staging files in name order: regular "*.md" files, hidden and temporary ones skipped.
std::vector<fs::path> staging_files(const fs::path& staging) { return wiki::list_pages(staging); }

// Cuts text into consecutive slices of at most RAW_CHUNK_MAX code points, without overlap.
// Counting code points and not bytes keeps a multi-byte character whole; a text one character over
// the limit gives two slices, the second with that single character. Empty text gives none.
void add_slices(const std::string& stem, const std::string& file_name, const std::string& heading,
                const std::string& text, const WikiChunk& owner, ChunkList& out) {
  const std::u32string u = core::to_u32(text);
  for (size_t at = 0; at < u.size(); at += RAW_CHUNK_MAX) {
    WikiChunk c;
    // The hit points to the summary page that owns the source, and raw_file alone names the
    // staging file. Without an owner this is empty, which is why drop_weak_hits can fall back to
    // the title.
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

// The chunk list and what the search needs of it, built once per cache entry.
struct CacheEntry {
  fs::path wiki_dir;
  fs::path staging;
  ChunkSignature signature;
  // Shared, so a search still running on this index keeps it alive after the cache entry is
  // replaced.
  std::shared_ptr<const SearchIndex> index;
};

// Held only to look up or swap the entry, not while pages are read, so a rebuild does not block
// searches that find their entry.
std::mutex CHUNKS_LOCK;
// Guarded by CHUNKS_LOCK: the one cache entry.
std::optional<CacheEntry> CHUNKS_CACHE;

fs::path staging_dir() { return settings::paths_for().staging; }

// ---- Signature -----------------------------------------------------------------------

constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Folds the bytes into h one by one; the multiplication after each xor makes their order count.
// Overflow is intended and well defined, as h is unsigned.
void mix(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

// Adds one folder to the signature. A folder that cannot be opened adds nothing, exactly like one
// without markdown files.
void sign_folder(const fs::path& folder, int tag, ChunkSignature& sig) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  // Each file's name, size and time hashed on its own and summed, so that the listing
  // order does not matter.
  uint64_t sum = 0;
  int64_t count = 0;
  while (dirent* e = ::readdir(dir)) {
    const size_t len = std::strlen(e->d_name);
    // The length test comes first: for a shorter name the pointer would start before the name's
    // first byte.
    if (len < 3 || std::strcmp(e->d_name + len - 3, ".md") != 0) continue;
    struct stat st;
    // Flag 0 follows symbolic links, so a link counts with its target's size and time. A file
    // removed since readdir returned it fails here and is left out.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const int64_t size = static_cast<int64_t>(st.st_size);
    uint64_t h = kFnvOffset;
    // The tag enters each file's hash, so the same file moved to another folder changes the
    // signature even if name, size and time stay equal.
    mix(h, &tag, sizeof tag);
    mix(h, e->d_name, len);
    mix(h, &ns, sizeof ns);
    mix(h, &size, sizeof size);
    sum += h;
    ++count;
    sig.newest_ns = std::max(sig.newest_ns, ns);
  }
  ::closedir(dir);
  if (count == 0) return;
  sig.count += count;
  // The multiplication binds tighter than the xor, so the digest so far is shifted on before this
  // folder's sum enters. The result thus depends on the order in which folders are signed, which
  // take_signature keeps fixed.
  sig.digest = sig.digest * kFnvPrime ^ (sum + static_cast<uint64_t>(tag));
}

// Must cover each folder the chunk builders read: an edit in a folder left out here would not
// cause a rebuild. The wiki folders get tags 0 to 3, staging gets 4.
ChunkSignature take_signature(const fs::path& wiki_dir, const fs::path& staging) {
  ChunkSignature sig;
  int tag = 0;
  for (const char* sub : {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS, wiki::ENRICHMENTS})
    sign_folder(wiki_dir / sub, tag++, sig);
  sign_folder(staging, tag, sig);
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

// Outside a scope each call lists the folders again. Inside one, the first signature for a pair of
// folders stands until the outermost scope ends, even if files change meanwhile, so one piece of
// work sees one state and pays for one listing.
ChunkSignature signature_of(const fs::path& wiki_dir, const fs::path& staging) {
  if (scope_depth == 0) return take_signature(wiki_dir, staging);
  for (const auto& m : scope_memo)
    if (m.wiki_dir == wiki_dir && m.staging == staging) return m.signature;
  const ChunkSignature sig = take_signature(wiki_dir, staging);
  scope_memo.push_back(ScopeMemo{wiki_dir, staging, sig});
  return sig;
}

// The order matters beyond the index: search_wiki pins the pages of a context title in chunk order
// up to a cap, so summary chunks come before enrichments.
ChunkList build_wiki_chunks(const fs::path& wiki_dir) {
  ChunkList out;
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::SUMMARIES)) summary_chunks(page, out);
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::ENTITIES))
    node_chunks(page, wiki::ENTITIES, KIND_ENTITY, out);
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::CONCEPTS))
    node_chunks(page, wiki::CONCEPTS, KIND_CONCEPT, out);
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::ENRICHMENTS)) enrichment_chunks(wiki_dir, page, out);
  return out;
}

// Splits each staging file at its headings and gives the pieces the file and type of the summary
// page whose source has the same stem. A source "docs/x.pdf" therefore owns the staging file
// "x.md".
ChunkList raw_chunks_of(const fs::path& wiki_dir, const fs::path& staging) {
  ChunkList out;
  std::error_code ec;
  if (!fs::is_directory(staging, ec)) return out;
  // Owner of each source stem: the first summary page (in name order) that names it.
  std::unordered_map<std::string, WikiChunk> owners;
  for (const auto& page : wiki::list_pages(wiki_dir / wiki::SUMMARIES)) {
    const wiki::FrontMatter front = wiki::read_front(page);
    const std::string source = core::last_component_or_empty(front.get("source"));
    if (source.empty()) continue;
    const std::string stem = fs::path(source).stem().string();
    if (owners.count(stem)) continue;
    WikiChunk owner;
    owner.file = std::string(wiki::SUMMARIES) + "/" + page.filename().string();
    owner.doc_type = front.get("doc_type");
    owners.emplace(stem, std::move(owner));
  }
  WikiChunk nobody;
  // An empty type rather than an unset one, so to_json still writes the doc_type key for pieces
  // without an owner.
  nobody.doc_type = std::string();
  for (const auto& path : staging_files(staging)) {
    const std::optional<std::string> content = read_text_opt(path);
    if (!content) continue;
    const std::string stem = path.stem().string();
    const std::string file_name = path.filename().string();
    auto it = owners.find(stem);
    const WikiChunk& owner = it == owners.end() ? nobody : it->second;

    struct Section {
      std::string heading;
      std::vector<std::string> lines;
    };
    // Starts with one unnamed section for the text before the first heading.
    std::vector<Section> sections(1);
    for (const auto& line : wiki::page_lines(*content)) {
      if (!line.empty() && line[0] == '#') {
        // Drops a section that got no lines, such as a heading directly followed by another: "#
        // A", "## B", "text" leaves only B. The push below follows at once, so back() has an
        // element whenever a line is read.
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
    // A file of headings alone has no section body. Its full text is then sliced under the bare
    // stem, so those words can still be found.
    if (out.size() == before && !core::trim(*content).empty()) add_slices(stem, file_name, "", *content, owner, out);
  }
  return out;
}

std::shared_ptr<const SearchIndex> cached_index(const fs::path& wiki_dir) {
  const fs::path staging = staging_dir();
  // Taken before any page is read. If a file changes during the build, the entry is stored under
  // the older signature, and the next fresh signature differs and causes a rebuild.
  const ChunkSignature sig = signature_of(wiki_dir, staging);
  {
    std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
    if (CHUNKS_CACHE && CHUNKS_CACHE->wiki_dir == wiki_dir && CHUNKS_CACHE->staging == staging &&
        CHUNKS_CACHE->signature == sig)
      return CHUNKS_CACHE->index;
  }
  // Built without the lock, so two threads may build the same index at once; the last to finish
  // stays in the cache and each returns its own.
  ChunkList chunks = build_wiki_chunks(wiki_dir);
  ChunkList raw = raw_chunks_of(wiki_dir, staging);
  chunks.insert(chunks.end(), std::make_move_iterator(raw.begin()), std::make_move_iterator(raw.end()));
  auto index = std::make_shared<const SearchIndex>(std::move(chunks));
  std::lock_guard<std::mutex> lock(CHUNKS_LOCK);
  CHUNKS_CACHE.reset();
  CHUNKS_CACHE = CacheEntry{wiki_dir, staging, sig, index};
  return index;
}

double setting_once(const char* name, double fallback) {
  try {
    return settings::env_float(name, fallback);
  } catch (...) {
    return fallback;
  }
}

// Read once, at the first call; a later change of the variable has no effect until the process
// restarts. An exception while reading it gives the fallback.
double raw_weight() {
  static const double value = setting_once("KB_RAW_WEIGHT", 0.75);
  return value;
}

double chat_relevance() {
  static const double value = setting_once("KB_CHAT_RELEVANCE", 0.35);
  return value;
}

// Rounds to four decimals: 0.123456 becomes 0.1235. A score below 0.00005 becomes 0, which
// drop_weak_hits does not count as a scored hit.
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

// ---- Whole-word pattern memo ---------------------------------------------------------

constexpr size_t kPatternMemo = 512;
std::mutex PATTERN_LOCK;
// Guarded by PATTERN_LOCK: most recently used first, with an index into the list.
std::list<std::pair<std::string, std::shared_ptr<const core::Regex>>> PATTERN_LRU;
// Storing iterators works because a std::list keeps them valid while other nodes are added, moved
// or erased. List and index must change under the same lock.
std::unordered_map<std::string, decltype(PATTERN_LRU)::iterator> PATTERN_INDEX;

// Builds the regular expression for the whole-word test: a token edge that is a digit or a letter
// may not touch another of its class. "x200" becomes "(?<![A-Za-z])x200(?![0-9])", which matches
// in "x200b" but not in "x2000".
std::string pattern_text(const std::string& token) {
  const std::u32string u = core::to_u32(token);
  std::string out;
  if (!u.empty()) {
    const int first = word_class(u.front());
    if (first == 1) out += "(?<![0-9])";
    if (first == 2) out += "(?<![A-Za-z])";
  }
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    // ASCII punctuation is escaped, so "c++" is matched literally. Bytes from 0x80 up are left
    // alone, as a backslash inside a UTF-8 sequence would break it.
    if (b < 0x80 && !std::isalnum(b)) out += '\\';
    out += c;
  }
  if (!u.empty()) {
    const int last = word_class(u.back());
    if (last == 1) out += "(?![0-9])";
    if (last == 2) out += "(?![A-Za-z])";
  }
  return out;
}

}  // namespace

// ---- Public --------------------------------------------------------------------------

json WikiChunk::to_json() const {
  json j = json::object();
  j["file"] = file;
  j["title"] = title;
  j["kind"] = kind;
  // Optional members are written only when set, so a missing key means "not known" and stays
  // distinct from an empty text or a score of 0.
  if (doc_type) j["doc_type"] = *doc_type;
  j["text"] = text;
  if (raw) {
    j["raw"] = true;
    j["raw_file"] = raw_file;
  }
  if (score) j["_score"] = *score;
  if (pinned) j["_pinned"] = true;
  if (ref) j["_ref"] = *ref;
  if (ref_score) j["_ref_score"] = *ref_score;
  return j;
}

ChunkSignature chunks_signature(const fs::path& wiki_dir) { return signature_of(wiki_dir, staging_dir()); }

SignatureScope::SignatureScope() {
  // Only the outermost scope clears the memo, so a nested one reuses the signatures already taken.
  // Depth and memo are per thread: a scope must end on the thread that opened it.
  if (scope_depth++ == 0) scope_memo.clear();
}

SignatureScope::~SignatureScope() {
  if (--scope_depth == 0) scope_memo.clear();
}

ChunkListPtr wiki_chunks(const fs::path& wiki_dir) {
  auto index = cached_index(wiki_dir);
  // Points to the chunk list but shares ownership of the index, so the list outlives a replacement
  // of the cache entry for as long as the caller holds it.
  return ChunkListPtr(index, &index->chunks());
}

ChunkList build_raw_chunks(const fs::path& wiki_dir) { return raw_chunks_of(wiki_dir, staging_dir()); }

// Lower-cases the text, then takes ASCII letter-digit runs whole and CJK characters singly, and
// adds pairs of neighbouring single characters. "X200 電池" gives "x200", "電", "池" and "電池".
std::set<std::string> tokenize(std::string_view text) {
  const std::u32string u = core::to_u32(core::lower(text));
  std::vector<std::string> tokens;
  for (size_t i = 0; i < u.size();) {
    const char32_t c = u[i];
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(c)) {
      size_t j = i;
      std::string run;
      while (j < u.size() && ((u[j] >= 'a' && u[j] <= 'z') || is_ascii_digit(u[j]))) run += static_cast<char>(u[j++]);
      tokens.push_back(std::move(run));
      i = j;
    } else if (is_cjk(c)) {
      std::string one;
      core::append_utf8(one, c);
      tokens.push_back(std::move(one));
      ++i;
    } else {
      ++i;
    }
  }
  std::set<std::string> out(tokens.begin(), tokens.end());
  const std::string* prev = nullptr;
  for (const auto& t : tokens) {
    // Longer runs are passed over without resetting prev, so single characters on both sides of
    // one still pair up: "電 x200 池" also gives "電池".
    if (core::cp_length(t) != 1) continue;
    if (prev) out.insert(*prev + t);
    prev = &t;
  }
  return out;
}

ChunkList filter_chunks(const ChunkList& chunks, const fs::path& wiki_dir, const wiki::Reader* reader) {
  return http::filter_chunks(*wiki::decision_of(reader, wiki_dir), chunks);
}

std::vector<WikiChunk> search_wiki(const fs::path& wiki_dir, std::string_view query, size_t limit,
                                   std::string_view context_title, size_t page_cap, std::string_view doc_type,
                                   const wiki::Reader* reader) {
  const std::set<std::string> tokens = tokenize(query);
  // A query of punctuation alone ends here, even with a context title: nothing is pinned then.
  if (tokens.empty()) return {};
  const auto index = cached_index(wiki_dir);
  const ChunkList& chunks = index->chunks();

  // Which chunks take part: the reader's decisions first, then the type filter.
  std::vector<char> keep(chunks.size(), 1);
  const auto decision = wiki::decision_of(reader, wiki_dir);
  if (!decision->reads_all()) {
    // One decision per file, asked at the file's first chunk: -1 not asked yet.
    const std::vector<uint32_t>& numbers = index->file_numbers();
    // Many chunks share a file, so the decision is stored by file number and can_read is asked
    // once for each file, not for each chunk.
    std::vector<signed char> decided(index->file_count(), -1);
    for (size_t i = 0; i < chunks.size(); ++i) {
      signed char& d = decided[numbers[i]];
      if (d < 0) d = decision->can_read(chunks[i].file) ? 1 : 0;
      keep[i] = d;
    }
  }
  if (!core::trim(doc_type).empty()) {
    const auto labels = doctypes::doc_type_label_map();
    const std::string want = doctypes::doctype_id(doc_type, labels);
    // Remembers the answer for each type label, as the same few labels recur over many chunks.
    // Both sides are compared as ids, so different labels of one type can match.
    std::unordered_map<std::string, bool> same;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!keep[i]) continue;
      const std::string dt = chunks[i].doc_type.value_or("");
      auto it = same.find(dt);
      if (it == same.end()) it = same.emplace(dt, chunks[i].doc_type && doctypes::doctype_id(dt, labels) == want).first;
      keep[i] = it->second;
    }
  }

  const ScoreParams params{raw_weight(), std::string(context_title)};
  std::vector<std::pair<size_t, double>> ranked = index->score(tokens, keep, params, limit);
  // Without hits the search goes on only if a context title is given, because its chunks can still
  // be pinned.
  if (ranked.empty() && context_title.empty()) return {};

  std::vector<WikiChunk> results;
  for (size_t r = 0; r < ranked.size() && results.size() < limit; ++r) {
    WikiChunk c = chunks[ranked[r].first];
    c.score = round4(ranked[r].second);
    results.push_back(std::move(c));
  }
  if (context_title.empty()) return results;

  std::set<std::pair<std::string, std::string>> seen;
  // A context page's chunk is not pinned when the hits already hold its kind from the same file.
  // Pinned chunks are not entered here, so several key points of one page can be pinned together.
  for (const auto& c : results) seen.emplace(c.file, c.kind);
  std::vector<WikiChunk> pinned;
  for (size_t i = 0; i < chunks.size() && pinned.size() < page_cap; ++i) {
    if (!keep[i] || chunks[i].title != context_title) continue;
    if (seen.count({chunks[i].file, chunks[i].kind})) continue;
    WikiChunk c = chunks[i];
    // Pinned chunks carry a score of 0, by which drop_weak_hits tells them from real hits. They
    // stand before the hits and do not count against limit, so up to page_cap more chunks can be
    // returned.
    c.score = 0.0;
    pinned.push_back(std::move(c));
  }
  pinned.insert(pinned.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  return pinned;
}

std::shared_ptr<const core::Regex> tok_pattern(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(PATTERN_LOCK);
    auto it = PATTERN_INDEX.find(token);
    if (it != PATTERN_INDEX.end()) {
      PATTERN_LRU.splice(PATTERN_LRU.begin(), PATTERN_LRU, it->second);
      return it->second->second;
    }
  }
  // Compiled outside the lock, as this is the slow step. Another thread may add the same token
  // meanwhile, hence the second lookup below, which keeps the index at one node per token.
  auto compiled = std::make_shared<const core::Regex>(pattern_text(token));
  std::lock_guard<std::mutex> lock(PATTERN_LOCK);
  auto it = PATTERN_INDEX.find(token);
  if (it != PATTERN_INDEX.end()) return it->second->second;
  PATTERN_LRU.emplace_front(token, compiled);
  PATTERN_INDEX[token] = PATTERN_LRU.begin();
  while (PATTERN_LRU.size() > kPatternMemo) {
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    // Callers still holding the pattern keep it through their shared pointer.
    PATTERN_INDEX.erase(PATTERN_LRU.back().first);
    PATTERN_LRU.pop_back();
  }
  return compiled;
}

// Applies the rule of pattern_text by plain search, without compiling anything. For "x20" in "x200
// x20" the place at 0 is refused, since a digit follows, and the one at 5 is accepted.
bool tok_in(std::string_view token, std::string_view text) {
  // An empty token has no first or last character to classify, and find would report it
  // everywhere.
  if (token.empty()) return false;
  const std::u32string tok = core::to_u32(token);
  const int first = word_class(tok.front());
  const int last = word_class(tok.back());
  // A byte below 0x80 is a whole ASCII character; any other neighbour is of no class.
  auto class_at = [&](size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    return b < 0x80 ? word_class(static_cast<char32_t>(b)) : 0;
  };
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    if (first && at > 0 && class_at(at - 1) == first) continue;
    const size_t end = at + token.size();
    if (last && end < text.size() && class_at(end) == last) continue;
    return true;
  }
  return false;
}

json overview_to_json(const Overview& overview) {
  json j = json::object();
  for (const auto& [type, items] : overview) {
    json list = json::array();
    for (const auto& item : items) list.push_back(json{{"title", item.title}, {"file", item.file}});
    j[type] = std::move(list);
  }
  return j;
}

// Lists the overview entries a question names, either by the whole title or by enough of its ASCII
// words. Type names are first cut from the title, since they say nothing about which entry is
// meant.
std::vector<OverviewItem> named_entries(std::string_view question, const Overview& overview) {
  const std::string q = core::lower(question);
  std::vector<OverviewItem> named;
  static const core::Regex ascii_run("[A-Za-z0-9]{2,}");
  for (const auto& [type, items] : overview) {
    for (const auto& item : items) {
      std::string core_title = item.title;
      for (const auto& [name, unused] : overview)
        if (!name.empty()) core_title = core::replace_all(core_title, name, "");
      core_title = core::trim(core_title);
      if (core_title.empty()) continue;
      std::vector<std::string> tokens;
      for (const auto& m : ascii_run.find_all(core_title)) tokens.push_back(core::ascii_lower(m.str()));
      // One or two words must all occur; from three on, one may be missing: 3 words need 2, 4 need
      // 3.
      const size_t need = tokens.size() <= 2 ? tokens.size() : tokens.size() - 1;
      // A whole-title match needs four characters, as a shorter title could occur in a question by
      // chance. A short title such as "X20" can still match through its words.
      bool hit = core::cp_length(core_title) >= 4 && core::contains(q, core::lower(core_title));
      // Without words need is 0, and the count would accept every such title.
      if (!hit && !tokens.empty()) {
        size_t found = 0;
        for (const auto& t : tokens)
          if (tok_in(t, q)) ++found;
        hit = found >= need;
      }
      if (hit) named.push_back(item);
    }
  }
  return named;
}

std::vector<WikiChunk> focus_hits(const std::vector<WikiChunk>& hits, const OverviewItem& focus) {
  if (focus.file.empty()) return hits;
  std::vector<WikiChunk> kept;
  for (const auto& h : hits)
    if (h.file == focus.file) kept.push_back(h);
  // Falls back to all hits when none comes from the focused page, so focusing cannot turn a result
  // into an empty one.
  return kept.empty() ? hits : kept;
}

std::vector<WikiChunk> drop_weak_hits(const std::vector<WikiChunk>& hits, std::string_view context_title) {
  auto key_of = [](const WikiChunk& h) { return !h.file.empty() ? h.file : h.title; };
  std::unordered_map<std::string, double> best;
  double top = 0.0;
  for (const auto& h : hits) {
    const double s = h.score.value_or(0.0);
    if (s <= 0) continue;
    double& b = best[key_of(h)];
    b = std::max(b, s);
    top = std::max(top, s);
  }
  // Nothing scored above 0, as when all chunks are pinned, so there is no top to measure against
  // and the list is returned unchanged.
  if (best.empty()) return hits;
  const double cutoff = top * chat_relevance();
  std::vector<WikiChunk> kept;
  for (const auto& h : hits) {
    const double s = h.score.value_or(0.0);
    if (s > 0) {
      if (best[key_of(h)] >= cutoff) kept.push_back(h);
    } else if (!context_title.empty() && h.title == context_title) {
      // Hits without a score survive only as chunks of the context page.
      kept.push_back(h);
    }
  }
  return kept;
}

}  // namespace kb::chat
