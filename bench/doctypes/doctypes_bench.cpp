// What the document-type usage count costs.
//
// kb-server runs as a child process over a generated wiki of N summary pages (default
// 10,000) and answers, R times each, GET /api/doc-types/custom (the admin list, whose
// in_use reads every summary page's leading block) and the delete check of a customer
// type that one page uses (POST /api/doc-types/custom {"action": "delete"}, answered 409
// after the same count). The peer counts the same files the way an operator would by hand:
// `grep -h -m1 '^doc_type:' *.md | sort | uniq -c` in the summaries folder, R times, the
// shell's start included. Both totals are printed so the counts can be compared.
//
//   bench-doctypes [summary pages, default 10000] [runs, default 5]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "bench/common/gen_wiki.h"
#include "core/json.h"
#include "core/text.h"
#include "support.h"

namespace {

using namespace kb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The peer's output and the number of pages it counted.
std::pair<std::string, long> run_peer(const fs::path& summaries) {
  const std::string cmd = "cd '" + summaries.string() + "' && grep -h -m1 '^doc_type:' *.md | sort | uniq -c";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run the peer");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  if (pclose(pipe) != 0) throw std::runtime_error("the peer failed");
  long total = 0;
  for (const auto& line : core::split(out, "\n"))
    if (!core::trim(line).empty()) total += std::atol(core::trim(line).c_str());
  return {out, total};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pages = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  try {
    test::TempDir tmp;
    const fs::path wiki = tmp / "ws" / "wiki_t";
    bench::WikiShape shape;
    shape.summaries = pages;
    shape.entities = 10;
    shape.concepts = 10;
    bench::generate_wiki(wiki, shape);
    test::write_file(wiki / "summaries" / "zz_contract.md",
                     "---\ntype: summary\nsource: zz.pdf\ndoc_type: 客戶合約\n---\n\n# 合約\n");

    test::KbServerOptions o;
    o.workspace = tmp / "ws";
    o.env = {{"KB_AUTH", "0"}, {"MODEL_TAG", "t"}, {"KB_LANG", "zh"}};
    test::KbServer server(o);
    if (server.post("/api/doc-types/custom", R"({"zh": "客戶合約"})").status != 200)
      throw std::runtime_error("could not add the customer type");

    long counted = 0;
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
      const test::HttpReply r = server.get("/api/doc-types/custom");
      if (r.status != 200) throw std::runtime_error("GET /api/doc-types/custom failed");
      counted = 0;
      const json in_use = core::parse_json(r.body)["in_use"];
      for (const auto& [id, n] : in_use.items()) counted += n.get<long>();
    }
    const double list_s = seconds_since(start) / runs;

    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
      const test::HttpReply r =
          server.post("/api/doc-types/custom", R"({"action": "delete", "id": "dt:c1"})");
      if (r.status != 409) throw std::runtime_error("the delete check did not answer 409: " + r.body);
    }
    const double check_s = seconds_since(start) / runs;

    long peer_counted = 0;
    start = Clock::now();
    for (int i = 0; i < runs; ++i) peer_counted = run_peer(wiki / "summaries").second;
    const double peer_s = seconds_since(start) / runs;

    std::cout << "usage count over " << pages + 1 << " summary pages, mean of " << runs << " runs\n"
              << "  GET /api/doc-types/custom:  " << core::format_fixed(list_s * 1000, 1) << " ms (" << counted
              << " pages counted)\n"
              << "  delete check (409):         " << core::format_fixed(check_s * 1000, 1) << " ms\n"
              << "  grep -m1 | sort | uniq -c:  " << core::format_fixed(peer_s * 1000, 1) << " ms (" << peer_counted
              << " pages counted)\n"
              << "  ratio list / peer:   " << core::format_fixed(list_s / peer_s, 3) << "\n"
              << "  ratio check / peer:  " << core::format_fixed(check_s / peer_s, 3) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bench-doctypes: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
