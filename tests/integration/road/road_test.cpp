// A multi-page PDF on its whole road through kb-server and fake-llm: upload, conversion into
// staging markdown (page markers, chapter headings, the source line), chunked extraction cut
// at the page markers, the wiki pages the build writes, and every reader of them: the page,
// structure and node views and the chat with its overview and sources. A second document
// built in English checks that type names written in either language group as one type.
#include <gtest/gtest.h>

#include "core/text.h"
#include "ingest_server.h"
#include "make_docs.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

struct PageSpec {
  std::string heading;
  std::vector<std::string> body;
};

// Each page is short enough to be one chunk at the test's chunk size, and two pages together
// are too long for one, so every chunk is exactly one page.
const std::vector<PageSpec> PAGES = {
    {"Intake Valves",
     {"The Orvanta pump station opens its intake valves at 06:00 sharp.",
      "Valve torque is checked with the Krellmor gauge, limit 45 Nm."}},
    {"Filter Cleaning",
     {"Filters are rinsed every 14 days with the Zentrix rinse kit.",
      "A clogged filter raises the line pressure above 3.2 bar."}},
    {"Night Shutdown",
     {"At 22:00 the night crew closes every valve of the station.", "The crew logs all readings in the Pellwick ledger."}},
};

std::string pdf_bytes(const fs::path& dir) {
  std::vector<PdfPage> pages;
  for (const auto& spec : PAGES) {
    PdfPage page;
    page.texts.push_back({72, 80, 22, spec.heading});
    double y = 120;
    for (const auto& line : spec.body) {
      page.texts.push_back({72, y, 12, line});
      y += 20;
    }
    pages.push_back(page);
  }
  const fs::path file = dir / "made.pdf";
  make_pdf(file, pages);
  return read_file(file);
}

json rule(const std::vector<std::string>& contains, const std::string& content) {
  return json{{"path", "/v1/chat/completions"},
              {"contains", contains},
              {"replies", json::array({json{{"content", content}}})}};
}

json node(const std::string& name, const std::string& kind, const std::string& note) {
  json n = json{{"name", name}, {"note", note}, {"aliases", json::array()}};
  if (!kind.empty()) n["kind"] = kind;
  return n;
}

std::string record(const std::string& title, const std::string& doc_type, const std::string& summary,
                   json entities, json concepts, json key_points, json attributes, json relations = json::array()) {
  return core::dump_compact(json{{"title", title},
                                 {"doc_type", doc_type},
                                 {"summary", summary},
                                 {"attributes", std::move(attributes)},
                                 {"entities", std::move(entities)},
                                 {"concepts", std::move(concepts)},
                                 {"related", json::array()},
                                 {"key_points", std::move(key_points)},
                                 {"relations", std::move(relations)}});
}

const char* CHAPTER_PROMPT = "寫出這一章的摘要";

