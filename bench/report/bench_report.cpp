// Report rendering benchmark. One large generated report (Chinese and Latin text, bullets
// and a comparison table in every section) is rendered with render_pdf and render_docx,
// and in the same run two peers do comparable work on the same content: LibreOffice
// headless converts our .docx to PDF (a throw-away profile, prepared by one untimed run),
// and pandoc turns the same content written as markdown into DOCX. Each is timed best of
// three; the times and the ratios (ours / peer) are printed.
//
//   bench-report [sections=60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/process.h"
#include "core/text.h"
#include "report/docx.h"
#include "report/pdf.h"
#include "support.h"

namespace fs = std::filesystem;
using kb::json;

namespace {

std::string chinese(unsigned& seed, int chars) {
  const std::u32string pool = U"資安韌性法案彙整報告說明產品規格與風險評估結論供應商更新週期漏洞通報義務";
  std::u32string out;
  for (int i = 0; i < chars; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += pool[(seed >> 16) % pool.size()];
  }
  return kb::core::to_utf8(out);
}

kb::report::ReportDoc make_report(int sections, std::string& markdown) {
  unsigned seed = 7;
  kb::report::ReportFields f;
  f.title = "基準測試報告 Benchmark report";
  f.summary = chinese(seed, 400);
  f.lang = "zh";
  markdown = "# " + f.title + "\n\n" + f.summary + "\n\n";
  json list = json::array();
  for (int s = 0; s < sections; ++s) {
    json rows = json::array();
    for (int r = 0; r < 8; ++r) rows.push_back(json::array({"M-" + std::to_string(r), chinese(seed, 12), std::to_string(r * 7) + " W"}));
    std::string body;
    for (int p = 0; p < 4; ++p) body += (p ? "\n" : "") + chinese(seed, 220) + " Regulation (EU) 2024/2847 " + chinese(seed, 80);
    json bullets = json::array();
    for (int b = 0; b < 5; ++b) bullets.push_back(chinese(seed, 40));
    list.push_back(json{{"heading", "第 " + std::to_string(s + 1) + " 節 分析"}, {"body", body}, {"bullets", bullets},
                        {"table", json{{"headers", json::array({"型號", "說明", "功率"})}, {"rows", rows}}}});
    markdown += "## " + std::to_string(s + 1) + ". 分析\n\n" + kb::core::replace_all(body, "\n", "\n\n") + "\n\n";
    for (const auto& b : bullets) markdown += "- " + b.get<std::string>() + "\n";
    markdown += "\n| 型號 | 說明 | 功率 |\n|---|---|---|\n";
    for (const auto& r : rows)
      markdown += "| " + r[0].get<std::string>() + " | " + r[1].get<std::string>() + " | " + r[2].get<std::string>() + " |\n";
    markdown += "\n";
  }
  f.sections = list;
  return kb::report::ReportDoc(f);
}

double best_of_three(const std::function<bool()>& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

bool run_tool(const std::vector<std::string>& argv) {
  if (!kb::core::find_program(argv.front())) return false;
  kb::core::ProcessOptions o;
  o.argv = argv;
  o.timeout = std::chrono::minutes(10);
  return kb::core::run_process(o).exit_code == 0;
}

void ratio(const char* what, double ours, double peer) {
  if (peer <= 0) {
    std::printf("%-44s peer not available\n", what);
    return;
  }
  std::printf("%-44s ours %.3f s  peer %.3f s  ratio %.2f\n", what, ours, peer, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const int sections = argc > 1 ? std::atoi(argv[1]) : 60;
  kb::test::TempDir dir;
  std::string markdown;
  const kb::report::ReportDoc report = make_report(sections, markdown);
  kb::test::write_file(dir / "report.md", markdown);

  const double pdf = best_of_three([&] { return !kb::report::render_pdf(report, dir / "ours.pdf").empty(); });
  const double docx = best_of_three([&] { return !kb::report::render_docx(report, dir / "ours.docx").empty(); });
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  const std::vector<std::string> office = {"soffice", profile, "--headless", "--convert-to", "pdf", "--outdir",
                                           (dir / "office").string(), (dir / "ours.docx").string()};
  const bool office_ready = run_tool(office);  // first run builds the profile, untimed
  const double soffice = office_ready ? best_of_three([&] { return run_tool(office); }) : -1;
  const double pandoc = best_of_three([&] {
    return run_tool({"pandoc", "-f", "markdown", "-t", "docx", "-o", (dir / "pandoc.docx").string(), (dir / "report.md").string()});
  });

  std::printf("report of %d sections: pdf %zu bytes, docx %zu bytes\n", sections,
              static_cast<size_t>(fs::file_size(dir / "ours.pdf")), static_cast<size_t>(fs::file_size(dir / "ours.docx")));
  ratio("render_pdf vs LibreOffice docx->pdf", pdf, soffice);
  ratio("render_docx vs pandoc markdown->docx", docx, pandoc);
  return 0;
}
