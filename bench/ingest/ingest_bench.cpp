// Ingest benchmark: the server's own work per document as the wiki grows.
//
// For each wiki size (generated wikis of 1,000, 10,000 and 100,000 summary pages with a
// fifth as many entity and a tenth as many concept pages, bench/common/gen_wiki.h), a real
// kb-server child process with its worker loops on and fake-llm (answering at once) as its
// build backend takes 10-page DOCX documents through POST /api/upload, one after the
// other, each once the one before it is built. The documents are real text: the pandoc
// manual (/usr/share/man/man1/pandoc.1.gz, read by pandoc as plain text) cut into pieces
// of ten pages of about 500 words, each made into a DOCX by pandoc with a page break
// between its pages. Beside them, and judged apart, generated documents of ten pages of
// about 1,200 templated characters. Measured, once the server has settled:
//  - kb-server's own CPU time per document (conversion runs in kb-convert, a child of its
//    own, and is not counted), from before the first upload until the server is quiet
//    again after the last build;
//  - the upload's answer time with the workers on (median and most);
//  - the peer: fake-llm's CPU per document, answering the same extraction calls, and the
//    ratio of the two.
// Goals, on the real documents: <= 50 ms of kb-server CPU per document and <= 100 ms per
// upload answer at every size.
//
// Usage: bench-ingest [documents per size (10)] [sizes (1000,10000,100000)] [wikis folder]
// (at most as many real documents as the manual gives, six). The wikis are generated into
// the folder (default: a temporary one, removed at the end); a folder named on the command
// line is kept, and a later run reuses its wikis.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc_stat.h"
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

// The output of a shell command; throws when it fails.
std::string output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// The pandoc manual's paragraphs as plain text.
std::vector<std::string> manual_paragraphs() {
  const std::string text =
      output_of("zcat /usr/share/man/man1/pandoc.1.gz | pandoc -f man -t plain --wrap=none 2>/dev/null");
  std::vector<std::string> out;
  std::string para;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!para.empty()) out.push_back(std::move(para));
      para.clear();
      continue;
    }
    if (!para.empty()) para += ' ';
    para += line.substr(line.find_first_not_of(" \t"));
  }
  if (!para.empty()) out.push_back(std::move(para));
  return out;
}

size_t word_count(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// A DOCX made by pandoc of the pages (paragraphs each), a page break between pages.
std::string pandoc_docx(const std::vector<std::vector<std::string>>& pages, const fs::path& dir,
                        const std::string& stem) {
  std::string md;
  for (size_t p = 0; p < pages.size(); ++p) {
    if (p > 0) md += "```{=openxml}\n<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>\n```\n\n";
    for (const auto& para : pages[p]) md += para + "\n\n";
  }
  const fs::path in = dir / (stem + ".md"), out = dir / (stem + ".docx");
  kb::test::write_file(in, md);
  output_of("pandoc -f markdown -t docx -o '" + out.string() + "' '" + in.string() + "'");
  return kb::core::read_file(out);
}

// Ten-page documents of the manual's text, about 500 words a page, each page opening with
// the document's token; as many as the manual gives, at most n.
std::vector<Doc> real_docs(const std::string& run, int n, const fs::path& dir) {
  const std::vector<std::string> paras = manual_paragraphs();
  std::vector<Doc> docs;
  size_t next = 0;
  for (int k = 0; k < n; ++k) {
    Doc d;
    d.stem = "manual_" + run + "_" + std::to_string(k);
    d.token = "qqdoc" + run + "n" + std::to_string(k);
    std::replace(d.token.begin(), d.token.end(), '_', 'x');  // one plain word in markdown
    for (int p = 0; p < 10 && next < paras.size(); ++p) {
      std::vector<std::string> page{d.token};
      for (size_t words = 0; words < 500 && next < paras.size(); ++next) {
        words += word_count(paras[next]);
        page.push_back(paras[next]);
      }
      d.pages.push_back(std::move(page));
    }
    if (d.pages.size() < 10) break;  // the manual's end: no short document
    d.docx = pandoc_docx(d.pages, dir, d.stem);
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

struct Measured {
  size_t docs = 0;
  double cpu_ms = 0, fake_ms = 0, upload_median = 0, upload_max = 0;
};

struct SizeResult {
  size_t pages = 0;
  Measured real, generated;
};

SizeResult run_size(const fs::path& wikis, size_t summaries, int n, const std::string& run) {
  SizeResult out;
  const fs::path ws = wikis / ("ws_" + std::to_string(summaries));
  out.pages = kb::bench::workspace_with_wiki(ws, summaries);
  kb::test::TempDir tmp;
  const std::string tag = run + std::to_string(summaries);
  const std::vector<Doc> real = real_docs(tag, n, tmp.path());
  std::vector<Doc> generated;
  for (int k = 0; k < n; ++k) generated.push_back(make_doc(tag, k));
  json rules = json::array();
  int k = 0;
  for (const std::vector<Doc>* docs : {&real, static_cast<const std::vector<Doc>*>(&generated)})
    for (const auto& d : *docs)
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
    std::vector<double> answers;
    const double cpu0 = kb::bench::cpu_seconds(server.pid());
    const double fake0 = kb::bench::cpu_seconds(fake.process().pid());
    for (const auto& d : docs) {
      const auto t0 = Clock::now();
      const auto r = server.upload(d.stem + ".docx", d.docx);
      answers.push_back(ms_since(t0));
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
    m.upload_median = kb::bench::median(answers);
    m.upload_max = *std::max_element(answers.begin(), answers.end());
    return m;
  };
  out.real = measure(real);
  out.generated = measure(generated);
  server.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::vector<size_t> sizes = kb::bench::sizes_of(argc > 2 ? argv[2] : "1000,10000,100000");
  std::unique_ptr<kb::test::TempDir> own;
  const fs::path wikis = kb::bench::wikis_folder(argc, argv, 3, own);
  const std::string run = std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
  std::printf("ingest benchmark: ten-page DOCX documents per wiki size (the pandoc manual's text made into DOCX by "
              "pandoc; generated ones beside them), uploaded one after the other through kb-server (workers on, "
              "fake-llm answering at once)\n");
  std::printf("%9s %9s | %-10s %4s | %14s %14s %7s | %17s\n", "summaries", "files", "documents", "n", "kb-server CPU",
              "fake-llm CPU", "ratio", "upload answer");
  bool met = true;
  try {
    for (const size_t size : sizes) {
      const SizeResult r = run_size(wikis, size, n, run);
      for (const auto& [label, m] : {std::pair<const char*, Measured>{"real", r.real}, {"generated", r.generated}})
        std::printf("%9zu %9zu | %-10s %4zu | %11.1f ms %11.1f ms %7.2f | %6.1f / %6.1f ms\n", size, r.pages, label,
                    m.docs, m.cpu_ms, m.fake_ms, m.fake_ms > 0 ? m.cpu_ms / m.fake_ms : 0.0, m.upload_median,
                    m.upload_max);
      const bool ok = r.real.docs > 0 && r.real.cpu_ms <= 50 && r.real.upload_max <= 100;
      met = met && ok;
      std::printf("  goal on the real documents <= 50 ms CPU per document, <= 100 ms per upload answer: %s\n",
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
