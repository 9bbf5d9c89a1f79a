// Our recognition against Tesseract alone, on scans of real documents, at equal cores, in
// one run.
//
// The documents are those every Debian machine with this program's dependencies holds:
// the pandoc manual (/usr/share/man/man1/pandoc.1.gz) for English, the Traditional and
// Simplified Chinese manual pages of manpages-zh (/usr/share/man/zh_TW, zh_CN) for Chinese,
// each turned into a Word document by pandoc and printed to PDF by LibreOffice, and beside
// them mixed pages made here: paragraphs of the Traditional manual pages with model
// numbers, units and sentences of the pandoc manual among them, printed the same way. The
// reference text of a page is that PDF page's own text layer.
//
// Each page is scanned: rasterised in grey at 150 to 300 dpi, clean or with the usual
// faults (speckle, a little blur, a few degrees of skew, a dark edge along one side), and
// the scans of a half group go into one PDF as pictures without a text layer. Ours is the
// worker program given that PDF, as the server recognises a scanned document (start-up,
// model loading, rendering at 200 dpi and reading, a page per usable core), in a Chinese
// knowledge base, the default. The peer is Tesseract's command line as a person who has
// those cores runs it: one single-thread process (OMP_THREAD_LIMIT=1) per usable core, each
// on its share of the pages rendered from the same PDF at 200 dpi (--psm 3 --dpi 200),
// given the languages the pages need: chi_tra+eng, chi_sim+eng, eng, and chi_tra+eng for
// the mixed pages. Run the program pinned to the cores to compare on (taskset -c 0,1
// bench-ocr); both sides then use those cores alone. Ours and the peer run by turns,
// --rounds times each (default 2), and the times are their means.
//
// The character error rate is the edit distance over code points, white space left out,
// divided by the reference length, both texts in NFKC form.
//
// Goal per group: ours reads no worse (CER at or below the peer's), spends no more CPU per
// page, and reads at least as many pages per second as the peer (1.5 times as many on clean
// pages). Also printed: the most memory our worker held at once (the proportional set size
// of its processes together, sampled every 200 ms).
//
// Usage: bench-ocr [--pages N] [--rounds R] [--detail] [--keep DIR] [--only GROUP] [--worker PATH] [--before PATH]
//   --pages N    pages per group, clean and degraded together (default 20)
//   --rounds R   runs of each side per half group, by turns (default 2)
//   --detail     every page's error rate on standard error
//   --keep DIR   works in DIR and leaves the documents, scans, pages and texts there; the
//                printed documents are reused from there by the next run
//   --only GROUP measures one group ("Traditional") or half of one ("Mixed clean")
//   --worker P   our worker program to measure (default: the one built beside this program)
//   --before P   another build's worker measured too, by turns with ours and the peer, on a
//                line of its own ("before"); the goal is judged on ours
//
// Ours also counts the CPU the server spends after the staging file is written saving the
// scanned PDF's page pictures (this build's extraction, run here once a half group): it is
// added to ours' CPU per page and shown on its own ("pics s/p"). A --before worker's line
// does not count it, since its build's extraction is not this one.
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "convert/images.h"
#include "convert/pdf.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "pages.h"

namespace fs = std::filesystem;
using namespace kb;

