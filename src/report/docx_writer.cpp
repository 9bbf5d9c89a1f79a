/*
 * Collects paragraphs and tables as a list of blocks and writes them as a WordprocessingML
 * package. On save, the blocks become word/document.xml through a pugixml tree, and libzip packs
 * that with fixed parts for styles, numbering, relationships and content types. The parts refer to
 * each other by plain strings (style ids, numIds, part names), so a change to one of these must be
 * made wherever it is used. Element order inside the XML matters as well, since the schema
 * prescribes sequences. Failures to create, fill or close the archive are raised as runtime_error.
 */
#include "report/docx_writer.h"

#include <zip.h>

#include <cmath>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "core/text.h"
#include "report/report_doc.h"

namespace kb::report {
namespace {

constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Raw format adds no indentation, so no stray whitespace gets between the elements.
std::string to_string(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// Without a declaration node pugixml would write its own on saving, lacking the encoding and
// standalone attributes set here.
pugi::xml_document new_part() {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  return doc;
}

// Half-points, as w:sz counts.
std::string half_points(double pt) { return std::to_string(static_cast<int>(std::lround(pt * 2))); }

// pugixml copies the value and escapes it on saving, so a temporary string may be passed.
void add_val(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).append_attribute("w:val") = value.c_str();
}

// Writes one w:r. The properties must come before the text, and a run that sets none gets no
// w:rPr, leaving everything to the paragraph style. A size of 0 or an empty color likewise means
// "inherit".
void write_run(pugi::xml_node p, const DocxRun& run) {
  auto r = p.append_child("w:r");
  const bool has_props = !run.font.empty() || run.bold || run.italic || run.size_pt > 0 || !run.color.empty();
  if (has_props) {
    // Schema order: rFonts, b, bCs, i, iCs, color, sz, szCs.
    auto rpr = r.append_child("w:rPr");
    // Word picks one of the four font slots by the kind of character. If eastAsia were left out,
    // Chinese text would fall back to the font in the document defaults.
    if (!run.font.empty()) {
      auto fonts = rpr.append_child("w:rFonts");
      fonts.append_attribute("w:ascii") = run.font.c_str();
      fonts.append_attribute("w:hAnsi") = run.font.c_str();
      fonts.append_attribute("w:eastAsia") = run.font.c_str();
      fonts.append_attribute("w:cs") = run.font.c_str();
    }
    if (run.bold) {
      rpr.append_child("w:b");
      rpr.append_child("w:bCs");
    }
    if (run.italic) {
      rpr.append_child("w:i");
      rpr.append_child("w:iCs");
    }
    if (!run.color.empty()) add_val(rpr, "w:color", run.color);
    if (run.size_pt > 0) {
      // Sizes may be in steps of half a point: 9 pt is written as 18 and 8.5 pt as 17. szCs
      // repeats the size for complex scripts.
      add_val(rpr, "w:sz", half_points(run.size_pt));
      add_val(rpr, "w:szCs", half_points(run.size_pt));
    }
  }
  const std::string text = renderable_text(run.text);
  // A newline inside w:t would not break the line in Word, so each one becomes a w:br. "a\n\nb"
  // gives text a, two breaks, text b: the empty middle line adds its break but no w:t.
  const std::vector<std::string> lines = core::split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) r.append_child("w:br");
    // Text with "\r\n" line ends would otherwise keep a carriage return at the end of each piece.
    std::string line = core::replace_all(lines[i], "\r", "");
    if (line.empty()) continue;
    auto t = r.append_child("w:t");
    // Without this attribute, leading and trailing spaces of the piece may be dropped by the
    // reader.
    t.append_attribute("xml:space") = "preserve";
    t.text().set(line.c_str());
  }
}

// A paragraph without runs still gives a w:p, which shows as a blank line. The style goes in
// w:pPr, which has to be the first child, and is not checked against styles_xml.
void write_paragraph(pugi::xml_node parent, const DocxParagraph& para) {
  auto p = parent.append_child("w:p");
  if (!para.style.empty()) {
    auto ppr = p.append_child("w:pPr");
    add_val(ppr, "w:pStyle", para.style);
  }
  for (const auto& run : para.runs) write_run(p, run);
}

