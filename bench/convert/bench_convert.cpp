// Conversion benchmark. Peers: pdftotext (poppler-utils) for PDFs, pandoc for Word
// documents, LibreOffice for legacy files; each runs in the same session on the same
// files as ours, on the same cores (pin the whole run with taskset). Every speed line
// prints its goal (our time at most 1.25 times the peer's) and whether it is met; times
// per file are medians with the lowest and highest, and CPU is compared as well as wall
// time, so a peer that uses one core is compared per core used.
//
// Real documents first, generated ones beside them:
// - PDF: every PDF under /usr/share/doc/ (compressed ones unpacked), kb-convert started
//   once per file against pdftotext started once per file. Beside them, generated: one
//   large text PDF (`pages`), and a folder of `pdf-files` PDFs of 2 to 40 pages mixing
//   Traditional Chinese and English (kb-convert once per file, and once over the folder).
// - DOCX: the pandoc manual cut into ten-page documents by pandoc, and the man pages of
//   manpages-zh made into DOCX by pandoc (at most `zh-docx` of each language), each
//   converted on two roads:
//   uploaded to a running kb-server, which converts in process (the time from the upload
//   to its staging file, and the server's CPU over that time), and through kb-convert
//   started once per file; against `pandoc -t gfm` started once per file. Beside them, one
//   generated document of `paragraphs` paragraphs, headings, lists and tables.
// - Legacy .xls files (small workbooks made here, saved as .xls by one soffice run before
//   timing), on the same start-up terms for both: one batch (one kb-convert run over the
//   folder against one `soffice --convert-to xlsx` run over all the files, its profile
//   warm), and each file uploaded alone to a kb-server just started (the time from the
//   upload to its staging file; the first upload starts the resident LibreOffice and is
//   counted, and printed on its own) against `soffice --convert-to` on that one file with a
//   warm profile; goal under a second.
// Memory: a Word document whose main part inflates to `large-docx-mb` (200) megabytes,
// converted by kb-convert and by pandoc, each under /usr/bin/time for its peak RSS. pandoc
// holds the whole document several times over, so it runs on a document of
// `peer-docx-mb` (10) megabytes, which kb-convert converts too, and the ratio is taken there.
// Start-up: kb-convert on an empty folder, its wall time and peak RSS beside
// `pdftotext -v`'s.
//
//   bench-convert [pages=400] [paragraphs=20000] [legacy-files=30] [pdf-files=40] [large-docx-mb=200]
//                 [peer-docx-mb=10] [legacy-uploads=9] [zh-docx=15]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc_stat.h"
#include "bench/common/real_docs.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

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

const char* kZhWords[] = {"知識庫", "文件", "轉換", "標題", "段落", "表格", "伺服器", "檢索", "摘要", "章節"};

// A document of mixed Traditional Chinese and English lines, with a heading every few pages.
void make_mixed_pdf(const fs::path& path, int pages, unsigned seed) {
  std::vector<PdfPage> doc;
  for (int p = 0; p < pages; ++p) {
    PdfPage page;
    double y = 60;
    if (p % 4 == 0) {
      page.texts.push_back({60, y, 18, "第 " + std::to_string(p / 4 + 1) + " 章 " + sentence(seed, 2), "Noto Sans CJK TC"});
      y += 30;
    }
    for (int line = 0; y < 800; y += 15, ++line) {
      if (line % 2 == 0) {
        std::string zh;
        for (int w = 0; w < 12; ++w) {
          seed = seed * 1103515245u + 12345u;
          zh += kZhWords[(seed >> 16) % (sizeof kZhWords / sizeof *kZhWords)];
        }
        page.texts.push_back({60, y, 11, zh, "Noto Sans CJK TC"});
      } else {
        page.texts.push_back({60, y, 11, sentence(seed, 11)});
      }
    }
    doc.push_back(std::move(page));
  }
  kb::test::make_pdf(path, doc);
}

