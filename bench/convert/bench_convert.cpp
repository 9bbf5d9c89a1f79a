// Conversion benchmark. Peers: pdftotext (poppler-utils) for a large text PDF, and pandoc
// for a large Word document; both are run in the same session on the same files as
// build/bin/kb-convert, each as a child process, best of three runs, and the time ratios
// (kb-convert / peer) are printed. The documents are generated here: a PDF of many pages
// of text drawn with cairo, with a larger heading on every tenth page, and a DOCX of
// headings, paragraphs, bulleted lists and tables.
//
//   bench-convert [pages=400] [paragraphs=20000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/process.h"
#include "make_docs.h"

namespace fs = std::filesystem;
using kb::test::PdfPage;

namespace {

const char* kWords[] = {"conversion", "staging", "markdown", "document", "page", "heading", "table", "server",
                        "knowledge", "extraction", "retrieval", "archive", "section", "figure", "summary"};

std::string sentence(unsigned& seed, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i) s += ' ';
    s += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
  }
  return s;
}

void make_big_pdf(const fs::path& path, int pages) {
  std::vector<PdfPage> doc;
  unsigned seed = 7;
  for (int p = 0; p < pages; ++p) {
    PdfPage page;
    double y = 60;
    if (p % 10 == 0) {
      page.texts.push_back({60, y, 18, "Chapter " + std::to_string(p / 10 + 1)});
      y += 30;
    }
    for (; y < 800; y += 15) page.texts.push_back({60, y, 11, sentence(seed, 11)});
    doc.push_back(std::move(page));
  }
  kb::test::make_pdf(path, doc);
}

std::string xml_p(const std::string& style, const std::string& text, const std::string& extra = "") {
  std::string ppr = style.empty() ? extra : "<w:pStyle w:val=\"" + style + "\"/>" + extra;
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

void make_big_docx(const fs::path& path, int paragraphs) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  std::string styles = "<w:styles " + w + "><w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
                       "</w:style><w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/></w:style></w:styles>";
  std::string numbering = "<w:numbering " + w + "><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\">"
                          "<w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\">"
                          "<w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";
  std::string body;
  unsigned seed = 11;
  for (int i = 0; i < paragraphs; ++i) {
    if (i % 200 == 0) body += xml_p("Heading1", "Part " + std::to_string(i / 200 + 1));
    else if (i % 50 == 0) body += xml_p("Heading2", sentence(seed, 4));
    else if (i % 17 < 3) body += xml_p("", sentence(seed, 8), "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>");
    else body += xml_p("", sentence(seed, 30));
    if (i % 100 == 99) {
      body += "<w:tbl>";
      for (int r = 0; r < 10; ++r) {
        body += "<w:tr>";
        for (int c = 0; c < 4; ++c) body += "<w:tc>" + xml_p("", sentence(seed, 2)) + "</w:tc>";
        body += "</w:tr>";
      }
      body += "</w:tbl>";
    }
  }
  kb::test::make_docx(path, body, styles, numbering);
}

// Best wall time of three runs, in seconds; prepare() runs before each.
template <typename F>
double best_of_three(const std::vector<std::string>& argv, F prepare) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    prepare();
    kb::core::ProcessOptions opt;
    opt.argv = argv;
    opt.timeout = std::chrono::minutes(30);
    auto t0 = std::chrono::steady_clock::now();
    kb::core::ProcessResult r = kb::core::run_process(opt);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.exit_code != 0) {
      std::fprintf(stderr, "%s failed (exit %d): %s\n", argv[0].c_str(), r.exit_code, r.err.c_str());
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 400;
  const int paragraphs = argc > 2 ? std::atoi(argv[2]) : 20000;
  const fs::path kb_convert = kb::core::executable_dir() / "kb-convert";
  for (const char* peer : {"pdftotext", "pandoc"}) {
    if (!kb::core::find_program(peer)) {
      std::fprintf(stderr, "%s is not installed\n", peer);
      return 1;
    }
  }
  const fs::path work = fs::temp_directory_path() / ("kb-bench-convert-" + std::to_string(::getpid()));
  fs::create_directories(work / "pdf");
  fs::create_directories(work / "docx");
  const fs::path pdf = work / "pdf" / "big.pdf";
  const fs::path docx = work / "docx" / "big.docx";
  make_big_pdf(pdf, pages);
  make_big_docx(docx, paragraphs);
  auto fresh = [&] { fs::remove_all(work / "out"); };

  double ours_pdf = best_of_three({kb_convert.string(), (work / "pdf").string(), (work / "out").string()}, fresh);
  double peer_pdf = best_of_three({"pdftotext", pdf.string(), (work / "big.txt").string()}, [] {});
  double ours_docx = best_of_three({kb_convert.string(), (work / "docx").string(), (work / "out").string()}, fresh);
  double peer_docx = best_of_three({"pandoc", "-f", "docx", "-t", "gfm", docx.string(), "-o", (work / "big.md").string()},
                                   [] {});

  std::printf("PDF  %d pages, %.1f MB: kb-convert %.3f s, pdftotext %.3f s, ratio %.2f\n", pages,
              fs::file_size(pdf) / 1e6, ours_pdf, peer_pdf, ours_pdf / peer_pdf);
  std::printf("DOCX %d paragraphs, %.1f MB: kb-convert %.3f s, pandoc %.3f s, ratio %.2f\n", paragraphs,
              fs::file_size(docx) / 1e6, ours_docx, peer_docx, ours_docx / peer_docx);
  fs::remove_all(work);
  return 0;
}