// Cell margins of the report tables, in twentieths of a point, in schema order.
constexpr std::pair<const char*, const char*> TABLE_CELL_MARGINS[] = {
    {"w:top", "57"}, {"w:left", "108"}, {"w:bottom", "57"}, {"w:right", "108"}};

// Writes properties, then grid, then rows, the order the schema asks for. The column count is
// taken from the first row alone, so callers must hand over rows of equal length. A table without
// rows gets an empty grid.
void write_table(pugi::xml_node body, const DocxTable& table) {
  auto tbl = body.append_child("w:tbl");
  // tblPr order: tblStyle, tblW, tblCellMar, tblLook.
  auto pr = tbl.append_child("w:tblPr");
  add_val(pr, "w:tblStyle", table.style);
  auto w = pr.append_child("w:tblW");
  w.append_attribute("w:w") = "0";
  w.append_attribute("w:type") = "auto";
  // The style's cell margins, repeated on the table: not every word processor takes them
  // from the style, and without them text sits on the cell's lower border.
  auto mar = pr.append_child("w:tblCellMar");
  for (const auto& [side, width] : TABLE_CELL_MARGINS) {
    auto m = mar.append_child(side);
    m.append_attribute("w:w") = width;
    m.append_attribute("w:type") = "dxa";
  }
  auto look = pr.append_child("w:tblLook");
  // The hex value and the single attributes say the same thing and must be changed together:
  // 0x0020 (first row) + 0x0080 (first column) + 0x0400 (no vertical bands) = 0x04A0. The
  // first-row flag switches on the style's header formatting, and noHBand at 0 keeps its row
  // shading.
  look.append_attribute("w:val") = "04A0";
  look.append_attribute("w:firstRow") = "1";
  look.append_attribute("w:lastRow") = "0";
  look.append_attribute("w:firstColumn") = "1";
  look.append_attribute("w:lastColumn") = "0";
  look.append_attribute("w:noHBand") = "0";
  look.append_attribute("w:noVBand") = "1";
  size_t cols = table.rows.empty() ? 0 : table.rows.front().size();
  auto grid = tbl.append_child("w:tblGrid");
  // The grid shares the text width evenly; cells keep automatic widths, so the word
  // processor sizes the columns by their content.
  const std::string col_w = std::to_string(cols ? 9026 / cols : 0);
  // 9026 is the page width less both side margins set in document_xml: 11906 - 2 * 1440. Three
  // columns get 3008 each, the division dropping the remainder; with no columns the check above
  // avoids dividing by zero.
  for (size_t c = 0; c < cols; ++c) grid.append_child("w:gridCol").append_attribute("w:w") = col_w.c_str();
  for (const auto& row : table.rows) {
    auto tr = tbl.append_child("w:tr");
    for (const auto& cell : row) {
      auto tc = tr.append_child("w:tc");
      auto tcpr = tc.append_child("w:tcPr");
      auto tcw = tcpr.append_child("w:tcW");
      tcw.append_attribute("w:w") = "0";
      tcw.append_attribute("w:type") = "auto";
      // A w:tc must contain at least one paragraph, so one is written even when the cell text is
      // empty.
      write_paragraph(tc, cell);
    }
  }
}

// Gives the type of each part in the package. The .rels files are covered by their extension; the
// other parts are listed by absolute name, which must match the names used in save. A further part
// would need an entry here and a relationship to be found.
constexpr const char* CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(</Types>)";

// The entry point of the package: a reader finds the main document through this relationship, not
// by its file name. Targets are relative to the package root.
constexpr const char* PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(</Relationships>)";

// Belongs to word/document.xml, so the targets are relative to word/. Styles and numbering are
// found by relationship type, and the body never mentions these ids.
constexpr const char* DOCUMENT_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/>)"
    R"(</Relationships>)";

constexpr const char* CORE_PROPS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>kb-server</dc:creator></cp:coreProperties>)";