json script() {
  json rules = json::array();
  // Chapter summaries, one per chapter heading of the converted PDF.
  rules.push_back(rule({CHAPTER_PROMPT, "06:00"}, "Valves open at 06:00 and torque stays under 45 Nm."));
  rules.push_back(rule({CHAPTER_PROMPT, "14 days"}, "Filters are rinsed every 14 days; clogging shows above 3.2 bar."));
  rules.push_back(rule({CHAPTER_PROMPT, "22:00"}, "The night crew closes the valves at 22:00 and logs readings."));
  // The condensed summary of the three chunk summaries.
  rules.push_back(rule({"合併成一段連貫"}, "The Orvanta manual covers the intake valves, filter cleaning and night shutdown."));
  // One extraction per chunk; chunks 1 and 2 type the document as a regulation in two
  // languages, chunk 3 as a research paper, so the regulation wins.
  rules.push_back(rule({"第 1/3 段"},
                       record("Orvanta Pump Station Manual", "Regulation", "Intake valves open at 06:00.",
                              json::array({node("Orvanta Pump Station", "organization", "Runs the pumps"),
                                           node("Krellmor gauge", "product", "Checks valve torque")}),
                              json::array({node("Valve torque", "", "")}),
                              json::array({"Intake valves open at 06:00", "Valve torque limit is 45 Nm"}),
                              json{{"Torque limit", "45 Nm"}})));
  rules.push_back(rule({"第 2/3 段"},
                       record("", "法規", "Filters are rinsed every 14 days.",
                              json::array({node("orvanta pump station", "", "Operates the water pumps of the site"),
                                           node("Zentrix rinse kit", "product", "Rinses the filters")}),
                              json::array(), json::array({"Filters are rinsed every 14 days"}),
                              json{{"Rinse interval", "14 days"}, {"Torque limit", "50 Nm"}})));
  rules.push_back(rule({"第 3/3 段"},
                       record("", "研究論文", "The night crew closes the valves at 22:00.", json::array(), json::array(),
                              json::array({"Valves close at 22:00"}), json::object(),
                              json::array({json{{"subject", "Night crew"}, {"predicate", "closes"}, {"object", "intake valves"}}}))));
  // The English document: one chunk.
  rules.push_back(rule({"(這是整份文件的第 1/1 段", "Beacon"},
                       record("Beacon Lamp Rules", "Regulation", "Beacon lamps are tested weekly.",
                              json::array({node("Orvanta Pump Station", "organization", "Hosts the beacon")}),
                              json::array(), json::array({"Beacon lamps are tested weekly"}), json::object())));
  // A copy of the manual under another name: same title but for case and spacing.
  rules.push_back(rule({"(這是整份文件的第 1/1 段", "Quillon"},
                       record("orvanta pump  station MANUAL", "法規", "The Quillon copy of the manual.", json::array(),
                              json::array(), json::array({"The Quillon copy is kept in the archive"}), json::object())));
  // The chat answers.
  rules.push_back(rule({"How often are the filters rinsed"}, "Every 14 days, with the Zentrix rinse kit."));
  rules.push_back(rule({"知識庫有哪些條目"}, "兩份法規。"));
  return json{{"rules", rules}};
}

// The user message of every extraction call made for the chunks of a document.
std::vector<std::string> chunk_messages(const FakeLlm& fake, const std::string& of_total) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    const json& msgs = r["body"]["messages"];
    if (!msgs.is_array() || msgs.empty()) continue;
    const std::string user = msgs.back().value("content", "");
    if (core::contains(user, "段,只根據這一段內容抽取") && core::contains(user, of_total)) out.push_back(user);
  }
  return out;
}

// The text of every message of every chat request that holds the words.
std::string chat_request_text(const FakeLlm& fake, const std::string& words) {
  for (const auto& r : fake.requests_to("/v1/chat/completions")) {
    std::string all;
    for (const auto& m : r["body"]["messages"]) all += m.value("content", "") + "\n";
    if (core::contains(all, words)) return all;
  }
  return "";
}

json get_json(const IngestServer& s, const std::string& path, int want = 200) {
  const HttpReply r = s.get(path, "en");
  EXPECT_EQ(r.status, want) << path << ": " << r.body;
  return core::parse_json(r.body);
}

