/*
 * Turns an office file into tidied markdown, taking its route from the lower-cased extension.
 * Formats other than .docx are first saved by LibreOffice in a form that the docx, pptx or xlsx
 * reader takes. Without LibreOffice a command-line tool prints the text of a legacy file, and its
 * .xls output is parsed as CSV into one table per sheet. Failed tools, missing programs and
 * unknown extensions end in exceptions whose text tells the user why.
 */
#include "convert/office.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "convert/dispatcher.h"
#include "convert/docx.h"
#include "convert/libreoffice.h"
#include "convert/ooxml.h"
#include "convert/tables.h"
#include "core/process.h"
#include "core/text.h"

namespace kb::convert {

namespace {

namespace fs = std::filesystem;

// Trimming first keeps trailing newlines from using up the n places. Ten lines with n = 4 start at
// index 6; fewer lines than n start at 0, as the unsigned subtraction would wrap.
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
  // Tested before the exit code, so a run stopped for time is reported as a timeout whatever code
  // it left.
  if (r.timed_out) {
    throw std::runtime_error(tool + " 轉換逾時(超過 " + std::to_string(OFFICE_TOOL_TIMEOUT_SECONDS) + " 秒)");
  }
  if (r.exit_code != 0) {
    std::string why = tail_lines(r.err, 4);
    // Used when the tool wrote nothing to stderr; a signal shows as a negative number, so signal 9
    // reads "exit -9".
    if (why.empty()) why = "exit " + std::to_string(r.signal != 0 ? -r.signal : r.exit_code);
    throw std::runtime_error(tool + " 轉換失敗:" + why);
  }
  return r;
}

// One CSV record per line, fields separated by commas, double quotes around fields that
// hold separators, quotes doubled inside them.
std::vector<Row> parse_csv(std::string_view text) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  // any tells that a record has begun, so a last line holding only "" still gives a row, while a
  // final newline adds none.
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
      // Inside quotes commas and line breaks are data and never reach the separator tests below.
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
      // CR LF ends one record, not two.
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
    // Numbered by position, so an empty second sheet leaves headings 1 and 3.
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
    // An absolute path starts with a slash, so the tool cannot take a file name such as "-x.doc"
    // for an option.
    const std::string path = fs::absolute(src).string();
    if (ext == ".doc") {
      return core::to_valid_utf8(run_tool({program->string(), "-m", "UTF-8.txt", "-w", "0", path}, t.program).out);
    }
    if (ext == ".ppt") return core::to_valid_utf8(run_tool({program->string(), "-d", "utf-8", path}, t.program).out);
    return xls_from_csv(core::to_valid_utf8(run_tool({program->string(), "-d", "utf-8", path}, t.program).out));
  }
  // Reached by .xlsx and .pptx, which have no entry in the table.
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
  // With the error_code overload a failed lookup gives false and ends in this message rather than
  // a filesystem exception.
  if (!fs::is_regular_file(src, ec)) throw std::runtime_error("找不到檔案:" + src.string());
  auto soffice = libreoffice::find();
  if (!soffice) return tidy_md(without_libreoffice(src, ext));
  const libreoffice::Output out = libreoffice::convert(*soffice, src, target);
  if (target == "docx") return tidy_md(read_docx(out.file()));
  if (target == "pptx") return tidy_md(read_pptx(out.file()));
  return tidy_md(read_xlsx(out.file()));
}

std::string convert_docx(const std::filesystem::path& src) { return convert_office(src); }

}  // namespace kb::convert
