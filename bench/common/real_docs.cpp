#include "bench/common/real_docs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/files.h"
#include "core/process.h"

namespace kb::bench {
namespace {

const fs::path kManual = "/usr/share/man/man1/pandoc.1.gz";

// The man pages the questions ask of (always converted when present).
const std::vector<std::string> kAsked = {"ls", "cp", "chmod", "tar", "grep", "mkdir", "date", "kill"};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}

// A gzip'd man page as markdown, or empty when pandoc does not read it.
std::string markdown_of(const fs::path& page) {
  core::ProcessOptions unzip;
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
    std::error_code ec;
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".gz") all.push_back(e.path());
    std::sort(all.begin(), all.end());
    std::vector<fs::path> chosen;
    for (const auto& name : kAsked)
      if (fs::exists(dir / (name + ".1.gz"))) chosen.push_back(dir / (name + ".1.gz"));
    for (const auto& p : all) {
      if (chosen.size() >= per_language) break;
      if (std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
    }
    for (const auto& p : chosen) pages.emplace_back(std::string(lang) + "." + p.stem().stem().string(), p);
  }
  std::vector<RealDocument> out;
  for (const auto& [stem, page] : pages) {
    const fs::path kept = cache / (stem + ".md");
    std::string text = fs::exists(kept) ? read_all(kept) : std::string();
    if (text.empty()) {
      text = markdown_of(page);
      if (text.empty()) continue;
      std::ofstream(kept, std::ios::binary) << text;
    }
    out.push_back({stem, std::move(text)});
  }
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

// ---- Documents as files.

namespace {

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

size_t word_count(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

std::vector<std::string> manual_paragraphs() {
  const std::string text =
      output_of("zcat /usr/share/man/man1/pandoc.1.gz | pandoc -f man -t plain --wrap=none 2>/dev/null");
  std::vector<std::string> out;
  std::string para;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
      if (!para.empty()) out.push_back(std::move(para));
      para.clear();
      continue;
    }
    if (!para.empty()) para += ' ';
    para += line.substr(first);
  }
  if (!para.empty()) out.push_back(std::move(para));
  return out;
}

std::vector<Pages> manual_documents(size_t most, size_t pages, size_t words_per_page) {
  const std::vector<std::string> paras = manual_paragraphs();
  std::vector<Pages> docs;
  size_t next = 0;
  while (docs.size() < most) {
    Pages doc;
    for (size_t p = 0; p < pages && next < paras.size(); ++p) {
      std::vector<std::string> page;
      for (size_t words = 0; words < words_per_page && next < paras.size(); ++next) {
        words += word_count(paras[next]);
        page.push_back(paras[next]);
      }
      doc.push_back(std::move(page));
    }
    if (doc.size() < pages || doc.back().empty()) break;
    docs.push_back(std::move(doc));
  }
  return docs;
}

std::string literal_markdown(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::ispunct(u)) out += '\\';
    out += c;
  }
  return out;
}

fs::path pandoc_docx(const Pages& pages, const fs::path& dir, const std::string& stem) {
  std::string md;
  for (size_t p = 0; p < pages.size(); ++p) {
    if (p > 0) md += "```{=openxml}\n<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>\n```\n\n";
    for (const auto& para : pages[p]) md += literal_markdown(para) + "\n\n";
  }
  fs::create_directories(dir);
  const fs::path in = dir / (stem + ".md"), out = dir / (stem + ".docx");
  core::atomic_write(in, md);
  output_of("pandoc -f markdown -t docx -o " + quoted(out) + " " + quoted(in) + " 2>/dev/null");
  fs::remove(in);
  return out;
}

std::vector<fs::path> zh_man_docx(const fs::path& dir, size_t per_language, size_t min_bytes) {
  std::vector<fs::path> out;
  fs::create_directories(dir);
  for (const char* lang : {"zh_TW", "zh_CN"}) {
    const fs::path man = fs::path("/usr/share/man") / lang / "man1";
    std::error_code ec;
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(man, ec))
      if (ends_with(e.path().filename().string(), ".1.gz")) pages.push_back(e.path());
    std::sort(pages.begin(), pages.end());
    size_t made = 0;
    for (const fs::path& page : pages) {
      if (made >= per_language) break;
      std::string name = page.filename().string();
      name = name.substr(0, name.size() - 5);
      const fs::path docx = dir / (std::string(lang) + "_" + name + ".docx");
      try {
        const std::string text = output_of("zcat " + quoted(page) + " | pandoc -f man -t plain 2>/dev/null");
        if (text.size() < min_bytes) continue;
        output_of("zcat " + quoted(page) + " | pandoc -f man -t docx -o " + quoted(docx) + " 2>/dev/null");
        out.push_back(docx);
        ++made;
      } catch (const std::exception&) {
        // a page pandoc does not read is left out
      }
    }
  }
  return out;
}

std::vector<fs::path> doc_pdfs(const fs::path& dir) {
  std::vector<fs::path> out;
  fs::create_directories(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ends_with(lower, ".pdf")) {
      out.push_back(p);
    } else if (ends_with(lower, ".pdf.gz")) {
      const fs::path unpacked = dir / (p.parent_path().filename().string() + "_" + name.substr(0, name.size() - 3));
      try {
        output_of("zcat " + quoted(p) + " > " + quoted(unpacked));
        out.push_back(unpacked);
      } catch (const std::exception&) {
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

}  // namespace kb::bench
