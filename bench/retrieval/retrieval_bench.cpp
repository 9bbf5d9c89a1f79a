// Retrieval benchmark, compared against SQLite FTS5 with its bm25 ranking, at several wiki
// sizes in one run (by default 1,000, 10,000 and 100,000 summary pages).
//
// For each size the benchmark runs itself again as a child process (so that each size's
// memory is measured in a process of its own): it generates a wiki of that many summary
// pages with entity and concept pages in a temporary workspace, with real text beside them
// in its staging folder (the pandoc manual and man pages of manpages-zh, as markdown made
// by pandoc, bench/common/real_docs.h: their raw-source chunks are searched on both sides
// alike), then measures the chunk
// index build (cold: listing, reading, parsing and the search layout), the signature check
// every search pays, warm search_wiki latency over a fixed query set, and the same queries
// on the same chunks through an in-memory FTS5 table (unicode61, ideographs indexed one by
// one so that both sides see the same tokens; single ideographs and pairs become terms and
// phrases). It prints the times, the ratios and how far the two top-10 lists agree; the
// memory of each side's index counted the same way: both in memory (the resident memory
// the chunk index added once built, free memory given back, beside FTS5's own memory for
// the same chunks in a :memory: database, sqlite3_memory_used), and beside it the form the
// server serves, from the saved file mapped (the memory the index adds after the searches,
// less the mapped pages it holds, plus every page of its file the page cache holds, by
// mincore); the saved index file beside FTS5's database file (VACUUM INTO); the scoring of
// the best ten with the top-k cut-off beside scoring every hit for them; and the top-1 and
// top-10 hit rates of both on a labelled set of 50 generated queries (expected top hit
// written by the generator) and on questions of the real text (the page that answers
// each). A closing table puts every size side by side with each goal and whether it is met,
// and says "met" only when every goal holds at every size: search p50 <= 0.2x FTS5's, index
// memory in memory <= 1.5x FTS5's, saved file <= 1.5x FTS5's database file, and top-1 hit
// rates >= FTS5's on both labelled sets.
//
// Usage: bench-retrieval [summary pages ...] [--rounds N (5)]
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/common/gen_wiki.h"
#include "bench/common/real_docs.h"
#include "chat/index/bm25.h"
#include "chat/index/chunk_index.h"
#include "chat/index/retrieval.h"
#include "core/memory.h"
#include "core/text.h"
#include "settings/config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double mean = 0, p50 = 0, p95 = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  s.p50 = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  return s;
}

// A line of /proc/self/status ("VmRSS:", "RssFile:") in MB.
double status_mb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double mb = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) mb = std::atof(line + n) / 1024.0;
  std::fclose(f);
  return mb;
}
double rss_mb() { return status_mb("VmRSS:"); }
// The part of it that is pages of mapped files (the saved index), which the system may
// take back at any time and read again from the page cache.
double file_rss_mb() { return status_mb("RssFile:"); }

