// Health-check benchmark, compared against grep.
//
// Generates the 10,000-page wiki of bench/common (summaries with their entity and concept
// pages) in a temporary folder, then in one run times run_lint over it (reading every
// page, finding and resolving its links, the findings and the report) and
// `grep -rhoP '\[\[[^]|]+'` over the same folder, the floor of reading the pages and
// finding their links. Each side runs several rounds after a warm-up read; the medians
// and their ratio are printed.
//
// Usage: bench-lint [summary pages (10000)] [rounds (5)]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/gen_wiki.h"
#include "core/process.h"
#include "maintenance/lint.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  kb::bench::WikiShape shape;
  if (argc > 1) shape.summaries = std::strtoul(argv[1], nullptr, 10);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  shape.entities = std::max<size_t>(1, shape.summaries / 5);
  shape.concepts = std::max<size_t>(1, shape.summaries / 10);

  std::string tmpl = (fs::temp_directory_path() / "kb-bench-lint-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path wiki = root / "wiki_bench";
  const auto generated = kb::bench::generate_wiki(wiki, shape);
  std::printf("wiki: %zu pages, %.1f MB\n", generated.pages, generated.bytes / 1048576.0);

  kb::core::ProcessOptions grep;
  grep.argv = {"grep", "-rhoP", "\\[\\[[^]|]+", wiki.string()};
  grep.timeout = std::chrono::minutes(5);
  auto run_grep = [&] { return kb::core::run_process(grep); };
  const auto warm = run_grep();  // the page cache holds the folder for both sides
  if (warm.exit_code != 0) {
    std::fprintf(stderr, "grep failed: %s\n", warm.err.c_str());
    return 1;
  }

  std::vector<double> ours, peer;
  size_t links = 0, issues = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    const auto result = kb::maintenance::run_lint(wiki);
    ours.push_back(ms_since(t0));
    issues = result["total_issues"].get<size_t>();
    t0 = Clock::now();
    const auto found = run_grep();
    peer.push_back(ms_since(t0));
    links = static_cast<size_t>(std::count(found.out.begin(), found.out.end(), '\n'));
  }
  const double a = median(ours), b = median(peer);
  std::printf("run_lint: %.1f ms (median of %d), %zu findings\n", a, rounds, issues);
  std::printf("grep -rhoP: %.1f ms (median of %d), %zu links\n", b, rounds, links);
  std::printf("ratio run_lint / grep: %.2f\n", a / b);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
