// Ingest benchmark: the server's own work per document as the wiki grows.
//
// For each wiki size (generated wikis of 1,000, 10,000 and 100,000 summary pages with a
// fifth as many entity and a tenth as many concept pages, bench/common/gen_wiki.h), a real
// kb-server child process with its worker loops on and fake-llm (answering at once) as its
// build backend takes 10-page DOCX documents through POST /api/upload, one after the
// other, each once the one before it is built. The documents are real text: the pandoc
// manual (/usr/share/man/man1/pandoc.1.gz, read by pandoc as plain text) cut into pieces
// of ten pages of about 500 words, each made into a DOCX by pandoc with a page break
// between its pages (bench/common/real_docs.h). Beside them, and judged apart, generated
// documents of ten pages of about 1,200 templated characters. The server runs on a copy of
// the kept wiki, so the kept one is never changed. Measured in rounds (each round the same
// texts under new names and tokens), once the server has settled:
//  - kb-server's own CPU time per document, conversion in process included, from before a
//    round's first upload until the server is quiet again after its last build;
//  - every upload's answer time with the workers on;
//  - the peer: fake-llm's CPU per document, answering the same extraction calls, and the
//    ratio of the two.
// Each is printed as the median of the rounds with the lowest and highest. Goals, on the
// real documents: a median <= 50 ms of kb-server CPU per document and every upload answered
// in <= 100 ms, at every size.
//
// Usage: bench-ingest [documents per round (10)] [sizes (1000,10000,100000)] [wikis folder]
//                     [rounds (3)]
// (at most as many real documents a round as the manual gives, six). The wikis are
// generated into the folder (default: a temporary one, removed at the end); a folder named
// on the command line is kept, and a later run reuses its wikis. With KB_BENCH_PERF=<prefix>
// set, `perf record --call-graph dwarf` follows kb-server through the real documents' rounds into
// <prefix>_<size>.data. KB_BENCH_SERVER=<program> runs another build's kb-server (an
// earlier one, for a figure before a change).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc_stat.h"
#include "bench/common/real_docs.h"
#include "bench/common/served.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using kb::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using kb::bench::ms_since;

struct Doc {
  std::string stem;   // the upload's name without ".docx", also its summary page's slug
  std::string token;  // in every page, the fake's rule for this document
  std::vector<std::vector<std::string>> pages;  // paragraphs of each page
  std::string docx;   // the file uploaded
};

// Ten-page documents of the manual's text, each page opening with the document's token;
// as many as the manual gives, at most n.
std::vector<Doc> real_docs(const std::string& run, int n, const fs::path& dir) {
  std::vector<Doc> docs;
  int k = 0;
  for (kb::bench::Pages& pages : kb::bench::manual_documents(static_cast<size_t>(std::max(n, 0)))) {
    Doc d;
    d.stem = "manual_" + run + "_" + std::to_string(k);
    d.token = "qqdoc" + run + "n" + std::to_string(k++);
    std::replace(d.token.begin(), d.token.end(), '_', 'x');  // one plain word in markdown
    for (auto& page : pages) page.insert(page.begin(), d.token);
    d.pages = std::move(pages);
    d.docx = kb::core::read_file(kb::bench::pandoc_docx(d.pages, dir, d.stem));
    docs.push_back(std::move(d));
  }
  return docs;
}

// Ten pages of about 1,200 characters each, Chinese and English, naming shared equipment
// and procedures so that entity and concept pages are shared between documents.
Doc make_doc(const std::string& run, int k) {
  Doc d;
  d.stem = "bench_" + run + "_" + std::to_string(k);
  d.token = "[doc-" + run + "-" + std::to_string(k) + "]";
  for (int p = 0; p < 10; ++p) {
    std::vector<std::string> page;
    for (int para = 0; para < 6; ++para) {
      page.push_back(d.token + " 第 " + std::to_string(p + 1) + " 頁第 " + std::to_string(para + 1) + " 段:本文件說明設備 E" +
              std::to_string((k + p + para) % 40) + " 與流程 C" + std::to_string((k * 3 + p) % 20) +
              " 的維護要求,巡檢須逐項記錄並由主管簽核。The maintenance interval of unit " + std::to_string(k) +
              " is " + std::to_string(10 + p) + " days; the inspection covers valves, pumps and sensors.");
    }
    d.pages.push_back(page);
  }
  d.docx = kb::test::docx_of_pages(d.pages);
  return d;
}