constexpr double kPdfGoal = 1.25;

const char* verdict(double ratio) { return ratio <= kPdfGoal ? "met" : "not met"; }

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

// One run of the program with its output discarded: wall seconds and peak RSS in MB. A
// child forked from this process would report this process's own peak as its start, so
// the peak comes from /usr/bin/time, whose small process is the one that forks the program.
struct Footprint {
  double seconds = 0;
  double rss_mb = 0;
};
Footprint footprint(const std::vector<std::string>& argv, const fs::path& work) {
  const fs::path report = work / "rss.txt";
  kb::core::ProcessOptions opt;
  opt.argv = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  opt.argv.insert(opt.argv.end(), argv.begin(), argv.end());
  opt.timeout = std::chrono::minutes(10);
  auto t0 = std::chrono::steady_clock::now();
  kb::core::run_process(opt);
  Footprint f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  try {
    f.rss_mb = std::stod(kb::core::read_file(report)) / 1024.0;
  } catch (const std::exception&) {
    f.rss_mb = 0;
  }
  return f;
}

// Best of three footprints by time (the peak RSS of that run).
Footprint best_footprint(const std::vector<std::string>& argv, const fs::path& work) {
  Footprint best{1e30, 0};
  for (int i = 0; i < 3; ++i) {
    Footprint f = footprint(argv, work);
    if (f.seconds < best.seconds) best = f;
  }
  return best;
}

