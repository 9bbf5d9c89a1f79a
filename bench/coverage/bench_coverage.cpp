// Coverage benchmark. Peers: pdftotext (poppler-utils) for PDFs and pandoc (-t plain, so
// that no markup of its own counts as words) for DOCX and ODT files. A folder of mixed documents is generated here (cairo-drawn PDFs of
// several pages with headings; Word files with headings, tables, footnotes and endnotes;
// OpenDocument texts with footnotes and endnotes; slide decks with bullets, charts and
// SmartArt diagrams), converted by build/bin/kb-convert in one run and by the peer once per
// file, in the same session. Printed: for each kind, the share of the words the peer found
// that our staging text also holds (words are runs of letters and digits, lower-cased,
// each occurrence counted: a word the peer finds three times in a document and we find
// twice counts two of three), the same share for the words written only into notes, and
// the time ratio ours / peer. No peer here reads slide decks (pandoc reads none, LibreOffice
// none that is not complete to the last layout), so for decks the words counted are those
// the generator wrote: titles, bullets, chart titles, series and category names and the
// diagrams' texts (never the charts' values).
//
// Real files, each converted alone by kb-convert and read by its peer, the share printed
// per file below the goal: by default every real document of the machine that a peer
// reads (the PDFs under /usr/share/doc/, compressed ones unpacked; the pandoc manual cut
// into ten-page DOCX by pandoc; the man pages of manpages-zh made into DOCX by pandoc, at
// most `zh-pages` of each language, 0 for every one; the source tree's
// tests/fixtures/convert); with folders named, every .docx, .odt and .pdf in them instead.
// The goal is 99 % on every file where the peer finds at least 20 words, and the line says
// whether it is met. A file the peer refuses is reported and left out; one we fail to
// convert counts as nothing found.
//
//   bench-coverage [documents=200] [zh-pages=40] [real-folder...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/common/real_docs.h"
#include "core/paths.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const char* const WORDS[] = {"valve", "pressure", "pump", "station", "filter", "rinse", "budget", "quarter",
                             "report", "safety", "北區", "廠房", "預算", "稽核", "manual", "torque",
                             "interval", "supplier", "contract", "delivery", "2024", "45", "Nm", "kPa"};

// Words written only into notes, charts and diagrams, so their share shows on its own.
const char* const NOTE_WORDS[] = {"gasket", "flange", "annex", "clause", "warranty", "seal", "註腳", "附錄",
                                  "bearing", "impeller", "2031", "bar"};
const char* const CHART_WORDS[] = {"north", "south", "east", "west", "q1", "q2", "q3", "q4", "sales", "yield",
                                   "產量", "營收", "intake", "outflow", "plan", "build", "test", "ship"};

template <size_t N>
std::string sentence_of(const char* const (&words)[N], unsigned& seed, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i) out += ' ';
    out += words[(seed >> 16) % N];
  }
  return out;
}
std::string sentence(unsigned& seed, int words) { return sentence_of(WORDS, seed, words); }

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

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string word_note(const char* kind, int id, const std::string& text) {
  return std::string("<w:") + kind + " w:id=\"" + std::to_string(id) + "\"><w:p><w:r><w:" + kind +
         "Ref/></w:r><w:r><w:t xml:space=\"preserve\"> " + text + "</w:t></w:r></w:p></w:" + kind + ">";
}

void make_docx_doc(const fs::path& path, unsigned seed) {
  const std::string styles = "<w:styles " + kW + "><w:style w:type=\"paragraph\" w:styleId=\"Heading1\">"
                             "<w:name w:val=\"heading 1\"/></w:style></w:styles>";
  std::string body, footnotes = "<w:footnotes " + kW + ">", endnotes = "<w:endnotes " + kW + ">";
  int notes = 0;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 0) {
      body += para("Heading1", sentence(seed, 3));
    } else if (i % 7 == 3) {
      // A paragraph citing a footnote, or every other time an endnote.
      const bool end = ++notes % 2 == 0;
      (end ? endnotes : footnotes) += word_note(end ? "endnote" : "footnote", notes, sentence_of(NOTE_WORDS, seed, 6));
      body += "<w:p><w:r><w:t>" + sentence(seed, 12) + "</w:t></w:r><w:r><w:" + (end ? "endnote" : "footnote") +
              "Reference w:id=\"" + std::to_string(notes) + "\"/></w:r><w:r><w:t xml:space=\"preserve\"> " +
              sentence(seed, 6) + "</w:t></w:r></w:p>";
    } else {
      body += para("", sentence(seed, 20));
    }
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
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  kb::test::make_docx(path, body, styles, "",
                      "<Relationship Id=\"rId7\" Type=\"" + rel_ns + "footnotes\" Target=\"footnotes.xml\"/>"
                      "<Relationship Id=\"rId8\" Type=\"" + rel_ns + "endnotes\" Target=\"endnotes.xml\"/>",
                      {{"word/footnotes.xml", footnotes + "</w:footnotes>"}, {"word/endnotes.xml", endnotes + "</w:endnotes>"}});
}

