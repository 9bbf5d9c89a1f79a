// What readers expect from office files reaches the build: the notes of Word and
// OpenDocument files and the texts of a slide's chart and SmartArt diagram are in the
// staging text kb-server converts and in what its build sends to the model.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/process.h"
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

// The server's children running LibreOffice's office program.
std::vector<int> office_children(int server) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = text_of(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const std::vector<std::string> rest = core::split(stat.substr(close + 2), " ");
    if (stat.substr(open + 1, close - open - 1) == "soffice.bin" && rest.size() > 1 && rest[0] != "Z" &&
        rest[1] == std::to_string(server))
      out.push_back(std::stoi(pid));
  }
  return out;
}

bool running(int pid) {
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A legacy file converts through one resident LibreOffice, which ends with the server
// whether it is asked to stop or killed.
TEST(OfficeContent, TheResidentLibreOfficeEndsWithTheServer) {
  if (!core::find_program("soffice")) GTEST_SKIP() << "LibreOffice is installed by setup.sh";
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped");
    FakeLlm fake(json{{"rules", json::array({reply_rule("產品說明書", extraction_json({.title = "產品說明書"}))})}});
    IngestServer server(fake.url());
    const std::string doc = read_file(source_path("tests/fixtures/convert/sample.doc"));
    ASSERT_EQ(server.upload({{"first.doc", doc}}, "", "en").status, 200);
    ASSERT_TRUE(eventually([&] { return core::contains(text_of(server.ws() / "staging" / "first.md"), "產品說明書"); }, 120s))
        << server.log();
    std::vector<int> resident = office_children(server.pid());
    ASSERT_EQ(resident.size(), 1u) << server.log();
    // Another legacy file (the same bytes again would be skipped as a duplicate).
    const std::string sheet = read_file(source_path("tests/fixtures/convert/sample.xls"));
    ASSERT_EQ(server.upload({{"second.xls", sheet}}, "", "en").status, 200);
    ASSERT_TRUE(eventually([&] { return core::contains(text_of(server.ws() / "staging" / "second.md"), "A-100"); }, 120s))
        << server.log();
    EXPECT_EQ(office_children(server.pid()), resident);

    if (crash) server.kill_hard();
    else server.stop();
    EXPECT_TRUE(eventually([&] { return !running(resident[0]); }, 30s));
  }
}

}  // namespace
}  // namespace kb::test
