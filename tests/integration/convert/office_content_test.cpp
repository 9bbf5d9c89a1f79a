// What readers expect from office files reaches the build: the notes of Word and
// OpenDocument files and the texts of a slide's chart and SmartArt diagram are in the
// staging text kb-server converts and in what its build sends to the model.
#include <gtest/gtest.h>

#include "core/text.h"
#include "ingest_server.h"
#include "make_docs.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

const char* kNotes =
    "# Warranty terms\n\nThe pump is covered for two years[^1] unless opened[^2].\n\n"
    "Spare parts ship within a week[^3].\n\n[^1]: Counted from the date of delivery.\n\n"
    "[^2]: Opening voids the seal.\n\n    Ask the service desk first.\n\n[^3]: Holidays excluded.";

TEST(OfficeContent, NotesChartsAndDiagramsReachTheBuild) {
  FakeLlm fake(json{{"rules", json::array({reply_rule("Warranty", extraction_json({.title = "Warranty terms"})),
                                           reply_rule("Pump sales", extraction_json({.title = "Pump sales"}))})}});
  IngestServer server(fake.url());
  TempDir docs;
  const std::string frames = slide_xml(chart_frame("rId2") + diagram_frame("rId3"));
  make_pptx(docs / "deck.pptx", {frames},
            {slide_rel("rId2", "chart", "../charts/chart1.xml") + slide_rel("rId3", "diagramData", "../diagrams/data1.xml")},
            {{"ppt/charts/chart1.xml", chart_part("Pump sales", {"North", "South"}, {"Q1", "Q2"})},
             {"ppt/diagrams/data1.xml", diagram_part({{"Plan", -1}, {"Survey", 0}, {"Install", -1}})}});
  const HttpReply up = server.upload(
      {{"notes.docx", read_file(source_path("tests/fixtures/convert/notes.docx"))},
       {"handbook.odt", read_file(source_path("tests/fixtures/convert/notes.odt"))},
       {"deck.pptx", read_file(docs / "deck.pptx")}},
      "", "en");
  ASSERT_EQ(up.status, 200) << up.body;
  // The model is asked about the notes' and the chart's and diagram's text.
  const char* asked_for[] = {"[^2]: Opening voids the seal.", "Ask the service desk first.", "類別：Q1, Q2", "Survey"};
  std::string asked;
  ASSERT_TRUE(eventually([&] {
    asked = fake.requests_to("/v1/chat/completions").dump();
    for (const char* part : asked_for)
      if (asked.find(part) == std::string::npos) return false;
    return true;
  }, 90s)) << server.log() << asked;

  const std::string deck = "## 投影片 1\n- 圖表：Pump sales\n  - 數列：North, South\n  - 類別：Q1, Q2\n"
                           "- Plan\n  - Survey\n- Install";
  const std::pair<const char*, std::string> staged[] = {
      {"notes.md", kNotes}, {"handbook.md", kNotes}, {"deck.md", deck}};
  for (const auto& [name, body] : staged) {
    SCOPED_TRACE(name);
    const std::string text = text_of(server.ws() / "staging" / name);
    ASSERT_NE(text.find("\n---\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("\n---\n\n") + 6), body);
  }
}

}  // namespace
}  // namespace kb::test