json chat(const IngestServer& s, const std::string& question) {
  const HttpReply r = s.post("/api/chat", core::dump_compact(json{{"message", question}, {"lang", "en"}, {"stream", false}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return core::parse_json(r.body);
}

TEST(DocumentRoad, PdfPagesFlowIntoTheWikiAndBackOutThroughEveryReader) {
  TempDir made;
  FakeLlm fake(script());
  IngestServer server(fake.url(), {{"CHUNK_CHARS", "250"}, {"CHUNK_OVERLAP", "0"}, {"KB_CHAT_BACKEND", "llamacpp"}});

  ASSERT_EQ(server.upload({{"orvanta-manual.pdf", pdf_bytes(made.path())}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("orvanta-manual"); }, 90s)) << server.log();
  ASSERT_EQ(server.upload({{"beacon.txt", "Beacon lamp rules\n\nBeacon lamps on the Orvanta roof are tested weekly.\n"}}, "",
                          "en")
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return server.built("beacon"); }, 90s)) << server.log();

  // A document whose title equals the entry's and whose text is the entry's own (here its
  // first page) is filed under it as a merge marker: no page of its own, yet the build loop
  // and the status view count it as built.
  const std::string manual = read_file(server.ws() / "staging" / "orvanta-manual.md");
  const size_t page1 = manual.find("## 第 1 頁\n"), page2 = manual.find("## 第 2 頁");
  ASSERT_NE(page2, std::string::npos) << manual;
  const std::string first_page = core::trim(manual.substr(page1 + 13, page2 - page1 - 13));
  ASSERT_EQ(server.upload({{"orvanta-copy.txt", "Quillon copy.\n\n" + first_page + "\n"}}, "", "zh").status, 200);
  const fs::path marker = server.wiki() / "enrichments" / "orvanta-manual__from_orvanta-copy.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && server.build_idle(); }, 90s)) << server.log();
  EXPECT_FALSE(fs::exists(server.wiki() / "summaries" / "orvanta-copy.md"));
  const json status = server.status();
  EXPECT_EQ(status["done"], json::array({"beacon.md", "orvanta-manual.md"}));
  EXPECT_TRUE(status["llm_pending"].empty()) << status.dump();

  // Conversion: the header with the source line, one page marker per page, each page's large
  // first line as its chapter heading.
  const std::string staged = read_file(server.ws() / "staging" / "orvanta-manual.md");
  ASSERT_TRUE(staged.starts_with("---\nsource: orvanta-manual.pdf\n---\n\n## 第 1 頁\n\n### Intake Valves\n")) << staged;
  for (size_t i = 0; i < PAGES.size(); ++i) {
    EXPECT_TRUE(core::contains(staged, "\n## 第 " + std::to_string(i + 1) + " 頁\n\n### " + PAGES[i].heading + "\n"))
        << staged;
  }

  // Chunked extraction: the front matter is gone, and each chunk starts at its page marker.
  const auto chunks = chunk_messages(fake, "/3 段");
  ASSERT_EQ(chunks.size(), 3u) << server.log();
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string head = "(這是整份文件的第 " + std::to_string(i + 1) + "/3 段,只根據這一段內容抽取,看不到的不要臆測)\n\n";
    EXPECT_TRUE(chunks[i].starts_with(head + "## 第 " + std::to_string(i + 1) + " 頁\n\n### " + PAGES[i].heading))
        << chunks[i];
    EXPECT_FALSE(core::contains(chunks[i], "source:")) << chunks[i];
  }

  // The page view: the parsed summary page, the merged record, the outline from the chapter
  // headings, names resolved, links to the kept upload and the staging file.
  const json page = get_json(server, "/api/wiki/page?f=orvanta-manual.md");
  EXPECT_EQ(page["file"], "orvanta-manual.md");
  EXPECT_EQ(page["title"], "Orvanta Pump Station Manual");
  EXPECT_EQ(page["doc_type"], "法規");
  EXPECT_EQ(page["lang"], "en");
  EXPECT_EQ(page["source"], "orvanta-manual.pdf");
  EXPECT_EQ(page["source_file"], "orvanta-manual.pdf");
  EXPECT_EQ(page["staging"], "orvanta-manual.md");
  EXPECT_EQ(page["summary"], "The Orvanta manual covers the intake valves, filter cleaning and night shutdown.");
  EXPECT_EQ(page["attributes"], (json{{"Torque limit", "45 Nm"}, {"Rinse interval", "14 days"}}));
  EXPECT_EQ(page["key_points"], json::array({"Intake valves open at 06:00", "Valve torque limit is 45 Nm",
                                             "Filters are rinsed every 14 days", "Valves close at 22:00"}));
  EXPECT_EQ(page["relations"],
            json::array({json{{"subject", "Night crew"}, {"predicate", "closes"}, {"object", "intake valves"}}}));
  ASSERT_EQ(page["outline"].size(), 3u) << page.dump();
  for (size_t i = 0; i < PAGES.size(); ++i) EXPECT_EQ(page["outline"][i]["title"], PAGES[i].heading);
  EXPECT_EQ(page["outline"][1]["summary"], "Filters are rinsed every 14 days; clogging shows above 3.2 bar.");
  // The two spellings of one entity merged into one page, written as first seen.
  EXPECT_EQ(page["entities"], json::array({json{{"slug", "Orvanta_Pump_Station"}, {"name", "Orvanta Pump Station"}},
                                           json{{"slug", "Krellmor_gauge"}, {"name", "Krellmor gauge"}},
                                           json{{"slug", "Zentrix_rinse_kit"}, {"name", "Zentrix rinse kit"}}}));
  EXPECT_EQ(page["concepts"], json::array({json{{"slug", "Valve_torque"}, {"name", "Valve torque"}}}));
  EXPECT_TRUE(core::contains(page["content"].get<std::string>(), "## 大綱\n\n### Intake Valves\n")) << page["content"];
  ASSERT_EQ(page["enrichments"].size(), 1u) << page.dump();
  EXPECT_EQ(page["enrichments"][0]["file"], "orvanta-manual__from_orvanta-copy.md");
  EXPECT_EQ(page["enrichments"][0]["source"], "orvanta-copy.txt");
  EXPECT_EQ(page["enrichments"][0]["doc_type"], "法規");
  EXPECT_EQ(page["enrichments"][0]["summary"], "The Quillon copy of the manual.");
  EXPECT_EQ(page["enrichments"][0]["key_points"], json::array({"The Quillon copy is kept in the archive"}));

  // The English build wrote its type in English.
  const json beacon = get_json(server, "/api/wiki/page?f=beacon.md");
  EXPECT_EQ(beacon["doc_type"], "Regulation");
  EXPECT_EQ(beacon["staging"], "beacon.md");

  // The structure view over both pages.
  const json st = get_json(server, "/api/structure");
  ASSERT_EQ(st["summaries"].size(), 2u) << st.dump();
  const json& s0 = st["summaries"][1];
  EXPECT_EQ(s0["file"], "orvanta-manual.md");
  EXPECT_EQ(s0["title"], "Orvanta Pump Station Manual");
  EXPECT_EQ(s0["doc_type"], "法規");
  EXPECT_EQ(s0["parse_error"], false);
  EXPECT_EQ(s0["entities"], json::array({"Orvanta_Pump_Station", "Krellmor_gauge", "Zentrix_rinse_kit"}));
  EXPECT_EQ(s0["concepts"], json::array({"Valve_torque"}));
  EXPECT_EQ(s0["attributes"], (json{{"Torque limit", "45 Nm"}, {"Rinse interval", "14 days"}}));
  bool saw_station = false;
  for (const auto& e : st["entities"]) {
    if (e["slug"] != "Orvanta_Pump_Station") continue;
    saw_station = true;
    EXPECT_EQ(e["name"], "Orvanta Pump Station");
    EXPECT_EQ(e["kind"], "organization");
    EXPECT_EQ(e["backlinks"], 2);  // both documents
  }
  EXPECT_TRUE(saw_station) << st.dump();
  EXPECT_EQ(st["stats"]["summaries"], 2);
  EXPECT_EQ(st["stats"]["parse_errors"], 0);

  // The node view resolves each back-link to its summary page.
  const json nd = get_json(server, "/api/wiki/node?kind=entities&f=Orvanta_Pump_Station.md");
  EXPECT_EQ(nd["name"], "Orvanta Pump Station");
  EXPECT_EQ(nd["note"], "Operates the water pumps of the site");  // the longer of the two chunk notes
  ASSERT_EQ(nd["backlinks"].size(), 2u) << nd.dump();
  const json& bl = nd["backlinks"][0];
  EXPECT_EQ(bl["slug"], "orvanta-manual");
  EXPECT_EQ(bl["source"], "orvanta-manual.pdf");
  EXPECT_EQ(bl["note"], "Operates the water pumps of the site");
  EXPECT_EQ(bl["file"], "orvanta-manual.md");
  EXPECT_EQ(bl["title"], "Orvanta Pump Station Manual");
  EXPECT_EQ(bl["doc_type"], "法規");
  EXPECT_EQ(nd["backlinks"][1]["slug"], "beacon");
  EXPECT_EQ(nd["backlinks"][1]["doc_type"], "Regulation");

  // A chat question answered from the document: its sources name the entry with links to the
  // kept upload and the staging file, and the source passage of the page reached the model
  // under the page's chapter heading.
  const json answer = chat(server, "How often are the filters rinsed with the Zentrix kit?");
  EXPECT_EQ(answer["done"], true);
  bool named = false;
  for (const auto& src : answer["sources"]) {
    if (src["file"] != "summaries/orvanta-manual.md") continue;
    named = true;  // titled by its best hit, which may be a passage of the staging file
    EXPECT_EQ(src["source_file"], "orvanta-manual.pdf");
    EXPECT_EQ(src["staging"], "orvanta-manual.md");
  }
  EXPECT_TRUE(named) << answer.dump();
  const std::string asked = chat_request_text(fake, "How often are the filters rinsed");
  EXPECT_TRUE(core::contains(asked, "### orvanta-manual · Filter Cleaning\n")) << asked;

  // An overview question: the type written in two languages is one group under the
  // knowledge base's name for it, and both entries are sources.
  const json overview = chat(server, "知識庫有哪些條目?");
  const std::string meta = chat_request_text(fake, "知識庫有哪些條目");
  EXPECT_TRUE(core::contains(meta, "【法規】(共 2 筆):")) << meta;
  EXPECT_FALSE(core::contains(meta, "【Regulation】")) << meta;
  std::vector<std::string> files;
  for (const auto& src : overview["sources"]) files.push_back(src["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"summaries/beacon.md", "summaries/orvanta-manual.md"})) << overview.dump();
}

TEST(DocumentRoad, EnglishKnowledgeBaseGroupsBothSpellingsOfATypeUnderItsEnglishName) {
  // Two entries typed as a regulation: one built in Chinese (Chinese skeleton and type name),
  // one in English with chapter headings (English skeleton). Every reader takes both.
  json rules = json::array();
  rules.push_back(rule({"write the summary of that chapter", "inspected every quarter"}, "Inspections run quarterly."));
  rules.push_back(rule({"(這是整份文件的第 1/1 段", "Tarnwell"},
                       record("Tarnwell 規章", "Regulation", "Tarnwell 的規章。", json::array(), json::array(),
                              json::array({"每年稽核一次"}), json::object())));
  rules.push_back(rule({"(這是整份文件的第 1/1 段", "Grid inspections"},
                       record("Grid Inspection Rules", "法規", "How the grid is inspected.", json::array(), json::array(),
                              json::array({"Inspections run quarterly"}), json{{"Interval", "quarterly"}})));
  rules.push_back(rule({"知識庫收錄了哪些文件"}, "Two regulations."));
  FakeLlm fake(json{{"rules", rules}});
  IngestServer server(fake.url(), {{"KB_LANG", "en"}, {"KB_CHAT_BACKEND", "llamacpp"}});

  ASSERT_EQ(server.upload({{"tarnwell.txt", "Tarnwell 公司規章:所有員工每年稽核一次。\n"}}, "", "zh").status, 200);
  ASSERT_EQ(server.upload({{"grid.md", "# Grid rules\n\n### Grid inspections\n\nThe grid is inspected every quarter.\n"}},
                          "", "en")
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return server.built("tarnwell") && server.built("grid"); }, 90s)) << server.log();

  const json zh = get_json(server, "/api/wiki/page?f=tarnwell.md");
  EXPECT_EQ(zh["doc_type"], "法規");
  EXPECT_EQ(zh["key_points"], json::array({"每年稽核一次"}));
  EXPECT_TRUE(core::contains(zh["content"].get<std::string>(), "## 關鍵知識點\n")) << zh["content"];
  const json en = get_json(server, "/api/wiki/page?f=grid.md");
  EXPECT_EQ(en["doc_type"], "Regulation");
  EXPECT_EQ(en["key_points"], json::array({"Inspections run quarterly"}));
  EXPECT_EQ(en["attributes"], (json{{"Interval", "quarterly"}}));
  ASSERT_EQ(en["outline"].size(), 1u) << en.dump();
  EXPECT_EQ(en["outline"][0]["title"], "Grid inspections");
  EXPECT_TRUE(core::contains(en["content"].get<std::string>(), "## Outline\n\n### Grid inspections\n")) << en["content"];

  // The overview patterns are Chinese; the answer language is English all the same.
  const json overview = chat(server, "知識庫收錄了哪些文件?");
  const std::string meta = chat_request_text(fake, "知識庫收錄了哪些文件");
  EXPECT_TRUE(core::contains(meta, "【Regulation】(共 2 筆):")) << meta;
  EXPECT_FALSE(core::contains(meta, "【法規】")) << meta;
  EXPECT_EQ(overview["sources"].size(), 2u) << overview.dump();
}