std::string reply_for(const Doc& d, int k) {
  json entities = json::array(), concepts = json::array(), key_points = json::array();
  for (int i = 0; i < 4; ++i)
    entities.push_back(json{{"name", "設備 E" + std::to_string((k * 3 + i) % 40)}, {"kind", "設備"}, {"note", "維護對象"}});
  for (int i = 0; i < 2; ++i) concepts.push_back(json{{"name", "流程 C" + std::to_string((k + i) % 20)}, {"note", "巡檢"}});
  for (int i = 0; i < 3; ++i) key_points.push_back("第 " + std::to_string(i + 1) + " 項要點:維護週期為 30 天");
  return kb::core::dump_compact(json{{"title", "Bench document " + d.stem + " 維護說明"},
                                     {"doc_type", "手冊"},
                                     {"summary", "這份文件說明設備的維護要求與巡檢流程。"},
                                     {"attributes", json{{"版本", "1." + std::to_string(k % 10)}}},
                                     {"entities", entities},
                                     {"concepts", concepts},
                                     {"related", json::array()},
                                     {"key_points", key_points},
                                     {"relations", json::array()}});
}

// One set of documents uploaded one after the other: per document, kb-server's CPU and
// fake-llm's (each the set's whole divided by its count), and every upload's answer time.
struct Measured {
  size_t docs = 0;
  double cpu_ms = 0, fake_ms = 0;
  std::vector<double> answers;
};

// The rounds of one kind of document at one size.
struct Rounds {
  std::vector<Measured> each;
  size_t docs() const {
    size_t n = 0;
    for (const auto& m : each) n += m.docs;
    return n;
  }
  std::vector<double> cpu() const {
    std::vector<double> v;
    for (const auto& m : each) v.push_back(m.cpu_ms);
    return v;
  }
  std::vector<double> fake() const {
    std::vector<double> v;
    for (const auto& m : each) v.push_back(m.fake_ms);
    return v;
  }
  std::vector<double> answers() const {
    std::vector<double> v;
    for (const auto& m : each) v.insert(v.end(), m.answers.begin(), m.answers.end());
    return v;
  }
};

struct SizeResult {
  size_t pages = 0;
  Rounds real, generated;
};

// perf record of the process, ended (and its file written) when this goes away.
class Profile {
 public:
  Profile(pid_t pid, const std::string& out) {
    if (out.empty()) return;
    kb::core::ProcessOptions o;
    o.argv = {"perf", "record", "--call-graph", "dwarf,32768", "-F", "999", "-p", std::to_string(pid), "-o", out};
    o.capture_stdout = false;
    o.capture_stderr = false;
    o.log_file = out + ".log";
    perf_.start(o);
    std::this_thread::sleep_for(1s);  // attached before the first upload
  }
  ~Profile() {
    if (!perf_.running()) return;
    ::kill(perf_.pid(), SIGINT);
    if (!perf_.wait(60s)) perf_.kill();
  }

 private:
  kb::core::ChildProcess perf_;
};