double timed_run(const std::vector<std::string>& argv) {
  kb::core::ProcessOptions opt;
  opt.argv = argv;
  opt.timeout = std::chrono::minutes(60);
  auto t0 = std::chrono::steady_clock::now();
  kb::core::ProcessResult r = kb::core::run_process(opt);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %s\n", argv[0].c_str(), r.exit_code, r.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// n small workbooks saved as .xls into `legacy` by one soffice run.
void make_legacy_workbooks(const fs::path& work, const fs::path& legacy, int n) {
  const fs::path src = work / "xlsx-src";
  fs::create_directories(src);
  unsigned seed = 5;
  std::vector<std::string> argv = {"soffice", "--headless", "--norestore",
                                   "-env:UserInstallation=file://" + (work / "make-profile").string(),
                                   "--convert-to", "xls", "--outdir", legacy.string()};
  for (int i = 0; i < n; ++i) {
    std::string rows;
    for (int r = 1; r <= 20; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\">";
      for (char c = 'A'; c <= 'D'; ++c)
        rows += std::string("<c r=\"") + c + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" + sentence(seed, 2) +
                "</t></is></c>";
      rows += "</row>";
    }
    const fs::path file = src / ("book" + std::to_string(i + 1) + ".xlsx");
    kb::test::make_xlsx(file, {{"Sheet1", kb::test::sheet_xml(rows)}});
    argv.push_back(file.string());
  }
  timed_run(argv);
}

// How many shared libraries the dynamic loader maps for the program at its start (what ldd
// lists, the vDSO left out).
int shared_libraries(const std::string& program) {
  kb::core::ProcessOptions opt;
  opt.argv = {program};
  opt.env_set = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  opt.timeout = std::chrono::seconds(30);
  const kb::core::ProcessResult r = kb::core::run_process(opt);
  int n = 0;
  for (const std::string& line : kb::core::split(r.out, "\n"))
    if (kb::core::contains(line, "/") && !kb::core::contains(line, "vdso")) ++n;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// "12.3 ms (10.1-20.2)": the median in milliseconds with the lowest and highest.
std::string spread_ms(const std::vector<double>& seconds) {
  if (seconds.empty()) return "-";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f ms (%.1f-%.1f)", 1000 * median(seconds),
                1000 * *std::min_element(seconds.begin(), seconds.end()),
                1000 * *std::max_element(seconds.begin(), seconds.end()));
  return buf;
}

// CPU seconds of this process's children waited for so far.
double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Per file: the wall seconds and the CPU seconds (every core the program used counted).
struct Costs {
  std::vector<double> wall, cpu;
};

// Each file by a program started once for it: argv_for(file) -> its command line.
template <typename F>
Costs per_file(const std::vector<fs::path>& files, F argv_for) {
  Costs out;
  for (const fs::path& f : files) {
    const double cpu0 = children_cpu();
    out.wall.push_back(timed_run(argv_for(f)));
    out.cpu.push_back(children_cpu() - cpu0);
  }
  return out;
}

// The wall and CPU ratios of ours to the peer's (medians of the wall times, means of the
// CPU) and whether both are within the goal.
struct Ratio {
  double wall = 0, cpu = 0;
  bool met() const { return wall <= kPdfGoal && cpu <= kPdfGoal; }
};
Ratio ratio_of(const Costs& ours, const Costs& peer) {
  return {median(ours.wall) / median(peer.wall), mean(ours.cpu) / mean(peer.cpu)};
}

// Seconds from the upload of one file to a running kb-server until its staging file is
// there and holds `holds` (a staging file is written whole, so any text does for one
// that has none to look for).
double upload_to_staging(const kb::test::KbServer& server, const fs::path& file, const std::string& holds = "|") {
  const std::string boundary = "kbbench7d1";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           file.filename().string() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           kb::core::read_file(file) + "\r\n--" + boundary + "--\r\n";
  const fs::path staged = server.ws() / "staging" / (file.stem().string() + ".md");
  const auto t0 = std::chrono::steady_clock::now();
  const kb::test::HttpReply r = server.post("/api/upload", body, "multipart/form-data; boundary=" + boundary);
  if (r.status != 200) throw std::runtime_error("upload failed: " + r.body);
  const fs::path failed = server.ws() / "failed" / file.filename();
  for (;;) {
    std::error_code ec;
    if (fs::exists(staged, ec) && kb::core::contains(kb::core::read_file(staged), holds)) break;
    if (fs::exists(failed, ec)) throw std::runtime_error("conversion failed: " + server.log());
    if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(5)) throw std::runtime_error("no staging file");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each file uploaded alone to the server, one after the other: per file, the time from its
// upload to its staging file, and the server's CPU over that time (after a pause, so the
// index work that follows a staging file falls outside the next file's time).
Costs uploaded(const kb::test::KbServer& server, const std::vector<fs::path>& files) {
  Costs out;
  for (const fs::path& f : files) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu0 = kb::bench::cpu_seconds(server.pid());
    out.wall.push_back(upload_to_staging(server, f, ""));
    out.cpu.push_back(kb::bench::cpu_seconds(server.pid()) - cpu0);
  }
  return out;
}

// kb-convert started once for each file, the file alone in its input folder.
Costs kb_convert_each(const fs::path& kb_convert, const std::vector<fs::path>& files, const fs::path& work) {
  Costs out;
  const fs::path one = work / "one", dest = work / "one-out";
  for (const fs::path& f : files) {
    fs::remove_all(one);
    fs::remove_all(dest);
    fs::create_directories(one);
    fs::copy_file(f, one / f.filename());
    const double cpu0 = children_cpu();
    out.wall.push_back(timed_run({kb_convert.string(), one.string(), dest.string()}));
    out.cpu.push_back(children_cpu() - cpu0);
  }
  return out;
}

// "<road> <median> (range), CPU <mean> ms" for a line.
std::string road(const char* name, const Costs& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ", CPU %.1f ms", 1000 * mean(c.cpu));
  return std::string(name) + " " + spread_ms(c.wall) + buf;
}

