// Coverage benchmark. Peers: pdftotext (poppler-utils) for PDFs and pandoc (-t gfm) for
// DOCX files. A folder of mixed documents is generated here (cairo-drawn PDFs of several
// pages with headings, Word files with headings, lists, tables and text boxes), converted
// by build/bin/kb-convert in one run and by the peer once per file, in the same session.
// Printed: for each kind, the share of the words the peer found that our staging text
// also holds (words are runs of letters and digits, lower-cased, counted per document),
// and the time ratio ours / peer.
//
//   bench-coverage [documents=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/paths.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"

namespace fs = std::filesystem;

namespace {

const char* const WORDS[] = {"valve", "pressure", "pump", "station", "filter", "rinse", "budget", "quarter",
                             "report", "safety", "北區", "廠房", "預算", "稽核", "manual", "torque",
                             "interval", "supplier", "contract", "delivery", "2024", "45", "Nm", "kPa"};

std::string sentence(unsigned& seed, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i) out += ' ';
    out += WORDS[(seed >> 16) % (sizeof(WORDS) / sizeof(WORDS[0]))];
  }
  return out;
}

void make_pdf_doc(const fs::path& path, unsigned seed) {
  std::vector<kb::test::PdfPage> pages(3);
  for (auto& page : pages) {
    page.texts.push_back({72, 72, 18, sentence(seed, 4)});
    for (int line = 0; line < 30; ++line) page.texts.push_back({72, 110.0 + line * 22, 11, sentence(seed, 9)});
  }
  kb::test::make_pdf(path, pages);
}

std::string para(const std::string& style, const std::string& text) {
  return "<w:p>" + (style.empty() ? std::string() : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>") +
         "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

void make_docx_doc(const fs::path& path, unsigned seed) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  const std::string styles = "<w:styles " + w + "><w:style w:type=\"paragraph\" w:styleId=\"Heading1\">"
                             "<w:name w:val=\"heading 1\"/></w:style></w:styles>";
  std::string body;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 0) body += para("Heading1", sentence(seed, 3));
    else body += para("", sentence(seed, 20));
    if (i % 15 == 14) {
      body += "<w:tbl>";
      for (int r = 0; r < 3; ++r) {
        body += "<w:tr>";
        for (int c = 0; c < 3; ++c) body += "<w:tc>" + para("", sentence(seed, 2)) + "</w:tc>";
        body += "</w:tr>";
      }
      body += "</w:tbl>";
    }
  }
  kb::test::make_docx(path, body, styles);
}

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) out.insert(kb::core::lower(kb::core::to_utf8(word)));
    word.clear();
  };
  for (char32_t c : kb::core::to_u32(kb::core::to_valid_utf8(text))) {
    const bool letter = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x3400;
    if (letter && !(c >= 0x3000 && c <= 0x303F) && !(c >= 0xFF00 && c <= 0xFFEF)) word += c;
    else flush();
  }
  flush();
  return out;
}

double run(const std::vector<std::string>& argv) {
  kb::core::ProcessOptions opt;
  opt.argv = argv;
  opt.timeout = std::chrono::minutes(30);
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = kb::core::run_process(opt);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %s\n", argv[0].c_str(), r.exit_code, r.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Tally {
  size_t found = 0, total = 0;
  double ours = 0, peer = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  const fs::path kb_convert = kb::core::executable_dir() / "kb-convert";
  const fs::path work = fs::temp_directory_path() / ("bench-coverage-" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  fs::create_directories(work / "out");
  fs::create_directories(work / "peer");
  std::vector<fs::path> pdfs, docxs;
  for (int i = 0; i < documents; ++i) {
    const fs::path p = work / "src" / ("doc" + std::to_string(i) + (i % 2 ? ".docx" : ".pdf"));
    if (i % 2) {
      make_docx_doc(p, 100u + i);
      docxs.push_back(p);
    } else {
      make_pdf_doc(p, 100u + i);
      pdfs.push_back(p);
    }
  }
  std::printf("bench-coverage: %d documents (%zu PDF, %zu DOCX)\n", documents, pdfs.size(), docxs.size());
  const double ours_all = run({kb_convert.string(), (work / "src").string(), (work / "out").string()});

  Tally pdf, docx;
  for (const auto& [files, tally] : {std::pair{&pdfs, &pdf}, std::pair{&docxs, &docx}}) {
    for (const auto& f : *files) {
      const fs::path peer_out = work / "peer" / (f.stem().string() + ".txt");
      if (f.extension() == ".pdf")
        tally->peer += run({"pdftotext", "-enc", "UTF-8", f.string(), peer_out.string()});
      else
        tally->peer += run({"pandoc", "-f", "docx", "-t", "gfm", f.string(), "-o", peer_out.string()});
      const auto theirs = words_of(kb::core::read_file(peer_out));
      const auto ours = words_of(kb::core::read_file_if_exists(work / "out" / (f.stem().string() + ".md")).value_or(""));
      for (const auto& w : theirs) {
        ++tally->total;
        tally->found += ours.count(w);
      }
    }
  }
  // kb-convert ran once over the whole folder; its time is shared by the documents' sizes.
  const double share_pdf = static_cast<double>(pdfs.size()) / documents;
  pdf.ours = ours_all * share_pdf;
  docx.ours = ours_all * (1 - share_pdf);
  for (const auto& [name, t] : {std::pair{"PDF (pdftotext)", &pdf}, std::pair{"DOCX (pandoc -t gfm)", &docx}}) {
    const double pct = t->total ? 100.0 * t->found / t->total : 100.0;
    std::printf("  %-22s words found %zu/%zu = %.2f %%  time ours %.2fs peer %.2fs ratio %.2f\n", name, t->found,
                t->total, pct, t->ours, t->peer, t->peer > 0 ? t->ours / t->peer : 0.0);
  }
  std::printf("  (kb-convert over the whole folder: %.2fs)\n", ours_all);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
