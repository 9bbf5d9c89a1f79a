// Our recognition engine against Tesseract alone, on the same scanned pages, in one run.
//
// Pages are drawn with pango from quoted texts: by default those of this program's own
// sources (its messages and prompts under src/, its skill files under data/skills), or of
// the file given with --texts. The Chinese texts become
// as Traditional pages, the same texts turned Simplified with OpenCC's t2s table, their
// English counterparts, and mixed pages holding both on each line. Every group has its
// pages clean and degraded (each degraded page one of: scaled to 60 %, rotated 2 degrees,
// blurred, noise, JPEG quality 25); every other page is dense (32 lines), the rest hold
// 10 lines. Pages go into a PDF as pictures without a text layer and are rendered back at
// the worker's 200 dpi.
//
// Both are timed per group, model loading included. Ours is the worker program given the
// group's pages as one scanned PDF, as a scanned document is recognised (start-up, model
// loading, rendering at 200 dpi and reading, several pages at once); Tesseract is its own
// command line on the group's page list (`--psm 3 --dpi 200`, at most 4 threads), as a person
// runs it, told the pages' resolution as our worker is. Also printed: our engine in this
// process reading one page after the other (a single page's speed), and Tesseract as several
// processes side by side, one thread each, on shares of the list (what a person who
// parallelises it gets).
//
// Languages: both are given those of a knowledge base in Traditional Chinese, `chi_tra`
// (--lang to change): what a person would pass to Tesseract for such a collection, whose
// scans are mostly Traditional with English words and digits among them, which the
// chi_tra model reads too (adding `eng` lets the English model take over Chinese lines).
// Ours adds the Simplified model by itself (see ocr/engine.h): a page's widest lines are read
// with it before the page is recognised, the page is read in the script they tell, and in
// both only where they leave it open; once most pages of a document were Simplified, its next
// pages are laid out in Simplified first. Every reader is told the pages' 200 dpi (tesseract
// with --dpi, since the page files say 72; our worker knows its rendering's). The Simplified
// pages show what each does with a document printed in the other script. The character error rate is the edit distance
// over code points, white space left out, divided by the reference length, both texts in
// NFKC form: source texts write ASCII commas and colons inside Chinese text where
// print uses full-width ones, and the width of a punctuation mark is not what is measured.
//
// Tesseract's languages are those each group's pages need (chi_tra, chi_sim, eng, and
// chi_tra+eng for the mixed pages) unless --lang names others for all. Our worker's CPU
// share is printed beside its speed: its CPU time over its wall time and the usable cores.
//
// Goal: on every group a character error rate no worse than that of four single-thread
// Tesseract processes side by side (OMP_THREAD_LIMIT=1) on the same pages, and at least 1.5
// times their pages per second. Prints both, the ratio, and whether the goal is met
// ("met" / "NOT") per group and over all.
//
// Usage: bench-ocr [--pages N] [--texts PATH] [--lang chi_tra] [--detail] [--keep DIR]
//                  [--only GROUP] [--also RECOGNISER]...
//   --pages N          pages per group, clean and degraded together (default 20)
//   --detail           every page's error rate (and our time) on standard error
//   --keep DIR         draws the pages into DIR and leaves them there, with their texts
//                      (pageN.txt) and groups (index.tsv)
//   --only GROUP       measures one group ("Traditional") or half of one ("Mixed clean")
//   --also RECOGNISER  also prints the error rate of another of our recognisers
//                      ("tesseract-lines", "ppocr") on the same pages
#include <sys/resource.h>
#include <unistd.h>

#include <opencc/opencc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "convert/pdf.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "ocr/engine.h"
#include "ocr/polygon.h"
#include "pages.h"

namespace fs = std::filesystem;
using namespace kb;