std::string judged(const char* road, const Ratio& r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: wall %.3f, CPU %.3f (goal <= %.2f: %s)", road, r.wall, r.cpu, kPdfGoal,
                r.met() ? "met" : "not met");
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 400;
  const int paragraphs = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int legacy_files = argc > 3 ? std::atoi(argv[3]) : 30;
  const int pdf_files = argc > 4 ? std::atoi(argv[4]) : 40;
  const int large_docx_mb = argc > 5 ? std::atoi(argv[5]) : 200;
  const int peer_docx_mb = argc > 6 ? std::atoi(argv[6]) : 10;
  const int legacy_uploads = argc > 7 ? std::atoi(argv[7]) : 9;
  const int zh_docx = argc > 8 ? std::atoi(argv[8]) : 15;
  const fs::path kb_convert = kb::core::executable_dir() / "kb-convert";
  // The generated documents are larger than a knowledge base takes in (KB_MAX_CHUNKS
  // chunks of text): the limit is lifted for the children, which measure speed and memory.
  ::setenv("KB_MAX_CHUNKS", "0", 1);
  for (const char* peer : {"pdftotext", "pandoc", "soffice", "/usr/bin/time"}) {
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

  // Real PDFs: every one under /usr/share/doc/, each program started once per file.
  {
    const std::vector<fs::path> real = kb::bench::doc_pdfs(work / "doc-pdfs");
    if (!real.empty()) {
      const Costs ours = kb_convert_each(kb_convert, real, work);
      const Costs peer =
          per_file(real, [&](const fs::path& f) -> std::vector<std::string> {
            return {"pdftotext", "-enc", "UTF-8", f.string(), (work / "one.txt").string()};
          });
      std::printf("PDF  real: %zu PDFs of /usr/share/doc, each program started once per file: %s; %s; %s\n",
                  real.size(), road("kb-convert", ours).c_str(), road("pdftotext", peer).c_str(),
                  judged("ratio", ratio_of(ours, peer)).c_str());
    } else {
      std::printf("PDF  real: no PDF under /usr/share/doc\n");
    }
  }
  std::printf("PDF  generated, %d pages, %.1f MB: kb-convert %.3f s, pdftotext %.3f s, ratio %.2f (goal <= %.2f: %s)\n", pages,
              fs::file_size(pdf) / 1e6, ours_pdf, peer_pdf, ours_pdf / peer_pdf, kPdfGoal,
              verdict(ours_pdf / peer_pdf));

  // A folder of documents: one conversion run against one pdftotext per file.
  const fs::path folder = work / "pdfs";
  fs::create_directories(folder);
  int folder_pages = 0;
  for (int i = 0; i < pdf_files; ++i) {
    const int n = 2 + (i * 7) % 39;
    folder_pages += n;
    make_mixed_pdf(folder / ("doc" + std::to_string(i + 1) + ".pdf"), n, 100u + i);
  }
  if (pdf_files > 0) {
    const double ours_folder =
        best_of_three({kb_convert.string(), folder.string(), (work / "out").string()}, fresh);
    double peer_folder = 1e30;
    for (int run = 0; run < 3; ++run) {
      double total = 0;
      for (const auto& e : fs::directory_iterator(folder)) {
        total += timed_run({"pdftotext", e.path().string(), (work / "one.txt").string()});
      }
      peer_folder = std::min(peer_folder, total);
    }
    // The same files one kb-convert run each, for the share of the start-up.
    double ours_each = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      const fs::path one = work / "one";
      fs::remove_all(one);
      fs::create_directories(one);
      fs::copy_file(e.path(), one / e.path().filename());
      fresh();
      ours_each += timed_run({kb_convert.string(), one.string(), (work / "out").string()});
    }
    std::printf("PDF  generated, folder of %d files, %d pages, each program started once per file: kb-convert %.3f s, "
                "pdftotext %.3f s, ratio %.2f (goal <= %.2f: %s); kb-convert in one run over the folder %.3f s\n",
                pdf_files, folder_pages, ours_each, peer_folder, ours_each / peer_folder, kPdfGoal,
                verdict(ours_each / peer_folder), ours_folder);
  }
  // Real Word documents of everyday size, on the server's own road and through kb-convert.
  {
    const fs::path made = work / "real-docx";
    std::vector<fs::path> real;
    size_t manual = 0;
    for (const auto& pages : kb::bench::manual_documents(100)) {
      real.push_back(kb::bench::pandoc_docx(pages, made, "manual_" + std::to_string(manual++)));
    }
    const std::vector<fs::path> zh = kb::bench::zh_man_docx(made, static_cast<size_t>(std::max(zh_docx, 0)));
    real.insert(real.end(), zh.begin(), zh.end());
    const Costs peer = per_file(real, [&](const fs::path& f) -> std::vector<std::string> {
      return {"pandoc", "-f", "docx", "-t", "gfm", f.string(), "-o", (work / "one.md").string()};
    });
    const Costs ours_cli = kb_convert_each(kb_convert, real, work);
    Costs ours_server;
    {
      kb::test::KbServerOptions o;
      o.workers = true;
      o.env = {{"KB_AUTH", "0"}, {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}, {"KB_MAX_CHUNKS", "500"}};  // its default
      kb::test::KbServer server(o);
      ours_server = uploaded(server, real);
    }
    std::printf("DOCX real: %zu files (%zu ten-page pieces of the pandoc manual, %zu man pages of manpages-zh), per "
                "file: %s; %s; %s\n",
                real.size(), manual, zh.size(), road("kb-server upload to staging", ours_server).c_str(),
                road("kb-convert", ours_cli).c_str(), road("pandoc -t gfm", peer).c_str());
    std::printf("DOCX real, ratios to pandoc: %s; %s\n", judged("in kb-server", ratio_of(ours_server, peer)).c_str(),
                judged("kb-convert", ratio_of(ours_cli, peer)).c_str());
  }
  std::printf("DOCX generated, %d paragraphs, %.1f MB: kb-convert %.3f s, pandoc %.3f s, ratio %.2f (goal <= %.2f: %s)\n",
              paragraphs, fs::file_size(docx) / 1e6, ours_docx, peer_docx, ours_docx / peer_docx, kPdfGoal,
              verdict(ours_docx / peer_docx));

  // The LibreOffice road.
  const fs::path legacy = work / "legacy";
  if (legacy_files > 0) {
    fs::create_directories(legacy);
    make_legacy_workbooks(work, legacy, legacy_files);
    fs::remove_all(work / "out");
    const double ours_legacy = timed_run({kb_convert.string(), legacy.string(), (work / "out").string()});
    // The peer's profile is made once before timing, as LibreOffice keeps it between runs.
    const std::string peer_profile = "-env:UserInstallation=file://" + (work / "peer-profile").string();
    timed_run({"soffice", "--headless", "--norestore", peer_profile, "--terminate_after_init"});
    std::vector<std::string> batch = {"soffice", "--headless", "--norestore", peer_profile, "--convert-to", "xlsx",
                                      "--outdir", (work / "peer-out").string()};
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(legacy)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) batch.push_back(f.string());
    const double peer_legacy = timed_run(batch);
    std::printf("XLS  %d legacy files in one batch each: kb-convert %.3f s (%.3f s a file), soffice %.3f s, "
                "ratio %.2f\n",
                legacy_files, ours_legacy, ours_legacy / legacy_files, peer_legacy, ours_legacy / peer_legacy);

    // One legacy file uploaded alone to a running server, against soffice on that file.
    if (legacy_uploads > 0 && static_cast<int>(files.size()) >= legacy_uploads) {
      kb::test::KbServerOptions o;
      o.workers = true;
      o.env = {{"KB_AUTH", "0"}, {"KB_LLM_SERVER_URL", "http://127.0.0.1:9"}, {"KB_MAX_CHUNKS", "500"}};  // its default
      kb::test::KbServer server(o);
      // The first upload after the start starts the resident LibreOffice: counted with the rest.
      std::vector<double> ours, peer;
      for (int i = 0; i < legacy_uploads; ++i) {
        ours.push_back(upload_to_staging(server, files[static_cast<size_t>(i)]));
        peer.push_back(timed_run({"soffice", "--headless", "--norestore", peer_profile, "--convert-to", "xlsx",
                                  "--outdir", (work / "peer-one").string(), files[static_cast<size_t>(i)].string()}));
      }
      const double ours_median = median(ours), peer_median = median(peer);
      std::printf("XLS  one legacy file uploaded alone, to staging (median of %d, the first after the start among "
                  "them): kb-server %.3f s (%.3f-%.3f s), soffice --convert-to with a warm profile %.3f s "
                  "(%.3f-%.3f s); goal < 1 s: %s\n",
                  legacy_uploads, ours_median, *std::min_element(ours.begin(), ours.end()),
                  *std::max_element(ours.begin(), ours.end()), peer_median, *std::min_element(peer.begin(), peer.end()),
                  *std::max_element(peer.begin(), peer.end()), ours_median < 1.0 ? "met" : "not met");
      std::printf("XLS  the first upload after the start (the resident LibreOffice starting): kb-server %.3f s, "
                  "soffice %.3f s; goal < 1 s: %s\n",
                  ours.front(), peer.front(), ours.front() < 1.0 ? "met" : "not met");
    }
  }

  // Memory on a Word document with a large main part.
  for (const int mb : {peer_docx_mb, large_docx_mb}) {
    if (mb <= 0) continue;
    const fs::path folder = work / ("large-" + std::to_string(mb));
    size_t paragraphs = 0;
    kb::test::make_docx(folder / "large.docx", kb::test::long_word_body(static_cast<size_t>(mb) << 20, paragraphs));
    fs::remove_all(work / "out");
    const Footprint ours = footprint({kb_convert.string(), folder.string(), (work / "out").string()}, work);
    std::printf("DOCX main part %d MB (%zu paragraphs): kb-convert %.2f s, %.1f MB peak RSS", mb, paragraphs,
                ours.seconds, ours.rss_mb);
    if (mb == peer_docx_mb) {
      const Footprint peer = footprint(
          {"pandoc", "-f", "docx", "-t", "gfm", (folder / "large.docx").string(), "-o", (work / "large.md").string()}, work);
      std::printf("; pandoc %.2f s, %.1f MB peak RSS; ratio %.2f (time), %.3f (RSS)", peer.seconds, peer.rss_mb,
                  ours.seconds / peer.seconds, ours.rss_mb / peer.rss_mb);
    }
    std::printf("\n");
    fs::remove_all(folder);
  }

  // Start-up on an empty folder.
  fs::create_directories(work / "empty");
  const Footprint ours_start =
      best_footprint({kb_convert.string(), (work / "empty").string(), (work / "out-empty").string()}, work);
  const Footprint peer_start = best_footprint({"pdftotext", "-v"}, work);
  std::printf("Start-up (empty folder): kb-convert %.3f s, %.1f MB RSS; pdftotext -v %.3f s, %.1f MB RSS; "
              "ratio %.2f (time), %.2f (RSS)\n",
              ours_start.seconds, ours_start.rss_mb, peer_start.seconds, peer_start.rss_mb,
              ours_start.seconds / peer_start.seconds, ours_start.rss_mb / peer_start.rss_mb);
  const std::string pdftotext = kb::core::find_program("pdftotext")->string();
  std::printf("Shared libraries mapped at start: kb-server %d, kb-convert %d, kb-ocr-worker %d; pdftotext %d\n",
              shared_libraries((kb::core::executable_dir() / "kb-server").string()), shared_libraries(kb_convert.string()),
              shared_libraries((kb::core::executable_dir() / "kb-ocr-worker").string()), shared_libraries(pdftotext));
  fs::remove_all(work);
  return 0;
}
