// GET /api/preview over kb-server: Word, workbook, slide deck and OpenDocument files made
// here are uploaded, converted by the pipeline into sources/, and previewed. Every answer's
// fragment is parsed with libxml2's HTML parser and must hold only the preview's elements
// and attributes.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>

#include <opencv2/imgcodecs.hpp>

#include <set>

#include "core/json.h"
#include "core/process.h"
#include "ingest_server.h"
#include "make_docs.h"
#include "support.h"

namespace kb::test {
namespace {

// The namespace declaration for the root of the styles and numbering parts; without it their w:
// prefix would be unbound and the XML would not parse with namespaces.
const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
// The common start of the relationship types; relation() adds "/image" or "/hyperlink" to it.
const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A real encoded image rather than a bare signature. OpenCV orders channels blue, green, red, so
// the four by four pixels are pure red.
std::string png_bytes() {
  cv::Mat img(4, 4, CV_8UC3, cv::Scalar(0, 0, 255));
  std::vector<uchar> out;
  cv::imencode(".png", img, out);
  return std::string(out.begin(), out.end());
}

// An enhanced metafile's header record: type 1, then " EMF" at offset 40.
std::string emf_bytes() {
  std::string b(88, '\0');
  b[0] = 1;
  b[4] = 88;
  b.replace(40, 4, " EMF");
  return b;
}

// The target goes into the attribute as given, so the caller escapes it, as with "&amp;" in the
// query of the good link. With external set, the target is an address outside the package and not
// the path of a part.
std::string relation(const std::string& id, const std::string& type, const std::string& target, bool external = false) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRel + "/" + type + "\" Target=\"" + target + "\"" +
         (external ? " TargetMode=\"External\"" : "") + "/>";
}

// The text is put into the XML unescaped, so callers pass "&lt;" for a literal "<".
// xml:space="preserve" keeps the outer blanks of runs such as " and ", which the expected
// paragraph needs.
std::string run(const std::string& text, const std::string& props = "") {
  return "<w:r>" + (props.empty() ? "" : "<w:rPr>" + props + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}

// The properties have to come before the runs, as the schema wants w:pPr first in a paragraph.
std::string para(const std::string& content, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + content + "</w:p>";
}

// A Word list has no element of its own: an item is a paragraph that names its list (num) and its
// depth (level, from 0). The preview has to rebuild the nesting from these two numbers.
std::string item(const std::string& text, int num, int level) {
  return para(run(text), "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" +
                             std::to_string(num) + "\"/></w:numPr>");
}

// The r: prefix is not declared here, so the document around the run must declare it. rid must
// match a relationship of the document part, or the picture has no image.
std::string picture(const std::string& rid) {
  return "<w:r><w:drawing><wp:inline xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
         "<a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:graphicData>"
         "<pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:blipFill>"
         "<a:blip r:embed=\"" + rid + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r>";
}

// Each block of this document has its counterpart in WordKeepsItsStructureAndNothingActive, so
// change the two together.
void make_word(const fs::path& path) {
  // Two ways to be a heading: H1 by its name "heading 1", and Outline only by its outline level,
  // since its name is "Plain". Outline levels count from 0, so the value 1 is expected as h2.
  // Strong carries its bold in the style, so the run that uses it has no w:b itself.
  const std::string styles = std::string("<?xml version=\"1.0\"?><w:styles ") + kW +
                             "><w:style w:type=\"paragraph\" w:styleId=\"H1\"><w:name w:val=\"heading 1\"/></w:style>"
                             "<w:style w:type=\"paragraph\" w:styleId=\"Outline\"><w:name w:val=\"Plain\"/>"
                             "<w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr></w:style>"
                             "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:name w:val=\"Strong\"/>"
                             "<w:rPr><w:b/></w:rPr></w:style></w:styles>";
  // Paragraphs refer to a w:num, which points to an abstract definition that holds the formats.
  // Number 1 leads to abstract 0, bullets on two levels, and number 2 to abstract 1, decimal. So
  // item("step one", 2, 0) has to open an ordered list.
  const std::string numbering = std::string("<?xml version=\"1.0\"?><w:numbering ") + kW +
                                "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
                                "</w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
                                "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/>"
                                "</w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                                "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";
  // The cases that are easy to get wrong: w:b with the value 0 switches bold off, so "not bold"
  // must stay plain. The script and onclick texts are escaped here and so are ordinary text to
  // Word. The hyperlinks go to a javascript: address, a web address and an anchor inside the
  // document. The last paragraph has a tracked deletion, "gone", beside the text that remains.
  const std::string body =
      para(run("Title &lt;One&gt;"), "<w:pStyle w:val=\"H1\"/>") +
      para(run("Second level"), "<w:pStyle w:val=\"Outline\"/>") +
      para(run("Bold", "<w:b/>") + run(" and ") + run("Italic", "<w:i/>") + run(" and ") +
           run("not bold", "<w:b w:val=\"0\"/>")) +
      para(run("styled", "<w:rStyle w:val=\"Strong\"/>")) + para(run("one = 1")) + para(run("&lt;script&gt;alert(1)&lt;/script&gt;")) +
      para(run("&lt;b onclick=\"steal()\"&gt;x&lt;/b&gt;")) + item("first", 1, 0) + item("nested", 1, 1) +
      item("second", 1, 0) + item("step one", 2, 0) +
      "<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr><w:tc>" + para(run("Name")) + "</w:tc><w:tc>" + para(run("Value")) +
      "</w:tc></w:tr><w:tr><w:tc>" + para(run("Cell &amp; A")) + "</w:tc><w:tc>" + para(run("2")) +
      "</w:tc></w:tr></w:tbl>" + para(run("Pictures:") + picture("rId10") + picture("rId11")) +
      para("<w:hyperlink r:id=\"rId12\">" + run("bad link") + "</w:hyperlink> <w:hyperlink r:id=\"rId13\">" +
           run("good link") + "</w:hyperlink> <w:hyperlink w:anchor=\"top\">" + run("anchor") + "</w:hyperlink>") +
      "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>" + run("kept") + "</w:p>";
  // The ids must agree with those used in the body: rId10 and rId11 for the pictures, rId12 and
  // rId13 for the links. Image targets are relative to word/, so "media/image1.png" is the part
  // "word/media/image1.png".
  make_docx(path, body, styles, numbering,
            relation("rId10", "image", "media/image1.png") + relation("rId11", "image", "media/image2.emf") +
                relation("rId12", "hyperlink", "javascript:alert(1)", true) +
                relation("rId13", "hyperlink", "https://example.com/a?b=1&amp;c=2", true),
            {{"word/media/image1.png", png_bytes()}, {"word/media/image2.emf", emf_bytes()}});
}

// A cell with t="s" holds an index into the string list at the end, so A1 with 0 reads "Quarter
// <one>" and A3 with 3 reads "North"; B3 has no type and is the number 12.5. Row 1 has a single
// cell, which the preview shows as the caption, and row 2 becomes the header. The sheet name and
// the strings are given unescaped here, unlike the text for run().
void make_workbook(const fs::path& path) {
  make_xlsx(path,
            {{"Sales & more",
              sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                        "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c></row>"
                        "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>3</v></c><c r=\"B3\"><v>12.5</v></c></row>")},
             {"Empty", sheet_xml("")}},
            {"Quarter <one>", "Region", "Total", "North"});
}

// The placeholder of type "title" is all that sets the title shape apart; the preview shows its
// text as h4 and the paragraphs of the other shape as bullets.
std::string text_shape(const std::string& paragraphs, bool title = false) {
  return std::string("<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>") +
         (title ? "<p:ph type=\"title\"/>" : "") + "</p:nvPr></p:nvSpPr><p:spPr/><p:txBody>" + paragraphs +
         "</p:txBody></p:sp>";
}

// Levels count from 0. The preview is expected to indent by 18px a level, so "beta" at level 1
// gets 18px and "alpha" 0px.
std::string slide_para(const std::string& text, int level = 0) {
  return "<a:p><a:pPr lvl=\"" + std::to_string(level) + "\"/><a:r><a:t>" + text + "</a:t></a:r></a:p>";
}

// Both slides use the same picture element with rId5. Relationship ids belong to one slide, so the
// first slide's rId5 is the PNG and the second's is the metafile. On the first slide the picture
// comes after the bullets in the XML, which makes the expected order in the preview a real check.
void make_deck(const fs::path& path) {
  const std::string pic =
      "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
      "<p:blipFill><a:blip r:embed=\"rId5\"/></p:blipFill><p:spPr/></p:pic>";
  const std::string slide1 = slide_xml(text_shape(slide_para("Deck &amp; title"), true) +
                                       text_shape(slide_para("alpha") + slide_para("beta", 1)) + pic);
  const std::string slide2 = slide_xml(pic);  // a picture that is not raster: the slide shows nothing
  make_pptx(path, {slide1, slide2},
            {relation("rId5", "image", "../media/image1.png"), relation("rId5", "image", "../media/image2.emf")},
            {{"ppt/media/image1.png", png_bytes()}, {"ppt/media/image2.emf", emf_bytes()}});
}

// Every element and attribute of a fragment that the preview's set does not allow.
std::vector<std::string> disallowed(const std::string& html) {
  // html and body are listed so that a wrapper element in the parsed tree would not be reported.
  static const std::set<std::string> elements = {"h1", "h2", "h3", "h4", "h5", "h6", "p", "strong", "em",
                                                 "ul", "ol", "li", "table", "thead", "tbody", "tr", "th", "td",
                                                 "img", "a", "br", "section", "div", "html", "body"};
  std::vector<std::string> bad;
  // The encoding is named because the fragment carries no charset of its own. The options silence
  // the parser's messages, keep it off the network and ask it not to add html and body around the
  // fragment.
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED);
  // A failed parse gives an entry as well, so it cannot pass for a fragment with nothing to
  // report.
  if (doc == nullptr) return {"unparsable"};
  // The tree is walked with a list of pending nodes instead of recursion. The last one added is
  // taken first, so the findings are not in document order and tests should compare their number
  // or emptiness.
  std::vector<xmlNodePtr> todo;
  for (xmlNodePtr n = doc->children; n; n = n->next) todo.push_back(n);
  while (!todo.empty()) {
    xmlNodePtr n = todo.back();
    todo.pop_back();
    for (xmlNodePtr c = n->children; c; c = c->next) todo.push_back(c);
    // Text and comment nodes end here; only element nodes have the attribute list read below.
    if (n->type != XML_ELEMENT_NODE) continue;
    const std::string name = reinterpret_cast<const char*>(n->name);
    if (!elements.count(name)) bad.push_back("element " + name);
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      const std::string attr = reinterpret_cast<const char*>(a->name);
      // The string is allocated by libxml2, so it is copied and then released with xmlFree. An
      // attribute without a value, such as alt='', can give null, which is read as empty.
      xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
      const std::string value = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      // An attribute passes only together with its element and the form of its value. A src must
      // be inline data of one of five raster types, so an SVG is reported; an href must be a web,
      // mail or in-page address, so "javascript:x" is reported. A class is compared whole, so two
      // class names in one attribute would fail.
      const bool ok =
          (attr == "class" && (value == "tbl-cap" || value == "pptx-slide" || value == "odf")) ||
          (attr == "style" && name == "li" && value.starts_with("margin-left:") && value.ends_with("px")) ||
          (attr == "alt" && name == "img") ||
          (attr == "src" && name == "img" &&
           (value.starts_with("data:image/png;base64,") || value.starts_with("data:image/jpeg;base64,") ||
            value.starts_with("data:image/gif;base64,") || value.starts_with("data:image/bmp;base64,") ||
            value.starts_with("data:image/webp;base64,"))) ||
          (attr == "href" && name == "a" &&
           (value.starts_with("http://") || value.starts_with("https://") || value.starts_with("mailto:") ||
            value.starts_with("#")));
      if (!ok) bad.push_back("attribute " + attr + "=" + value + " on " + name);
    }
  }
  xmlFreeDoc(doc);
  return bad;
}