namespace {

double cer(const std::string& reference, const std::string& got) {
  return ocr::test::char_error_rate(core::nfkc(reference), core::nfkc(got));
}

bool detail = false;  // --detail: every page's error rate on standard error

// The resolution the pages are scanned and rendered at, and that every reader is told.
constexpr int kScanDpi = 200;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool has_han(const std::string& s) {
  for (char32_t c : core::to_u32(s)) {
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// Quoted texts: Chinese ones, and English ones that stand paired with a Chinese one
// ("中文" / "English", "中文", "English", or table cells side by side).
struct QuotedTexts {
  std::vector<std::string> chinese, english;
  std::vector<std::pair<std::string, std::string>> pairs;
};

QuotedTexts quoted_texts(const std::vector<fs::path>& files) {
  std::stringstream ss;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    ss << in.rdbuf() << "\n";
  }
  QuotedTexts out;
  std::map<std::string, bool> seen;
  const std::string text = ss.str();
  // "zh" / "en" and | "zh" | "en" |
  for (const auto& m : core::Regex(R"re("([^"\n]{2,120})"\s*(?:/|\||,)\s*"([^"\n]{2,160})")re").find_all(text)) {
    const std::string zh = m.str(1), en = m.str(2);
    if (!has_han(zh) || has_han(en)) continue;
    if (seen[zh + en]) continue;
    seen[zh + en] = true;
    out.pairs.emplace_back(zh, en);
    out.english.push_back(en);
  }
  for (const auto& m : core::Regex(R"re("([^"\n]{2,160})")re").find_all(text)) {
    const std::string zh = m.str(1);
    if (!has_han(zh) || seen[zh]) continue;
    seen[zh] = true;
    out.chinese.push_back(zh);
  }
  return out;
}

// Cuts texts into lines of at most `width` code points (breaking English at blanks).
std::vector<std::string> wrap(const std::vector<std::string>& texts, size_t width, bool words) {
  std::vector<std::string> lines;
  for (const auto& t : texts) {
    std::string rest = core::trim(t);
    while (!rest.empty()) {
      if (core::cp_length(rest) <= width) {
        lines.push_back(rest);
        break;
      }
      size_t cut = width;
      if (words) {
        const std::u32string u = core::to_u32(rest);
        size_t b = u.rfind(U' ', width);
        if (b != std::u32string::npos && b > width / 2) cut = b;
      }
      lines.push_back(core::trim(core::cp_slice(rest, 0, cut)));
      rest = core::trim(core::cp_slice(rest, cut));
    }
  }
  return lines;
}

struct Page {
  std::string group, variant, ref;
  cv::Mat image;
  fs::path png;
  fs::path pdf;  // the scanned PDF of its half group, whose page it is
};

struct Result {
  double cer = 0, seconds = 0;
  bool ok = true;
};

Result run_ours(const std::vector<const Page*>& pages, const ocr::EngineParams& params,
                const ocr::EngineOptions& options) {
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  ocr::Engine engine(params, options);
  for (const Page* p : pages) {
    const auto p0 = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    // Told the pages' resolution, as the worker tells it.
    for (const auto& l : engine.run_file(p->png, nullptr, kScanDpi)) lines.push_back(l.text);
    const double c = cer(p->ref, core::join(lines, "\n"));
    if (detail) std::fprintf(stderr, "    ours %s %s: CER %.4f, %.2f s\n", p->png.filename().c_str(), p->variant.c_str(), c, seconds_since(p0));
    r.cer += c;
  }
  r.seconds = seconds_since(t0);
  r.cer /= static_cast<double>(pages.size());
  return r;
}

// Per page, the text of tesseract's output for a page list: every page ends with a form
// feed.
std::vector<std::string> tesseract_pages(const std::string& out) { return core::split(out, "\f"); }

// Runs a program that reads the pages and scores its output, cut into one text per page by
// `per_page`; `name` labels its messages.
Result run_and_score(const char* name, const core::ProcessOptions& o, const std::vector<const Page*>& pages,
                     const std::function<std::vector<std::string>(const std::string&)>& per_page) {
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  core::ProcessResult res;
  try {
    res = core::run_process(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s could not be started: %s\n", name, e.what());
    r.ok = false;
    return r;
  }
  r.seconds = seconds_since(t0);
  if (res.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %s\n", name, res.exit_code, res.err.c_str());
    r.ok = false;
    return r;
  }
  const std::vector<std::string> texts = per_page(res.out);
  for (size_t i = 0; i < pages.size(); ++i) {
    const double c = cer(pages[i]->ref, i < texts.size() ? texts[i] : "");
    if (detail) {
      std::fprintf(stderr, "    %s %s %s: CER %.4f\n", name, pages[i]->png.filename().c_str(), pages[i]->variant.c_str(), c);
    }
    r.cer += c;
  }
  r.cer /= static_cast<double>(pages.size());
  return r;
}

Result run_tesseract(const std::vector<const Page*>& pages, const std::string& lang, const fs::path& work) {
  std::string list;
  for (const Page* p : pages) list += p->png.string() + "\n";
  const fs::path list_file = work / "pages.txt";
  std::ofstream(list_file) << list;
  core::ProcessOptions o;
  o.argv = {"tesseract", list_file.string(), "stdout", "-l", lang, "--psm", "3", "--dpi", std::to_string(kScanDpi)};
  o.timeout = std::chrono::minutes(60);
  o.env_set["OMP_THREAD_LIMIT"] = "4";
  return run_and_score("tesseract", o, pages, tesseract_pages);
}

// CPU seconds (user and system) of the ended children of this process so far.
double children_cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Our worker program on the PDF of a half group's pages (all of them, in order), the way a
// scanned document is recognised: start-up, model loading, rendering and reading (several
// pages at once) all counted.
Result run_worker(const std::vector<const Page*>& pages, const fs::path& work, const std::string& kb_lang,
                  double* cpu_seconds) {
  fs::create_directories(work / "worker-tmp");
  core::ProcessOptions o;
  o.argv = {(fs::path(KB_BIN_DIR) / "kb-ocr-worker").string(), pages.front()->pdf.string()};
  o.env_set = {{"KB_MODEL_DIR", (work / "Model").string()},
               {"KB_CONFIG_DIR", (work / "Config").string()},
               {"KB_OCR_MAX_PAGES", "0"},
               {"KB_LANG", kb_lang},
               {"TMPDIR", (work / "worker-tmp").string()}};
  o.timeout = std::chrono::minutes(60);
  const double cpu_before = children_cpu_seconds();
  Result r = run_and_score("kb-ocr-worker", o, pages, [](const std::string& out) {
    // One "## 第 N 頁（OCR）" block per page; nothing stands before the first.
    std::vector<std::string> texts = core::Regex(R"re(## 第 \d+ 頁（OCR）\n)re").split(out);
    if (!texts.empty()) texts.erase(texts.begin());
    return texts;
  });
  if (cpu_seconds) *cpu_seconds = children_cpu_seconds() - cpu_before;
  return r;
}

// Tesseract as `processes` programs side by side, each on its share of the page list with
// one thread (more would only contend for the same cores).
Result run_tesseract_side_by_side(const std::vector<const Page*>& pages, const std::string& lang, const fs::path& work,
                                  int processes) {
  Result r;
  std::vector<std::vector<size_t>> shares(static_cast<size_t>(processes));
  for (size_t i = 0; i < pages.size(); ++i) shares[i % shares.size()].push_back(i);
  std::vector<core::ProcessResult> results(shares.size());
  std::vector<std::string> failures(shares.size());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  for (size_t k = 0; k < shares.size(); ++k) {
    runs.emplace_back([&, k] {
      const fs::path list_file = work / ("pages-" + std::to_string(k) + ".txt");
      std::ofstream list(list_file);
      for (size_t i : shares[k]) list << pages[i]->png.string() << "\n";
      list.close();
      core::ProcessOptions o;
      o.argv = {"tesseract", list_file.string(), "stdout", "-l", lang, "--psm", "3", "--dpi",
                std::to_string(kScanDpi)};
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
  for (size_t k = 0; k < shares.size(); ++k) {
    if (!failures[k].empty()) {
      std::fprintf(stderr, "tesseract failed: %s\n", failures[k].c_str());
      r.ok = false;
      return r;
    }
    const auto parts = tesseract_pages(results[k].out);
    for (size_t j = 0; j < shares[k].size(); ++j) r.cer += cer(pages[shares[k][j]]->ref, j < parts.size() ? parts[j] : "");
  }
  r.cer /= static_cast<double>(pages.size());
  return r;
}

// This program's own texts: its sources and skill files, in a stable order.
std::vector<fs::path> own_text_files() {
  const fs::path src = KB_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const char* dir : {"src", "data/skills"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(src / dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".md")) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  int per_group = 20;
  std::vector<fs::path> sources = own_text_files();
  std::string lang;  // empty: each group's own
  std::vector<std::string> also;
  fs::path keep;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pages" && i + 1 < argc) {
      per_group = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--texts" && i + 1 < argc) {
      sources = {argv[++i]};
    } else if (a == "--lang" && i + 1 < argc) {
      lang = argv[++i];
    } else if (a == "--detail") {
      detail = true;
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--also" && i + 1 < argc) {
      also.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench-ocr [--pages N] [--texts PATH] [--lang LANGS] [--detail] [--keep DIR] "
                   "[--only GROUP] [--also RECOGNISER]...\n");
      return 2;
    }
  }
  const fs::path work = keep.empty() ? fs::temp_directory_path() / ("bench-ocr-" + std::to_string(::getpid())) : keep;
  fs::create_directories(work);

  QuotedTexts texts = quoted_texts(sources);
  opencc_t t2s = opencc_open("t2s.json");
  if (t2s == reinterpret_cast<opencc_t>(-1)) {
    std::fprintf(stderr, "OpenCC's t2s table cannot be opened\n");
    return 1;
  }
  auto to_simplified = [&](const std::string& s) {
    char* out = opencc_convert_utf8(t2s, s.c_str(), s.size());
    std::string r = out ? out : s;
    if (out) opencc_convert_utf8_free(out);
    return r;
  };
  std::map<std::string, std::vector<std::string>> lines;
  lines["Traditional"] = wrap(texts.chinese, 30, false);
  for (const auto& l : lines["Traditional"]) lines["Simplified"].push_back(to_simplified(l));
  lines["English"] = wrap(texts.english, 60, true);
  std::vector<std::string> mixed;
  for (const auto& [zh, en] : texts.pairs) mixed.push_back(zh + " " + en);
  lines["Mixed"] = wrap(mixed, 40, true);
  const std::vector<std::string> groups = {"Traditional", "Simplified", "English", "Mixed"};

  // Pages: clean and degraded halves, every other page dense.
  std::vector<Page> pages;
  const char* degradations[] = {"scaled 60%", "rotated 2deg", "blurred", "noise", "jpeg q25"};
  for (const auto& g : groups) {
    const auto& pool = lines[g];
    if (pool.empty()) {
      std::fprintf(stderr, "no %s text found in the texts read\n", g.c_str());
      return 1;
    }
    size_t next = 0;
    for (int i = 0; i < per_group; ++i) {
      const size_t count = i % 2 == 0 ? 32 : 10;
      std::vector<std::string> page_lines;
      for (size_t k = 0; k < count; ++k) page_lines.push_back(pool[next++ % pool.size()]);
      const cv::Mat clean = ocr::test::draw_lines(page_lines, 33, g == "Simplified" ? "Noto Sans CJK SC" : "Noto Sans CJK TC", 1654);
      Page p{g, "clean", core::join(page_lines, "\n"), clean, {}, {}};
      if (i >= per_group / 2) {
        const int d = (i - per_group / 2) % 5;
        p.variant = degradations[d];
        switch (d) {
          case 0: p.image = ocr::test::scaled(clean, 0.6); break;
          case 1: p.image = ocr::test::rotated(clean, 2.0); break;
          case 2: p.image = ocr::test::blurred(clean, 1.2); break;
          case 3: p.image = ocr::test::noisy(clean, 25.0); break;
          default: p.image = ocr::test::jpeg(clean, 25); break;
        }
      }
      pages.push_back(std::move(p));
    }
  }
  opencc_close(t2s);
  // Each half group becomes one scanned PDF, and its pages are rendered from it, so the
  // worker given the PDF reads the very pixels the others read from the page files.
  if (!keep.empty()) std::ofstream(work / "index.tsv", std::ios::trunc);
  for (const auto& g : groups) {
    for (const bool clean : {true, false}) {
      std::vector<Page*> half;
      for (auto& p : pages) {
        if (p.group == g && (p.variant == "clean") == clean) half.push_back(&p);
      }
      if (half.empty()) continue;
      const fs::path pdf = work / (g + (clean ? "-clean" : "-degraded") + ".pdf");
      std::vector<cv::Mat> drawn;
      for (Page* p : half) drawn.push_back(p->image);
      ocr::test::write_scanned_pdf(pdf, drawn, kScanDpi);
      drawn.clear();
      auto doc = convert::pdf::Document::open(pdf);
      for (size_t k = 0; k < half.size(); ++k) {
        Page& p = *half[k];
        const size_t i = static_cast<size_t>(&p - pages.data());
        p.pdf = pdf;
        p.png = work / ("page" + std::to_string(i) + ".png");
        convert::pdf::write_png(doc.render_page(static_cast<int>(k), kScanDpi / 72.0), p.png);
        if (!keep.empty()) {
          std::ofstream(work / ("page" + std::to_string(i) + ".txt")) << p.ref;
          std::ofstream(work / "index.tsv", std::ios::app) << i << '\t' << p.group << '\t' << p.variant << '\n';
        }
        p.image.release();
      }
    }
  }

  ocr::install();
  ocr::EngineParams params;
  params.models_dir = work / "models";
  params.languages = lang;
  ocr::test::make_model_dir(params.models_dir, {"small"});
  ocr::test::make_model_dir(work / "Model" / "ocr" / "models", {"small"});
  // The peer as a person who parallelises it runs it: four single-thread processes.
  const int side_by_side = 4;
  const double kSpeedGoal = 1.5;
  auto lang_of = [&](const std::string& group) -> std::string {
    if (!lang.empty()) return lang;
    if (group == "Simplified") return "chi_sim";
    if (group == "English") return "eng";
    if (group == "Mixed") return "chi_tra+eng";
    return "chi_tra";
  };

  std::printf("bench-ocr: %d pages per group (half clean, half degraded; every other page 32 lines), 200 dpi,\n"
              "languages %s for tesseract and the one-page column, the worker's own for ours (a Traditional\n"
              "Chinese knowledge base, an English one for the English pages); ours also reads a sample of\n"
              "lines with the other Chinese script's model before a page is read, and reads the page in\n"
              "the script it is printed in (in both where the sample leaves it open).\n"
              "ours:   each group as ONE scanned PDF through kb-ocr-worker, which reads a page per usable core (at most 8)\n"
              "        (start-up, model loading, rendering and reading counted);\n"
              "tess:   tesseract's own command line on the group's page list (--psm 3 --dpi 200, at most 4 threads);\n"
              "1-page: our engine in this process, one page after the other (model loading counted);\n"
              "tess x%d: %d tesseract processes side by side, one thread each (OMP_THREAD_LIMIT=1), on shares of\n"
              "        the list; cpu: our worker's CPU time / (wall time x %zu usable cores); cpu s/p and\n"
              "        tess s/p: CPU seconds a page of our worker and of the four processes.\n"
              "goal: per group, ours CER <= tess x%d CER and ours p/s >= %.1f x tess x%d p/s\n\n",
              per_group, lang.empty() ? "each group's own (chi_tra, chi_sim, eng, chi_tra+eng)" : lang.c_str(),
              side_by_side, side_by_side, core::usable_cores(), side_by_side, kSpeedGoal, side_by_side);
  std::fflush(stdout);
  const std::string side_name = "tess x" + std::to_string(side_by_side);
  std::printf("%-22s %9s %9s %9s %9s %8s %5s %7s %7s  %-5s %10s %9s %9s %9s %8s", "group", "ours CER",
              (side_name + " CER").c_str(), "ours p/s", (side_name + " p/s").c_str(), "speed x", "cpu", "cpu s/p",
              "tess s/p", "goal", "1-page CER", "1-page p/s", "tess CER", "tess p/s", "x");
  for (const auto& a : also) std::printf(" %16s", (a + " CER").c_str());
  std::printf("\n");
  bool all_met = true;
  for (const auto& g : groups) {
    for (const std::string variant : {"clean", "degraded"}) {
      std::vector<const Page*> sel;
      for (const auto& p : pages) {
        if (p.group == g && ((p.variant == "clean") == (variant == "clean"))) sel.push_back(&p);
      }
      if (sel.empty() || (!only.empty() && only != g && only != g + " " + variant)) continue;
      std::fprintf(stderr, "  %s %s: %zu pages\n", g.c_str(), variant.c_str(), sel.size());
      double cpu_seconds = 0;
      // Our worker reads in the knowledge base's languages: English for the English pages.
      const Result ours = run_worker(sel, work, g == "English" ? "en" : "zh", &cpu_seconds);
      std::fprintf(stderr, "    ours (worker) %.1f s\n", ours.seconds);
      const Result tess = run_tesseract(sel, lang_of(g), work);
      std::fprintf(stderr, "    tesseract %.1f s\n", tess.seconds);
      params.languages = lang_of(g);
      const Result one = run_ours(sel, params, {});
      std::fprintf(stderr, "    ours (one page at a time) %.1f s\n", one.seconds);
      const double side_cpu_before = children_cpu_seconds();
      const Result side = run_tesseract_side_by_side(sel, lang_of(g), work, side_by_side);
      const double side_cpu = children_cpu_seconds() - side_cpu_before;
      std::fprintf(stderr, "    tesseract x%d %.1f s\n", side_by_side, side.seconds);
      const double n = static_cast<double>(sel.size());
      auto pps = [&](const Result& r) { return r.ok && r.seconds > 0 ? n / r.seconds : 0.0; };
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      const bool met = ours.ok && side.ok && ours.cer <= side.cer + 1e-9 && pps(ours) >= kSpeedGoal * pps(side);
      all_met = all_met && met;
      const double cpu_share =
          ours.seconds > 0 ? cpu_seconds / (ours.seconds * static_cast<double>(core::usable_cores())) : 0.0;
      std::printf("%-22s %9.4f %13.4f %9.2f %13.2f %8.2f %4.0f%% %7.2f %8.2f  %-5s %10.4f %10.2f %9.4f %9.2f %8.2f",
                  (g + " " + variant).c_str(), ours.ok ? ours.cer : 1.0, side.ok ? side.cer : 1.0, pps(ours), pps(side),
                  ratio(pps(ours), pps(side)), 100.0 * cpu_share, cpu_seconds / n, side_cpu / n, met ? "met" : "NOT",
                  one.cer, pps(one),
                  tess.ok ? tess.cer : 1.0, pps(tess), ratio(pps(ours), pps(tess)));
      for (const auto& a : also) {
        ocr::EngineOptions other;
        other.recogniser = a;
        std::printf(" %16.3f", run_ours(sel, params, other).cer);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("\ngoal %s on every group\n", all_met ? "met" : "NOT met");
  if (keep.empty()) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
