#include "convert/office.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "convert/dispatcher.h"
#include "convert/docx.h"
#include "convert/ooxml.h"
#include "convert/tables.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::convert {

namespace {

namespace fs = std::filesystem;

// A private folder for one LibreOffice run (its profile and output), removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kb-office-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<fs::path> find_libreoffice() {
  if (auto p = core::find_program("soffice")) return p;
  return core::find_program("libreoffice");
}

std::string tail_lines(const std::string& text, size_t n) {
  std::vector<std::string> lines = core::split(core::trim(core::to_valid_utf8(text)), "\n");
  size_t from = lines.size() > n ? lines.size() - n : 0;
  return core::join(std::vector<std::string>(lines.begin() + from, lines.end()), "\n");
}

core::ProcessResult run_tool(std::vector<std::string> argv, const std::string& tool,
                             std::map<std::string, std::string> env = {}) {
  core::ProcessOptions opt;
  opt.argv = std::move(argv);
  opt.env_set = std::move(env);
  opt.timeout = std::chrono::seconds(OFFICE_TOOL_TIMEOUT_SECONDS);
  core::ProcessResult r = core::run_process(opt);
  if (r.timed_out) {
    throw std::runtime_error(tool + " 轉換逾時(超過 " + std::to_string(OFFICE_TOOL_TIMEOUT_SECONDS) + " 秒)");
  }
  if (r.exit_code != 0) {
    std::string why = tail_lines(r.err, 4);
    if (why.empty()) why = "exit " + std::to_string(r.signal != 0 ? -r.signal : r.exit_code);
    throw std::runtime_error(tool + " 轉換失敗:" + why);
  }
  return r;
}

// Converts src with LibreOffice into the OOXML format `target` ("docx", "pptx", "xlsx")
// inside `scratch`, and returns the written file.
fs::path libreoffice_convert(const fs::path& soffice, const fs::path& src, const std::string& target,
                             const ScratchDir& scratch) {
  const fs::path out_dir = scratch.path() / "out";
  const fs::path profile = scratch.path() / "profile";
  fs::create_directories(out_dir);
  core::ProcessResult r = run_tool({soffice.string(), "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
            "--nolockcheck", "-env:UserInstallation=file://" + profile.string(), "--convert-to", target,
            "--outdir", out_dir.string(), fs::absolute(src).string()},
           "LibreOffice", {{"HOME", scratch.path().string()}});
  fs::path out = out_dir / (src.stem().string() + "." + target);
  std::error_code ec;
  if (!fs::is_regular_file(out, ec)) {
    // LibreOffice reports a file it cannot load on its output streams but still exits 0.
    std::string why = tail_lines(r.err + "\n" + r.out, 2);
    throw std::runtime_error("LibreOffice 轉換失敗:沒有產生 " + out.filename().string() + (why.empty() ? "" : "(" + core::one_line(why) + ")"));
  }
  return out;
}

// One CSV record per line, fields separated by commas, double quotes around fields that
// hold separators, quotes doubled inside them.
std::vector<Row> parse_csv(std::string_view text) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field.push_back(c);
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string xls_from_csv(const std::string& csv) {
  std::vector<std::string> blocks;
  // Sheets are separated by form feeds.
  std::vector<std::string> sheets = core::split(csv, "\f");
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string table = rows_to_md_table(parse_csv(sheets[i]));
    if (!table.empty()) blocks.push_back("## 工作表 " + std::to_string(i + 1) + "\n\n" + table);
  }
  return core::join(blocks, "\n\n");
}

std::string without_libreoffice(const fs::path& src, const std::string& ext) {
  struct Tool {
    const char* ext;
    const char* program;
  };
  static constexpr Tool kTools[] = {{".doc", "antiword"}, {".ppt", "catppt"}, {".xls", "xls2csv"}};
  for (const Tool& t : kTools) {
    if (ext != t.ext) continue;
    auto program = core::find_program(t.program);
    if (!program) {
      throw std::runtime_error("無法轉換 " + ext + " 檔:沒有安裝 LibreOffice(soffice),也沒有 " + t.program);
    }
    const std::string path = fs::absolute(src).string();
    if (ext == ".doc") {
      return core::to_valid_utf8(run_tool({program->string(), "-m", "UTF-8.txt", "-w", "0", path}, t.program).out);
    }
    if (ext == ".ppt") return core::to_valid_utf8(run_tool({program->string(), "-d", "utf-8", path}, t.program).out);
    return xls_from_csv(core::to_valid_utf8(run_tool({program->string(), "-d", "utf-8", path}, t.program).out));
  }
  throw std::runtime_error("無法轉換 " + ext + " 檔:讀取失敗,且沒有安裝 LibreOffice(soffice)");
}

}  // namespace

std::string convert_office(const std::filesystem::path& src) {
  const std::string ext = core::ascii_lower(src.extension().string());
  if (ext == ".docx") return tidy_md(read_docx(src));

  std::string target;
  if (ext == ".doc") target = "docx";
  else if (ext == ".ppt" || ext == ".pptx") target = "pptx";
  else if (ext == ".xls" || ext == ".xlsx") target = "xlsx";
  else throw std::runtime_error("不支援的格式:" + src.filename().string());

  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) throw std::runtime_error("找不到檔案:" + src.string());
  auto soffice = find_libreoffice();
  if (!soffice) return tidy_md(without_libreoffice(src, ext));
  ScratchDir scratch;
  fs::path out = libreoffice_convert(*soffice, src, target, scratch);
  if (target == "docx") return tidy_md(read_docx(out));
  if (target == "pptx") return tidy_md(read_pptx(out));
  return tidy_md(read_xlsx(out));
}

std::string convert_docx(const std::filesystem::path& src) { return convert_office(src); }

}  // namespace kb::convert
