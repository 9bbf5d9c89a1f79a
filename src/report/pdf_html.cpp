/*
 * Turns a report into an ordered list of plain-text blocks and writes that list as an HTML
 * document. pdf_blocks decides what appears and in which order, dropping blank lines and fitting
 * table rows to their headers; block_html then maps each block to markup, passing its text through
 * html_escape. pdf_html joins the pieces and puts the stylesheet in front, whose class rules match
 * the css_class names set in pdf_blocks.
 */
#include "report/pdf_html.h"

#include "core/text.h"
#include "report/docx.h"
#include "settings/labels.h"

namespace kb::report {
namespace {

PdfBlock paragraph(std::string text, std::string css_class = "") {
  PdfBlock b;
  b.kind = PdfBlock::kParagraph;
  b.text = std::move(text);
  b.css_class = std::move(css_class);
  return b;
}

PdfBlock heading(PdfBlock::Kind kind, std::string text) {
  PdfBlock b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}

// An entry that is not an object is shown as its own text; an object gives its title, or its file
// when the title comes out empty. The result can still be empty.
std::string source_title(const json& src) {
  if (!src.is_object()) return value_text(src);
  std::string title = value_text(src.value("title", json()));
  if (title.empty()) title = value_text(src.value("file", json()));
  return title;
}

std::string table_html(const SectionTable& t) {
  std::string out = "<table><thead><tr>";
  for (const auto& h : t.headers) out += "<th>" + html_escape(h) + "</th>";
  out += "</tr></thead><tbody>";
  for (const auto& row : t.rows) {
    out += "<tr>";
    for (const auto& cell : row) {
      const std::string c = core::trim(html_escape(cell));
      // A blank cell, such as one added to pad a short row, gets a non-breaking space so that it
      // still holds a line of text.
      out += "<td>" + (c.empty() ? std::string("&nbsp;") : c) + "</td>";
    }
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

std::string block_html(const PdfBlock& b) {
  switch (b.kind) {
    case PdfBlock::kH1:
      return "<h1>" + html_escape(b.text) + "</h1>";
    case PdfBlock::kH2:
      return "<h2>" + html_escape(b.text) + "</h2>";
    case PdfBlock::kParagraph:
      // css_class goes into the attribute unescaped, so it must stay a fixed name from the
      // stylesheet and never carry report text.
      return (b.css_class.empty() ? std::string("<p>") : "<p class='" + b.css_class + "'>") + html_escape(b.text) +
             "</p>";
    case PdfBlock::kBulletList: {
      std::string out = "<ul>";
      for (const auto& item : b.items) out += "<li>" + html_escape(item) + "</li>";
      return out + "</ul>";
    }
    case PdfBlock::kSources: {
      std::string out = "<h2>" + html_escape(b.text) + "</h2><ol>";
      for (const auto& item : b.items) out += "\n<li>" + html_escape(item) + "</li>";
      return out + "\n</ol>";
    }
    case PdfBlock::kTable:
      return table_html(b.table);
    case PdfBlock::kEmpty:
      return "";
  }
  return "";
}

}  // namespace

// Works on the text that renderable_text returns. Output goes to a second string, so the "&" of an
// entity is not escaped again: "a<b & c" becomes "a&lt;b &amp; c". Going byte by byte is fine in
// UTF-8, where the bytes of multi-byte characters never equal these three signs.
std::string html_escape(std::string_view raw) {
  const std::string text = renderable_text(raw);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<PdfBlock> pdf_blocks(const ReportDoc& report) {
  const std::string ll = label_lang(report.lang());
  const std::string sep = settings::colon(ll);
  auto label = [&](const char* key) { return settings::L(key, ll); };
  std::vector<PdfBlock> blocks;
  blocks.push_back(heading(PdfBlock::kH1, report.title()));
  blocks.push_back(paragraph(_ai_tag(report.lang()), "aitag"));
  std::string meta = label("rp_generated") + sep + report.generated_at();
  if (!report.author().empty()) meta += " · " + label("rp_author") + sep + report.author();
  blocks.push_back(paragraph(meta, "meta"));
  if (!report.topic().empty()) blocks.push_back(paragraph(label("rp_topic") + sep + report.topic(), "meta"));
  if (!report.summary().empty()) {
    blocks.push_back(heading(PdfBlock::kH2, label("rp_summary")));
    blocks.push_back(paragraph(report.summary()));
  }
  int i = 0;
  for (const auto& item : report.sections()) {
    // Counts each section, even one with no content, so heading numbers follow positions in the
    // report, starting at 1.
    ++i;
    const SectionView s = read_section(item);
    blocks.push_back(heading(PdfBlock::kH2, _numbered_heading(i, s.heading)));
    // Each non-blank body line becomes a paragraph of its own: "A", a blank line and " B " give
    // two paragraphs, "A" and "B".
    for (const auto& line : core::split_lines(core::trim(s.body))) {
      const std::string l = core::trim(line);
      if (!l.empty()) blocks.push_back(paragraph(l));
    }
    PdfBlock list;
    list.kind = PdfBlock::kBulletList;
    for (const auto& bullet : s.bullets) {
      const std::string b = core::trim(bullet);
      if (!b.empty()) list.items.push_back(b);
    }
    if (!list.items.empty()) blocks.push_back(std::move(list));
    // Stays kEmpty unless there are both headers and rows, and is added either way. Each section
    // therefore closes with a table block or an empty one, which block_html writes as an empty
    // string.
    PdfBlock table;
    if (s.table && !s.table->headers.empty() && !s.table->rows.empty()) {
      table.kind = PdfBlock::kTable;
      table.table.headers = s.table->headers;
      const size_t n = s.table->headers.size();
      for (auto row : s.table->rows) {
        // Pads a short row with empty cells and cuts a long one: under 3 headers, a row of 2 gains
        // one cell and a row of 5 loses two. The row is a copy, so the report keeps its own.
        row.resize(n);
        table.table.rows.push_back(std::move(row));
      }
    }
    blocks.push_back(std::move(table));
  }
  if (!report.sources().empty()) {
    PdfBlock sources;
    sources.kind = PdfBlock::kSources;
    sources.text = label("rp_sources");
    // Entries with an empty title are kept, because the ordered list numbers sources by position
    // and dropping one would shift those after it.
    for (const auto& src : report.sources()) sources.items.push_back(source_title(src));
    blocks.push_back(std::move(sources));
  }
  blocks.push_back(paragraph(label("rp_ai_notice"), "ainotice"));
  return blocks;
}

std::string pdf_stylesheet(bool with_cjk_font, bool cjk_breaking) {
  std::string body = "body { ";
  if (with_cjk_font) body += "font-family: cjk; ";
  body += "font-size: 11pt; line-height: 1.65; ";
  if (cjk_breaking) body += "word-break: break-all; ";
  body += "}\n";
  // Class selectors outrank the plain "p" rule, so .meta gets no margin, while .ainotice changes
  // only the top one and keeps 4pt below. The unitless line height scales with each element's own
  // size: 11pt body text gets 18.15pt lines, an 8.5pt table about 14pt.
  return body +
         "h1 { font-size: 20pt; margin-bottom: 4pt; }\n"
         "h2 { font-size: 13pt; margin-top: 14pt; margin-bottom: 4pt; }\n"
         "p { margin: 4pt 0; }\n"
         "li { margin: 2pt 0; }\n"
         ".meta { font-size: 9pt; color: #666666; margin: 0; }\n"
         "table { border-collapse: collapse; width: 100%; font-size: 8.5pt; margin: 6pt 0 10pt 0; }\n"
         "th, td { border: 1px solid #b0b0b0; padding: 3pt 5pt; text-align: left; vertical-align: top; }\n"
         "th { background-color: #eeeeee; font-weight: bold; }\n"
         ".aitag { font-size: 9pt; color: #b03030; font-weight: bold; margin: 0 0 2pt 0; }\n"
         ".ainotice { font-size: 8.5pt; color: #888888; font-style: italic; margin-top: 16pt; }\n";
}

std::string pdf_html(const ReportDoc& report, bool with_cjk_font) {
  std::vector<std::string> parts;
  for (const auto& b : pdf_blocks(report)) parts.push_back(block_html(b));
  return "<html><head><meta charset='utf-8'><style>" + pdf_stylesheet(with_cjk_font, !is_english(report.lang())) +
         "</style></head><body>" + core::join(parts, "\n") + "</body></html>";
}

}  // namespace kb::report