void make_odt_doc(const fs::path& path, unsigned seed) {
  std::string body;
  for (int i = 0; i < 30; ++i) {
    if (i % 10 == 0) {
      body += "<text:h text:outline-level=\"1\">" + sentence(seed, 3) + "</text:h>";
    } else if (i % 4 == 2) {
      const char* kind = i % 8 == 2 ? "footnote" : "endnote";
      body += "<text:p>" + sentence(seed, 10) + "<text:note text:id=\"n" + std::to_string(i) + "\" text:note-class=\"" +
              kind + "\"><text:note-citation>" + std::to_string(i) + "</text:note-citation><text:note-body><text:p>" +
              sentence_of(NOTE_WORDS, seed, 6) + "</text:p></text:note-body></text:note> " + sentence(seed, 5) +
              "</text:p>";
    } else {
      body += "<text:p>" + sentence(seed, 18) + "</text:p>";
    }
  }
  kb::test::make_odf(path, "application/vnd.oasis.opendocument.text", kb::test::odt_content(body));
}

// A deck of three slides, each with a title, bullets, a chart and a diagram; the words
// written go to `placed`.
void make_pptx_doc(const fs::path& path, unsigned seed, std::string& placed) {
  auto sp = [](const std::string& ph, const std::string& text) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + ph + "</p:nvPr></p:nvSpPr>"
           "<p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp>";
  };
  std::vector<std::string> slides, rels;
  kb::test::PackageParts parts;
  for (int s = 1; s <= 3; ++s) {
    const std::string title = sentence(seed, 3), bullet = sentence(seed, 10);
    const std::string chart_title = sentence_of(CHART_WORDS, seed, 2);
    std::vector<std::string> series = {sentence_of(CHART_WORDS, seed, 1), sentence_of(CHART_WORDS, seed, 1)};
    std::vector<std::string> categories = {sentence_of(CHART_WORDS, seed, 1), sentence_of(CHART_WORDS, seed, 1),
                                           sentence_of(CHART_WORDS, seed, 1)};
    std::vector<std::pair<std::string, int>> points = {{sentence_of(CHART_WORDS, seed, 2), -1},
                                                       {sentence_of(CHART_WORDS, seed, 2), 0},
                                                       {sentence_of(CHART_WORDS, seed, 2), -1}};
    placed += title + " " + bullet + " " + chart_title;
    for (const auto& w : series) placed += " " + w;
    for (const auto& w : categories) placed += " " + w;
    for (const auto& [text, parent] : points) placed += " " + text;
    placed += "\n";
    const std::string n = std::to_string(s);
    slides.push_back(kb::test::slide_xml(sp("<p:ph type=\"title\"/>", title) + sp("", bullet) +
                                         kb::test::chart_frame("rId2") + kb::test::diagram_frame("rId3")));
    rels.push_back(kb::test::slide_rel("rId2", "chart", "../charts/chart" + n + ".xml") +
                   kb::test::slide_rel("rId3", "diagramData", "../diagrams/data" + n + ".xml"));
    parts.emplace_back("ppt/charts/chart" + n + ".xml", kb::test::chart_part(chart_title, series, categories));
    parts.emplace_back("ppt/diagrams/data" + n + ".xml", kb::test::diagram_part(points));
  }
  kb::test::make_pptx(path, slides, rels, parts);
}

// Each word of the text with how often it occurs.
std::map<std::string, size_t> words_of(const std::string& text) {
  std::map<std::string, size_t> out;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) ++out[kb::core::lower(kb::core::to_utf8(word))];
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
  size_t note_found = 0, note_total = 0;  // of the words written only into notes (or charts and diagrams)
  double ours = 0, peer = 0;
  size_t files = 0;
};

size_t found_in(const std::map<std::string, size_t>& words, const std::string& w) {
  const auto it = words.find(w);
  return it == words.end() ? 0 : it->second;
}