// How much of a file the page cache holds now, in MB (mincore over a mapping of it).
double cached_mb(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  double mb = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        size_t resident = 0;
        for (unsigned char v : in) resident += v & 1;
        mb = static_cast<double>(resident * page) / (1024.0 * 1024.0);
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return mb;
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Lower-cased, with a blank on each side of every ideograph.
std::string fts_text(const std::string& text) {
  std::string out;
  for (char32_t c : kb::core::to_u32(kb::chat::lower_text(text))) {
    if (is_cjk(c)) {
      out += ' ';
      kb::core::append_utf8(out, c);
      out += ' ';
    } else {
      kb::core::append_utf8(out, c);
    }
  }
  return out;
}

// The query's tokens as FTS5 terms and phrases joined by OR.
std::string fts_query(const std::string& query) {
  std::vector<std::string> terms;
  for (const auto& tok : kb::chat::tokenize(query)) {
    std::string spaced;
    const std::u32string u = kb::core::to_u32(tok);
    // A pair of two one-character tokens becomes a two-term phrase.
    if (u.size() == 2 && (is_cjk(u[0]) || is_cjk(u[1]))) {
      spaced = kb::core::to_utf8(std::u32string(1, u[0])) + " " + kb::core::to_utf8(std::u32string(1, u[1]));
    } else {
      spaced = tok;
    }
    terms.push_back("\"" + spaced + "\"");
  }
  return kb::core::join(terms, " OR ");
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// One size's figures, as the child prints them in its last line.
struct Row {
  size_t pages = 0, chunks = 0;
  double ours_p50 = 0, fts_p50 = 0, ours_mb = 0, fts_mb = 0, ours_file_mb = 0, fts_file_mb = 0;
  size_t ours_top1 = 0, fts_top1 = 0, labelled = 0;
  size_t ours_real1 = 0, fts_real1 = 0, real = 0;
};
constexpr const char* kRowFormat = "ROW %zu %zu %lf %lf %lf %lf %lf %lf %zu %zu %zu %zu %zu %zu";

double file_mb(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// One size, measured in this process.
int run_one(size_t pages, int rounds) {
  kb::core::cap_malloc_arenas();  // as kb-server does at start

  char tmpl[] = "/tmp/kb-bench-retrieval-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  ::setenv("KB_WORKSPACES_ROOT", (root / "ws").c_str(), 1);
  ::setenv("KB_CONFIG_DIR", (root / "config").c_str(), 1);
  ::setenv("MODEL_TAG", "bench", 1);
  fs::create_directories(root / "config");
  kb::settings::reload();
  const fs::path wiki = kb::settings::paths_for().wiki;

  kb::bench::WikiShape shape;
  shape.summaries = pages;
  shape.entities = pages / 5;
  shape.concepts = pages / 10;
  auto t0 = Clock::now();
  const auto generated = kb::bench::generate_wiki(wiki, shape);
  const size_t real_documents = kb::bench::stage_real_documents(
      kb::bench::real_documents(fs::temp_directory_path() / "kb-bench-real-documents"), kb::settings::paths_for().staging);
  std::printf("generated %zu pages, %.1f MB in %.0f ms; %zu real documents in staging\n", generated.pages,
              generated.bytes / 1e6, ms_since(t0), real_documents);

  // ---- Ours: cold build, signature, warm searches.
  kb::core::release_free_memory();
  const double rss_before = rss_mb();
  const double file_before = file_rss_mb();
  t0 = Clock::now();
  auto index = kb::chat::cached_index(wiki);
  const double build_ms = ms_since(t0);
  const double index_held_mb = rss_mb() - rss_before;
  // What the server's warm-up does after a build: free memory given back, the index saved
  // and from then on served from the saved file, mapped.
  kb::core::release_free_memory();
  const double index_built_mb = rss_mb() - rss_before;
  const double index_bytes_mb = static_cast<double>(index->bytes()) / (1024.0 * 1024.0);
  // The chunks as one list, for FTS5 and the comparisons, copied out of the index before
  // it is saved; left out of what is counted after the searches.
  const double before_list = rss_mb();
  auto list = std::make_shared<kb::chat::ChunkList>();
  for (const uint32_t id : index->order()) list->push_back(index->chunk(id));
  const std::shared_ptr<const kb::chat::ChunkList> chunks = list;
  t0 = Clock::now();
  kb::chat::SearchIndex layout_only(*chunks);
  const double layout_ms = ms_since(t0);
  // Chunk identity by position in the shared list, for comparing the two top-10 lists.
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < chunks->size(); ++i) position.emplace((*chunks)[i].title + '\x01' + (*chunks)[i].text, i);
  const double chunk_list_mb = rss_mb() - before_list;
  index.reset();  // the server holds it only while a search runs
  kb::chat::save_index_cache(wiki);
  const double ours_file_mb = file_mb(kb::settings::paths_for().base / ".search_index.cache");
  const double index_saved_mb = rss_mb() - rss_before - chunk_list_mb;
  t0 = Clock::now();
  for (int i = 0; i < 10; ++i) kb::chat::chunks_signature(wiki);
  const double signature_ms = ms_since(t0) / 10;


  const std::vector<std::string> queries = kb::bench::query_set(50);
  for (const auto& q : queries) kb::chat::search_wiki(wiki, q, 10);  // warm-up
  std::vector<double> ours;
  std::vector<std::vector<size_t>> ours_top(queries.size());
  std::vector<double> ours_score_only, ours_score_top, ours_score_all;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    for (int r = 0; r < rounds; ++r) {
      t0 = Clock::now();
      const auto hits = kb::chat::search_wiki(wiki, queries[qi], 10);
      ours.push_back(ms_since(t0));
      if (r == 0)
        for (const auto& h : hits) {
          auto it = position.find(h.title + '\x01' + h.text);
          if (it != position.end()) ours_top[qi].push_back(it->second);
        }
    }
    // The scoring alone, without the signature check and copies.
    const std::vector<char> keep(chunks->size(), 1);
    const auto tokens = kb::chat::tokenize(queries[qi]);
    t0 = Clock::now();
    layout_only.score(tokens, keep, kb::chat::ScoreParams{});
    ours_score_only.push_back(ms_since(t0));
    // The best ten with the cut-off, against the same ten found by scoring every hit.
    kb::chat::ScoreParams every_hit, cut;
    every_hit.cut_off = false;
    cut.cut_off = true;
    for (int r = 0; r < rounds; ++r) {
      t0 = Clock::now();
      layout_only.score_live(tokens, cut, 10);
      ours_score_top.push_back(ms_since(t0));
      t0 = Clock::now();
      layout_only.score_live(tokens, every_hit, 10);
      ours_score_all.push_back(ms_since(t0));
    }
  }

  // The index as the searches left it: the pages of the mapped file they touched, and their
  // pooled buffers.
  const double index_mb = rss_mb() - rss_before - chunk_list_mb;
  const double index_file_mb = file_rss_mb() - file_before;
  // The form the server serves counted as memory: what the index adds less the mapped pages
  // it holds, plus every page of its file the page cache holds (mapped or not). The copy the
  // searches map has no name; the saved file holds the same bytes.
  const double served_mb = index_mb - index_file_mb + cached_mb(kb::settings::paths_for().base / ".search_index.cache");

  // ---- SQLite FTS5 on the same chunks.
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE chunks USING fts5(title, text, tokenize = 'unicode61 remove_diacritics 0')",
                     nullptr, nullptr, nullptr),
        db, "create");
  t0 = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO chunks(rowid, title, text) VALUES (?, ?, ?)", -1, &ins, nullptr), db, "prep");
  for (size_t i = 0; i < chunks->size(); ++i) {
    const std::string title = fts_text((*chunks)[i].title);
    const std::string text = fts_text((*chunks)[i].text);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(ins, 2, title.c_str(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double fts_build_ms = ms_since(t0);
  const double fts_mb = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
  // The same table as a database file, beside the index file the server saves.
  const fs::path fts_file = root / "fts5.db";
  check(sqlite3_exec(db, ("VACUUM INTO '" + fts_file.string() + "'").c_str(), nullptr, nullptr, nullptr), db, "vacuum");
  const double fts_file_mb = file_mb(fts_file);

  sqlite3_stmt* sel = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT rowid FROM chunks WHERE chunks MATCH ? ORDER BY bm25(chunks) LIMIT 10", -1,
                           &sel, nullptr),
        db, "prep select");
  auto run_fts = [&](const std::string& match, std::vector<size_t>* top) {
    sqlite3_bind_text(sel, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(sel) == SQLITE_ROW)
      if (top) top->push_back(static_cast<size_t>(sqlite3_column_int64(sel, 0) - 1));
    sqlite3_reset(sel);
  };
  std::vector<std::string> matches;
  for (const auto& q : queries) matches.push_back(fts_query(q));
  for (const auto& m : matches)
    if (!m.empty()) run_fts(m, nullptr);  // warm-up
  std::vector<double> fts;
  std::vector<std::vector<size_t>> fts_top(queries.size());
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    if (matches[qi].empty()) continue;
    for (int r = 0; r < rounds; ++r) {
      t0 = Clock::now();
      run_fts(matches[qi], r == 0 ? &fts_top[qi] : nullptr);
      fts.push_back(ms_since(t0));
    }
  }
  // ---- The labelled set: is the expected page first, or among the first ten?
  const auto labelled = kb::bench::labelled_queries(shape, 50);
  size_t ours_top1 = 0, ours_top10 = 0, fts_top1 = 0, fts_top10 = 0;
  for (const auto& lq : labelled) {
    const auto hits = kb::chat::search_wiki(wiki, lq.query, 10);
    for (size_t r = 0; r < hits.size(); ++r)
      if (hits[r].file == lq.expected_file) {
        ours_top1 += r == 0;
        ++ours_top10;
        break;
      }
    std::vector<size_t> top;
    const std::string m = fts_query(lq.query);
    if (!m.empty()) run_fts(m, &top);
    for (size_t r = 0; r < top.size(); ++r)
      if ((*chunks)[top[r]].file == lq.expected_file) {
        fts_top1 += r == 0;
        ++fts_top10;
        break;
      }
  }
  // ---- The questions of the real text: is the page that answers first, or among ten?
  const auto real = kb::bench::real_questions();
  size_t ours_real1 = 0, ours_real10 = 0, fts_real1 = 0, fts_real10 = 0;
  for (const auto& rq : real) {
    const std::string want = rq.stem + ".md";
    const auto hits = kb::chat::search_wiki(wiki, rq.query, 10);
    for (size_t r = 0; r < hits.size(); ++r)
      if (hits[r].raw_file == want) {
        ours_real1 += r == 0;
        ++ours_real10;
        break;
      }
    std::vector<size_t> top;
    const std::string m = fts_query(rq.query);
    if (!m.empty()) run_fts(m, &top);
    for (size_t r = 0; r < top.size(); ++r)
      if ((*chunks)[top[r]].raw_file == want) {
        fts_real1 += r == 0;
        ++fts_real10;
        break;
      }
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);

  double overlap = 0;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::set<size_t> a(ours_top[qi].begin(), ours_top[qi].end());
    size_t same = 0;
    for (size_t i : fts_top[qi]) same += a.count(i);
    const size_t denom = std::max(a.size(), fts_top[qi].size());
    overlap += denom ? static_cast<double>(same) / static_cast<double>(denom) : 1.0;
  }
  overlap /= static_cast<double>(queries.size());

  const Stats so = stats_of(ours), sf = stats_of(fts), ss = stats_of(ours_score_only);
  const Stats st = stats_of(ours_score_top), sa = stats_of(ours_score_all);
  std::printf("chunks: %zu from %zu summary pages\n", chunks->size(), pages);
  std::printf("index build   ours (read+parse+layout) %8.1f ms | ours layout only %8.1f ms | FTS5 insert %8.1f ms\n",
              build_ms, layout_ms, fts_build_ms);
  std::printf("              ratio ours/FTS5: full %.2f, layout %.2f\n", build_ms / fts_build_ms, layout_ms / fts_build_ms);
  std::printf("signature check per search: %.2f ms\n", signature_ms);
  std::printf("warm search   ours search_wiki mean %.2f p50 %.2f p95 %.2f ms | scoring only mean %.2f ms\n", so.mean,
              so.p50, so.p95, ss.mean);
  std::printf("              FTS5 bm25         mean %.2f p50 %.2f p95 %.2f ms\n", sf.mean, sf.p50, sf.p95);
  std::printf("              ratio ours/FTS5: mean %.2f, p50 %.2f, p95 %.2f (scoring only %.2f)\n", so.mean / sf.mean,
              so.p50 / sf.p50, so.p95 / sf.p95, ss.mean / sf.mean);
  std::printf("scoring       best 10 with the cut-off mean %.2f p50 %.2f p95 %.2f ms | scoring every hit mean %.2f "
              "p50 %.2f p95 %.2f ms | ratio p50 %.2f\n", st.mean, st.p50, st.p95, sa.mean, sa.p50, sa.p95,
              st.p50 / sa.p50);
  std::printf("top-10 agreement with FTS5: %.0f%%\n", overlap * 100);
  std::printf("memory        both in memory: ours chunk index +%.0f MB RSS once built and free memory given back "
              "(+%.0f MB right after the build, %.0f MB counted by the index) | FTS5 %.0f MB in a :memory: database "
              "(sqlite3_memory_used)\n",
              index_built_mb, index_held_mb, index_bytes_mb, fts_mb);
  std::printf("              served from the saved file: +%.0f MB RSS after the searches (%.0f MB of it pages of the "
              "mapped file; +%.0f MB once saved, before any search), %.0f MB counting every page of the file the page "
              "cache holds instead\n", index_mb, index_file_mb, index_saved_mb, served_mb);
  std::printf("goal index memory in memory <= 1.5x FTS5 (%.0f MB): %s\n", 1.5 * fts_mb,
              index_built_mb <= 1.5 * fts_mb ? "met" : "NOT met");
  std::printf("saved file    ours %.1f MB | FTS5 database file %.1f MB | ratio %.2f\n", ours_file_mb, fts_file_mb,
              ours_file_mb / fts_file_mb);
  const double n = static_cast<double>(labelled.size());
  std::printf("labelled set  ours top-1 %.0f%% top-10 %.0f%% | FTS5 top-1 %.0f%% top-10 %.0f%% (%zu queries)\n",
              100 * ours_top1 / n, 100 * ours_top10 / n, 100 * fts_top1 / n, 100 * fts_top10 / n, labelled.size());
  std::printf("goal top-1 hit rate >= FTS5's: %s\n", ours_top1 >= fts_top1 ? "met" : "NOT met");
  const double rn = static_cast<double>(real.size());
  std::printf("real text     ours top-1 %.0f%% top-10 %.0f%% | FTS5 top-1 %.0f%% top-10 %.0f%% (%zu questions)\n",
              100 * ours_real1 / rn, 100 * ours_real10 / rn, 100 * fts_real1 / rn, 100 * fts_real10 / rn, real.size());
  std::printf("goal top-1 hit rate on the real text >= FTS5's: %s\n", ours_real1 >= fts_real1 ? "met" : "NOT met");

  std::printf(kRowFormat, pages, chunks->size(), so.p50, sf.p50, index_built_mb, fts_mb, ours_file_mb, fts_file_mb,
              ours_top1, fts_top1, labelled.size(), ours_real1, fts_real1, real.size());
  std::printf("\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

std::string met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  int rounds = 5;
  std::vector<size_t> sizes;
  bool one = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--one") one = true;
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else sizes.push_back(std::stoul(a));
  }
  if (one) return run_one(sizes.empty() ? 10000 : sizes[0], rounds);
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  std::vector<Row> rows;
  for (const size_t pages : sizes) {
    std::printf("==== %zu summary pages\n", pages);
    std::fflush(stdout);
    // Only numbers go into the command line.
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " --one " + std::to_string(pages) +
                                " --rounds " + std::to_string(rounds);
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) return 1;
    char line[4096];
    Row row;
    bool got = false;
    while (std::fgets(line, sizeof line, child)) {
      if (std::sscanf(line, kRowFormat, &row.pages, &row.chunks, &row.ours_p50, &row.fts_p50, &row.ours_mb, &row.fts_mb,
                      &row.ours_file_mb, &row.fts_file_mb, &row.ours_top1, &row.fts_top1, &row.labelled,
                      &row.ours_real1, &row.fts_real1, &row.real) == 14) {
        got = true;
        continue;
      }
      std::fputs(line, stdout);
    }
    if (::pclose(child) != 0 || !got) {
      std::fprintf(stderr, "the run at %zu pages failed\n", pages);
      return 1;
    }
    rows.push_back(row);
  }

  std::printf("\n==== every size beside SQLite FTS5\n%-30s", "measure");
  for (const auto& r : rows) std::printf(" | %22zu pages", r.pages);
  std::printf(" | goal\n");
  auto line = [&](const char* name, const char* goal, auto ours, auto fts, auto ok, const char* unit) {
    std::printf("%-30s", name);
    for (const auto& r : rows)
      std::printf(" | %9.2f / %9.2f %s %s", ours(r), fts(r), unit, ok(r) ? "ok " : "NOT");
    std::printf(" | %s\n", goal);
  };
  line("keyword search p50 ours/FTS5", "<= 0.2x FTS5", [](const Row& r) { return r.ours_p50; },
       [](const Row& r) { return r.fts_p50; }, [](const Row& r) { return r.ours_p50 <= 0.2 * r.fts_p50; }, "ms");
  line("index memory, both in memory", "<= 1.5x FTS5", [](const Row& r) { return r.ours_mb; },
       [](const Row& r) { return r.fts_mb; }, [](const Row& r) { return r.ours_mb <= 1.5 * r.fts_mb; }, "MB");
  line("saved index file ours/FTS5", "<= 1.5x FTS5's database file", [](const Row& r) { return r.ours_file_mb; },
       [](const Row& r) { return r.fts_file_mb; }, [](const Row& r) { return r.ours_file_mb <= 1.5 * r.fts_file_mb; },
       "MB");
  auto top1_ok = [](const Row& r) { return r.ours_top1 >= r.fts_top1; };
  auto real1_ok = [](const Row& r) { return r.ours_real1 >= r.fts_real1; };
  line("labelled top-1 hits ours/FTS5", ">= FTS5", [](const Row& r) { return static_cast<double>(r.ours_top1); },
       [](const Row& r) { return static_cast<double>(r.fts_top1); }, top1_ok, "  ");
  line("real-text top-1 hits ours/FTS5", ">= FTS5", [](const Row& r) { return static_cast<double>(r.ours_real1); },
       [](const Row& r) { return static_cast<double>(r.fts_real1); }, real1_ok, "  ");
  bool all = true;
  for (const auto& r : rows)
    all = all && r.ours_p50 <= 0.2 * r.fts_p50 && r.ours_mb <= 1.5 * r.fts_mb && r.ours_file_mb <= 1.5 * r.fts_file_mb &&
          top1_ok(r) && real1_ok(r);
  std::printf("every goal at every size: %s\n", met(all).c_str());
  return 0;
}
