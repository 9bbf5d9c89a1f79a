// Embedded images and figure descriptions end to end: kb-server and fake-llm as processes,
// a PDF, a Word file and a slide deck uploaded, their images extracted into the sources
// folder, described once each by a backend that can see, listed by the page view and
// served; a backend that cannot see, or says so mid-way, never stops a build.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/zip.h"
#include "core/json.h"
#include "ingest_server.h"
#include "make_docs.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// A description request carries its picture as an image part.
const char* DESCRIBE = "\"image_url\"";

// Rules answering description requests in either language.
std::vector<json> describe_rules(const json& reply) {
  // The tests do not fix the language of the prompt, so there is one rule for each wording, both
  // giving the same reply.
  std::vector<json> out;
  for (const char* ask : {"描述這張圖。", "Describe this image."})
    out.push_back(json{{"path", "/v1/chat/completions"}, {"contains", json::array({ask})}, {"replies", json::array({reply})}});
  return out;
}

// Joins the two lists into the one array the fake server takes, with the description rules in
// front and the order inside each list kept.
json rules_of(std::vector<json> first, const std::vector<json>& then) {
  json out = json::array();
  for (auto& r : first) out.push_back(std::move(r));
  for (const auto& r : then) out.push_back(r);
  return out;
}

std::string reply_for(const std::string& title) {
  // Only the title and the summary vary; the type, the entity and the key point are the same for
  // each document, so the builds differ in little but their names.
  return extraction_json({.title = title, .summary = title + " 的摘要。", .doc_type = "手冊",
                          .entities = {{"Zorblax Corp", "組織", "製造商"}}, .key_points = {"重點一"}});
}

