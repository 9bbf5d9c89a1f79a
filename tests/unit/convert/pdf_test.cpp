// The PDF interface on real PDFs drawn by cairo.
#include "convert/pdf.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/text.h"
#include "make_docs.h"
#include "support.h"

namespace kb::convert::pdf {
namespace {

using kb::test::PdfImage;
using kb::test::PdfPage;
using kb::test::PdfText;
using kb::test::TempDir;

// The three pages cover drawn text, an empty page and CJK text, the last with its font set by hand
// before the PDF is made.
TEST(PdfDocument, PagesTextAndCharacters) {
  TempDir dir;
  PdfPage p1;
  p1.texts.push_back({72, 100, 24, "Title"});
  p1.texts.push_back({72, 140, 12, "Body text"});
  PdfPage p2;  // empty page
  PdfPage p3 = kb::test::text_page({"第三頁 中文"}, 12);
  p3.texts[0].font = "Noto Sans CJK TC";
  kb::test::make_pdf(dir / "a.pdf", {p1, p2, p3});

  Document doc = Document::open(dir / "a.pdf");
  ASSERT_EQ(doc.page_count(), 3);
  EXPECT_NEAR(doc.page_width(0), 595, 0.5);
  EXPECT_NEAR(doc.page_height(0), 842, 0.5);
  // Trimmed, so white space around the page's text is not pinned down; the break between the two
  // drawn lines is. The empty page below is compared untrimmed and must give exactly "".
  EXPECT_EQ(kb::core::trim(doc.page_text(0)), "Title\nBody text");
  EXPECT_EQ(doc.page_text(1), "");
  EXPECT_NE(doc.page_text(2).find("第三頁"), std::string::npos);

  std::vector<CharInfo> chars = doc.page_chars(0);
  std::string all;
  for (const CharInfo& c : chars) all += c.text;
  // Unlike page_text, the character list has no entry for the break between the two lines. "Title"
  // therefore fills indexes 0 to 4, and index 5 is the "B" of the 12-point line, which the checks
  // below rely on.
  EXPECT_EQ(all, "TitleBody text");
  // Stops the test here if the list is too short, since chars[5] is read below.
  ASSERT_GE(chars.size(), 6u);
  EXPECT_NEAR(chars[0].font_size, 24, 0.01);
  // The test page places text by its distance from the top, while CharInfo measures from the
  // bottom: a line drawn at 100 on a page 842 high comes back at 742.
  EXPECT_NEAR(chars[0].y, 842 - 100, 0.01);  // page space: y up from the bottom
  EXPECT_NEAR(chars[0].x, 72, 0.01);
  EXPECT_NEAR(chars[5].font_size, 12, 0.01);
  EXPECT_NEAR(chars[5].y, 842 - 140, 0.01);
  EXPECT_LT(chars[0].x, chars[1].x);

  // Page indexes start at 0, so with three pages 3 and -1 are the nearest values outside the valid
  // range.
  EXPECT_THROW(doc.page_text(3), PdfError);
  EXPECT_THROW(doc.page_chars(-1), PdfError);
}

TEST(PdfDocument, OpenFailures) {
  TempDir dir;
  EXPECT_THROW(Document::open(dir / "missing.pdf"), PdfError);
  kb::test::write_file(dir / "junk.pdf", "this is not a pdf at all");
  EXPECT_THROW(Document::open(dir / "junk.pdf"), PdfError);
}

TEST(PdfDocument, RenderAtScale) {
  TempDir dir;
  PdfPage page;
  page.width = 200;
  page.height = 100;
  page.texts.push_back({10, 60, 40, "XXXX"});
  kb::test::make_pdf(dir / "r.pdf", {page});
  Document doc = Document::open(dir / "r.pdf");

  // Without a format argument the bitmap is RGB: 200 by 100 points at scale 2 make 400 by 200
  // pixels, and 400 pixels of 3 bytes give a stride of 1200 with no padding.
  Bitmap rgb = doc.render_page(0, 2.0);
  EXPECT_EQ(rgb.width, 400);
  EXPECT_EQ(rgb.height, 200);
  EXPECT_EQ(rgb.stride, 1200);
  ASSERT_EQ(rgb.data.size(), 1200u * 200);
  EXPECT_EQ(rgb.data[0], 255);  // white paper at the corner
  size_t dark = 0;
  // This counts bytes, not pixels, so a black pixel adds three and the limit of 1000 is passed by
  // about 334 black pixels.
  for (uint8_t v : rgb.data) dark += v < 64;
  EXPECT_GT(dark, 1000u);  // the text is drawn

  Bitmap gray = doc.render_page(0, 1.0, PixelFormat::gray);
  EXPECT_EQ(gray.width, 200);
  EXPECT_EQ(gray.stride, 200);
  EXPECT_EQ(gray.channels(), 1);
  write_png(gray, dir / "g.png");
  EXPECT_GT(fs::file_size(dir / "g.png"), 100u);

  // A scale of 0 would leave no pixels, and 1e6 would ask for 200 million by 100 million of them;
  // both must end in PdfError.
  EXPECT_THROW(doc.render_page(0, 0), PdfError);
  EXPECT_THROW(doc.render_page(0, 1e6), PdfError);
}

// A PNG keeps every pixel; a picture whose pixels are all grey is stored grey, whatever
// format the bitmap had (scans are mostly grey pages kept as RGB).
TEST(PdfDocument, WrittenPicturesKeepTheirPixelsAndGreyOnesAreStoredGrey) {
  TempDir dir;
  // Builds a 37 by 11 picture with unpadded rows. Dividing the index by the channel count gives
  // all bytes of one pixel the same value, so the RGB form is grey too. Steps of 7 modulo 256
  // repeat only after 256 pixels, so swapped or shifted pixels show up.
  auto bitmap = [](PixelFormat format, bool one_coloured) {
    Bitmap b;
    b.width = 37;
    b.height = 11;
    b.format = format;
    b.stride = b.width * b.channels();
    b.data.resize(static_cast<size_t>(b.stride) * b.height);
    for (size_t i = 0; i < b.data.size(); ++i) b.data[i] = static_cast<uint8_t>((i / b.channels()) * 7 % 256);
    // Byte 602 is the third channel of pixel 200, at column 15 of row 5. Only an RGB bitmap, with
    // 1221 bytes, reaches that far; a grey one has 407, so one_coloured must not be set for it.
    if (one_coloured) b.data[3 * 200 + 2] ^= 0x40;  // one pixel of the RGB bitmap turned blue-ish
    return b;
  };
  struct Case {
    const char* name;
    Bitmap bitmap;
    int channels;
  };
  const Case cases[] = {{"grey", bitmap(PixelFormat::gray, false), 1},
                        {"rgb-all-grey", bitmap(PixelFormat::rgb, false), 1},
                        {"rgb-one-colour", bitmap(PixelFormat::rgb, true), 3}};
  for (const Case& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".png");
    write_png(c.bitmap, file);
    // IMREAD_UNCHANGED keeps the channel count stored in the PNG. The default mode would turn a
    // grey picture into three channels and hide what is tested here.
    const cv::Mat back = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(back.empty()) << c.name;
    EXPECT_EQ(back.channels(), c.channels) << c.name;
    // The sizes must match before the loops below, which use the decoded size to index into the
    // source bitmap.
    ASSERT_EQ(back.cols, c.bitmap.width) << c.name;
    ASSERT_EQ(back.rows, c.bitmap.height) << c.name;
    for (int y = 0; y < back.rows; ++y) {
      for (int x = 0; x < back.cols; ++x) {
        const uint8_t* want = c.bitmap.data.data() + static_cast<size_t>(y) * c.bitmap.stride + x * c.bitmap.channels();
        const uint8_t* got = back.ptr<uint8_t>(y) + x * back.channels();
        // One source byte is enough here, even for the RGB bitmap stored grey, because its three
        // bytes per pixel are equal.
        if (back.channels() == 1) {
          ASSERT_EQ(got[0], want[0]) << c.name << " at " << x << "," << y;
        } else {
          // OpenCV reads BGR.
          ASSERT_TRUE(got[0] == want[2] && got[1] == want[1] && got[2] == want[0]) << c.name << " at " << x << "," << y;
        }
      }
    }
  }
  // The parent folder does not exist, so the failed write must surface as an exception.
  EXPECT_THROW(write_png(cases[0].bitmap, dir / "missing" / "x.png"), std::runtime_error);
}

TEST(PdfDocument, ImageObjectsStoredBytesAndExport) {
  TempDir dir;
  PdfPage page;
  // The first picture is drawn 100 points wide from x = 50, hence x0 = 50 and x1 = 150 below,
  // whatever its 64 by 64 pixels. Its top edge lies 50 points below the page top, which is y1 =
  // 792 counted from the bottom.
  page.images.push_back({50, 50, 100, 80, 64, 64, 7, false});
  page.images.push_back({50, 300, 120, 120, 48, 48, 9, true});
  page.texts.push_back({72, 600, 12, "caption"});
  kb::test::make_pdf(dir / "img.pdf", {page});
  Document doc = Document::open(dir / "img.pdf");

  std::vector<ImageObject> images = doc.page_images(0);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 64);
  EXPECT_EQ(images[0].height, 64);
  EXPECT_EQ(images[0].filter, "FlateDecode");
  EXPECT_GT(images[0].stored.size(), 2048u);  // noise does not compress
  EXPECT_NEAR(images[0].x0, 50, 0.5);
  EXPECT_NEAR(images[0].x1, 150, 0.5);
  EXPECT_NEAR(images[0].y1, 842 - 50, 0.5);
  EXPECT_EQ(images[1].filter, "DCTDecode");
  EXPECT_EQ(images[1].stored.substr(0, 2), "\xFF\xD8");  // the JPEG as stored

