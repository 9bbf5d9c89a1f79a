// Our Word reader on documents zipped by the tests, and on LibreOffice's own output.
#include "convert/docx.h"

#include <gtest/gtest.h>

#include "convert/odf.h"
#include "convert/office.h"
#include "core/errors.h"
#include "core/process.h"
#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::TempDir;
namespace fs = std::filesystem;

// XML namespaces hold per part, so each part written here by hand repeats this declaration on its
// root element.
const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Each style leads to its result by another way. Styles 1 and 2 are headings by their name, as
// their ids do not say so. Chapter inherits from style 2 through basedOn. Outline3 has an outline
// level, which counts from zero, so 2 means a third-level heading. Bullets brings a list with it,
// so its paragraphs need no numbering of their own.
std::string styles() {
  auto style = [](const std::string& id, const std::string& name, const std::string& extra = "") {
    return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/>" + extra +
           "</w:style>";
  };
  return std::string("<w:styles ") + kW + ">" + style("Normal", "Normal") + style("Title", "Title") +
         style("1", "heading 1") + style("2", "heading 2") +
         style("Chapter", "My Chapter", "<w:basedOn w:val=\"2\"/>") +
         style("Outline3", "Custom", "<w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr>") +
         style("Bullets", "List Bullet", "<w:pPr><w:numPr><w:numId w:val=\"5\"/></w:numPr></w:pPr>") + "</w:styles>";
}

// A paragraph names a number id, which points to an abstract definition, which holds the format of
// each level. Id 5 leads to definition 1, with bullets at level 0 and decimals at level 1. Id 6
// leads to definition 2, with decimals at level 0. The ids differ on purpose, so a reader that
// skips the middle step finds the wrong list or none.
std::string numbering() {
  return std::string("<w:numbering ") + kW + ">" +
         "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
         "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
         "<w:abstractNum w:abstractNumId=\"2\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
         "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"1\"/></w:num>"
         "<w:num w:numId=\"6\"><w:abstractNumId w:val=\"2\"/></w:num></w:numbering>";
}