// One paragraph style: name, basedOn, next, uiPriority, qFormat, pPr, rPr in schema order.
std::string para_style(const char* id, const char* name, const char* ppr, const char* rpr, bool is_default = false) {
  // The arguments are pasted in as they are, without escaping, so they must be well-formed XML
  // fragments or plain names. ppr and rpr may be empty, which leaves out their element, but not
  // null, as their first character is read.
  std::string s = std::string("<w:style w:type=\"paragraph\"") + (is_default ? " w:default=\"1\"" : "") +
                  " w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/>";
  // The default style must not be based on itself. For the others, next makes a paragraph typed
  // after a heading go back to body text.
  if (!is_default) s += "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/>";
  s += "<w:qFormat/>";
  if (*ppr) s += std::string("<w:pPr>") + ppr + "</w:pPr>";
  if (*rpr) s += std::string("<w:rPr>") + rpr + "</w:rPr>";
  return s + "</w:style>";
}

}  // namespace

// Each block has exactly one of its two members filled, and document_xml writes whichever is set.
// Both add methods append to the same list, which keeps tables in place between paragraphs.
void DocxDocument::add_paragraph(DocxParagraph p) { blocks_.push_back(Block{std::move(p), std::nullopt}); }
void DocxDocument::add_table(DocxTable t) { blocks_.push_back(Block{std::nullopt, std::move(t)}); }

// Builds a fresh tree from the blocks on each call and leaves the object unchanged, so more blocks
// may be added afterwards. The section properties must remain the last child of w:body.
std::string DocxDocument::document_xml() const {
  pugi::xml_document doc = new_part();
  auto root = doc.append_child("w:document");
  root.append_attribute("xmlns:w") = W_NS;
  root.append_attribute("xmlns:r") = R_NS;
  auto body = root.append_child("w:body");
  for (const auto& block : blocks_) {
    if (block.paragraph) write_paragraph(body, *block.paragraph);
    if (block.table) write_table(body, *block.table);
  }
  // A4 portrait with 2.54 cm margins.
  auto sect = body.append_child("w:sectPr");
  // Lengths are in twentieths of a point, 1440 to the inch: 11906 by 16838 is 210 by 297 mm.
  // Changing the width or the side margins also calls for a new text width in write_table.
  auto pg = sect.append_child("w:pgSz");
  pg.append_attribute("w:w") = "11906";
  pg.append_attribute("w:h") = "16838";
  auto mar = sect.append_child("w:pgMar");
  for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"}) mar.append_attribute(side) = "1440";
  mar.append_attribute("w:header") = "708";
  mar.append_attribute("w:footer") = "708";
  mar.append_attribute("w:gutter") = "0";
  return to_string(doc);
}

// The style ids defined here are the ones the report renderer names: Title, Heading1, ListBullet
// and ListNumber. An id missing here would leave its paragraphs looking like Normal. Sizes are
// half-points, so 22 is 11 pt, and a line value of 259 means 259/240, about 1.08 lines.
std::string DocxDocument::styles_xml() {
  std::string s =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/>)"
      R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US" w:eastAsia="zh-TW"/></w:rPr></w:rPrDefault>)"
      R"(<w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)";
  s += para_style("Normal", "Normal", "",
                  R"(<w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/>)", true);
  s += para_style("Title", "Title", R"(<w:spacing w:after="80"/><w:contextualSpacing/>)",
                  R"(<w:color w:val="17365D"/><w:spacing w:val="5"/><w:kern w:val="28"/><w:sz w:val="52"/><w:szCs w:val="52"/>)");
  // keepNext holds a heading on the same page as the paragraph after it, and outline level 0 makes
  // it a top-level entry in Word's navigation pane.
  s += para_style("Heading1", "heading 1", R"(<w:keepNext/><w:keepLines/><w:spacing w:before="360" w:after="80"/><w:outlineLvl w:val="0"/>)",
                  R"(<w:b/><w:bCs/><w:color w:val="365F91"/><w:sz w:val="28"/><w:szCs w:val="28"/>)");
  // numId 1 must stay the bullet list of numbering_xml. Left and hanging indent are equal, so the
  // marker sits at the margin and the text a quarter inch (360) in. Contextual spacing drops the
  // gap between neighbouring items.
  s += para_style("ListBullet", "List Bullet",
                  R"(<w:numPr><w:numId w:val="1"/></w:numPr><w:spacing w:after="60"/><w:ind w:left="360" w:hanging="360"/><w:contextualSpacing/>)",
                  "");
  // numId 2 is the decimal list. It is one list for the whole document, so a second group of
  // ListNumber paragraphs would go on counting from the first instead of starting at 1.
  s += para_style("ListNumber", "List Number",
                  R"(<w:numPr><w:numId w:val="2"/></w:numPr><w:spacing w:after="60"/><w:ind w:left="360" w:hanging="360"/><w:contextualSpacing/>)",
                  "");
  s += R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/>)"
       R"(<w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/>)"
       R"(<w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)";
  // Border widths are in eighths of a point: 8 is 1 pt for the grid and 18 is 2.25 pt under the
  // header row. The firstRow and band1Horz parts apply only as far as the table's w:tblLook lets
  // them.
  s += R"(<w:style w:type="table" w:styleId="LightGrid-Accent1"><w:name w:val="Light Grid Accent 1"/><w:basedOn w:val="TableNormal"/>)"
       R"(<w:uiPriority w:val="62"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr>)"
       R"(<w:tblPr><w:tblStyleRowBandSize w:val="1"/><w:tblStyleColBandSize w:val="1"/><w:tblBorders>)"
       R"(<w:top w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/><w:left w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/>)"
       R"(<w:bottom w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/><w:right w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/>)"
       R"(<w:insideH w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/><w:insideV w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/>)"
       R"(</w:tblBorders><w:tblCellMar><w:top w:w="57" w:type="dxa"/><w:left w:w="108" w:type="dxa"/>)"
       R"(<w:bottom w:w="57" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr>)"
       R"(<w:tblStylePr w:type="firstRow"><w:rPr><w:b/><w:bCs/></w:rPr><w:tblPr/><w:tcPr><w:tcBorders>)"
       R"(<w:bottom w:val="single" w:sz="18" w:space="0" w:color="4F81BD"/></w:tcBorders></w:tcPr></w:tblStylePr>)"
       R"(<w:tblStylePr w:type="band1Horz"><w:tblPr/><w:tcPr><w:shd w:val="clear" w:color="auto" w:fill="D3DFEE"/></w:tcPr></w:tblStylePr>)"
       R"(</w:style>)";
  s += "</w:styles>";
  return s;
}