SizeResult run_size(const fs::path& wikis, size_t summaries, int n, int rounds, const std::string& run,
                    const std::string& perf_out) {
  SizeResult out;
  const fs::path kept = wikis / ("ws_" + std::to_string(summaries));
  out.pages = kb::bench::workspace_with_wiki(kept, summaries);
  kb::test::TempDir tmp;
  // The run adds documents to its workspace: it works on a copy, the kept wiki stays as made.
  const fs::path ws = tmp / "ws";
  kb::bench::output_of("cp -a '" + kept.string() + "' '" + ws.string() + "'");
  std::vector<std::vector<Doc>> real, generated;
  for (int r = 0; r < rounds; ++r) {
    const std::string tag = run + std::to_string(summaries) + "r" + std::to_string(r);
    real.push_back(real_docs(tag, n, tmp.path()));
    generated.emplace_back();
    for (int k = 0; k < n; ++k) generated.back().push_back(make_doc(tag, k));
  }
  json rules = json::array();
  int k = 0;
  for (const auto* kind : {&real, &generated})
    for (const auto& docs : *kind)
      for (const auto& d : docs)
        rules.push_back(json{{"path", "/v1/chat/completions"},
                             {"contains", json::array({d.token})},
                             {"replies", json::array({json{{"content", reply_for(d, k++)}}})}});
  rules.push_back(json{{"replies", json::array({json{{"content", "合併後的摘要。"}}})}});
  kb::test::FakeLlm fake(json{{"rules", rules}});
  kb::bench::Served server({.workspace = ws,
                            .config_dir = tmp / "config",
                            .llm_url = fake.url(),
                            .workers = true,
                            .env = {},
                            .log_file = tmp / "server.log"});
  server.settle();  // the first index build and warm-up over the generated pages
  const fs::path summaries_dir = ws / "wiki_default" / "summaries";
  auto measure = [&](const std::vector<Doc>& docs) {
    Measured m;
    m.docs = docs.size();
    if (docs.empty()) return m;
    const double cpu0 = kb::bench::cpu_seconds(server.pid());
    const double fake0 = kb::bench::cpu_seconds(fake.process().pid());
    for (const auto& d : docs) {
      const auto t0 = Clock::now();
      const auto r = server.upload(d.stem + ".docx", d.docx);
      m.answers.push_back(ms_since(t0));
      if (r.head.status != 200) throw std::runtime_error("upload answered " + std::to_string(r.head.status) + ": " + r.body);
      for (const auto deadline = Clock::now() + 300s; !fs::exists(summaries_dir / (d.stem + ".md"));) {
        if (Clock::now() > deadline) throw std::runtime_error(d.stem + " was not built; see " + (tmp / "server.log").string());
        std::this_thread::sleep_for(50ms);
      }
    }
    server.settle();
    const double count = static_cast<double>(docs.size());
    m.cpu_ms = 1000 * (kb::bench::cpu_seconds(server.pid()) - cpu0) / count;
    m.fake_ms = 1000 * (kb::bench::cpu_seconds(fake.process().pid()) - fake0) / count;
    return m;
  };
  {
    const Profile profile(server.pid(), perf_out.empty() ? "" : perf_out + "_" + std::to_string(summaries) + ".data");
    for (const auto& docs : real) out.real.each.push_back(measure(docs));
  }
  for (const auto& docs : generated) out.generated.each.push_back(measure(docs));
  server.stop();
  return out;
}

// "median (lowest-highest)" of the values.
std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f (%.1f-%.1f)", kb::bench::median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::vector<size_t> sizes = kb::bench::sizes_of(argc > 2 ? argv[2] : "1000,10000,100000");
  std::unique_ptr<kb::test::TempDir> own;
  const fs::path wikis = kb::bench::wikis_folder(argc, argv, 3, own);
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const char* perf = std::getenv("KB_BENCH_PERF");
  const std::string run = std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
  std::printf("ingest benchmark: ten-page DOCX documents per wiki size (the pandoc manual's text made into DOCX by "
              "pandoc; generated ones beside them), uploaded one after the other through kb-server (workers on, "
              "fake-llm answering at once), %d rounds; per document: median (lowest-highest) of the rounds\n",
              rounds);
  std::printf("%9s %9s | %-10s %4s | %22s %22s %6s | %24s\n", "summaries", "files", "documents", "n",
              "kb-server CPU ms", "fake-llm CPU ms", "ratio", "upload answer ms");
  bool met = true;
  try {
    for (const size_t size : sizes) {
      const SizeResult r = run_size(wikis, size, n, rounds, run, perf ? perf : "");
      for (const auto& [label, m] : {std::pair<const char*, const Rounds*>{"real", &r.real}, {"generated", &r.generated}}) {
        const double cpu = kb::bench::median(m->cpu()), fake = kb::bench::median(m->fake());
        std::printf("%9zu %9zu | %-10s %4zu | %22s %22s %6.2f | %24s\n", size, r.pages, label, m->docs(),
                    spread(m->cpu()).c_str(), spread(m->fake()).c_str(), fake > 0 ? cpu / fake : 0.0,
                    spread(m->answers()).c_str());
      }
      const std::vector<double> cpu = r.real.cpu(), answers = r.real.answers();
      const bool ok = r.real.docs() > 0 && kb::bench::median(cpu) <= 50 &&
                      *std::max_element(answers.begin(), answers.end()) <= 100;
      met = met && ok;
      std::printf("  goal on the real documents, median of the rounds <= 50 ms CPU per document, every upload "
                  "answered in <= 100 ms: %s\n",
                  ok ? "met" : "NOT met");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-ingest: %s\n", e.what());
    return 1;
  }
  std::printf("goals at every size: %s (on %zu cores; CPU per document and answers are the server's own, the "
              "machine's other load adds to the answers)\n",
              met ? "met" : "NOT met", kb::core::usable_cores());
  return 0;
}