  // The caller passes a path without an extension; export_image adds the one that fits and returns
  // the full path. A Flate image becomes a PNG, while a DCT image is written out as .jpg with its
  // stored bytes unchanged.
  auto png = doc.export_image(0, 0, dir / "out_p1_a");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->filename(), "out_p1_a.png");
  // The PNG signature starts with a non-ASCII byte, so the letters are read from offset 1.
  EXPECT_EQ(kb::test::read_file(*png).substr(1, 3), "PNG");
  auto jpg = doc.export_image(0, 1, dir / "out_p1_b");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->filename(), "out_p1_b.jpg");
  EXPECT_EQ(kb::test::read_file(*jpg), images[1].stored);
  // An image index past the end gives an empty result, whereas a page index past the end throws.
  EXPECT_FALSE(doc.export_image(0, 5, dir / "none"));
}

// A PDF written by hand, so an image may declare any size whatever its few stored bytes.
std::string pdf_with_images(const std::vector<std::string>& image_dicts, const std::string& pixels) {
  std::string resources, draw;
  // Object n sits at index n - 1: catalogue, page tree, page, page contents, then the images from
  // object 5 on. The two empty slots hold the places of objects 3 and 4, whose text is known only
  // after the loop has gathered the resources and drawing commands.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "", ""};
  for (size_t i = 0; i < image_dicts.size(); ++i) {
    const std::string name = "/Im" + std::to_string(i);
    resources += name + " " + std::to_string(5 + i) + " 0 R ";
    // q and Q restore the matrix after each image, so the cm scalings do not multiply up. Image 0
    // lands at y = 50 and image 1 at y = 200, each 100 points square.
    draw += "q 100 0 0 100 50 " + std::to_string(50 + 150 * i) + " cm " + name + " Do Q ";
    objects.push_back("<< /Type /XObject /Subtype /Image " + image_dicts[i] + " /Length " +
                      std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  }
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << " + resources +
               ">> >> /Contents 4 0 R >>";
  objects[3] = "<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Offsets count from the first byte of the file, so the header must already be in the output
    // and each offset is taken before its object is appended.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a blank, five digits, a blank,
    // "n", a blank and the line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(PdfDocument, ImageDeclaringAHugeSizeIsListedButNotDecoded) {
  TempDir dir;
  // A few stored bytes that claim 441 million pixels, beside a small image that decodes.
  kb::test::write_file(dir / "huge.pdf",
                       pdf_with_images({"/Width 21000 /Height 21000 /ImageMask true /BitsPerComponent 1",
                                        "/Width 4 /Height 4 /ColorSpace /DeviceRGB /BitsPerComponent 8"},
                                       std::string(48, '\x7f')));
  Document doc = Document::open(dir / "huge.pdf");
  // Both images share the same 48 bytes. That is exactly 4 x 4 pixels of 3 bytes for the small
  // one, while the mask would need 2625 bytes a row, about 55 million in all.
  std::vector<ImageObject> images = doc.page_images(0);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 21000);
  EXPECT_EQ(images[0].stored.size(), 48u);
  // Refusal is an empty result with no file left behind, and it does not stop the next image of
  // the page from being exported.
  EXPECT_FALSE(doc.export_image(0, 0, dir / "huge_img"));
  EXPECT_FALSE(fs::exists(dir / "huge_img.png"));
  auto small = doc.export_image(0, 1, dir / "small_img");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->filename(), "small_img.png");
}

}  // namespace
}  // namespace kb::convert::pdf