// Both w:abstractNum elements must come before the w:num elements that point to them: numId 1
// leads to the bullets, numId 2 to the decimals. The w:pStyle entries tie each level back to its
// paragraph style, and "%1." prints the counter as 1., 2. and so on.
std::string DocxDocument::numbering_xml() {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         R"(<w:abstractNum w:abstractNumId="0"><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl="0">)"
         R"(<w:start w:val="1"/><w:numFmt w:val="bullet"/><w:pStyle w:val="ListBullet"/><w:lvlText w:val="•"/><w:lvlJc w:val="left"/>)"
         R"(<w:pPr><w:ind w:left="360" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum>)"
         R"(<w:abstractNum w:abstractNumId="1"><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl="0">)"
         R"(<w:start w:val="1"/><w:numFmt w:val="decimal"/><w:pStyle w:val="ListNumber"/><w:lvlText w:val="%1."/><w:lvlJc w:val="left"/>)"
         R"(<w:pPr><w:ind w:left="360" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum>)"
         R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>)"
         R"(</w:numbering>)";
}

void DocxDocument::save(const std::filesystem::path& path) const {
  // Must outlive zip_close: libzip keeps only pointers to these strings and reads them when the
  // archive is closed.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", CONTENT_TYPES}, {"_rels/.rels", PACKAGE_RELS},
      {"docProps/core.xml", CORE_PROPS},      {"word/_rels/document.xml.rels", DOCUMENT_RELS},
      {"word/document.xml", document_xml()},  {"word/styles.xml", styles_xml()},
      {"word/numbering.xml", numbering_xml()}};
  int err = 0;
  // An existing file at the path is replaced, not merged with. Nothing is written to it until
  // zip_close.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("cannot create " + path.string() + " (zip error " + std::to_string(err) + ")");
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // On success the archive takes over the source; on failure it still belongs to this function
    // and must be freed. The error text is copied first because it lives in the archive handle,
    // which zip_discard destroys.
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      const std::string why = zip_strerror(z);
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add " + name + " to " + path.string() + ": " + why);
    }
  }
  // The actual writing happens here, so a full disk or a missing folder may show up only now. A
  // failed close leaves the handle open, hence the discard.
  if (zip_close(z) != 0) {
    const std::string why = zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error("cannot write " + path.string() + ": " + why);
  }
}

}  // namespace kb::report