// Noise bytes: a stand-in picture of the size given (the server never decodes them).
std::string picture(size_t size, char seed) {
  // The bytes depend only on size and seed: calling it again with the same pair gives the same
  // picture, which the deck test uses to send unchanged pictures in a new version. Another seed
  // gives other content.
  std::string s(size, '\0');
  // The cast keeps a negative char from being widened with its sign, so a seed gives the same
  // start value on each platform.
  unsigned x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A slide deck with one titled slide and the given media entries.
std::string deck_bytes(const std::string& title, const std::vector<std::pair<std::string, std::string>>& media) {
  // Makes a plain deck, reads its entries back and packs them again with the media added. No slide
  // refers to the added files, so the server has to find them by their folder in the archive. The
  // title goes into the XML as it is and must not contain characters such as & or <.
  TempDir tmp;
  make_pptx(tmp / "base.pptx", {slide_xml("<p:sp><p:nvSpPr><p:cNvPr id=\"1\" name=\"t\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                                          "<p:txBody><a:p><a:r><a:t>" + title + "</a:t></a:r></a:p></p:txBody></p:sp>")});
  std::vector<std::pair<std::string, std::string>> entries;
  convert::ZipReader base(tmp / "base.pptx");
  for (const auto& name : base.names()) entries.emplace_back(name, base.read_required(name));
  for (const auto& m : media) entries.push_back(m);
  make_zip(tmp / "deck.pptx", entries);
  // The bytes are read into the returned string before the temporary folder is deleted at the end
  // of the function.
  return read_file(tmp / "deck.pptx");
}

// Does for a Word file what deck_bytes does for a deck: the pictures are only added to the
// archive, and no paragraph refers to them.
std::string docx_with_media(const std::vector<std::string>& paragraphs,
                            const std::vector<std::pair<std::string, std::string>>& media) {
  TempDir tmp;
  write_file(tmp / "base.docx", docx_bytes(paragraphs));
  std::vector<std::pair<std::string, std::string>> entries;
  convert::ZipReader base(tmp / "base.docx");
  for (const auto& name : base.names()) entries.emplace_back(name, base.read_required(name));
  for (const auto& m : media) entries.push_back(m);
  make_zip(tmp / "out.docx", entries);
  return read_file(tmp / "out.docx");
}

PdfImage noise_square(size_t bytes, unsigned seed, double y) {
  // Finds the smallest square whose three bytes per pixel reach the wanted size: 5000 gives a side
  // of 41, since 40 x 40 x 3 is 4800 and 41 x 41 x 3 is 5043. The picture is drawn 80 by 80 on the
  // page whatever its pixel count.
  int side = 1;
  while (static_cast<size_t>(side) * side * 3 < bytes) ++side;
  return PdfImage{72, y, 80, 80, side, side, seed, false};
}

std::string manual_pdf() {
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 4; ++i) {
    PdfPage p;
    double y = 80;
    // The heading is set at twice the size of the body text, on page 3 only. Pages 1 and 2
    // therefore come before any section, while the picture on page 4 falls under this one.
    if (i == 3) {
      p.texts.push_back({72, y, 22, "Chapter Power"});
      y += 40;
    }
    for (int l = 0; l < 6; ++l, y += 18)
      p.texts.push_back({72, y, 11, "Zorblax Manual page " + std::to_string(i) + " line " + std::to_string(l) +
                                        " with enough words to read"});
    // The same seed and size on each page make it the same picture four times over; the test
    // expects it to be stored once, under page 1.
    p.images.push_back(PdfImage{400, 40, 60, 60, 60, 60, 77, false});  // the logo, about 10 KB
    pages.push_back(p);
  }
  // About 2 KB, 5 KB and 9 MB, on pages 1, 2 and 4. The first is too small to be extracted, the
  // other two are extracted but lie outside the range that is described.
  pages[0].images.push_back(noise_square(1900, 11, 400));
  pages[1].images.push_back(noise_square(5000, 12, 400));
  pages[3].images.push_back(noise_square(9000000, 13, 400));
  TempDir tmp;
  make_pdf(tmp / "manual.pdf", pages);
  return read_file(tmp / "manual.pdf");
}

// Picks out the chat requests that carry a picture. The fake server keeps its requests for its
// whole life, so the numbers checked in the tests are running totals, not counts per upload.
json description_requests(const FakeLlm& fake) {
  json out = json::array();
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    if (core::dump_compact(r["body"]).find(DESCRIBE) != std::string::npos) out.push_back(r);
  }
  return out;
}

json page_of(const IngestServer& server, const std::string& summary) {
  // An EXPECT is used because the fatal ASSERT form cannot stand in a function that returns a
  // value; after a failed status the body is still parsed.
  const HttpReply r = server.get("/api/wiki/page?f=" + url_encode(summary));
  EXPECT_EQ(r.status, 200) << r.body;
  return core::parse_json(r.body);
}

TEST(Figures, ImagesAreExtractedDescribedOnceListedAndServed) {
  FakeLlm fake(json{{"props", {{"modalities", {{"vision", true}}}}},
                    {"rules", rules_of(describe_rules({{"content", "一張方塊圖,標示 VCC 與 GND。"}}),
                                       {reply_rule("章節:", "這張圖的章節摘要。"), reply_rule("Chapter: ", "A chapter summary."),
                                        reply_rule("Zorblax Manual", reply_for("Zorblax 手冊")),
                                        reply_rule("Quarterly", reply_for("季報")), reply_rule("Slide", reply_for("簡報"))})}});
  // The limit of two has no effect on the manual, which has one describable picture; it matters
  // for the deck further down.
  IngestServer server(fake.url(), {{"KB_VISION_MAX_IMAGES", "2"}});
  const fs::path images = server.ws() / "sources" / "images";

  // The PDF: one logo on every page, pictures under and over the describable sizes.
  ASSERT_EQ(server.upload({{"manual.pdf", manual_pdf()}}).status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("manual"); }, 90s)) << server.log();
  // The checks below go by position: the underscore sorts before small letters, so the two JSON
  // files come first and the pictures follow by page.
  const auto pdf_files = names_in(images / "manual");
  ASSERT_EQ(pdf_files.size(), 5u) << core::dump_compact(pdf_files);
  EXPECT_EQ(pdf_files[0], "_descriptions.json");
  EXPECT_EQ(pdf_files[1], "_sections.json");
  EXPECT_EQ(pdf_files[2].rfind("manual_p1_", 0), 0u);
  EXPECT_EQ(pdf_files[3].rfind("manual_p2_", 0), 0u);
  EXPECT_EQ(pdf_files[4].rfind("manual_p4_", 0), 0u);
  // The logo was first met on page 1, before any heading, so it has no section. The picture on
  // page 4 takes the heading of page 3, which still applies there.
  const json sections = core::parse_json(text_of(images / "manual" / "_sections.json"));
  EXPECT_TRUE(sections[pdf_files[2]].is_null());
  EXPECT_EQ(sections[pdf_files[4]], "Chapter Power");
  // Only the logo is describable (5 KB is too small, 9 MB too large).
  ASSERT_EQ(description_requests(fake).size(), 1u);
  const json asked = description_requests(fake)[0]["body"];
  EXPECT_EQ(asked["stream"], false);
  // The message content has two parts: the text, naming the source file, and then the picture as a
  // data URL. Either language is accepted for the text.
  const std::string ask = asked["messages"][1]["content"][0]["text"];
  EXPECT_TRUE(ask == "（這張圖出自:manual.pdf）\n描述這張圖。" || ask == "(This figure comes from: manual.pdf)\nDescribe this image.")
      << ask;
  EXPECT_EQ(asked["messages"][1]["content"][1]["image_url"]["url"].get<std::string>().rfind("data:image/png;base64,", 0),
            0u);
  const json desc = core::parse_json(text_of(images / "manual" / "_descriptions.json"));
  // The whole map is compared, so an entry for either of the two undescribed pictures would fail
  // too.
  EXPECT_EQ(desc["images"], json({{pdf_files[2], "一張方塊圖,標示 VCC 與 GND。"}}));
  // The extraction saw the figure block.
  bool figure_block = false;
  // Looks for one request that holds the manual's text, the heading of the figure block and the
  // logo's file name together; finding them in separate requests would not show that the model saw
  // the description with the document.
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    const std::string body = core::dump_compact(r["body"]);
    if (body.find("Zorblax Manual") != std::string::npos &&
        (body.find("## 文件中的圖片(由模型讀圖產生的描述)") != std::string::npos ||
         body.find("## Figures in this document (descriptions produced by reading the images)") != std::string::npos) &&
        body.find("### " + pdf_files[2]) != std::string::npos)
      figure_block = true;
  }
  EXPECT_TRUE(figure_block);
  // The page view lists section and description; /images/ serves the bytes.
  const json page = page_of(server, "manual.md");
  // Three entries for five files: the two JSON files are not listed as images.
  ASSERT_EQ(page["images"].size(), 3u) << core::dump_compact(page);
  EXPECT_EQ(page["images"][0]["name"], pdf_files[2]);
  EXPECT_EQ(page["images"][0]["desc"], "一張方塊圖,標示 VCC 與 GND。");
  EXPECT_EQ(page["images"][2]["section"], "Chapter Power");
  // The address comes from the page view itself, so this also checks that the listed link leads to
  // the stored file.
  const HttpReply served = server.get(page["images"][0]["url"].get<std::string>());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, text_of(images / "manual" / pdf_files[2]));

  // A Word file with a 3 KB PNG and a vector picture: only the PNG, never described.
  ASSERT_EQ(server.upload({{"report.docx", docx_with_media({"Quarterly numbers of the Zorblax plant."},
                                                           {{"word/media/image1.png", picture(3000, 'a')},
                                                            {"word/media/image2.emf", picture(6000, 'b')}})}})
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return server.built("report"); }, 90s)) << server.log();
  // No _descriptions.json either, as nothing was described: 3000 bytes is enough to be extracted
  // but too small to be asked about, and the total of requests stays at one.
  EXPECT_EQ(names_in(images / "report"), std::vector<std::string>{"report_image1.png"});
  EXPECT_EQ(description_requests(fake).size(), 1u);

  // A deck with three describable pictures and a limit of two per run.
  const std::vector<std::pair<std::string, std::string>> media = {{"ppt/media/a.png", picture(9000, 'a')},
                                                                  {"ppt/media/b.png", picture(9000, 'b')},
                                                                  {"ppt/media/c.png", picture(9000, 'c')},
                                                                  {"ppt/media/d.emf", picture(9000, 'd')}};
  ASSERT_EQ(server.upload({{"deck.pptx", deck_bytes("Slide one", media)}}).status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("deck"); }, 90s)) << server.log();
  EXPECT_EQ(names_in(images / "deck"),
            (std::vector<std::string>{"_descriptions.json", "deck_a.png", "deck_b.png", "deck_c.png"}));
  // One request for the logo and two for the deck; the third picture is held back by the limit.
  EXPECT_EQ(description_requests(fake).size(), 3u);
  EXPECT_NE(server.log().find("  [vision] 圖片超過 2 張,其餘略過(KB_VISION_MAX_IMAGES 可調)"), std::string::npos);
  EXPECT_EQ(core::parse_json(text_of(images / "deck" / "_descriptions.json"))["images"].size(), 2u);

  // The next build of the deck (a new version, pictures unchanged) describes the third.
  ASSERT_EQ(server.upload({{"deck.pptx", deck_bytes("Slide one again", media)}}).status, 200);
  // The previous version has already been built, so the built check alone could pass too early.
  // The fourth request together with an idle builder shows that the new version has been worked
  // through.
  ASSERT_TRUE(eventually([&] { return description_requests(fake).size() == 4 && server.build_idle(); }, 90s))
      << server.log();
  ASSERT_TRUE(eventually([&] { return server.built("deck"); }, 90s));
  EXPECT_NE(server.log().find("  [vision] 沿用 2 張已存的描述"), std::string::npos);
  EXPECT_EQ(core::parse_json(text_of(images / "deck" / "_descriptions.json"))["images"].size(), 3u);

  // A version with one changed picture: that one is asked about again, the others reused.
  auto changed = media;
  // The entry keeps its name b.png and only its content changes, so a description stored by name
  // alone would wrongly be reused. The total goes from four to five, one request for this picture.
  changed[1].second = picture(9500, 'B');
  ASSERT_EQ(server.upload({{"deck.pptx", deck_bytes("Slide one changed", changed)}}).status, 200);
  ASSERT_TRUE(eventually([&] { return description_requests(fake).size() == 5 && server.build_idle(); }, 90s))
      << server.log();
  const json last = description_requests(fake).back()["body"];
  EXPECT_NE(core::dump_compact(last).find("deck.pptx"), std::string::npos);
  EXPECT_EQ(description_requests(fake).size(), 5u);
}

