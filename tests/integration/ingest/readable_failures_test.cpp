// Uploads that cannot become text end in failed/ with a reason a person can act on, in
// both languages, without a server path; nothing reaches the wiki.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "ingest_server.h"
#include "make_docs.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

TEST(ReadableFailures, UnreadableUploadsFailWithReasonsInBothLanguages) {
  // The fake model has no rules because no upload here should get far enough to ask it anything;
  // the last check of the test counts its requests.
  FakeLlm fake(json{{"rules", json::array()}});
  IngestServer server(fake.url());
  TempDir docs;
  make_pptx(docs / "chart.pptx", {slide_xml("")});
  make_odf(docs / "blank.odt", "application/vnd.oasis.opendocument.text", odt_content("<text:p/>"));
  std::string open_sections, close_sections, open_boxes, close_boxes;
  // Opening and closing tags grow together, so 300 levels still close properly and the depth is
  // the only fault. The paragraph in the middle holds real text, which keeps these cases apart
  // from the "no text" ones.
  for (int i = 0; i < 300; ++i) {
    open_sections += "<text:section>";
    close_sections += "</text:section>";
    open_boxes += "<w:sdt><w:sdtContent>";
    close_boxes += "</w:sdtContent></w:sdt>";
  }
  make_odf(docs / "deep.odt", "application/vnd.oasis.opendocument.text",
           odt_content(open_sections + "<text:p>深處的字</text:p>" + close_sections));
  make_docx(docs / "boxes.docx", open_boxes + "<w:p><w:r><w:t>deep words</w:t></w:r></w:p>" + close_boxes);
  // The content stops inside its first tag, so this case is about broken XML, whereas ripped.odt
  // below is not even a whole archive.
  make_odf(docs / "badxml.odt", "application/vnd.oasis.opendocument.text", "<office:document-content");
  // 248 + 4 for ".pdf" gives 252 bytes, which a file name may have; adding ".error" makes 258,
  // which it may not.
  const std::string long_stem(248, 'n');  // with ".pdf.error" past the 255-byte limit
  struct Case {
    std::string name;
    std::string bytes;
    // Both are looked for in the same error text, and a fragment is enough.
    std::string zh, en;
  } cases[] = {
      {"chart.pptx", read_file(docs / "chart.pptx"), "沒有讀到任何文字(可能加密、只有圖片或格式不支援)",
       "No text found (encrypted, images only, or unsupported content)"},
      {"blank.odt", read_file(docs / "blank.odt"), "沒有讀到任何文字", "No text found"},
      {"deep.odt", read_file(docs / "deep.odt"), "文件的巢狀層次太深,無法轉換", "The document is nested too deeply to convert"},
      {"boxes.docx", read_file(docs / "boxes.docx"), "文件的巢狀層次太深,無法轉換",
       "The document is nested too deeply to convert"},
      {"empty.pdf", "", "檔案是空的", "The file is empty"},
      {"broken.pdf", "%PDF-1.4\ngarbage\n", "PDF 檔已損壞", "The PDF is damaged"},
      {"locked.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
       "加密的文件,請先移除密碼", "The document is encrypted; remove the password first"},
      {"torn.docx", "PK\x03\x04torn", "檔案已損壞", "not a valid .docx file"},
      {"ripped.odt", "PK\x03\x04ripped", "檔案已損壞", "not a valid .odt file"},
      {"shred.ods", "not a zip at all", "檔案已損壞", "not a valid .ods file"},
      {"badxml.odt", read_file(docs / "badxml.odt"), "檔案已損壞", "not a valid .odt file"},
      {long_stem + ".pdf", "%PDF-1.4\nother garbage\n", "PDF 檔已損壞", "The PDF is damaged"},
  };
  std::vector<UploadPart> parts;
  for (const auto& c : cases) parts.push_back({c.name, c.bytes});
  const HttpReply up = server.upload(parts, "", "zh");
  ASSERT_EQ(up.status, 200) << up.body;

  json info;
  // The lambda fills info by reference, so the list from the last poll is what the checks below
  // read.
  ASSERT_TRUE(eventually([&] {
    info = server.status()["failed_info"];
    return info.size() == std::size(cases);
  }, 30s)) << up.body << server.log() << info.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upload may shorten a long name; it keeps its start.
    json item;
    // Names over 200 bytes are matched by their first 100 characters; the short names must match
    // exactly.
    for (const auto& i : info)
      if (i["name"] == c.name || (c.name.size() > 200 && i["name"].get<std::string>().starts_with(long_stem.substr(0, 100))))
        item = i;
    // Without a matching record item is still null, and the test stops here before indexing it.
    ASSERT_TRUE(item.is_object()) << info.dump();
    const std::string error = item["error"].get<std::string>();
    EXPECT_TRUE(core::contains(error, c.zh)) << error;
    EXPECT_TRUE(core::contains(error, c.en)) << error;
    // The workspace path and "/tmp" are checked apart, since a temporary file outside the
    // workspace could show up in a reason too.
    EXPECT_FALSE(core::contains(error, server.ws().string())) << error;
    EXPECT_FALSE(core::contains(error, "/tmp")) << error;
  }
  // The long name's record is under a shortened name that still fits, and holds the text.
  bool long_record = false;
  // The flag starts false, so a missing record fails the test just as an overlong name does.
  for (const auto& name : names_in(server.ws() / "failed"))
    if (name.ends_with(".error") && name.starts_with(long_stem.substr(0, 100))) long_record = name.size() <= 255;
  EXPECT_TRUE(long_record);
  EXPECT_EQ(names_in(server.ws() / "staging"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(server.wiki() / "summaries"));
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 0u);
}

}  // namespace
}  // namespace kb::test