// A program's run that may fail: its exit code and the first line of what it said.
struct Outcome {
  int exit_code = 0;
  std::string said;
};
Outcome try_run(const std::vector<std::string>& argv) {
  kb::core::ProcessOptions opt;
  opt.argv = argv;
  opt.timeout = std::chrono::minutes(10);
  const auto r = kb::core::run_process(opt);
  const std::string said = r.err.empty() ? r.out : r.err;
  return {r.exit_code, said.substr(0, said.find('\n'))};
}

// The real files, each converted alone by kb-convert and read by its peer; one line per
// file below the goal or refused by its peer, then the summary.
void real_files(const fs::path& kb_convert, const std::vector<fs::path>& list, const fs::path& work) {
  constexpr double kGoal = 99.0;
  constexpr size_t kCountedFrom = 20;
  size_t files = 0, counted = 0, met = 0, below95 = 0, found_all = 0, total_all = 0, refused = 0, failed = 0;
  for (const fs::path& f : list) {
    const std::string ext = kb::core::ascii_lower(f.extension().string());
    const fs::path one = work / "real-in", out = work / "real-out", peer_out = work / "real-peer.txt";
    fs::remove_all(one);
    fs::remove_all(out);
    fs::remove(peer_out);
    fs::create_directories(one);
    fs::copy_file(f, one / f.filename());
    const Outcome peer = ext == ".pdf"
                             ? try_run({"pdftotext", "-enc", "UTF-8", f.string(), peer_out.string()})
                             : try_run({"pandoc", "-f", ext.substr(1), "-t", "plain", "--wrap=none", f.string(), "-o",
                                        peer_out.string()});
    if (peer.exit_code != 0) {
      ++refused;
      std::printf("  real %-40s the peer refused it (exit %d: %s); left out\n", f.filename().string().c_str(),
                  peer.exit_code, peer.said.c_str());
      continue;
    }
    const Outcome ours = try_run({kb_convert.string(), one.string(), out.string()});
    if (ours.exit_code != 0) {
      ++failed;
      std::printf("  real %-40s kb-convert failed (exit %d: %s)\n", f.filename().string().c_str(), ours.exit_code,
                  ours.said.c_str());
    }
    const auto theirs = words_of(kb::core::read_file_if_exists(peer_out).value_or(""));
    const auto found_words = words_of(kb::core::read_file_if_exists(out / (f.stem().string() + ".md")).value_or(""));
    size_t found = 0, total = 0;
    for (const auto& [w, n] : theirs) {
      total += n;
      found += std::min(n, found_in(found_words, w));
    }
    ++files;
    found_all += found;
    total_all += total;
    const double pct = total ? 100.0 * found / total : 100.0;
    if (pct < 95.0) ++below95;
    if (total >= kCountedFrom) {
      ++counted;
      if (pct >= kGoal) ++met;
    }
    if (pct < kGoal) std::printf("  real %-40s words found %zu/%zu = %.2f %%\n", f.filename().string().c_str(), found, total, pct);
    std::fflush(stdout);
  }
  std::printf("  real files: %zu read by their peer (%zu refused by it and left out, %zu we failed to convert), words "
              "found %zu/%zu = %.2f %%, below 95 %%: %zu; at >= %.0f %% on %zu of the %zu where the peer finds >= %zu "
              "words (goal: every one): %s\n",
              files, refused, failed, found_all, total_all, total_all ? 100.0 * found_all / total_all : 100.0, below95,
              kGoal, met, counted, kCountedFrom, counted > 0 && met == counted ? "met" : "not met");
}

