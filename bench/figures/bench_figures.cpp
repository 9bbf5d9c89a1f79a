// Page-text and image-extraction benchmark. Peers: `w3m -dump` (Debian's w3m) for turning
// generated HTML pages of about 5 MB into text, and `pdfimages -all` (poppler-utils) for
// pulling the images out of a generated picture-heavy PDF. Ours run in process
// (html_to_text, extract_images); the peers run as child processes on the same files in
// the same session. Best of three runs each; the time ratios (ours / peer) are printed.
//
//   bench-figures [pages=200] [html_mb=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/images.h"
#include "convert/url_text.h"
#include "core/files.h"
#include "core/process.h"
#include "make_docs.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

template <typename F>
double best_of_three(F run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void run_peer(const std::vector<std::string>& argv) {
  kb::core::ProcessOptions opt;
  opt.argv = argv;
  opt.timeout = std::chrono::minutes(30);
  opt.max_capture = 512u * 1024 * 1024;
  const auto r = kb::core::run_process(opt);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %s\n", argv[0].c_str(), r.exit_code, r.err.c_str());
    std::exit(1);
  }
}

// Nested sections, lists, tables, scripts, comments and entities, to about `bytes`.
std::string make_page(size_t bytes) {
  std::string s = "<!DOCTYPE html><html><head><title>Bench page</title><style>p{margin:0}</style></head><body>";
  unsigned seed = 7;
  int n = 0;
  while (s.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    s += "<section><h2>Section " + std::to_string(++n) + "</h2><div class=\"c\"><p>Paragraph with &amp; entities &lt;x&gt; " +
         std::to_string(seed) + " and <b>bold</b> <a href=\"/l\">links</a>.</p>";
    s += "<ul><li>one</li><li>two &eacute;</li></ul><table><tr><td>a</td><td>b</td></tr></table>";
    s += "<script>var x = '<p>' + 1;</script><!-- a > b --></div></section>\n";
  }
  return s + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 200;
  const int html_mb = argc > 2 ? std::atoi(argv[2]) : 5;
  kb::test::TempDir tmp;

  const std::string page = make_page(static_cast<size_t>(html_mb) * 1000 * 1000);
  kb::test::write_file(tmp / "page.html", page);
  size_t text_size = 0;
  const double ours_html = best_of_three([&] { text_size = kb::convert::html_to_text(page).size(); });
  const double peer_html =
      best_of_three([&] { run_peer({"w3m", "-dump", "-T", "text/html", "-cols", "200", (tmp / "page.html").string()}); });

  std::vector<kb::test::PdfPage> doc;
  for (int i = 0; i < pages; ++i) {
    kb::test::PdfPage p;
    p.texts.push_back({72, 60, 12, "Page " + std::to_string(i + 1)});
    p.images.push_back({72, 100, 200, 200, 160, 160, static_cast<unsigned>(i * 3 + 1), false});
    p.images.push_back({300, 100, 200, 200, 120, 120, static_cast<unsigned>(i * 3 + 2), true});
    p.images.push_back({72, 400, 100, 50, 40, 20, 99, false});  // a logo on every page
    doc.push_back(p);
  }
  const fs::path pdf = tmp / "pictures.pdf";
  kb::test::make_pdf(pdf, doc);
  size_t saved = 0;
  const double ours_pdf = best_of_three([&] {
    fs::remove_all(tmp / "ours");
    saved = kb::convert::extract_images(pdf, tmp / "ours").size();
  });
  const double peer_pdf = best_of_three([&] {
    fs::remove_all(tmp / "peer");
    fs::create_directories(tmp / "peer");
    run_peer({"pdfimages", "-all", pdf.string(), (tmp / "peer" / "img").string()});
  });

  std::printf("html_to_text  %d MB page -> %zu bytes of text: ours %.3f s, w3m -dump %.3f s, ratio %.2f\n", html_mb,
              text_size, ours_html, peer_html, ours_html / peer_html);
  std::printf("extract_images %d-page PDF -> %zu files: ours %.3f s, pdfimages -all %.3f s, ratio %.2f\n", pages, saved,
              ours_pdf, peer_pdf, ours_pdf / peer_pdf);
  return 0;
}
