/*
 * Checks the helpers that turn document content into preview HTML: escaping, script removal,
 * picture detection, the element writer, tables and the entry point for Office files. Most tests
 * compare whole output strings, so quote style, spacing and attribute order all count. Markup the
 * writer does not allow throws, while an unsuitable link or picture is turned down with false. A
 * failed conversion differs from an unsupported format: the first gives an empty string, the
 * second no value.
 */
#include "convert/preview.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kb::convert {
namespace {

TEST(PreviewHelpers, EscapeCoversMarkupAndBothQuotes) {
  // The ampersands of the entities produced must not be escaped a second time.
  EXPECT_EQ(esc("a & b < c > d \" e ' f"), "a &amp; b &lt; c &gt; d &quot; e &#x27; f");
  EXPECT_EQ(esc(""), "");
}

TEST(PreviewHelpers, ScriptStrippingActsOnMarkupOnly) {
  struct Case {
    std::string in, out;
  };
  // An attribute goes together with the white space before it, so "<p\nonclick\n=\n'x'\n>" keeps
  // only its last line feed. A script that is never closed takes the rest of the text with it.
  const std::vector<Case> cases = {
      {"<p>one = 1</p>", "<p>one = 1</p>"},
      {"<p>only = on this page</p><p>x onclick=y</p>", "<p>only = on this page</p><p>x onclick=y</p>"},
      {"<p onclick=\"a()\" class='x'>t</p>", "<p class='x'>t</p>"},
      {"<img src='x' ONLOAD = 'b()' alt=''><a onmouseover=go href='#'>l</a>", "<img src='x' alt=''><a href='#'>l</a>"},
      {"<p>a</p><SCRIPT type='x'>\nalert(1)\n</script ><p>b</p><script>c</Script><p>d</p>",
       "<p>a</p><p>d</p>"},
      {"<p>a</p><script>never closed", "<p>a</p>"},
      {"<p>a &lt;script&gt;x&lt;/script&gt;</p>", "<p>a &lt;script&gt;x&lt;/script&gt;</p>"},
      {"<scripts>kept</scripts>", "<scripts>kept</scripts>"},
      // A value that holds " on...=" is one value, kept whole.
      {"<a href='https://x.test/?q= onload=1'>l</a>", "<a href='https://x.test/?q= onload=1'>l</a>"},
      {"<p\nonclick\n=\n'x'\n>t</p>", "<p\n>t</p>"},
      {"<br/>", "<br/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_scripts(c.in), c.out) << c.in;
}

TEST(PreviewHelpers, RasterPicturesByTheirMagicBytes) {
  EXPECT_EQ(raster_mime(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(raster_mime("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
  EXPECT_EQ(raster_mime("GIF89a...."), "image/gif");
  EXPECT_EQ(raster_mime("BM" + std::string(20, '\0')), "image/bmp");
  // The explicit length is needed because the literal holds zero bytes, which would otherwise end
  // the string after five characters. RIFF alone does not decide: the name at offset 8 must be
  // WEBP, as the WAVE case below shows.
  EXPECT_EQ(raster_mime(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(raster_mime("<svg xmlns='http://www.w3.org/2000/svg'/>"), "");
  EXPECT_EQ(raster_mime(std::string("\x01\0\0\0", 4) + std::string(36, '\0') + " EMF"), "");
  EXPECT_EQ(raster_mime(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), "");
}

TEST(PreviewHelpers, TheWriterRefusesWhatAPreviewMayNotHold) {
  HtmlWriter w;
  EXPECT_THROW(w.open("script"), std::invalid_argument);
  EXPECT_THROW(w.open("iframe"), std::invalid_argument);
  EXPECT_THROW(w.open("p", {{"onclick", "x()"}}), std::invalid_argument);
  EXPECT_THROW(w.open("p", {{"class", "evil"}}), std::invalid_argument);
  EXPECT_THROW(w.open("p", {{"style", "margin-left:1px"}}), std::invalid_argument);
  EXPECT_THROW(w.open("li", {{"style", "background:url(x)"}}), std::invalid_argument);
  EXPECT_FALSE(w.open_link("javascript:alert(1)"));
  EXPECT_FALSE(w.open_link(" https://x"));
  EXPECT_FALSE(w.open_link("data:text/html,x"));
  EXPECT_FALSE(w.img("<svg/>"));
  // One writer serves the whole test, so this shows that none of the refused calls above left
  // partial output.
  EXPECT_TRUE(w.empty());
  EXPECT_TRUE(w.open_link("MAILTO:a@b.c"));
  w.text("x'y");
  w.open("li", {{"style", "margin-left:36px"}});
  w.text("<i>");
  // take() closes what is still open, innermost first: the li, then the link.
  EXPECT_EQ(w.take(), "<a href='MAILTO:a@b.c'>x&#x27;y<li style='margin-left:36px'>&lt;i&gt;</li></a>");
}

TEST(PreviewHelpers, HtmlTableWithCaptionHeaderAndBody) {
  // The first row has a single filled cell and becomes the caption, the next one the header. The
  // blank third column and the blank last row disappear, and the line feed inside a cell turns
  // into a space.
  auto parts = normalize_rows({{"", "Title"}, {"a", "b", ""}, {"1 | x", "2\nthree"}, {"", ""}});
  ASSERT_TRUE(parts);
  HtmlWriter w;
  html_table(w, *parts);
  EXPECT_EQ(w.take(),
            "<p class='tbl-cap'>Title</p><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1 | x</td>"
            "<td>2 three</td></tr></tbody></table>");
  EXPECT_FALSE(normalize_rows({{"", " "}, {}}));
}

TEST(PreviewHelpers, OtherFormatsHaveNoPreview) {
  EXPECT_FALSE(office_to_html("x.pdf"));
  EXPECT_FALSE(office_to_html("x.doc"));
  EXPECT_FALSE(office_to_html("x.txt"));
  // A missing Word file is a failure: no preview, printed, never thrown.
  testing::internal::CaptureStdout();
  // The upper-case extension still counts as Word, so the call reaches the conversion and fails
  // there.
  const auto none = office_to_html("/nonexistent/x.DOCX");
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(console.starts_with("  [docx-html] 失敗:")) << console;
}

}  // namespace
}  // namespace kb::convert
