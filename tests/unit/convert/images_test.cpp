// Image extraction: PDF image objects (size floor, one file per digest, sections forward
// filled from the headings), package media entries, and what a second extraction of the
// same source leaves behind.
#include "convert/images.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.h"
#include "make_docs.h"
#include "support.h"
#include "wiki/figures.h"

namespace kb::convert {
namespace {

using kb::test::PdfImage;
using kb::test::PdfPage;
using kb::test::PdfText;
using kb::test::TempDir;

// Sorted because a directory iterator yields names in no fixed order, which lets the tests compare
// a whole folder by equality. A missing folder throws, so a call also proves that the folder
// exists.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The heading stands at 22 points against 11 for the six body lines. An empty heading leaves a
// page of body text alone, starting at y 80 instead of 120.
PdfPage body_page(const std::string& heading) {
  PdfPage p;
  double y = 80;
  if (!heading.empty()) {
    p.texts.push_back({72, y, 22, heading});
    y += 40;
  }
  for (int i = 0; i < 6; ++i, y += 18) p.texts.push_back({72, y, 11, "Body text line number " + std::to_string(i)});
  return p;
}

// A square of noise whose stored bytes come to about `bytes`.
PdfImage noise_of(size_t bytes, unsigned seed, double y = 300) {
  // Three bytes a pixel: 5000 bytes gives side 41, since 40 × 40 × 3 is 4800 and 41 × 41 × 3 is
  // 5043. Noise hardly compresses, so the stored size stays near that figure.
  int side = 1;
  while (static_cast<size_t>(side) * side * 3 < bytes) ++side;
  return PdfImage{72, y, 80, 80, side, side, seed, false};
}

TEST(ExtractImages, PdfKeepsOneFilePerDigestAboveTheFloorWithForwardFilledSections) {
  TempDir tmp;
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 5; ++i) {
    PdfPage p = body_page(i == 3 ? "Chapter Three" : (i == 5 ? "Chapter Five" : ""));
    // Equal seed and pixel size give identical pixels, so the five copies share one digest and the
    // copy on page 1 names the file.
    p.images.push_back(PdfImage{400, 40, 60, 30, 40, 40, 77, false});  // the same logo everywhere
    pages.push_back(p);
  }
  pages[0].images.push_back(noise_of(1800, 11));  // under the floor
  pages[1].images.push_back(noise_of(5000, 12));
  pages[3].images.push_back(noise_of(9000000, 13, 500));
  const fs::path pdf = tmp / "manual.pdf";
  kb::test::make_pdf(pdf, pages);

  const fs::path out = tmp / "images" / "manual";
  const auto saved = extract_images(pdf, out);
  // Eight images are drawn: the logo counts once, the 1800-byte square is dropped, and the two
  // larger squares make up the three.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].rfind("manual_p1_", 0), 0u) << saved[0];
  EXPECT_EQ(saved[1].rfind("manual_p2_", 0), 0u) << saved[1];
  EXPECT_EQ(saved[2].rfind("manual_p4_", 0), 0u) << saved[2];
  for (const auto& name : saved) {
    EXPECT_EQ(fs::path(name).extension(), ".png");
    // Twelve characters follow the prefix. One prefix length serves for all three names because
    // their page numbers have a single digit.
    EXPECT_EQ(fs::path(name).stem().string().size(), std::string("manual_p1_").size() + 12);
  }
  EXPECT_GT(fs::file_size(out / saved[2]), 8388608u);

  std::vector<std::string> expected_listing = saved;
  expected_listing.push_back("_sections.json");
  std::sort(expected_listing.begin(), expected_listing.end());
  EXPECT_EQ(listing(out), expected_listing);

