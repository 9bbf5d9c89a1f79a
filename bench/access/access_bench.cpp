// What access by document type costs on a generated wiki (10,000 summary pages by default,
// bench/common/gen_wiki).
//
// 1. GET /api/wiki and GET /api/structure on kb-server (sign-in on, a child process) as an
//    account granted two of the types, against the same routes as the administrator, who
//    is decided without any label; the ratio is what the decisions add to a list.
// 2. search_wiki over the query set in process, for the same restricted viewer through the
//    access unit against an unrestricted reader.
// 3. A cold build of the label map (every page of the four page folders read once) against
//    the peer GNU `grep -r` reading the same four folders for the same keys.
//
//   bench-access [summary pages, default 10000] [runs per route, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "auth/access.h"
#include "bench/common/gen_wiki.h"
#include "chat/index/retrieval.h"
#include "core/json.h"
#include "settings/config.h"
#include "support.h"

namespace {

using namespace kb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The mean time of a GET over runs (after one warm-up), failing on anything but 200.
double route_ms(const test::KbServer& server, const std::string& cookie, const std::string& path, int runs) {
  auto once = [&] {
    const auto r = server.get(path, {{"Cookie", cookie}});
    if (r.status != 200) throw std::runtime_error(path + " answered " + std::to_string(r.status));
    return r.body.size();
  };
  once();
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) once();
  return ms_since(start) / runs;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kb;
  namespace fs = std::filesystem;
  const size_t pages = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  test::TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  const fs::path wiki = ws / "wiki_default";
  bench::WikiShape shape;
  shape.summaries = pages;
  shape.entities = std::max<size_t>(1, pages / 5);
  shape.concepts = std::max<size_t>(1, pages / 10);
  const auto made = bench::generate_wiki(wiki, shape);
  bench::generate_staging(ws / "staging", std::min<size_t>(pages, 500));
  fs::create_directories(wiki / "enrichments");
  std::printf("wiki: %zu files, %.1f MB\n", made.pages, made.bytes / 1e6);

  // 1. The routes.
  {
    test::KbServerOptions o;
    o.workspace = ws;
    test::SignedInServer server(o);
    const std::string admin = server.cookie();
    server.post("/api/auth/users", R"({"username": "reader", "password": "reader-pw"})");
    server.post("/api/auth/users/grants", R"({"username": "reader", "grants": ["dt:4", "dt:1"]})");
    const std::string reader = server.sign_in("reader", "reader-pw");
    if (reader.empty()) throw std::runtime_error("sign-in failed");
    for (const char* path : {"/api/wiki", "/api/structure"}) {
      const double a = route_ms(server, admin, path, runs);
      const double r = route_ms(server, reader, path, runs);
      std::printf("%-15s administrator %8.1f ms | restricted %8.1f ms | ratio %.2f\n", path, a, r, r / a);
    }
  }

  // 2. Search in process.
  ::setenv("KB_WORKSPACES_ROOT", ws.c_str(), 1);
  ::setenv("KB_CONFIG_DIR", (tmp.path() / "config").c_str(), 1);
  ::unsetenv("MODEL_TAG");
  settings::reload();
  const auto queries = bench::query_set(50);
  wiki::Reader restricted;
  restricted.viewer = json{{"username", "reader"}, {"role", "user"}, {"grants", json::array({"dt:4", "dt:1"})}};
  restricted.access = std::make_shared<auth::Access>();
  const wiki::Reader everyone;
  for (const auto& q : queries) chat::search_wiki(wiki, q, 10, "", 4, "", &restricted);  // warm both caches
  auto search_ms = [&](const wiki::Reader& reader) {
    const auto start = Clock::now();
    size_t hits = 0;
    for (const auto& q : queries) hits += chat::search_wiki(wiki, q, 10, "", 4, "", &reader).size();
    return std::make_pair(ms_since(start) / queries.size(), hits);
  };
  const auto [open_ms, open_hits] = search_ms(everyone);
  const auto [limited_ms, limited_hits] = search_ms(restricted);
  std::printf("search_wiki     unrestricted  %8.2f ms | restricted %8.2f ms | ratio %.2f (hits %zu vs %zu)\n",
              open_ms, limited_ms, limited_ms / open_ms, open_hits, limited_hits);

  // 3. A cold label map against grep reading the same folders.
  auth::invalidate();
  auto start = Clock::now();
  const size_t keys = auth::label_map(wiki)->size();
  const double build_ms = ms_since(start);
  const std::string grep = "cd '" + wiki.string() +
                           "' && grep -r -E '^(doc_type|source|parent):|\\[\\[summaries/' summaries entities "
                           "concepts enrichments > /dev/null 2>&1";
  start = Clock::now();
  const int rc = std::system(grep.c_str());
  const double grep_ms = ms_since(start);
  std::printf("label map cold  ours %8.1f ms (%zu keys) | grep -r %8.1f ms (exit %d) | ratio %.2f\n", build_ms, keys,
              grep_ms, rc, build_ms / grep_ms);
  start = Clock::now();
  auth::label_map(wiki);
  std::printf("label map warm  %.2f ms (signature only)\n", ms_since(start));
  return 0;
}