// Counts matches that do not overlap, since the search goes on after each match. The part must not
// be empty, or the position would never advance.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// The other tests rely on disallowed() returning nothing, so this one shows that it can find
// something. The four findings are the script element, the onclick on p, the javascript: address
// and the SVG source; the second fragment holds only permitted forms.
TEST(PreviewCheck, TheElementCheckSeesWhatItMustRefuse) {
  EXPECT_EQ(disallowed("<script>x</script><p onclick='a'>t</p><a href='javascript:x'>l</a><img src='data:image/svg+xml;base64,'>")
                .size(),
            4u);
  EXPECT_TRUE(disallowed("<p class='tbl-cap'>t</p><a href='#x'>l</a>").empty());
}

// The documents are made and converted once for all the tests of the suite, as the conversion runs
// through a whole server. The tests share that server and so must leave its sources unchanged.
class Preview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    docs_ = new TempDir();
    const fs::path d = docs_->path();
    make_word(d / "report.docx");
    make_workbook(d / "sheet.xlsx");
    make_deck(d / "deck.pptx");
    // The first table row has one cell and the others have two, so that a caption row stands above
    // the data. The second item and the last row bring in a further list entry and text that looks
    // like a tag.
    make_odf(d / "notes.odt", "application/vnd.oasis.opendocument.text",
             odt_content("<text:h text:outline-level=\"2\">Plan &lt;A&gt;</text:h><text:p>Body &amp; more</text:p>"
                         "<text:list><text:list-item><text:p>one</text:p></text:list-item>"
                         "<text:list-item><text:p>two</text:p></text:list-item></text:list>"
                         "<table:table><table:table-row><table:table-cell><text:p>Caption</text:p></table:table-cell>"
                         "</table:table-row><table:table-row><table:table-cell><text:p>k</text:p></table:table-cell>"
                         "<table:table-cell><text:p>v</text:p></table:table-cell></table:table-row>"
                         "<table:table-row><table:table-cell><text:p>a|b</text:p></table:table-cell>"
                         "<table:table-cell><text:p>&lt;i&gt;</text:p></table:table-cell></table:table-row>"
                         "</table:table>"));
    make_odf(d / "grid.ods", "application/vnd.oasis.opendocument.spreadsheet",
             ods_content("<table:table table:name=\"Data\"><table:table-row><table:table-cell><text:p>x</text:p>"
                         "</table:table-cell><table:table-cell><text:p>y</text:p></table:table-cell></table:table-row>"
                         "</table:table>"));
    // This PDF is uploaded and converted like the rest, though it has no preview: it must exist
    // among the sources so that its answer is 415 and not 404.
    make_pdf(d / "paper.pdf", {text_page({"A text layer long enough to count as a real text page here.",
                                          "Second line of the text layer for the converter."})});

    server_ = new IngestServer("http://127.0.0.1:" + std::to_string(free_port()));
    std::vector<UploadPart> parts;
    for (const char* name : {"report.docx", "sheet.xlsx", "deck.pptx", "notes.odt", "grid.ods", "paper.pdf"}) {
      parts.push_back({name, read_file(d / name)});
    }
    const HttpReply up = server_->upload(parts);
    ASSERT_EQ(up.status, 200) << up.body;
    const fs::path sources = server_->ws() / "sources";
    // The upload answers before the pipeline has finished, so the tests wait until each file has
    // appeared in sources/. Without this wait the first previews could be answered as missing
    // files.
    ASSERT_TRUE(eventually([&] {
      for (const auto& p : parts)
        if (!fs::exists(sources / p.filename)) return false;
      return true;
    })) << server_->log();
    // A legacy Word file the viewer may read, and a damaged package: the pipeline sends
    // documents it cannot convert to failed/, so these are placed as sources by hand.
    write_file(sources / "old.doc", "\xD0\xCF\x11\xE0 not really a document");
    write_file(sources / "broken.odt", "this is not a zip package");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete docs_;
  }

  static HttpReply preview(const std::string& f, const std::string& lang = "en") {
    // The name is encoded so that slashes, backslashes and an empty name reach the server as one
    // query value, which NamesAreReducedToTheirFileName depends on.
    return server_->get("/api/preview?f=" + url_encode(f), lang);
  }
  // Checks that hold for each successful preview sit here, so a test that takes its fragment from
  // this method also gets the element check. They are EXPECT checks because the ASSERT macros
  // cannot be used in a function that returns a value.
  static std::string html_of(const std::string& f) {
    const HttpReply r = preview(f);
    EXPECT_EQ(r.status, 200) << f << ": " << r.body;
    // Stops before the parse, as the body of a failed answer has no fragment to check; the status
    // check above has already recorded the failure.
    if (r.status != 200) return "";
    const json body = core::parse_json(r.body);
    // The answer holds the one key "html" and nothing else.
    EXPECT_EQ(body.size(), 1u);
    const std::string html = body.value("html", "");
    EXPECT_EQ(disallowed(html), std::vector<std::string>{}) << html;
    return html;
  }

  // docs_ has to last until the suite ends, because a later test compares a source with the
  // document it was made from.
  static TempDir* docs_;
  static IngestServer* server_;
};