// The properties element is written only when there is something to put in it, and it comes before
// the runs, as the format requires.
std::string p(const std::string& style, const std::string& runs, const std::string& ppr_extra = "") {
  std::string ppr = style.empty() ? "" : "<w:pStyle w:val=\"" + style + "\"/>";
  ppr += ppr_extra;
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + runs + "</w:p>";
}
// Without the preserve attribute a reader may drop the blanks at the ends of a run, and
// neighbouring runs would grow together. The text goes in unescaped, so callers must pass valid
// XML text; one test below uses this to break a document.
std::string r(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
// Levels count from zero: num(5, 1) is the second level of list 5.
std::string num(int id, int level) {
  return "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + std::to_string(id) +
         "\"/></w:numPr>";
}
// The content must be whole paragraphs, not bare runs. The second argument carries cell properties
// such as a column span.
std::string tc(const std::string& content, const std::string& tcpr = "") {
  return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + content + "</w:tc>";
}

TEST(ReadDocx, StructureToMarkdown) {
  TempDir dir;
  // Some parts must leave no trace or appear once. Inserted text stays and deleted text goes. The
  // text box is stored twice, as a choice and as a fallback for older readers, but is read once.
  // Of the page field, the instruction is dropped and the shown result 7 is kept. A paragraph of
  // blanks and the section properties give nothing, while a content control and a link are seen
  // through to their text.
  std::string body =
      p("Title", r("Handbook")) + p("1", r("Intro")) +
      p("", r("Plain text with ") + "<w:ins w:id=\"1\" w:author=\"a\">" + r("kept") + "</w:ins>" +
                "<w:del w:id=\"2\" w:author=\"a\"><w:r><w:delText> dropped</w:delText></w:r></w:del>" + r(", snake\\_case")) +
      p("", r("first bullet"), num(5, 0)) + p("", r("sub a"), num(5, 1)) + p("", r("sub b"), num(5, 1)) +
      p("Bullets", r("styled bullet")) + p("", r("between")) + p("", r("step one"), num(6, 0)) +
      p("", r("step two"), num(6, 0)) + p("Chapter", r("Details")) + p("Outline3", r("Outlined")) +
      p("", r("direct"), "<w:outlineLvl w:val=\"0\"/>") +
      "<w:tbl><w:tr>" + tc(p("", r("Name"))) + tc(p("", r("Value"))) + tc(p("", r("Note"))) + "</w:tr>" +
      "<w:tr>" + tc(p("", r("merged")), "<w:gridSpan w:val=\"2\"/>") + tc(p("", r("n|1"))) + "</w:tr>" +
      "<w:tr>" + tc(p("", r("a"))) + tc(p("", r("b1")) + p("", r("b2"))) + tc(p("", "")) + "</w:tr></w:tbl>" +
      p("", r("Anchor") +
                "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:wsp><wps:txbx>"
                "<w:txbxContent>" + p("", r("Box text")) + "</w:txbxContent></wps:txbx></wps:wsp></w:drawing>"
                "</mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent>" + p("", r("Box text")) +
                "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>") +
      p("", "<w:r><w:t>line</w:t><w:br/><w:t>break</w:t><w:tab/><w:t>tab</w:t></w:r>") +
      p("", "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
            "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + r("7") +
            "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>") +
      "<w:sdt><w:sdtPr><w:alias w:val=\"x\"/></w:sdtPr><w:sdtContent>" + p("", r("in a control")) +
      "</w:sdtContent></w:sdt>" + p("", "<w:hyperlink r:id=\"rId9\">" + r("link text") + "</w:hyperlink>") +
      p("", r("   ")) + "<w:sectPr/>";
  kb::test::make_docx(dir / "d.docx", body, styles(), numbering());

  // The nested items are indented by two spaces and numbered by their own level, and the styled
  // bullet continues the outer list. The cell spanning two columns is followed by an empty one, so
  // each row keeps three columns. Two paragraphs in a cell are joined by a space, since a table
  // row must stay on one line, and a pipe in the text is escaped so that it does not split the
  // cell.
  EXPECT_EQ(convert_docx(dir / "d.docx"),
            "# Handbook\n\n# Intro\n\nPlain text with kept, snake_case\n\n"
            "- first bullet\n  1. sub a\n  2. sub b\n- styled bullet\n\nbetween\n\n1. step one\n2. step two\n\n"
            "## Details\n\n### Outlined\n\n# direct\n\n"
            "| Name | Value | Note |\n| --- | --- | --- |\n| merged |  | n\\|1 |\n| a | b1 b2 |  |\n\n"
            "Anchor\n\nBox text\n\nline\nbreak\ttab\n\n7\n\nin a control\n\nlink text");
}

// In ordinary text a page, column or line break becomes a newline. A markdown heading ends with
// its line, so inside one a break becomes a space, and a break before the first word disappears.
TEST(ReadDocx, BreaksOfEveryKindKeepWordsApart) {
  TempDir dir;
  const std::string body =
      p("", "<w:r><w:t>end of page</w:t><w:br w:type=\"page\"/><w:t>next page</w:t></w:r>") +
      p("", "<w:r><w:t>left</w:t><w:br w:type=\"column\"/><w:t>right</w:t></w:r>") +
      p("1", "<w:r><w:br w:type=\"page\"/><w:t>Chapter</w:t><w:br/><w:t>Two</w:t></w:r>");
  kb::test::make_docx(dir / "breaks.docx", body, styles());
  EXPECT_EQ(convert_docx(dir / "breaks.docx"), "end of page\nnext page\n\nleft\nright\n\n# Chapter Two");
}

// The three files fail at different stages: the first is no archive, the second is an archive
// without a main document part, and the third has a main part that ends inside its opening tag.
// The kind of exception is left open.
TEST(ReadDocx, BrokenPackagesRaise) {
  TempDir dir;
  kb::test::write_file(dir / "junk.docx", "not a zip");
  kb::test::make_zip(dir / "nodoc.docx", {{"word/other.xml", "<x/>"}});
  kb::test::make_zip(dir / "badxml.docx", {{"word/document.xml", "<w:document"}});
  for (const char* name : {"junk.docx", "nodoc.docx", "badxml.docx"}) {
    EXPECT_THROW(convert_docx(dir / name), std::exception) << name;
  }
}

TEST(ReadDocx, DeepNestingIsRefusedNotFollowed) {
  TempDir dir;
  std::string open, close;
  // The tags are balanced, so the document is well-formed and the refusal is about depth alone. A
  // reader that called itself for each of the 5,000 levels could exhaust the stack, which cannot
  // be caught as an exception.
  for (int i = 0; i < 5000; ++i) {
    open += "<w:hyperlink>";
    close += "</w:hyperlink>";
  }
  kb::test::make_docx(dir / "deep.docx", p("", open + r("x") + close));
  try {
    convert_docx(dir / "deep.docx");
    FAIL() << "expected a refusal";
  } catch (const core::BiError& e) {
    EXPECT_EQ(e.zh(), "文件的巢狀層次太深,無法轉換");
    EXPECT_EQ(e.en(), "The document is nested too deeply to convert");
  }
}

// Footnotes and endnotes become markdown notes as pandoc -t gfm writes them, numbered in
// the order of their first reference whatever their kind.
const char* kNotesMarkdown =
    "# Warranty terms\n\nThe pump is covered for two years[^1] unless opened[^2].\n\n"
    "Spare parts ship within a week[^3].\n\n[^1]: Counted from the date of delivery.\n\n"
    "[^2]: Opening voids the seal.\n\n    Ask the service desk first.\n\n[^3]: Holidays excluded.";

TEST(ReadDocx, NotesFromLibreOfficeAsPandocWritesThem) {
  for (const char* name : {"notes.docx", "notes.odt"}) {
    SCOPED_TRACE(name);
    const fs::path src = kb::test::source_path(std::string("tests/fixtures/convert/") + name);
    // The readers are called directly here, so the test picks one by file name. Both must give the
    // same markdown, which ties the note handling of the two formats together.
    EXPECT_EQ(std::string(name) == "notes.docx" ? convert_docx(src) : convert_odt(src), kNotesMarkdown);
  }
}

// The id is text, not a number, because it is compared as written and may be negative, as the
// separator note below shows.
std::string note(const char* kind, const std::string& id, const std::string& content) {
  return std::string("<w:") + kind + " w:id=\"" + id + "\">" + content + "</w:" + kind + ">";
}
// The element name is built from the kind, so footnote gives footnoteReference. The run holds no
// text of its own.
std::string note_ref(const char* kind, const std::string& id) {
  return std::string("<w:r><w:") + kind + "Reference w:id=\"" + id + "\"/></w:r>";
}

TEST(ReadDocx, NotesInEveryPlaceAReferenceMayStand) {
  TempDir dir;
  // A note's first paragraph starts with its own number mark and a blank. Markdown writes the
  // number itself, so neither may show up in the result.
  const std::string mark = "<w:r><w:footnoteRef/></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>";
  // The note with id -1 holds the separator line and is not cited, so it must not become a note.
  // Note 4 cites note 2 from inside its own text.
  const std::string footnotes = std::string("<w:footnotes ") + kW + ">" +
                                note("footnote", "-1", p("", "<w:r><w:separator/></w:r>")) +
                                note("footnote", "2", p("", mark + r("Bar is 100 kPa."))) +
                                note("footnote", "3", p("", mark + r("Steps:")) + p("", r("drain"), num(6, 0)) +
                                                           p("", r("refill"), num(6, 0))) +
                                note("footnote", "4", p("", mark + r("Nested") + note_ref("footnote", "2"))) +
                                "</w:footnotes>";
  // This endnote has the same id as a footnote. Ids are unique only within a kind, so a reader
  // that looked up notes by id alone would mix the two.
  const std::string endnotes =
      std::string("<w:endnotes ") + kW + ">" + note("endnote", "2", p("", r("Endnote two."))) + "</w:endnotes>";
  // Numbers follow the first reference, not the id: endnote 2 comes first and gets 1, then
  // footnote 2 gets 2, footnote 3 in the table gets 3 and footnote 4 gets 4. The second reference
  // to footnote 2 shows 2 again, and the unknown id 99 uses up no number.
  const std::string body =
      p("1", r("Pressure") + note_ref("endnote", "2")) + p("", r("Rated") + note_ref("footnote", "2") + r(" at rest.")) +
      "<w:tbl><w:tr>" + tc(p("", r("cell") + note_ref("footnote", "3"))) + "</w:tr></w:tbl>" +
      p("", r("Again") + note_ref("footnote", "2") + r(", missing") + note_ref("footnote", "99") + r(", nested") +
                note_ref("footnote", "4"));
  const std::string more_rels =
      "<Relationship Id=\"rId7\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes\" "
      "Target=\"footnotes.xml\"/><Relationship Id=\"rId8\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/endnotes\" Target=\"endnotes.xml\"/>";
  kb::test::make_docx(dir / "n.docx", body, styles(), numbering(), more_rels,
                      {{"word/footnotes.xml", footnotes}, {"word/endnotes.xml", endnotes}});
  // A note cited again keeps its number; a reference to no note gives nothing; a note's own
  // references are left out; a list inside a note stays inside it.
  EXPECT_EQ(convert_docx(dir / "n.docx"),
            "# Pressure[^1]\n\nRated[^2] at rest.\n\n| cell[^3] |\n| --- |\n\nAgain[^2], missing, nested[^4]\n\n"
            "[^1]: Endnote two.\n\n[^2]: Bar is 100 kPa.\n\n[^3]: Steps:\n\n    1. drain\n    2. refill\n\n"
            "[^4]: Nested");
  // Without the notes parts the references give nothing.
  kb::test::make_docx(dir / "bare.docx", body, styles(), numbering());
  // The body is the same as above, so the references are still there but lead nowhere. The text
  // around them must close up with no leftover mark or blank.
  EXPECT_EQ(convert_docx(dir / "bare.docx"),
            "# Pressure\n\nRated at rest.\n\n| cell |\n| --- |\n\nAgain, missing, nested");
}

// The main part is read as a stream; what the DOM reader saw, the stream must see too.
TEST(ReadDocx, StreamedMainPartKeepsNamespacesAndRefusesBrokenXml) {
  TempDir dir;
  // The main part has an unusual name and is named by the package relationship, so the reader has
  // to follow that and cannot count on word/document.xml.
  auto package = [&](const fs::path& path, const std::string& document) {
    kb::test::make_zip(path, {{"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                                              "relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas."
                                              "openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                                              "Target=\"word/main.xml\"/></Relationships>"},
                              {"word/main.xml", document}});
  };
  // This is the namespace of the strict variant of the format, which differs from the one in kW.
  // The reader has to accept both, and must match elements by namespace and not by prefix.
  const std::string strict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
  // Another prefix bound on the root, the default namespace bound on the body, a prefix
  // rebound inside a paragraph, CDATA, character references and blank-only text.
  package(dir / "ns.docx",
          "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<x:document xmlns:x=\"" + strict + "\">"
          "<body xmlns=\"" + strict + "\"><p><r><t>plain &amp; &#x4E2D;&#25991;</t></r></p>"
          "<x:p><y:r xmlns:y=\"" + strict + "\"><y:t><![CDATA[<kept>]]></y:t><y:t xml:space=\"preserve\"> </y:t>"
          "</y:r><x:r><x:t>tail</x:t></x:r></x:p><x:p/><x:sectPr/></body><x:body><x:p><x:r><x:t>second body</x:t>"
          "</x:r></x:p></x:body></x:document>");
  // The hexadecimal and the decimal reference each give one Chinese character. The CDATA text
  // keeps its angle brackets, and the blank-only text is the space before the last word. The empty
  // paragraph adds nothing, and the second body is ignored.
  EXPECT_EQ(convert_docx(dir / "ns.docx"), "plain & 中文\n\n<kept> tail");

  package(dir / "cut.docx", std::string("<w:document ") + kW + "><w:body>" + p("", r("first")) + "<w:p><w:r>");
  package(dir / "other.docx", "<html><body><p>no</p></body></html>");
  package(dir / "bad.docx", std::string("<w:document ") + kW + "><w:body>" + p("", r("a & b")) + "</w:body></w:document>");
  // The first file breaks off after a complete paragraph, so a streaming reader already has text
  // in hand and must still throw instead of returning it. The second is well-formed but has a
  // foreign root. The third has a bare ampersand after a good start.
  for (const char* name : {"cut.docx", "other.docx", "bad.docx"}) {
    EXPECT_THROW(convert_docx(dir / name), std::exception) << name;
  }
}

// A picture as a word processor stores it, inline or anchored, with its description and
// title (either may be absent), naming the image part by relationship rId9.
std::string picture(const char* descr, const char* title, bool anchored = false) {
  // A null pointer leaves the attribute out, while an empty string writes it with no value; the
  // tests need both. The values are inserted as they are, so a quote inside one must be passed as
  // an entity.
  std::string attrs;
  if (descr != nullptr) attrs += std::string(" descr=\"") + descr + "\"";
  if (title != nullptr) attrs += std::string(" title=\"") + title + "\"";
  // The name is used for the opening and the closing tag, so the two cannot differ.
  const std::string frame = anchored ? "wp:anchor" : "wp:inline";
  return "<w:r><w:drawing xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><" + frame +
         "><wp:extent cx=\"100\" cy=\"100\"/><wp:docPr id=\"1\" name=\"Picture 1\"" + attrs +
         "/><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"rId9\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></" + frame +
         "></w:drawing></w:r>";
}
// A drop cap is stored as a paragraph of its own, apart from the rest of its word. The frame
// property is what marks it, and the kind tells whether it sits in the text or in the margin.
std::string drop_cap(const std::string& letters, const char* kind = "drop") {
  return p("", r(letters), std::string("<w:framePr w:dropCap=\"") + kind + "\" w:lines=\"3\" w:wrap=\"around\"/>");
}

// The words (runs of letters and digits) of a text, in order.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added blank ends the last word, which would otherwise be lost when the text stops on a
  // letter.
  for (char c : text + " ") {
    // The cast matters because isalnum is undefined for negative values, and a plain char may be
    // negative for bytes outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// Whether `all` holds the words of `part` in their order (other words may come between).
bool holds_in_order(const std::vector<std::string>& all, const std::vector<std::string>& part) {
  size_t at = 0;
  // The position moves on only when the next wanted word turns up. With a, b, c against a, c it
  // goes from 0 to 1 at a, stays at b and reaches 2 at c, which equals the count and means
  // success. An empty list is held by any text.
  for (const auto& w : all)
    if (at < part.size() && w == part[at]) ++at;
  return at == part.size();
}

TEST(ReadDocx, DropCapsAndPictureTextAsPandocFindsThem) {
  TempDir dir;
  // The target has a blank in its name, which would end a markdown link early, so the expected
  // results show it as %20.
  const std::string image_rel =
      "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"media/image 1.png\"/>";
  // A drop cap joins the paragraph after it without a space, but stands alone when a table
  // follows. The description becomes the image text, with brackets escaped, and the title goes in
  // quotes, with its own quotes escaped. One of the two is enough to show the picture; with
  // neither, or with an empty description, nothing is written.
  struct Case {
    const char* name;
    std::string body;
    std::string markdown;
  } cases[] = {
      {"drop cap joins its paragraph",
       drop_cap("D") + p("", r("rop cap.")) + drop_cap("S", "margin") + p("", r("econd one here.")) + p("", r("Plain after.")),
       "Drop cap.\n\nSecond one here.\n\nPlain after."},
      {"drop cap before a table stands alone",
       drop_cap("Q") + "<w:tbl><w:tr>" + tc(p("", r("cell"))) + "</w:tr></w:tbl>",
       "Q\n\n| cell |\n| --- |"},
      {"description and title",
       p("", r("Before the picture.")) + p("", picture("A red pump [left] beside the tank", "Pump &quot;photo&quot;")),
       "Before the picture.\n\n![A red pump \\[left\\] beside the tank](media/image%201.png \"Pump \\\"photo\\\"\")"},
      {"inline and anchored pictures in a sentence",
       p("", r("Inline ") + picture("small valve icon", nullptr) + r(" and ") + picture("gauge", nullptr, true) + r(" after.")),
       "Inline ![small valve icon](media/image%201.png) and ![gauge](media/image%201.png) after."},
      {"picture without text gives nothing", p("", picture(nullptr, nullptr)) + p("", picture("", nullptr)) + p("", r("end")),
       "end"},
      {"title alone", p("", picture(nullptr, "Only a title")), "![](media/image%201.png \"Only a title\")"},
  };
  // The program is optional. Where it is missing, the exact markdown is still checked and only the
  // comparison with its output is left out.
  const auto pandoc = core::find_program("pandoc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "case.docx";
    kb::test::make_docx(file, c.body, "", "", image_rel);
    const std::string md = read_docx(file);
    EXPECT_EQ(md, c.markdown);
    if (!pandoc) continue;
    core::ProcessOptions opt;
    // Plain output is asked for because the words are compared and the markup is not.
    opt.argv = {pandoc->string(), "-f", "docx", "-t", "plain", file.string()};
    const core::ProcessResult r = core::run_process(opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The check goes one way. Each word pandoc finds must be in our text in the same order, but
    // ours may hold more, such as a title or the path of an image.
    EXPECT_TRUE(holds_in_order(words_of(md), words_of(r.out))) << r.out;
  }
}

TEST(ReadDocx, LibreOfficeOutput) {
  // A producer's real package: its own prefixes, styles part, numbering and settings.
  std::string md = convert_docx(kb::test::source_path("tests/fixtures/convert/sample.docx"));
  // The underscore in the name must come out without a backslash, and the text ends with the last
  // paragraph, with no newline after it.
  EXPECT_EQ(md,
            "# 產品說明書\n\n這是第一段文字,含有 snake_case 名稱。\n\n## 規格\n\n- 重量 5 公斤\n- 電壓 220V\n\n"
            "| 型號 | 價格 |\n| --- | --- |\n| A-100 | 1200 |\n\n結尾段落。");
}

}  // namespace
}  // namespace kb::convert