// Every .docx, .odt and .pdf of the folders, in name order per folder.
std::vector<fs::path> files_in(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> list;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string ext = kb::core::ascii_lower(e.path().extension().string());
      if (e.is_regular_file() && (ext == ".docx" || ext == ".odt" || ext == ".pdf")) list.push_back(e.path());
    }
    std::sort(list.begin(), list.end());
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::set<std::string> special_words() {
  std::set<std::string> out;
  for (const char* w : NOTE_WORDS) out.insert(kb::core::lower(w));
  for (const char* w : CHART_WORDS) out.insert(kb::core::lower(w));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::max(4, std::atoi(argv[1])) : 200;
  const fs::path kb_convert = kb::core::executable_dir() / "kb-convert";
  const fs::path work = fs::temp_directory_path() / ("bench-coverage-" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  fs::create_directories(work / "out");
  fs::create_directories(work / "peer");
  const char* const kinds[] = {".pdf", ".docx", ".odt", ".pptx"};
  std::vector<fs::path> files[4];
  for (int i = 0; i < documents; ++i) {
    const int kind = i % 4;
    const fs::path p = work / "src" / ("doc" + std::to_string(i) + kinds[kind]);
    const unsigned seed = 100u + i;
    if (kind == 0) {
      make_pdf_doc(p, seed);
    } else if (kind == 1) {
      make_docx_doc(p, seed);
    } else if (kind == 2) {
      make_odt_doc(p, seed);
    } else {
      std::string placed;
      make_pptx_doc(p, seed, placed);
      kb::test::write_file(work / "peer" / (p.stem().string() + ".txt"), placed);
    }
    files[kind].push_back(p);
  }
  std::printf("bench-coverage: %d documents (%zu PDF, %zu DOCX, %zu ODT, %zu PPTX)\n", documents, files[0].size(),
              files[1].size(), files[2].size(), files[3].size());
  const double ours_all = run({kb_convert.string(), (work / "src").string(), (work / "out").string()});

  const std::set<std::string> special = special_words();
  Tally tallies[4];
  for (int kind = 0; kind < 4; ++kind) {
    Tally& tally = tallies[kind];
    for (const auto& f : files[kind]) {
      const fs::path peer_out = work / "peer" / (f.stem().string() + ".txt");
      if (kind == 0)
        tally.peer += run({"pdftotext", "-enc", "UTF-8", f.string(), peer_out.string()});
      else if (kind == 1 || kind == 2)
        tally.peer += run({"pandoc", "-f", kind == 1 ? "docx" : "odt", "-t", "plain", f.string(), "-o", peer_out.string()});
      const auto theirs = words_of(kb::core::read_file(peer_out));
      const auto ours = words_of(kb::core::read_file_if_exists(work / "out" / (f.stem().string() + ".md")).value_or(""));
      for (const auto& [w, n] : theirs) {
        const size_t got = std::min(n, found_in(ours, w));
        tally.total += n;
        tally.found += got;
        if (special.count(w)) {
          tally.note_total += n;
          tally.note_found += got;
        }
      }
      ++tally.files;
    }
  }
  // kb-convert ran once over the whole folder; its time is shared by the documents' counts.
  for (Tally& t : tallies) t.ours = ours_all * static_cast<double>(t.files) / documents;
  const char* const names[] = {"PDF (pdftotext)", "DOCX (pandoc -t plain)", "ODT (pandoc -t plain)", "PPTX (words written)"};
  const char* const special_names[] = {"", "in notes", "in notes", "in charts and diagrams"};
  for (int kind = 0; kind < 4; ++kind) {
    const Tally& t = tallies[kind];
    const double pct = t.total ? 100.0 * t.found / t.total : 100.0;
    std::printf("  %-22s words found %zu/%zu = %.2f %%", names[kind], t.found, t.total, pct);
    if (t.note_total) std::printf(" (%s %zu/%zu)", special_names[kind], t.note_found, t.note_total);
    if (t.peer > 0) std::printf("  time ours %.2fs peer %.2fs ratio %.2f", t.ours, t.peer, t.ours / t.peer);
    else std::printf("  time ours %.2fs (no peer)", t.ours);
    std::printf("\n");
  }
  std::printf("  (kb-convert over the whole folder: %.2fs)\n", ours_all);
  const int zh_pages = argc > 2 ? std::atoi(argv[2]) : 40;
  std::vector<fs::path> folders;
  for (int i = 3; i < argc; ++i) folders.emplace_back(argv[i]);
  std::vector<fs::path> real;
  if (folders.empty()) {
    const fs::path made = work / "real";
    real = kb::bench::doc_pdfs(made / "pdf");
    size_t k = 0;
    for (const auto& pages : kb::bench::manual_documents(100))
      real.push_back(kb::bench::pandoc_docx(pages, made / "docx", "manual_" + std::to_string(k++)));
    const auto zh = kb::bench::zh_man_docx(made / "docx", zh_pages > 0 ? static_cast<size_t>(zh_pages) : SIZE_MAX);
    real.insert(real.end(), zh.begin(), zh.end());
    const auto fixtures = files_in({kb::test::source_path("tests/fixtures/convert")});
    real.insert(real.end(), fixtures.begin(), fixtures.end());
    std::printf("  real documents: %zu (PDFs of /usr/share/doc, the pandoc manual in ten-page DOCX, %zu man pages of "
                "manpages-zh as DOCX, the test fixtures)\n",
                real.size(), zh.size());
  } else {
    real = files_in(folders);
  }
  real_files(kb_convert, real, work);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