TEST(DocumentRoad, AParseErrorPageStandsForItsDocumentInEveryReader) {
  // Every chunk answered without JSON: the build writes a parse-error page with an empty
  // body, which the readers list under its file stem and the overview as uncategorised.
  FakeLlm fake(json{{"rules", json::array({rule({"(這是整份文件的第 1/1 段"}, "I cannot read this document."),
                                           rule({"知識庫有哪些條目"}, "一份未分類的文件。")})}});
  IngestServer server(fake.url(), {{"KB_CHAT_BACKEND", "llamacpp"}});
  ASSERT_EQ(server.upload({{"broken.txt", "Garbled scan of a delivery note.\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("broken"); }, 90s)) << server.log();

  const std::string text = read_file(server.wiki() / "summaries" / "broken.md");
  EXPECT_TRUE(text.starts_with("---\ntype: summary\nsource: broken.txt\ningested: ")) << text;
  EXPECT_TRUE(text.ends_with("\nparse_error: true\n---\n\n\n")) << text;
  const json status = server.status();
  EXPECT_EQ(status["done"], json::array({"broken.md"}));
  EXPECT_TRUE(status["llm_pending"].empty()) << status.dump();
  EXPECT_TRUE(status["failed"].empty()) << status.dump();

  EXPECT_EQ(get_json(server, "/api/wiki"), json::array({json{{"file", "broken.md"}, {"title", "broken"}}}));
  const json page = get_json(server, "/api/wiki/page?f=broken.md");
  EXPECT_EQ(page["title"], "");
  EXPECT_EQ(page["summary"], "");
  EXPECT_EQ(page["source_file"], "broken.txt");
  EXPECT_EQ(page["staging"], "broken.md");
  const json st = get_json(server, "/api/structure");
  ASSERT_EQ(st["summaries"].size(), 1u) << st.dump();
  EXPECT_EQ(st["summaries"][0]["parse_error"], true);
  EXPECT_EQ(st["summaries"][0]["title"], "broken");
  EXPECT_EQ(st["stats"]["parse_errors"], 1);
  EXPECT_EQ(st["stats"]["no_link_summaries"], 1);
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "index.md"), "- [[summaries/broken]] — broken · source: broken.txt\n"));

  const json overview = chat(server, "知識庫有哪些條目?");
  const std::string meta = chat_request_text(fake, "知識庫有哪些條目");
  EXPECT_TRUE(core::contains(meta, "【未分類】(共 1 筆):broken")) << meta;
  ASSERT_EQ(overview["sources"].size(), 1u) << overview.dump();
  EXPECT_EQ(overview["sources"][0]["file"], "summaries/broken.md");
  EXPECT_EQ(overview["sources"][0]["staging"], "broken.md");
}

}  // namespace
}  // namespace kb::test
