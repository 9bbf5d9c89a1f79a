/*
 * Picks a converter by file extension, runs it and stores its text behind a front-matter block
 * that names the source, then offers readers for such staging text. convert_file compares the
 * recorded source name before it looks at file times, so another document's newer staging file is
 * not mistaken for a cached result. The file is written last, after the output limit and the check
 * for empty text. staging_body and is_empty_staging find the block through the same scanner, so
 * both agree on what counts as body.
 */
#include "convert/dispatcher.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "convert/console.h"
#include "convert/failures.h"
#include "convert/odf.h"
#include "convert/libreoffice.h"
#include "convert/office.h"
#include "convert/ooxml.h"
#include "convert/output_limit.h"
#include "convert/pdf_convert.h"
#include "core/files.h"
#include "core/text.h"

namespace kb::convert {

namespace {

// Recognition libraries loaded next to each other may each bring an OpenMP runtime; this
// lets them share the process (an operator's own setting wins).
[[maybe_unused]] const bool kmp_set = [] {
  ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", 0);
  return true;
}();

}  // namespace

// The lookup lowers only its argument, so a row with a capital letter in its extension would never
// match.
const std::array<ConverterRow, 11> CONVERTERS = {{
    {".docx", "convert_docx", &convert_docx},
    {".doc", "convert_office", &convert_office},
    {".pptx", "convert_pptx", &convert_pptx},
    {".ppt", "convert_office", &convert_office},
    {".xlsx", "convert_xlsx", &convert_xlsx},
    {".xls", "convert_office", &convert_office},
    {".pdf", "convert_pdf", &convert_pdf},
    {".txt", "convert_text", &convert_text},
    {".md", "convert_text", &convert_text},
    {".odt", "convert_odt", &convert_odt},
    {".ods", "convert_ods", &convert_ods},
}};

std::optional<ConverterFn> converter_for(std::string_view extension) {
  const std::string ext = core::ascii_lower(extension);
  for (const ConverterRow& row : CONVERTERS) {
    if (ext == row.extension) return row.convert;
  }
  return std::nullopt;
}

bool is_convertible(const fs::path& file) { return converter_for(file.extension().string()).has_value(); }

std::string staging_markdown(std::string_view source_name, std::string_view text) {
  std::string out = "---\nsource: ";
  out += source_name;
  out += "\n---\n\n";
  out += text;
  return out;
}

// Only the last extension is dropped: a.pdf and a.docx both map to a.md, a clash convert_file has
// to detect.
fs::path staging_path(const fs::path& src, const fs::path& out_dir) { return out_dir / (src.stem().string() + ".md"); }

bool staging_is_current(const fs::path& src, const fs::path& out_dir) {
  const fs::path out = staging_path(src, out_dir);
  std::error_code ec;
  if (!fs::exists(out, ec)) return false;
  const auto out_time = fs::last_write_time(out, ec);
  if (ec) return false;
  const auto src_time = fs::last_write_time(src, ec);
  // Equal times count as current. A time that cannot be read makes the answer false, which leads
  // to a fresh conversion.
  return !ec && out_time >= src_time;
}

void prepare_conversions(const std::vector<fs::path>& files, const fs::path& out_dir) {
  std::vector<fs::path> due;
  for (const auto& f : files)
    if (converter_for(f.extension().string()) && !staging_is_current(f, out_dir)) due.push_back(f);
  libreoffice::warm_up(due);
}

core::BiError same_stem_refusal(const std::string& other_name) {
  return core::BiError("已有同名文件 " + other_name + ",請改檔名後再上傳",
                       "A document named " + other_name + " already exists; rename the file and upload again");
}

namespace {

// The source named by a staging file's leading block, empty when it names none.
std::string staging_source(std::string_view block) {
  // The first line that starts with "source:" decides, even when its value is empty; 7 is the
  // length of that prefix.
  for (const std::string& line : core::split_lines(block))
    if (line.starts_with("source:")) return core::trim(std::string_view(line).substr(7));
  return "";
}

}  // namespace

std::optional<fs::path> convert_file(const fs::path& src, const fs::path& out_dir) {
  const std::string name = src.filename().string();
  auto converter = converter_for(src.extension().string());
  if (!converter) {
    say("  [skip] 不支援的格式：" + name);
    return std::nullopt;
  }
  const fs::path out = staging_path(src, out_dir);
  if (const auto block = core::read_leading_block(out)) {
    const std::string source = staging_source(*block);
    // A staging file that names no source passes this test and may be reused or replaced.
    if (!source.empty() && source != name) throw same_stem_refusal(source);
  }
  if (staging_is_current(src, out_dir)) {
    say("  [cached] 已轉換且為最新：" + name);
    return out;
  }
  say("  [convert] " + name + " → " + out.filename().string());
  std::string text;
  try {
    check_readable(src);
    {
      // The braces end this scope before the one for the whole text opens, so the two never
      // overlap.
      OutputScope reading;
      text = (*converter)(src);
    }
    // Whatever a road did not count as it went (a child's output, the OCR pages), the
    // whole text is held to the same limit.
    OutputScope whole;
    count_output(text);
    if (core::trim(text).empty()) refuse_damaged_package(src);
  } catch (const std::exception& e) {
    // This call has to throw: if it returned, the lines below would store whatever text holds as a
    // finished conversion.
    readable_failure(src, e);
  }
  fs::create_directories(out_dir);
  core::atomic_write(out, staging_markdown(name, text));
  return out;
}

namespace {

// The text before the front-matter block's opening "---" line and the text after its
// closing one (from the next line on); nothing when the text has no such block. Walks the
// lines as views: a long staging file is never copied line by line.
std::optional<std::pair<std::string_view, std::string_view>> around_front_matter(std::string_view staging) {
  // The prefix test spares most lines the trim. Trailing white space is tolerated, but "----" or
  // an indented rule does not match.
  auto is_rule = [](std::string_view line) { return line.substr(0, 3) == "---" && core::trim_right(line) == "---"; };
  std::optional<size_t> first_start;
  // The bound includes size() so that the empty line after a final line feed is visited too.
  for (size_t at = 0; at <= staging.size();) {
    const size_t end = std::min(staging.find('\n', at), staging.size());
    if (is_rule(staging.substr(at, end - at))) {
      if (!first_start) {
        first_start = at;
      } else {
        // For "a\n---\nx\n---\nb" the parts are "a\n" and "b". The opening rule need not be on the
        // first line.
        const std::string_view before = staging.substr(0, *first_start);
        const std::string_view after = end < staging.size() ? staging.substr(end + 1) : std::string_view();
        return std::make_pair(before, after);
      }
    }
    if (end == staging.size()) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string staging_body(std::string_view staging) {
  const auto parts = around_front_matter(staging);
  if (!parts) return std::string(staging);
  auto [before, after] = *parts;
  // True when no line follows the closing rule. "a\n---\nx\n---" then gives "a", while the same
  // text with a final line feed has an empty last line and gives "a\n".
  const bool nothing_after = after.empty() && (before.empty() || staging.back() != '\n');
  // The lines before the block and the lines after it, one line feed between them.
  if (nothing_after && !before.empty()) before.remove_suffix(1);
  return std::string(before) + std::string(after);
}

namespace {

// Expects a trimmed line. At least one digit is needed and nothing may follow the ending, so a
// heading with further words counts as text.
bool is_page_heading(std::string_view line) {
  constexpr std::string_view kOpen = "## 第 ";
  if (line.substr(0, kOpen.size()) != kOpen) return false;
  line.remove_prefix(kOpen.size());
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return false;
  line.remove_prefix(digits);
  return line == " 頁" || line == " 頁（OCR）";
}

}  // namespace

// A block that is never closed is not front matter, so its source line is then scanned as body and
// makes the answer false.
bool is_empty_staging(std::string_view staging) {
  const auto parts = around_front_matter(staging);
  for (std::string_view part : parts ? std::vector<std::string_view>{parts->first, parts->second}
                                     : std::vector<std::string_view>{staging}) {
    for (size_t at = 0; at <= part.size();) {
      const size_t end = std::min(part.find('\n', at), part.size());
      const std::string line = core::trim(part.substr(at, end - at));
      if (!line.empty() && !is_page_heading(line)) return false;
      if (end == part.size()) break;
      at = end + 1;
    }
  }
  return true;
}

std::string convert_text(const fs::path& src) {
  // A text of n bytes holds at least n / 4 characters: one past the limit is refused before
  // it is read.
  std::error_code ec;
  const auto bytes = fs::file_size(src, ec);
  // A size that cannot be read skips only this early test; convert_file still counts the converted
  // text.
  if (!ec) count_output_chars(static_cast<int64_t>(bytes / 4));
  return core::to_valid_utf8(core::read_file(src));
}

std::string tidy_md(std::optional<std::string_view> text) {
  if (!text) return "";
  std::string s;
  s.reserve(text->size());
  const std::string_view in = *text;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size() &&
        (in[i + 1] == '_' || in[i + 1] == '*' || in[i + 1] == '`' || in[i + 1] == '~')) {
      // Only the backslash is skipped; the next round copies the mark. Of two backslashes before
      // "_", the first stays and the second goes.
      continue;
    }
    s.push_back(in[i]);
  }
  // Blanks go before line breaks are counted: "a\n \n\nb" becomes "a\n\n\nb" here and "a\n\nb" in
  // the next pass.
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\t') {
      size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j < s.size() && s[j] == '\n') {
        i = j;
        continue;
      }
      t.append(s, i, j - i);
      i = j;
      continue;
    }
    t.push_back(s[i++]);
  }
  std::string u;
  u.reserve(t.size());
  size_t run = 0;
  for (char c : t) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    u.push_back(c);
  }
  return core::trim(u);
}

}  // namespace kb::convert
