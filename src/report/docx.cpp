/*
 * Lays a report out as an in-memory DocxDocument and saves it in a second step. docx_document
 * appends blocks in reading order, and that order is the page order. Text passes through run,
 * which sets the font, and para, which attaches a style id that styles_xml in the writer must
 * define.
 */
#include "report/docx.h"

#include <system_error>

#include "core/regex.h"
#include "core/text.h"
#include "settings/labels.h"

namespace kb::report {
namespace {

namespace fs = std::filesystem;

DocxRun run(std::string text) {
  DocxRun r;
  r.text = std::move(text);
  r.font = DOCX_RUN_FONT;
  return r;
}

// An empty style writes no w:pStyle, so the paragraph takes the default style, Normal.
DocxParagraph para(std::string style, DocxRun r) {
  DocxParagraph p;
  p.style = std::move(style);
  p.runs.push_back(std::move(r));
  return p;
}

DocxParagraph heading(std::string text) { return para("Heading1", run(std::move(text))); }

}  // namespace

std::string _numbered_heading(int i, const std::string& heading) {
  // With i = 1, "2. Scope", "第三章 範圍" and "3 Results" stay as they are, while "2024 outlook"
  // becomes "1. 2024 outlook": four digits fit no alternative.
  static const core::Regex numbered(
      R"(^\s*(?:\d{1,3}\s*[.、．)）]|第\s*[0-9零一二三四五六七八九十百]+\s*[章節節篇部]|\d{1,2}\s+(?=\S)))");
  const std::string h = core::trim(heading);
  if (h.empty()) return std::to_string(i) + ".";
  if (numbered.match(h)) return h;
  return std::to_string(i) + ". " + h;
}

std::string _ai_tag(const std::string& lang) {
  const std::string ll = label_lang(lang);
  const std::string label = settings::L("rp_ai_tag", ll);
  return is_english(lang) ? "[" + label + "]" : "【" + label + "】";
}

void _docx_table(DocxDocument& doc, const SectionTable& table) {
  if (table.headers.empty() || table.rows.empty()) return;
  const size_t n = table.headers.size();
  DocxTable t;
  std::vector<DocxParagraph> head;
  for (const auto& h : table.headers) {
    DocxRun r = run(h);
    r.bold = true;
    r.size_pt = 9;
    head.push_back(para("", r));
  }
  t.rows.push_back(std::move(head));
  for (const auto& row : table.rows) {
    std::vector<DocxParagraph> cells;
    // Counts by header, not by cell: under three headers a row of two gets an empty third cell and
    // a row of five loses two. The writer sizes its grid from the first row, so rows must be
    // equally long.
    for (size_t c = 0; c < n; ++c) {
      DocxRun r = run(c < row.size() ? row[c] : "");
      r.size_pt = 9;
      cells.push_back(para("", r));
    }
    t.rows.push_back(std::move(cells));
  }
  doc.add_table(std::move(t));
  doc.add_paragraph(DocxParagraph{});
}

DocxDocument docx_document(const ReportDoc& report) {
  const std::string ll = label_lang(report.lang());
  const std::string sep = settings::colon(ll);
  auto label = [&](const char* key) { return settings::L(key, ll); };
  DocxDocument doc;

  doc.add_paragraph(para("Title", run(report.title())));

  DocxRun tag = run(_ai_tag(report.lang()));
  tag.bold = true;
  tag.size_pt = 9;
  tag.color = "B03030";
  doc.add_paragraph(para("", tag));

  std::string meta = label("rp_generated") + sep + report.generated_at();
  if (!report.author().empty()) meta += "    " + label("rp_author") + sep + report.author();
  // The newline turns into a line break inside the run, so topic and date share one paragraph.
  if (!report.topic().empty()) meta += "\n" + label("rp_topic") + sep + report.topic();
  DocxRun meta_run = run(meta);
  meta_run.size_pt = 9;
  meta_run.color = "666666";
  doc.add_paragraph(para("", meta_run));

  if (!report.summary().empty()) {
    doc.add_paragraph(heading(label("rp_summary")));
    doc.add_paragraph(para("", run(report.summary())));
  }

  int i = 0;
  for (const auto& item : report.sections()) {
    // Counts sections whose heading has its own number too, so later numbers still match the
    // position.
    ++i;
    const SectionView s = read_section(item);
    doc.add_paragraph(heading(_numbered_heading(i, s.heading)));
    for (const auto& line : core::split_lines(core::trim(s.body))) {
      const std::string l = core::trim(line);
      if (!l.empty()) doc.add_paragraph(para("", run(l)));
    }
    for (const auto& bullet : s.bullets) {
      const std::string b = core::trim(bullet);
      if (!b.empty()) doc.add_paragraph(para("ListBullet", run(b)));
    }
    if (s.table) _docx_table(doc, *s.table);
  }

  if (!report.sources().empty()) {
    doc.add_paragraph(heading(label("rp_sources")));
    for (const auto& src : report.sources()) {
      std::string title = src.is_object() ? value_text(src.value("title", json())) : value_text(src);
      // A source object without title text falls back to its file. The number comes from the
      // ListNumber style, not from this text.
      if (title.empty() && src.is_object()) title = value_text(src.value("file", json()));
      doc.add_paragraph(para("ListNumber", run(title)));
    }
  }

  doc.add_paragraph(DocxParagraph{});
  DocxRun notice = run(label("rp_ai_notice"));
  notice.italic = true;
  notice.size_pt = 8.5;
  notice.color = "888888";
  doc.add_paragraph(para("", notice));
  return doc;
}

fs::path render_docx(const ReportDoc& report, const fs::path& path) {
  const DocxDocument doc = docx_document(report);
  // A bare file name has no parent path, so there is no folder to make. The document is already
  // built here, so a failure in building it leaves the disk untouched.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  doc.save(path);
  return path;
}

}  // namespace kb::report