TEST(Figures, ABackendThatCannotSeeIsNeverAskedAndBuildsGoOn) {
  {
    // The properties mention a projector but state vision as false: the explicit statement
    // decides, and no picture is sent.
    FakeLlm fake(json{{"props", {{"modalities", {{"vision", false}}}, {"mmproj", "x"}}},
                      {"rules", rules_of(describe_rules({{"content", "不該被問"}}), {reply_rule("Slide", reply_for("簡報"))})}});
    IngestServer server(fake.url());
    ASSERT_EQ(server.upload({{"deck.pptx", deck_bytes("Slide one", {{"ppt/media/a.png", picture(9000, 'a')}})}}).status,
              200);
    ASSERT_TRUE(eventually([&] { return server.built("deck"); }, 90s)) << server.log();
    EXPECT_EQ(description_requests(fake).size(), 0u);
    EXPECT_NE(server.log().find("  [vision] 後端沒有看圖能力,略過圖片(模型設定 → 看圖能力)"), std::string::npos);
    // Extraction does not depend on the backend: the picture is stored all the same, only without
    // a description file.
    EXPECT_EQ(names_in(server.ws() / "sources" / "images" / "deck"), std::vector<std::string>{"deck_a.png"});
  }
  {
    // The backend says it has no image support: one request, then the run ends.
    FakeLlm fake(json{{"props", {{"default_generation_settings", json::object()}, {"mmproj_path", "m.gguf"}}},
                      {"rules", rules_of(describe_rules(json{{"status", 500},
                                                            {"body", json{{"error", "image input is not supported"}}}}),
                                         {reply_rule("Slide", reply_for("簡報"))})}});
    IngestServer server(fake.url());
    // The properties name a projector file and say nothing about vision, so the server does try.
    // With three describable pictures, going on after the refusal would show as more than one
    // request.
    const std::vector<std::pair<std::string, std::string>> media = {{"ppt/media/a.png", picture(9000, 'a')},
                                                                    {"ppt/media/b.png", picture(9000, 'b')},
                                                                    {"ppt/media/c.png", picture(9000, 'c')}};
    ASSERT_EQ(server.upload({{"deck.pptx", deck_bytes("Slide one", media)}}).status, 200);
    // The refused description does not fail the document; its text is still built.
    ASSERT_TRUE(eventually([&] { return server.built("deck"); }, 90s)) << server.log();
    EXPECT_EQ(description_requests(fake).size(), 1u) << server.log();
    EXPECT_NE(server.log().find("  [vision] 這個後端沒有載入多模態投影器,看不了圖片。"), std::string::npos);
    // With no description gained, no file is written, rather than one with an empty list.
    EXPECT_FALSE(fs::exists(server.ws() / "sources" / "images" / "deck" / "_descriptions.json"));
  }
}

}  // namespace
}  // namespace kb::test