  const json sections = core::parse_json(kb::test::read_file(out / "_sections.json"));
  // Pages 1 and 2 come before the first heading, so their images have a null section. Page 4 has
  // no heading and takes the one from page 3. "Chapter Five" does not appear here, as page 5 holds
  // nothing but the logo already saved from page 1.
  EXPECT_TRUE(sections[saved[0]].is_null());
  EXPECT_TRUE(sections[saved[1]].is_null());
  EXPECT_EQ(sections[saved[2]], "Chapter Three");
  EXPECT_EQ(kb::test::read_file(out / "_sections.json").substr(0, 4), "{\n  ");
}

TEST(ExtractImages, ForwardFillStartsAtTheFirstHeading) {
  // Pages 1 and 2 must be present in the map with an empty value, not absent: at() would throw
  // otherwise.
  const auto filled = _forward_fill_sections({{3, "A"}, {5, "B"}}, 6);
  ASSERT_EQ(filled.size(), 6u);
  EXPECT_FALSE(filled.at(1));
  EXPECT_FALSE(filled.at(2));
  EXPECT_EQ(*filled.at(3), "A");
  EXPECT_EQ(*filled.at(4), "A");
  EXPECT_EQ(*filled.at(6), "B");
}

TEST(ExtractImages, PackagesTakeRasterMediaAboveTheFloor) {
  TempDir tmp;
  // The EMF is larger than the accepted files, so its absence from the result is due to its type
  // and not its size. The bytes are plain letters, which shows that media need not parse as a
  // picture to be taken.
  const std::string png3k(3000, 'p'), emf(6000, 'e'), tiny(1000, 't');
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"deck.pptx",
       {{"ppt/slides/slide1.xml", "<x/>"}, {"ppt/media/image1.png", png3k}, {"ppt/media/image2.emf", emf},
        {"ppt/media/icon.png", tiny}},
       {"deck_image1.png"}},
      {"report.docx", {{"word/media/Photo.JPG", png3k}, {"word/document.xml", "<x/>"}}, {"report_Photo.JPG"}},
      {"sheet.xlsx", {{"xl/media/chart.gif", png3k}}, {"sheet_chart.gif"}},
      {"notes.odt", {{"content.xml", "<x/>"}, {"Pictures/1000.png", png3k}, {"Thumbnails/thumbnail.png", png3k}},
       {"notes_1000.png"}},
      {"plain.txt", {}, {}},
  };
  for (const Case& c : cases) {
    const fs::path src = tmp / c.file;
    if (c.entries.empty())
      kb::test::write_file(src, "text");
    else
      kb::test::make_zip(src, c.entries);
    const fs::path out = tmp / "images" / src.stem();
    EXPECT_EQ(extract_images(src, out), c.expected) << c.file;
    // For plain.txt this also requires an empty folder to be created, since listing throws on a
    // missing one.
    EXPECT_EQ(listing(out), c.expected) << c.file;
    if (!c.expected.empty()) EXPECT_EQ(kb::test::read_file(out / c.expected[0]), png3k);
  }
}

TEST(ExtractImages, APackageThatIsNotAZipFailsButLeavesItsFolder) {
  TempDir tmp;
  kb::test::write_file(tmp / "broken.docx", "not a zip");
  EXPECT_ANY_THROW(extract_images(tmp / "broken.docx", tmp / "images" / "broken"));
  // The folder has to be made before the package is opened, or the failure would leave none.
  EXPECT_TRUE(fs::is_directory(tmp / "images" / "broken"));
}

TEST(ExtractImages, ASecondExtractionReplacesTheSetAndKeepsDescriptionsOfUnchangedImages) {
  TempDir tmp;
  const std::string a(4000, 'a'), b(4000, 'b'), c(4000, 'c');
  const fs::path src = tmp / "deck.pptx";
  const fs::path out = tmp / "images" / "deck";
  kb::test::make_zip(src, {{"ppt/media/a.png", a}, {"ppt/media/b.png", b}, {"ppt/media/c.png", c}});
  extract_images(src, out);
  json desc = {{"lang", "zh"},
               {"at", "2026-01-01T00:00:00"},
               {"images", {{"deck_a.png", "A"}, {"deck_b.png", "B"}, {"deck_c.png", "C"}}}};
  kb::test::write_file(out / "_descriptions.json", core::dump_pretty(desc));
  // A leftover sections file from an earlier run: a package extraction must remove it, as the
  // listing below shows.
  kb::test::write_file(out / "_sections.json", "{}");

  // b changes, c is gone, d is new.
  kb::test::make_zip(src, {{"ppt/media/a.png", a}, {"ppt/media/b.png", std::string(4000, 'B')},
                           {"ppt/media/d.png", std::string(4000, 'd')}});
  const auto saved = extract_images(src, out);
  EXPECT_EQ(saved, (std::vector<std::string>{"deck_a.png", "deck_b.png", "deck_d.png"}));
  EXPECT_EQ(listing(out), (std::vector<std::string>{"_descriptions.json", "deck_a.png", "deck_b.png", "deck_d.png"}));
  const auto kept = wiki::load_descriptions(out);
  // The deck_b.png entry is dropped although the name is still in use, because its bytes differ;
  // keeping it would attach the old text to a new picture.
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"deck_a.png", "A"}}));
  EXPECT_EQ(core::parse_json(kb::test::read_file(out / "_descriptions.json"))["lang"], "zh");

  // Nothing left to describe: the cache goes with the images.
  kb::test::make_zip(src, {{"ppt/slides/slide1.xml", "<x/>"}});
  EXPECT_TRUE(extract_images(src, out).empty());
  EXPECT_TRUE(listing(out).empty());
}

}  // namespace
}  // namespace kb::convert
