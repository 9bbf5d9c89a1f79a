// Retrieval benchmark, compared against SQLite FTS5 with its bm25 ranking.
//
// Generates a wiki of 10,000 summary pages with entity and concept pages in a temporary
// workspace, then measures in one run: the chunk index build (cold: listing, reading,
// parsing and the search layout), the signature check every search pays, warm
// search_wiki latency over a fixed query set, and the same queries on the same chunks
// through an in-memory FTS5 table (unicode61, ideographs indexed one by one so that both
// sides see the same tokens; single ideographs and pairs become terms and phrases). It
// prints the times, the ratios and how far the two top-10 lists agree; the resident memory
// the chunk index added beside FTS5's memory for the same chunks (sqlite3_memory_used);
// the scoring of the best ten with the top-k cut-off beside scoring every hit for them;
// and on a labelled set of 50 queries (expected top hit written by the generator) the
// top-1 and top-10 hit rates of both. Each goal is printed with whether it is met: index
// memory <= 2x FTS5's + 60 MB, top-1 hit rate >= FTS5's.
//
// Usage: bench-retrieval [summary pages (10000)] [rounds per query (5)]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/common/gen_wiki.h"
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

// VmRSS of this process in MB.
double rss_mb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double mb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) mb = std::atof(line + 6) / 1024.0;
  std::fclose(f);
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

}  // namespace

int main(int argc, char** argv) {
  kb::core::cap_malloc_arenas();  // as kb-server does at start
  const size_t pages = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;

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
  std::printf("generated %zu pages, %.1f MB in %.0f ms\n", generated.pages, generated.bytes / 1e6, ms_since(t0));

  // ---- Ours: cold build, signature, warm searches.
  kb::core::release_free_memory();
  const double rss_before = rss_mb();
  t0 = Clock::now();
  const auto index = kb::chat::cached_index(wiki);
  const double build_ms = ms_since(t0);
  const double index_held_mb = rss_mb() - rss_before;
  // What the server's warm-up does after a build.
  kb::core::release_free_memory();
  const double index_mb = rss_mb() - rss_before;
  const double index_bytes_mb = static_cast<double>(index->bytes()) / (1024.0 * 1024.0);
  // The chunks as one list, for FTS5 and the comparisons (made after the memory was read).
  const auto chunks = kb::chat::wiki_chunks(wiki);
  t0 = Clock::now();
  kb::chat::SearchIndex layout_only(*chunks);
  const double layout_ms = ms_since(t0);
  t0 = Clock::now();
  for (int i = 0; i < 10; ++i) kb::chat::chunks_signature(wiki);
  const double signature_ms = ms_since(t0) / 10;

  // Chunk identity by position in the shared list, for comparing the two top-10 lists.
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < chunks->size(); ++i) position.emplace((*chunks)[i].title + '\x01' + (*chunks)[i].text, i);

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
    kb::chat::ScoreParams every_hit;
    every_hit.cut_off = false;
    for (int r = 0; r < rounds; ++r) {
      t0 = Clock::now();
      layout_only.score_live(tokens, kb::chat::ScoreParams{}, 10);
      ours_score_top.push_back(ms_since(t0));
      t0 = Clock::now();
      layout_only.score_live(tokens, every_hit, 10);
      ours_score_all.push_back(ms_since(t0));
    }
  }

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
  std::printf("memory        ours chunk index +%.0f MB RSS once free memory is given back as the warm-up does "
              "(+%.0f MB right after the build; %.0f MB counted by the index) | FTS5 %.0f MB (sqlite3_memory_used)\n",
              index_mb, index_held_mb, index_bytes_mb, fts_mb);
  std::printf("goal index memory <= 2x FTS5 + 60 MB (%.0f MB): %s\n", 2 * fts_mb + 60,
              index_mb <= 2 * fts_mb + 60 ? "met" : "NOT met");
  const double n = static_cast<double>(labelled.size());
  std::printf("labelled set  ours top-1 %.0f%% top-10 %.0f%% | FTS5 top-1 %.0f%% top-10 %.0f%% (%zu queries)\n",
              100 * ours_top1 / n, 100 * ours_top10 / n, 100 * fts_top1 / n, 100 * fts_top10 / n, labelled.size());
  std::printf("goal top-1 hit rate >= FTS5's: %s\n", ours_top1 >= fts_top1 ? "met" : "NOT met");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