namespace {

bool detail = false;  // --detail: every page's error rate on standard error
fs::path worker = fs::path(KB_BIN_DIR) / "kb-ocr-worker";  // --worker
fs::path before;                                            // --before: another build's worker

// The resolution the worker renders scanned pages at, and the peer's pages are rendered at.
constexpr int kReadDpi = 200;

double cer(const std::string& reference, const std::string& got) {
  return ocr::test::char_error_rate(core::nfkc(reference), core::nfkc(got));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command to its end; throws with its error output when it fails.
std::string run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  core::ProcessOptions o;
  o.argv = std::move(argv);
  o.env_set = std::move(env);
  o.timeout = std::chrono::minutes(20);
  const core::ProcessResult r = core::run_process(o);
  if (r.exit_code != 0) throw std::runtime_error(o.argv.front() + " failed: " + r.err);
  return r.out;
}

// ---- the documents ------------------------------------------------------------------------

// The manual pages of manpages-zh used, in both scripts, longest first.
const char* const kManualPages[] = {"ssh", "ftp", "systemctl", "mail", "ld", "mirror", "minicom", "mount"};

// A manual page (gzip-compressed roff) as a Word document; false when pandoc cannot read it.
bool manual_to_docx(const fs::path& page, const fs::path& docx, const fs::path& work) {
  const fs::path roff = work / (docx.stem().string() + ".roff");
  std::ofstream(roff, std::ios::binary) << run({"gzip", "-dc", page.string()});
  try {
    run({"pandoc", "-f", "man", "-t", "docx", "-o", docx.string(), roff.string()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  %s left out: %s\n", page.c_str(), e.what());
    return false;
  }
  return true;
}

// The paragraphs of a manual page as plain text (pandoc), those holding Chinese text.
std::vector<std::string> chinese_paragraphs(const fs::path& page, const fs::path& work) {
  const fs::path roff = work / (page.stem().stem().string() + "-plain.roff");
  std::ofstream(roff, std::ios::binary) << run({"gzip", "-dc", page.string()});
  std::vector<std::string> out;
  for (const std::string& p : core::Regex(R"(\n\s*\n)").split(run({"pandoc", "-f", "man", "-t", "plain", "--wrap=none", roff.string()}))) {
    const std::string text = core::trim(p);
    int han = 0;
    for (char32_t c : core::to_u32(text)) han += c >= 0x4E00 && c <= 0x9FFF;
    if (han >= 20) out.push_back(text);
  }
  return out;
}

// Sentences of the pandoc manual: plain prose of 8 to 20 words.
std::vector<std::string> english_sentences(const fs::path& work) {
  const fs::path roff = work / "pandoc-plain.roff";
  std::ofstream(roff, std::ios::binary) << run({"gzip", "-dc", "/usr/share/man/man1/pandoc.1.gz"});
  std::vector<std::string> out;
  const std::string text = run({"pandoc", "-f", "man", "-t", "plain", "--wrap=none", roff.string()});
  for (const auto& m : core::Regex(R"(([A-Z][a-z][^.\n]{30,140}\.))").find_all(text)) {
    const std::string s = m.str(1);
    const size_t words = core::split(s, " ").size();
    if (words >= 8 && words <= 20 && s.find_first_of("`*_<>{}[]|\\") == std::string::npos) out.push_back(s);
  }
  return out;
}

// Mixed pages' source: Traditional paragraphs, each with a product line (model number,
// voltage, current, size) and an English sentence set among its sentences.
std::string mixed_markdown(const std::vector<std::string>& paragraphs, const std::vector<std::string>& english) {
  const char* const series[] = {"ZT", "KB", "MX", "PR", "HV", "SC"};
  std::string md = "---\nlang: zh-TW\n---\n\n";
  std::mt19937 rng(59);
  for (size_t i = 0; i < paragraphs.size() && !english.empty(); ++i) {
    const std::string model = std::string(series[i % 6]) + "-" + std::to_string(100 + rng() % 900);
    const std::string product = "本設備型號為 " + model + ",額定電壓 " + std::to_string(110 + 10 * (rng() % 12)) +
                                "V,電流 " + std::to_string(1 + rng() % 15) + "A,重量 " + std::to_string(2 + rng() % 40) +
                                " kg,尺寸 " + std::to_string(200 + rng() % 600) + " × " +
                                std::to_string(100 + rng() % 400) + " mm。";
    std::string p = paragraphs[i];
    // The English sentence goes after the paragraph's first full stop, the product line first.
    const size_t stop = p.find("。");
    const std::string sentence = english[(i * 7) % english.size()];
    if (stop != std::string::npos) {
      p = p.substr(0, stop + 3) + " " + sentence + " " + p.substr(stop + 3);
    } else {
      p += " " + sentence;
    }
    md += product + p + "\n\n";
  }
  return md;
}

struct Source {
  std::string group;
  fs::path pdf;
};

// Prints every document to PDF with LibreOffice (one run, a profile of its own), unless
// the PDFs are there from an earlier run.
std::vector<Source> printed_documents(const fs::path& work) {
  const fs::path docs = work / "documents";
  const fs::path pdfs = work / "printed";
  fs::create_directories(docs);
  fs::create_directories(pdfs);
  std::vector<std::pair<std::string, fs::path>> made;  // group, Word document
  auto want = [&](const std::string& group, const fs::path& docx) { made.emplace_back(group, docx); };
  if (!fs::exists(docs / "pandoc.docx")) {
    if (!manual_to_docx("/usr/share/man/man1/pandoc.1.gz", docs / "pandoc.docx", work)) {
      throw std::runtime_error("pandoc cannot read its own manual");
    }
  }
  want("English", docs / "pandoc.docx");
  std::vector<std::string> paragraphs;
  for (const char* name : kManualPages) {
    for (const auto& [group, dir] : {std::pair<std::string, std::string>{"Traditional", "zh_TW"}, {"Simplified", "zh_CN"}}) {
      const fs::path page = fs::path("/usr/share/man") / dir / "man1" / (std::string(name) + ".1.gz");
      if (!fs::exists(page)) continue;
      const fs::path docx = docs / (dir + "-" + name + ".docx");
      if (fs::exists(docx) || manual_to_docx(page, docx, work)) want(group, docx);
      if (group == "Traditional" && paragraphs.size() < 400) {
        for (auto& p : chinese_paragraphs(page, work)) paragraphs.push_back(std::move(p));
      }
    }
  }
  if (paragraphs.empty()) {
    throw std::runtime_error("no Traditional manual page found under /usr/share/man/zh_TW (Debian's manpages-zh)");
  }
  const fs::path mixed = docs / "mixed.docx";
  if (!fs::exists(mixed)) {
    const fs::path md = work / "mixed.md";
    std::ofstream(md) << mixed_markdown(paragraphs, english_sentences(work));
    run({"pandoc", "-f", "markdown", "-t", "docx", "-o", mixed.string(), md.string()});
  }
  want("Mixed", mixed);
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (work / "lo-profile").string(),
                                   "--headless", "--convert-to", "pdf", "--outdir", pdfs.string()};
  size_t missing = 0;
  for (const auto& [group, docx] : made) {
    if (!fs::exists(pdfs / (docx.stem().string() + ".pdf"))) {
      argv.push_back(docx.string());
      ++missing;
    }
  }
  if (missing > 0) {
    std::fprintf(stderr, "  printing %zu documents with LibreOffice\n", missing);
    run(argv);
  }
  std::vector<Source> out;
  for (const auto& [group, docx] : made) {
    const fs::path pdf = pdfs / (docx.stem().string() + ".pdf");
    if (fs::exists(pdf)) out.push_back({group, pdf});
  }
  return out;
}

// ---- the scans ----------------------------------------------------------------------------

cv::Mat grey_page(const convert::pdf::Document& doc, int index, int dpi) {
  const convert::pdf::Bitmap b = doc.render_page(index, dpi / 72.0, convert::pdf::PixelFormat::gray);
  return cv::Mat(b.height, b.width, CV_8UC1, const_cast<unsigned char*>(b.data.data()), b.stride).clone();
}

// Dark specks of 1 to 3 pixels, `per_million` of the page's pixels.
cv::Mat speckled(const cv::Mat& grey, int per_million, unsigned seed) {
  cv::Mat out = grey.clone();
  std::mt19937 rng(seed);
  const long n = static_cast<long>(grey.total()) * per_million / 1000000;
  for (long i = 0; i < n; ++i) {
    const cv::Point at(static_cast<int>(rng() % grey.cols), static_cast<int>(rng() % grey.rows));
    cv::circle(out, at, 1 + static_cast<int>(rng() % 2), cv::Scalar(static_cast<int>(rng() % 80)), cv::FILLED);
  }
  return out;
}

// A scanner's dark edge: a band along the left or right side, dark at the side and fading
// over its width (4 % of the page).
cv::Mat dark_edged(const cv::Mat& grey, bool left) {
  cv::Mat out = grey.clone();
  const int band = std::max(4, grey.cols / 25);
  for (int x = 0; x < band; ++x) {
    const int col = left ? x : grey.cols - 1 - x;
    const double keep = static_cast<double>(x) / band;  // 0 at the side
    for (int y = 0; y < grey.rows; ++y) {
      uchar& p = out.at<uchar>(y, col);
      p = static_cast<uchar>(p * keep + 30 * (1 - keep));
    }
  }
  return out;
}

cv::Mat turned(const cv::Mat& grey, double degrees) {
  const cv::Point2f middle(grey.cols / 2.0f, grey.rows / 2.0f);
  cv::Mat out;
  cv::warpAffine(grey, out, cv::getRotationMatrix2D(middle, degrees, 1.0), grey.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(255));
  return out;
}

struct Page {
  std::string group, variant, ref;
  int dpi = 200;
  cv::Mat scan;  // grey, at dpi; released once in its PDF
  fs::path png;  // rendered back from the scanned PDF at kReadDpi, for the peer
  fs::path pdf;  // the scanned PDF of its half group
};

// The i-th page of a group: clean at 200 or 300 dpi, or degraded at 150 or 300 dpi with
// speckle, a little blur, a skew of 1 to 3 degrees either way and a dark edge.
void scan(Page& p, const convert::pdf::Document& doc, int index, size_t i, bool clean) {
  if (clean) {
    p.dpi = i % 2 == 0 ? 200 : 300;
    p.scan = grey_page(doc, index, p.dpi);
    p.variant = "clean " + std::to_string(p.dpi) + " dpi";
    return;
  }
  p.dpi = i % 2 == 0 ? 150 : 300;
  cv::Mat g = grey_page(doc, index, p.dpi);
  const double skew = (1.0 + static_cast<double>(i % 3)) * (i % 4 < 2 ? 1 : -1);
  cv::GaussianBlur(g, g, cv::Size(0, 0), 0.6 * p.dpi / 200.0);
  g = turned(g, skew);
  g = speckled(g, 300, static_cast<unsigned>(i + 1));
  g = dark_edged(g, i % 2 == 0);
  p.scan = g;
  char v[80];
  std::snprintf(v, sizeof v, "%d dpi, skew %+.0f, speckle, blur, dark edge", p.dpi, skew);
  p.variant = v;
}

// ---- the runs -----------------------------------------------------------------------------

// CPU seconds (user and system) of the ended children of this process so far.
double children_cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The proportional set size, in MB, of this process's descendants whose name is `comm`.
double descendants_pss_mb(const std::string& comm) {
  std::map<int, std::pair<int, std::string>> procs;  // pid: parent, name
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    procs[pid] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  ::closedir(dir);
  const int self = ::getpid();
  double kb = 0;
  for (const auto& [pid, info] : procs) {
    if (info.second != comm) continue;
    int up = info.first;
    while (up > 1 && up != self) up = procs.count(up) ? procs[up].first : 0;
    if (up != self) continue;
    const std::string rollup = read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    const size_t at = rollup.find("\nPss:");
    if (at != std::string::npos) kb += std::atof(rollup.c_str() + at + 5);
  }
  return kb / 1024.0;
}

struct Result {
  double cer = 0, seconds = 0, cpu = 0, peak_mb = 0;
  bool ok = true;
};

void score(Result& r, const std::vector<const Page*>& pages, const std::vector<std::string>& texts, const char* name) {
  r.cer = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const double c = cer(pages[i]->ref, i < texts.size() ? texts[i] : "");
    if (detail) std::fprintf(stderr, "    %s %s (%s): CER %.4f\n", name, pages[i]->png.filename().c_str(), pages[i]->variant.c_str(), c);
    r.cer += c;
  }
  r.cer /= static_cast<double>(pages.size());
}

// CPU seconds this thread has spent so far.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The CPU the server spends, once the staging file of a scanned PDF is written, saving its
// page pictures beside the wiki (the same extraction, in this process).
double picture_saving_cpu(const fs::path& pdf, const fs::path& work) {
  const fs::path out = work / "pictures";
  std::error_code ec;
  fs::remove_all(out, ec);
  const double cpu0 = thread_cpu_seconds();
  convert::extract_images(pdf, out);
  const double cpu = thread_cpu_seconds() - cpu0;
  fs::remove_all(out, ec);
  return cpu;
}

// A worker program (ours, or --before's) on the scanned PDF of a half group, in a Chinese
// knowledge base.
Result run_ours(const std::vector<const Page*>& pages, const fs::path& work, const fs::path& program = worker) {
  Result r;
  fs::create_directories(work / "worker-tmp");
  core::ProcessOptions o;
  o.argv = {program.string(), pages.front()->pdf.string()};
  o.env_set = {{"KB_MODEL_DIR", (work / "Model").string()},
               {"KB_CONFIG_DIR", (work / "Config").string()},
               {"KB_OCR_MAX_PAGES", "0"},
               {"KB_LANG", "zh"},
               {"TMPDIR", (work / "worker-tmp").string()}};
  o.timeout = std::chrono::minutes(60);
  o.cancelled = [&r] {
    r.peak_mb = std::max(r.peak_mb, descendants_pss_mb("kb-ocr-worker"));
    return false;
  };
  const double cpu0 = children_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const core::ProcessResult res = core::run_process(o);
  r.seconds = seconds_since(t0);
  r.cpu = children_cpu_seconds() - cpu0;
  if (res.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %s\n", program.c_str(), res.exit_code, res.err.c_str());
    r.ok = false;
    return r;
  }
  // One "## 第 N 頁（OCR）" block per page; nothing stands before the first.
  std::vector<std::string> texts = core::Regex(R"re(## 第 \d+ 頁（OCR）\n)re").split(res.out);
  if (!texts.empty()) texts.erase(texts.begin());
  score(r, pages, texts, "ours");
  return r;
}

// Tesseract as one single-thread process per core, each on its share of the page list.
Result run_peer(const std::vector<const Page*>& pages, const std::string& lang, const fs::path& work, size_t processes) {
  Result r;
  std::vector<std::vector<size_t>> shares(processes);
  for (size_t i = 0; i < pages.size(); ++i) shares[i % processes].push_back(i);
  std::vector<core::ProcessResult> results(processes);
  std::vector<std::string> failures(processes);
  const double cpu0 = children_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  for (size_t k = 0; k < processes; ++k) {
    if (shares[k].empty()) continue;
    runs.emplace_back([&, k] {
      const fs::path list_file = work / ("pages-" + std::to_string(k) + ".txt");
      std::ofstream list(list_file);
      for (size_t i : shares[k]) list << pages[i]->png.string() << "\n";
      list.close();
      core::ProcessOptions o;
      o.argv = {"tesseract", list_file.string(), "stdout", "-l", lang, "--psm", "3", "--dpi", std::to_string(kReadDpi)};
      o.timeout = std::chrono::minutes(60);
      o.env_set["OMP_THREAD_LIMIT"] = "1";
      try {
        results[k] = core::run_process(o);
        if (results[k].exit_code != 0) failures[k] = results[k].err;
      } catch (const std::exception& e) {
        failures[k] = e.what();
      }
    });
  }
  for (auto& t : runs) t.join();
  r.seconds = seconds_since(t0);
  r.cpu = children_cpu_seconds() - cpu0;
  std::vector<std::string> texts(pages.size());
  for (size_t k = 0; k < processes; ++k) {
    if (!failures[k].empty()) {
      std::fprintf(stderr, "tesseract failed: %s\n", failures[k].c_str());
      r.ok = false;
      return r;
    }
    const auto parts = core::split(results[k].out, "\f");  // every page ends with a form feed
    for (size_t j = 0; j < shares[k].size(); ++j) texts[shares[k][j]] = j < parts.size() ? parts[j] : "";
  }
  score(r, pages, texts, "tesseract");
  return r;
}

// Means of the rounds' times, CPU and error rates; the largest memory; failed when any did.
Result mean_of(const std::vector<Result>& runs) {
  Result m;
  for (const Result& r : runs) {
    m.ok = m.ok && r.ok;
    m.cer += r.cer;
    m.seconds += r.seconds;
    m.cpu += r.cpu;
    m.peak_mb = std::max(m.peak_mb, r.peak_mb);
  }
  const auto n = static_cast<double>(std::max<size_t>(1, runs.size()));
  m.cer /= n;
  m.seconds /= n;
  m.cpu /= n;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int per_group = 20;
  int rounds = 2;
  fs::path keep;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pages" && i + 1 < argc) {
      per_group = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--detail") {
      detail = true;
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--worker" && i + 1 < argc) {
      worker = argv[++i];
    } else if (a == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench-ocr [--pages N] [--rounds R] [--detail] [--keep DIR] [--only GROUP] [--worker PATH] [--before PATH]\n");
      return 2;
    }
  }
  const fs::path work = keep.empty() ? fs::temp_directory_path() / ("bench-ocr-" + std::to_string(::getpid())) : keep;
  fs::create_directories(work);
  const size_t cores = core::usable_cores();

  std::vector<Source> sources;
  try {
    sources = printed_documents(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-ocr: %s\n", e.what());
    return 1;
  }

  // A group's pages: those of its documents, in order, whose text layer holds 300
  // characters or more (a page of prose, not a title or the end of a section).
  const std::vector<std::string> groups = {"Traditional", "Simplified", "English", "Mixed"};
  std::vector<Page> pages;
  for (const auto& g : groups) {
    std::vector<std::pair<const Source*, int>> chosen;
    for (const Source& s : sources) {
      if (s.group != g) continue;
      const auto doc = convert::pdf::Document::open(s.pdf);
      for (int k = 0; k < doc.page_count() && chosen.size() < static_cast<size_t>(per_group); ++k) {
        if (core::cp_length(core::trim(doc.page_text_and_lines(k).text)) >= 300) chosen.emplace_back(&s, k);
      }
    }
    if (chosen.size() < static_cast<size_t>(per_group)) {
      std::fprintf(stderr, "bench-ocr: only %zu pages of %s text found\n", chosen.size(), g.c_str());
      return 1;
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
      const auto doc = convert::pdf::Document::open(chosen[i].first->pdf);
      Page p;
      p.group = g;
      p.ref = core::trim(doc.page_text_and_lines(chosen[i].second).text);
      scan(p, doc, chosen[i].second, i, i < chosen.size() / 2);
      pages.push_back(std::move(p));
    }
  }
  // Each half group becomes one scanned PDF, and the peer's pages are rendered from it, so
  // both read the very pixels the worker renders.
  for (const auto& g : groups) {
    for (const bool clean : {true, false}) {
      std::vector<Page*> half;
      for (auto& p : pages) {
        if (p.group == g && (p.variant.rfind("clean", 0) == 0) == clean) half.push_back(&p);
      }
      const fs::path pdf = work / (g + (clean ? "-clean" : "-degraded") + ".pdf");
      std::vector<cv::Mat> scans;
      std::vector<double> dpis;
      for (Page* p : half) {
        cv::Mat bgr;
        cv::cvtColor(p->scan, bgr, cv::COLOR_GRAY2BGR);
        scans.push_back(bgr);
        dpis.push_back(p->dpi);
      }
      ocr::test::write_scanned_pdf(pdf, scans, dpis);
      scans.clear();
      const auto doc = convert::pdf::Document::open(pdf);
      for (size_t k = 0; k < half.size(); ++k) {
        Page& p = *half[k];
        const size_t i = static_cast<size_t>(&p - pages.data());
        p.pdf = pdf;
        p.png = work / ("page" + std::to_string(i) + ".png");
        convert::pdf::write_png(doc.render_page(static_cast<int>(k), kReadDpi / 72.0), p.png);
        if (!keep.empty()) std::ofstream(work / ("page" + std::to_string(i) + ".txt")) << p.ref;
        p.scan.release();
      }
    }
  }
  // Made afresh: a folder kept from an earlier run (--keep) holds its links already.
  std::error_code model_ec;
  fs::remove_all(work / "Model", model_ec);
  ocr::test::make_model_dir(work / "Model" / "ocr" / "models", {"small"});
  auto peer_lang = [](const std::string& group) -> std::string {
    if (group == "Simplified") return "chi_sim+eng";
    if (group == "English") return "eng";
    return "chi_tra+eng";
  };

  std::printf("bench-ocr: %d pages per group (half clean at 200/300 dpi, half degraded at 150/300 dpi with\n"
              "speckle, blur, 1-3 degrees of skew and a dark edge), scanned from the pandoc manual, manpages-zh\n"
              "(Traditional, Simplified) and mixed pages printed by LibreOffice; reference: the printed text layer.\n"
              "ours: kb-ocr-worker on each half group's scanned PDF, Chinese knowledge base, on %zu cores, and the\n"
              "      page pictures saved from that PDF after it (CPU counted, also shown alone as pics s/p);\n"
              "peer: %zu single-thread tesseract processes (--psm 3 --dpi 200) on the same cores, given\n"
              "      chi_tra+eng, chi_sim+eng, eng, chi_tra+eng; %d rounds each, by turns, means shown.\n"
              "goal: CER <= peer's, CPU s/page <= peer's, pages/s >= 1.0 x peer's (1.5 x on clean pages)\n\n",
              per_group, cores, cores, rounds);
  std::printf("%-20s %9s %9s %8s %8s %7s %8s %8s %8s %8s  %s\n", "group", "ours CER", "peer CER", "ours p/s",
              "peer p/s", "speed x", "ours s/p", "pics s/p", "peer s/p", "ours MB", "goal");
  std::fflush(stdout);
  bool all_met = true;
  for (const auto& g : groups) {
    for (const bool clean : {true, false}) {
      const std::string name = g + (clean ? " clean" : " degraded");
      std::vector<const Page*> sel;
      for (const auto& p : pages) {
        if (p.group == g && (p.variant.rfind("clean", 0) == 0) == clean) sel.push_back(&p);
      }
      if (sel.empty() || (!only.empty() && only != g && only != name)) continue;
      std::fprintf(stderr, "  %s: %zu pages\n", name.c_str(), sel.size());
      std::vector<Result> ours_runs, peer_runs, before_runs;
      for (int k = 0; k < rounds; ++k) {
        ours_runs.push_back(run_ours(sel, work));
        if (!before.empty()) before_runs.push_back(run_ours(sel, work, before));
        peer_runs.push_back(run_peer(sel, peer_lang(g), work, cores));
        std::fprintf(stderr, "    round %d: ours %.1f s, %speer %.1f s\n", k + 1, ours_runs.back().seconds,
                     before.empty() ? "" : ("before " + std::to_string(before_runs.back().seconds) + " s, ").c_str(),
                     peer_runs.back().seconds);
      }
      Result ours = mean_of(ours_runs);
      const Result peer = mean_of(peer_runs);
      const double n = static_cast<double>(sel.size());
      const double pictures = picture_saving_cpu(sel.front()->pdf, work);
      ours.cpu += pictures;
      auto pps = [&](const Result& r) { return r.ok && r.seconds > 0 ? n / r.seconds : 0.0; };
      const double speed = pps(peer) > 0 ? pps(ours) / pps(peer) : 0.0;
      const bool met = ours.ok && peer.ok && ours.cer <= peer.cer + 1e-9 && ours.cpu <= peer.cpu &&
                       speed >= (clean ? 1.5 : 1.0);
      all_met = all_met && met;
      std::printf("%-20s %9.4f %9.4f %8.2f %8.2f %7.2f %8.2f %8.2f %8.2f %8.0f  %s\n", name.c_str(),
                  ours.ok ? ours.cer : 1.0, peer.ok ? peer.cer : 1.0, pps(ours), pps(peer), speed, ours.cpu / n,
                  pictures / n, peer.cpu / n, ours.peak_mb, met ? "met" : "NOT");
      if (!before.empty()) {
        const Result was = mean_of(before_runs);
        const double was_speed = pps(peer) > 0 ? pps(was) / pps(peer) : 0.0;
        std::printf("%-20s %9.4f %9s %8.2f %8s %7.2f %8.2f %8s %8s %8.0f\n", "  before", was.ok ? was.cer : 1.0, "",
                    pps(was), "", was_speed, was.cpu / n, "", "", was.peak_mb);
      }
      std::fflush(stdout);
    }
  }
  std::printf("\ngoal %s on every group (%zu cores)\n", all_met ? "met" : "NOT met", cores);
  if (keep.empty()) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
