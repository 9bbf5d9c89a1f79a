/*
 * Turns installed man pages into markdown by running gzip and then pandoc, and keeps each result
 * as a file in a cache folder. real_documents lists pages as pairs of stem and path with the
 * manual first, takes each text from the cache or converts it, and returns those that gave text.
 * stage_real_documents writes that list out as staging files. The stem ties the parts together: it
 * names the cache file and the staging file, and real_questions gives its answers by it.
 */
#include "bench/common/real_docs.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/process.h"

namespace kb::bench {
namespace {

const fs::path kManual = "/usr/share/man/man1/pandoc.1.gz";

// The man pages the questions ask of (always converted when present).
const std::vector<std::string> kAsked = {"ls", "cp", "chmod", "tar", "grep", "mkdir", "date", "kill"};

// A file that cannot be opened gives an empty string, which real_documents takes as not cached.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}

// A gzip'd man page as markdown, or empty when pandoc does not read it.
std::string markdown_of(const fs::path& page) {
  core::ProcessOptions unzip;
  // -dc writes the unpacked page to stdout, so the installed file stays as it is and the roff text
  // goes to pandoc through memory.
  unzip.argv = {"gzip", "-dc", page.string()};
  unzip.timeout = std::chrono::seconds(30);
  const auto roff = core::run_process(unzip);
  if (roff.exit_code != 0) return {};
  core::ProcessOptions convert;
  convert.argv = {"pandoc", "-f", "man", "-t", "gfm", "--wrap=none"};
  convert.stdin_data = roff.out;
  convert.timeout = std::chrono::seconds(60);
  const auto md = core::run_process(convert);
  return md.exit_code == 0 ? md.out : std::string();
}

}  // namespace

std::vector<RealDocument> real_documents(const fs::path& cache, size_t per_language) {
  fs::create_directories(cache);
  std::vector<std::pair<std::string, fs::path>> pages = {{"pandoc", kManual}};
  for (const char* lang : {"zh_TW", "zh_CN"}) {
    const fs::path dir = fs::path("/usr/share/man") / lang / "man1";
    // With the error code, a language whose folder is missing gives an empty listing instead of an
    // exception.
    std::error_code ec;
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".gz") all.push_back(e.path());
    // Directory order is unspecified; sorting makes every run over the same folder choose the same
    // pages.
    std::sort(all.begin(), all.end());
    std::vector<fs::path> chosen;
    for (const auto& name : kAsked)
      if (fs::exists(dir / (name + ".1.gz"))) chosen.push_back(dir / (name + ".1.gz"));
    // The asked pages are in already and count toward the limit: with all eight present, a limit
    // of 40 adds up to 32 others, and a limit of 5 adds none but keeps the eight.
    for (const auto& p : all) {
      if (chosen.size() >= per_language) break;
      if (std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
    }
    // Two stems are taken off, ls.1.gz to ls.1 to ls, which gives zh_TW.ls.
    for (const auto& p : chosen) pages.emplace_back(std::string(lang) + "." + p.stem().stem().string(), p);
  }
  std::vector<RealDocument> out;
  for (const auto& [stem, page] : pages) {
    const fs::path kept = cache / (stem + ".md");
    std::string text = fs::exists(kept) ? read_all(kept) : std::string();
    // An empty cache file counts as missing, so its page is converted again.
    if (text.empty()) {
      text = markdown_of(page);
      if (text.empty()) continue;
      std::ofstream(kept, std::ios::binary) << text;
    }
    out.push_back({stem, std::move(text)});
  }
  // The manual was listed first, so any other stem in front means that it was skipped above.
  if (out.empty() || out.front().stem != "pandoc")
    throw std::runtime_error("the pandoc manual " + kManual.string() + " could not be read through pandoc");
  return out;
}

size_t stage_real_documents(const std::vector<RealDocument>& documents, const fs::path& staging) {
  fs::create_directories(staging);
  for (const auto& d : documents) {
    const fs::path p = staging / (d.stem + ".md");
    if (fs::exists(p)) continue;
    std::ofstream(p, std::ios::binary) << "---\nsource: " << d.stem << ".txt\n---\n\n" << d.text;
  }
  // Counts the documents passed in, those whose file was already there included.
  return documents.size();
}

std::vector<RealQuestion> real_questions() {
  return {
      {"pandoc table of contents depth option", "pandoc"},
      {"列出目錄內容", "zh_TW.ls"},
      {"复制文件和目录", "zh_CN.cp"},
      {"How does pandoc convert markdown to a standalone HTML document with a template?", "pandoc"},
      {"改變檔案的存取權限", "zh_TW.chmod"},
      {"tar 归档 解压 选项", "zh_CN.tar"},
      {"pandoc citeproc bibliography csl", "pandoc"},
      {"建立目錄", "zh_TW.mkdir"},
      {"显示或设置系统日期和时间", "zh_CN.date"},
      {"送出信號給行程", "zh_TW.kill"},
  };
}

}  // namespace kb::bench
