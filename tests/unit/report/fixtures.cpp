/*
 * Supplies the inputs and reading aids the report rendering tests share. The fixtures fill a
 * ReportFields by hand and move it into a ReportDoc, and the long text generators lengthen the
 * first section's body when a test needs line and page breaks. The generators are deterministic,
 * so a test can call them again and search the extracted text for the identical paragraph.
 * run_tool turns an external reader's output into an optional string.
 */
#include "fixtures.h"

#include "core/process.h"
#include "core/text.h"

namespace kb::test {

std::string long_chinese(size_t chars) {
  const std::u32string pool = U"資安韌性法案彙整報告說明產品規格與風險評估結論";
  std::u32string out;
  // The pool has 23 characters, so index 23 starts again at 資. All are Traditional, so conversion
  // leaves the paragraph as generated and it can be searched for.
  for (size_t i = 0; i < chars; ++i) out += pool[i % pool.size()];
  return core::to_utf8(out);
}

std::string long_english(size_t words) {
  const std::vector<std::string> pool = {"resilience", "regulation", "product", "vendor", "update", "risk", "report"};
  std::vector<std::string> out;
  // The running number makes each word unique: resilience0, regulation1, and after the seventh
  // word resilience7.
  for (size_t i = 0; i < words; ++i) out.push_back(pool[i % pool.size()] + std::to_string(i));
  return core::join(out, " ");
}

namespace {

json table_json(const std::vector<std::string>& headers) {
  // Against three headers these rows hold three, one and four cells, covering padding and cutting.
  return json{{"headers", headers},
              {"rows", json::array({json::array({"A1", "", "短值"}), json::array({"B2"}),
                                    json::array({"C3", "5W", "long value", "dropped extra"})})}};
}

}  // namespace

report::ReportDoc chinese_fixture(bool long_paragraph) {
  report::ReportFields f;
  f.title = "资安<b>韧性</b> &amp; 报告";
  f.topic = "韧性法案";
  f.author = "alice";
  f.summary = "第一行摘要。\n第二行摘要。";
  std::string body = "背景说明第一段。\n\n  第二段落文字  ";
  if (long_paragraph) body += "\n" + long_chinese(4000);
  // The second section gives its bullets as plain text instead of a list, and its heading already
  // carries a number.
  f.sections = json::array(
      {json{{"heading", "背景"}, {"body", body}, {"bullets", json::array({"要点一", "  ", "要点二"})},
            {"table", table_json({"型号", "功率", "备注"})}},  // the phrase gives 備註
       json{{"heading", "3. 结论"}, {"body", "结论文字。"}, {"bullets", "单一要点"}}});
  f.sources = json::array({json{{"title", "来源一"}, {"file", "summaries/a.md"}}, json{{"title", ""}, {"file", "summaries/b.md"}}});
  f.lang = "zh";
  f.generated_at = "2026-08-07 14:30";
  return report::ReportDoc(std::move(f));
}

report::ReportDoc english_fixture(bool long_paragraph) {
  report::ReportFields f;
  f.title = "Resilience <b>Act</b> &amp; Notes";
  f.topic = "Resilience act";
  f.author = "bob";
  f.summary = "First summary line.\nSecond summary line.";
  std::string body = "Background paragraph one.\n\n  Paragraph two text  ";
  if (long_paragraph) body += "\n" + long_english(900);
  f.sections = json::array(
      {json{{"heading", "Background"}, {"body", body}, {"bullets", json::array({"Point one", "  ", "Point two"})},
            {"table", table_json({"Model", "Power", "Remarks"})}},
       json{{"heading", "3. Results"}, {"body", "Results text."}, {"bullets", "Single point"}}});
  f.sources = json::array({json{{"title", "Source one"}, {"file", "summaries/a.md"}}, json{{"title", ""}, {"file", "summaries/b.md"}}});
  f.lang = "en";
  f.generated_at = "2026-08-07 14:30";
  return report::ReportDoc(std::move(f));
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  // argv must not be empty, because front() is read before anything else.
  if (!core::find_program(argv.front())) return std::nullopt;
  core::ProcessOptions opts;
  opts.argv = argv;
  opts.timeout = std::chrono::seconds(120);
  const auto r = core::run_process(opts);
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

std::string squeeze(const std::string& text) {
  std::string out;
  for (char32_t cp : core::to_u32(text))
    if (!core::is_white_space(cp) && cp != 0xFEFF && cp != 0x0C) core::append_utf8(out, cp);
  return out;
}

}  // namespace kb::test