TempDir* Preview::docs_ = nullptr;
IngestServer* Preview::server_ = nullptr;

TEST_F(Preview, WordKeepsItsStructureAndNothingActive) {
  const std::string html = html_of("report.docx");
  EXPECT_NE(html.find("<h1>Title &lt;One&gt;</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h2>Second level</h2>"), std::string::npos);
  EXPECT_NE(html.find("<p><strong>Bold</strong> and <em>Italic</em> and not bold</p>"), std::string::npos) << html;
  // Text that looks like markup or an attribute stays text, whole.
  EXPECT_NE(html.find("<p><strong>styled</strong></p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>one = 1</p>"), std::string::npos);
  EXPECT_NE(html.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"), std::string::npos);
  EXPECT_NE(html.find("<p>&lt;b onclick=&quot;steal()&quot;&gt;x&lt;/b&gt;</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The nested list sits inside the item it belongs to, before that item's closing tag. The change
  // from list number 1 to 2 closes the bullets and opens an ordered list, although no other
  // paragraph stands between them.
  EXPECT_NE(html.find("<ul><li>first<ul><li>nested</li></ul></li><li>second</li></ul><ol><li>step one</li></ol>"),
            std::string::npos)
      << html;
  // The first row is marked with w:tblHeader, so it goes into thead with th cells; the paragraphs
  // inside the cells are kept.
  EXPECT_NE(html.find("<table><thead><tr><th><p>Name</p></th><th><p>Value</p></th></tr></thead><tbody><tr><td><p>Cell "
                      "&amp; A</p></td><td><p>2</p></td></tr></tbody></table>"),
            std::string::npos)
      << html;
  // The PNG is inlined; the metafile is passed over.
  EXPECT_EQ(count(html, "<img "), 1u);
  EXPECT_NE(html.find("<img src='data:image/png;base64,"), std::string::npos);
  // The link is dropped but its words stay; the next line makes sure that no trace of its address
  // is left, in an attribute or in text.
  EXPECT_NE(html.find("bad link"), std::string::npos);
  EXPECT_EQ(html.find("javascript"), std::string::npos);
  EXPECT_NE(html.find("<a href='https://example.com/a?b=1&amp;c=2'>good link</a>"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href='#top'>anchor</a>"), std::string::npos);
  EXPECT_NE(html.find("<p>kept</p>"), std::string::npos);
  // Deleted text under change tracking must not show, while the run beside it does.
  EXPECT_EQ(html.find("gone"), std::string::npos);
}

TEST_F(Preview, WorkbookSheetsAsTablesWithTheirCaption) {
  // The whole answer is compared, which also shows that the sheet "Empty" leaves no heading
  // behind.
  EXPECT_EQ(html_of("sheet.xlsx"),
            "<h3>Sales &amp; more</h3><p class='tbl-cap'>Quarter &lt;one&gt;</p><table><thead><tr><th>Region</th>"
            "<th>Total</th></tr></thead><tbody><tr><td>North</td><td>12.5</td></tr></tbody></table>");
}

TEST_F(Preview, SlidesShowPicturesBeforeTheirBullets) {
  const std::string html = html_of("deck.pptx");
  const std::string png_uri = "data:image/png;base64,";
  const size_t img = html.find("<img src='" + png_uri);
  ASSERT_NE(img, std::string::npos) << html;
  // html_of asks in English, yet the slide heading is expected in Chinese: it does not follow the
  // interface language, unlike the error messages. The fragment is checked by its start and end
  // because the image data between them depends on the PNG encoder.
  EXPECT_TRUE(html.starts_with("<section class='pptx-slide'><h3>投影片 1</h3><h4>Deck &amp; title</h4><img src='"))
      << html;
  EXPECT_TRUE(html.ends_with("' alt=''><ul><li style='margin-left:0px'>alpha</li><li style='margin-left:18px'>beta</li>"
                             "</ul></section>"))
      << html;
  // The second slide held only a metafile.
  EXPECT_EQ(count(html, "<section"), 1u);
  EXPECT_EQ(html.find("投影片 2"), std::string::npos);
}

TEST_F(Preview, OpenDocumentAsItsConvertedMarkdown) {
  // The comparison covers every character, including the line breaks between blocks and the double
  // quotes around the class, which differ from the single quotes in the other previews.
  EXPECT_EQ(html_of("notes.odt"),
            "<div class=\"odf\"><h2>Plan &lt;A&gt;</h2>\n<p>Body &amp; more</p>\n<ul>\n<li>one</li>\n<li>two</li>\n"
            "</ul>\n<p>**Caption**</p>\n<table>\n<tr><td>k</td><td>v</td></tr>\n<tr><td>a\\</td><td>b</td>"
            "<td>&lt;i&gt;</td></tr>\n</table></div>");
  EXPECT_EQ(html_of("grid.ods"),
            "<div class=\"odf\"><h2>Data</h2>\n<table>\n<tr><td>x</td><td>y</td></tr>\n</table></div>");
}

TEST_F(Preview, WithoutAPreviewTheAnswerIs415InTheUiLanguage) {
  // All three files exist in sources/, so 415 says that there is no preview and not that the file
  // is missing. A damaged package gets the same answer as a format that has none, not a server
  // error.
  for (const char* f : {"broken.odt", "paper.pdf", "old.doc"}) {
    const HttpReply en = preview(f);
    EXPECT_EQ(en.status, 415) << f;
    EXPECT_EQ(core::parse_json(en.body), json({{"error", "This format cannot be previewed in-app"}})) << f;
  }
  const HttpReply zh = preview("paper.pdf", "zh-TW");
  EXPECT_EQ(core::parse_json(zh.body), json({{"error", "此格式無法在系統內產生預覽"}}));
}

TEST_F(Preview, NamesAreReducedToTheirFileName) {
  // Each of these ends in sheet.xlsx after its last slash or backslash, so each finds the same
  // source; the folders before it have no effect.
  for (const char* f : {"some/folder/sheet.xlsx", "..\\..\\sheet.xlsx", "/etc/../sheet.xlsx"}) {
    const HttpReply r = preview(f);
    EXPECT_EQ(r.status, 200) << f;
  }
  // Here the name left over is empty, a folder reference or no file in sources/.
  // "../config/x.docx" is looked up as x.docx among the sources, so it cannot reach a config
  // folder.
  for (const char* f : {"", "missing.docx", "..", "images", "../config/x.docx"}) {
    const HttpReply r = preview(f, "zh");
    EXPECT_EQ(r.status, 404) << f;
    EXPECT_EQ(core::parse_json(r.body), json({{"error", "原始檔不存在"}})) << f;
  }
  // The source file is only read.
  EXPECT_EQ(read_file(server_->ws() / "sources" / "report.docx"), read_file(docs_->path() / "report.docx"));
}

// The access decision through a test server whose gate takes the viewer from a header.
TEST(PreviewAccess, ASourceTheViewerMayNotReadIsAnsweredLikeAMissingOne) {
  // Declared before the server process, so the folder is destroyed after it and outlives the
  // server's use of its files.
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  make_xlsx(ws / "sources" / "open.xlsx", {{"S", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}});
  make_xlsx(ws / "sources" / "closed.xlsx", {{"S", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")}});
  fs::create_directories(dir.path() / "config");
  core::ChildProcess server;
  core::ProcessOptions opts;
  opts.argv = {bin_path("preview-server").string()};
  opts.env_set = {{"KB_WORKSPACES_ROOT", ws.string()}, {"KB_CONFIG_DIR", (dir.path() / "config").string()},
                  {"MODEL_TAG", "t"}, {"KB_AUTH", "0"}};
  opts.log_file = dir.path() / "server.log";
  server.start(opts);
  // The server reports its port on its first output line, as in "PORT 40123"; substr(5) skips the
  // word and the blank. Waiting for this line also keeps the requests from being sent before the
  // server has named its port.
  const auto line = server.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line && line->starts_with("PORT ")) << (line ? *line : "no output");
  const int port = std::stoi(line->substr(5));

  const json viewer = {{"username", "u"}, {"role", "user"}, {"sources", {"open.xlsx"}}};
  auto get = [&](const std::string& f, const json& who) {
    std::map<std::string, std::string> headers{{"X-KB-Lang", "en"}};
    // A null viewer sends no header at all. The names go into the address unencoded, so they must
    // be plain, as the ones used here are.
    if (!who.is_null()) headers["X-Test-Viewer"] = who.dump();
    return http_get(port, "/api/preview?f=" + f, headers);
  };
  EXPECT_EQ(get("open.xlsx", viewer).status, 200);
  const HttpReply closed = get("closed.xlsx", viewer);
  const HttpReply missing = get("nothing.xlsx", viewer);
  EXPECT_EQ(closed.status, 404);
  // Equal bodies matter as much as equal statuses: a different text would tell the viewer that the
  // closed file exists.
  EXPECT_EQ(closed.body, missing.body);
  EXPECT_EQ(core::parse_json(closed.body), json({{"error", "Original file not found"}}));
  // The same file opens without the viewer header, which proves that the 404 above came from the
  // access decision and not from a bad workbook.
  EXPECT_EQ(get("closed.xlsx", nullptr).status, 200);  // the administrator reads it
}

}  // namespace
}  // namespace kb::test
