// The typed extraction roads end to end: datasheets become product pages with typed
// values (read back by the chat's comparison), documents of a profiled type are built by
// their profile, and every road that gets nothing usable hands over to the generic one.
#include <gtest/gtest.h>

#include "chat/products.h"
#include "core/text.h"
#include "ingest_server.h"
#include "wiki/summary_page.h"

namespace kb::test {
namespace {

// Phrases from the product and profile prompts, two languages each. They tell the tests which road
// sent a request, so a change to the prompt wording has to be made here too.
const char* const PRODUCT_ZH = "產品規格整理員";
const char* const PRODUCT_EN = "product-datasheet curator";
// Stops at the opening bracket before the type's name, so it fits the profile prompt of whichever
// type. Tests that want one type look for the name in its brackets instead.
const char* const PROFILE_ZH = "正在處理一份「";
const char* const PROFILE_EN = "working on a document of the type";

// A rule for the fake model: a chat request that holds all the texts in contains gets the replies.
// Tests put narrow rules before the broad ones that overlap them.
json rule(const std::vector<std::string>& contains, json replies) {
  return json{{"path", "/v1/chat/completions"}, {"contains", contains}, {"replies", std::move(replies)}};
}
// A string is sent as it is, which lets a test answer with something that is not JSON; other
// values are written out as JSON text. The finish reason "length" plays an answer cut off at the
// token budget.
json answer(const json& content, const std::string& finish = "stop") {
  return json{{"content", content.is_string() ? content.get<std::string>() : content.dump()},
              {"finish_reason", finish}};
}

// The chat requests whose messages hold every text.
std::vector<json> calls_with(const FakeLlm& fake, const std::vector<std::string>& texts) {
  std::vector<json> out;
  for (const auto& req : fake.requests_to("/v1/chat/completions")) {
    // The messages are joined first, so one text may come from the system prompt and another from
    // the document. Content that is not a string is skipped.
    std::string joined;
    for (const auto& m : req["body"]["messages"])
      if (m["content"].is_string()) joined += m["content"].get<std::string>() + "\n";
    // Starts true, so an empty list of texts would return all the chat requests.
    bool all = true;
    for (const auto& t : texts) all = all && core::contains(joined, t);
    if (all) out.push_back(req);
  }
  return out;
}

// Relies on the system prompt being the first message.
std::string system_of(const json& req) { return req["body"]["messages"][0]["content"].get<std::string>(); }

// The build of the source has written its log block.
bool logged(const IngestServer& server, const std::string& source) {
  // For builds that leave no page of their own, such as a merged variant, where waiting for a page
  // would time out. The line break after the source keeps a longer name with the same start from
  // matching, and the build must also be idle so that its other files can be read.
  return core::contains(text_of(server.wiki() / "log.md"), "] ingest | " + source + "\n") && server.build_idle();
}

// Counts without overlap, moving on by the length of part. The part must not be empty, or the
// search would stay in one place forever.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<json> json_lines(const std::string& body) {
  std::vector<json> out;
  // Blank lines are skipped, including the empty piece after the last line break.
  for (const auto& line : core::split(body, "\n"))
    if (!core::trim(line).empty()) out.push_back(core::parse_json(line));
  return out;
}

// An answer as untidy as a model may give: numbers with units, yes and no as words, a number where
// a flag belongs, a section outside the profile and an entity with a blank name. The form factor
// holds a comma, brackets and quotes, and the processor a colon, all of which must survive being
// written into the page header and read back.
json qx710(const std::string& name) {
  return json{{"product_name", name},
              {"form_factor", "Box PC, 無風扇 [\"IP65\"]"},
              {"processor", "Orin NX: 8 核心"},
              {"storage_interfaces", {"M.2 2280", "microSD"}},
              {"operating_temp_min", "-20°C"},
              {"operating_temp_max", nullptr},
              {"lan_ports", "2 x 2.5GbE"},
              {"os_support", {"Ubuntu 22.04"}},
              {"has_wifi", "Yes"},
              {"has_poe", 1},
              {"has_5g", "no"},
              {"sections",
               {{"產品概述", "一台邊緣運算主機。"}, {"處理器與運算", "Orin NX 八核心。"}, {"附錄", "不算"}}},
              {"entities", {{{"name", "Orin NX"}, {"kind", "technology"}, {"note", "處理器"}}, {{"name", " "}}}},
              {"concepts", {{{"name", "邊緣運算"}, {"note", "應用"}}}}};
}

// Holds the product words by which an upload without a type is recognised, and the heading that
// the first rule of the next test looks for.
const std::string QX_TEXT = "QX710 Edge Box 規格書\n處理器:Orin NX\n記憶體:8GB\n介面:USB 3.2、HDMI\n工作溫度 -20°C 起\n";

TEST(TypedRoads, DatasheetsBecomeProductPagesThatTheChatCompares) {
  // Unlike the other sheet, this one comes with its values already typed and leaves most fields
  // out.
  const json rv220 = {{"product_name", "RV220 Mini PC"}, {"processor", "Core i5"},  {"lan_ports", 1},
                      {"has_wifi", true},                {"sections", {{"產品概述", "小型電腦。"}}}};
  // The two QX710 texts differ in what follows the model number, so each gets its own answer. The
  // last rule answers the chat, not a build.
  FakeLlm fake(json{{"rules", json::array({
                                  rule({PRODUCT_ZH, "QX710 Edge Box 規格書"}, json::array({answer(qx710("QX710 Edge Box"))})),
                                  rule({PRODUCT_ZH, "QX710 16GB 版"}, json::array({answer(qx710("QX710 Edge Box (16GB)"))})),
                                  rule({PRODUCT_ZH, "RV220"}, json::array({answer(rv220)})),
                                  rule({"這是產品規格比較表"}, json::array({answer("差在處理器。")})),
                              })}});
  IngestServer server(fake.url(), {{"KB_CHAT_BACKEND", "llamacpp"}});

  // Four hints and no type: the product road.
  ASSERT_EQ(server.upload({{"qx710.txt", QX_TEXT}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("qx710"); })) << server.log();
  const std::string page = read_file(server.wiki() / "summaries" / "qx710.md");
  // Cuts out the block between "product:" and "attributes:" and counts its indented lines. Fields
  // the answer did not mention are written as well, so the number is 23 however sparse the sheet
  // is.
  EXPECT_EQ(count_of(page.substr(page.find("product:\n"), page.find("attributes:\n") - page.find("product:\n")), "\n  "),
            23u)
      << page;
  // Shows how values are cleaned: "Yes" becomes true, but the number 1 is not taken as a yes, so
  // has_poe is false. "2 x 2.5GbE" gives 2 and "-20°C" gives -20. With no upper limit the range
  // reads -20~?°C, and TPM, which the answer left out, is shown as 無.
  for (const char* line : {"doc_type: 產品規格\n", "  has_wifi: true\n", "  has_poe: false\n", "  has_5g: false\n",
                           "  lan_ports: 2\n", "  operating_temp_min: -20\n", "  operating_temp_max: null\n",
                           "  工作溫度: -20~?°C\n", "  Wi-Fi: 有\n", "  TPM: 無\n",
                           "# QX710 Edge Box\n\n*類型:產品規格*\n\n一台邊緣運算主機。\n\n## 大綱\n\n### 處理器與運算\n\n"
                           "Orin NX 八核心。\n\n## 關鍵欄位\n"})
    EXPECT_TRUE(core::contains(page, line)) << line << "\n" << page;
  // The sheet's extra section is not one the product page knows, so it is dropped.
  EXPECT_FALSE(core::contains(page, "附錄"));
  // Product pages here carry no lang line, unlike the pages built by a profile further down.
  EXPECT_FALSE(core::contains(page, "lang:"));
  EXPECT_TRUE(core::contains(page, "entities: [")) << page;
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "log.md"), "產品 profile")) << read_file(server.wiki() / "log.md");
  const auto calls = calls_with(fake, {PRODUCT_ZH});
  // A usable answer takes one request; a second would mean a retry.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"]["max_tokens"], 2048);
  EXPECT_EQ(calls[0]["body"]["reasoning_effort"], "low");

  // A variant whose name differs only inside brackets is filed under the entry.
  ASSERT_EQ(server.upload({{"qx710-16g.txt", "QX710 16GB 版 規格書\n處理器 記憶體 USB HDMI\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return logged(server, "qx710-16g.txt"); })) << server.log();
  // The variant must not get a page of its own; what it adds goes into a file under enrichments.
  EXPECT_FALSE(fs::exists(server.wiki() / "summaries" / "qx710-16g.md"));
  std::string marker;
  // The name of that file is not spelled out here, only the "__from_" in it. If none is found
  // marker stays empty and the checks below fail.
  for (const auto& n : names_in(server.wiki() / "enrichments"))
    if (core::contains(n, "__from_")) marker = read_file(server.wiki() / "enrichments" / n);
  EXPECT_TRUE(core::contains(marker, "parent: qx710\n")) << marker;
  EXPECT_TRUE(core::contains(marker, "一台邊緣運算主機。")) << marker;
  // The variant keeps its full name here, brackets included, although the brackets were ignored
  // when it was matched to the entry.
  EXPECT_TRUE(core::contains(marker, "- 產品名稱:QX710 Edge Box (16GB)\n")) << marker;
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "log.md"), "內容相同,併入既有條目 qx710"));

  // The chosen product type takes the road without any hint.
  ASSERT_EQ(server.upload({{"rv220.txt", "RV220 Mini PC\n一台小型電腦。\n"}}, "doc_type=" + url_encode("產品規格"), "zh").status,
            200);
  // The text has no product words, so only the chosen type can have led it here.
  ASSERT_TRUE(eventually([&] { return server.built("rv220"); })) << server.log();

  // Both pages read back the same typed values through the page readers.
  const json qx_meta = chat::_parse_product_meta(page);
  EXPECT_EQ(qx_meta["product_name"], "QX710 Edge Box");
  // The double quotes come back unchanged from the typed block, while the readable attribute
  // checked below shows them as single quotes.
  EXPECT_EQ(qx_meta["form_factor"], "Box PC, 無風扇 [\"IP65\"]");
  EXPECT_EQ(qx_meta["processor"], "Orin NX: 8 核心");
  EXPECT_EQ(qx_meta["storage_interfaces"], json::parse(R"(["M.2 2280", "microSD"])"));
  // Compared with a number, so a value read back as the text "-20" would fail.
  EXPECT_EQ(qx_meta["operating_temp_min"], -20);
  EXPECT_TRUE(qx_meta["operating_temp_max"].is_null());
  EXPECT_EQ(qx_meta["has_wifi"], true);
  EXPECT_EQ(qx_meta.size(), 23u);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(page);
  EXPECT_EQ(parsed.title, "QX710 Edge Box");
  EXPECT_EQ(parsed.summary, "一台邊緣運算主機。");
  EXPECT_EQ(parsed.attributes["外型規格"], "Box PC, 無風扇 ['IP65']");
  EXPECT_EQ(parsed.attributes["處理器"], "Orin NX: 8 核心");
  const json rv_meta = chat::_parse_product_meta(read_file(server.wiki() / "summaries" / "rv220.md"));
  EXPECT_EQ(rv_meta["lan_ports"], 1);
  EXPECT_EQ(rv_meta["processor"], "Core i5");

  // The chat compares the two road-written pages.
  const HttpReply r = server.post("/api/chat", json{{"message", "比較 QX710 和 RV220"}, {"lang", "zh"}}.dump(), "zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto records = json_lines(r.body);
  ASSERT_FALSE(records.empty());
  // The table comes in the first record, ahead of the model's own words. A record without a delta
  // gives empty text, which fails the next check.
  const std::string table = records[0].value("delta", "");
  // rfind from position 0 finds only a match at the very start, so nothing may come before the
  // table header.
  EXPECT_EQ(table.rfind("| 規格 | QX710 Edge Box | RV220 Mini PC |\n", 0), 0u) << r.body;
  EXPECT_TRUE(core::contains(table, "| 處理器 | Orin NX: 8 核心 | Core i5 |")) << table;
  EXPECT_TRUE(core::contains(table, "| LAN 埠數 | 2 | 1 |")) << table;
  // RV220 gave no lower temperature; the missing value is shown as a dash and the row is kept
  // because QX710 has one.
  EXPECT_TRUE(core::contains(table, "| 工作溫度下限 | -20 | — |")) << table;
}

TEST(TypedRoads, TheChosenTypeDecidesTheProductRoad) {
  TempDir config;
  // The first entry gives the built-in product type dt:0 a new name; the second is a type the
  // customer added, with no profile of its own.
  write_file(config / "doc_types.json", R"({"types": [
    {"id": "dt:0", "zh": "硬體型錄", "en": "Hardware catalog", "builtin": true},
    {"id": "dt:c1", "zh": "會議紀錄", "en": "Minutes"}]})");
  const json renamed = {{"product_name", "LX90 控制器"}, {"sections", {{"產品概述", "一台控制器。"}}}};
  // Written in Simplified Chinese on purpose, to see it converted. The empty section has nothing
  // to show on the page.
  const json minutes = {{"title", "会议纪录"}, {"summary", "这是会议的简体摘要。"},
                        {"sections", {{"概述", "讨论了预算。"}, {"注意事項", ""}}}, {"key_points", {"预算通过"}}};
  // The order matters where rules overlap: the product request about NOJSON must get the useless
  // answer, and only the generic request after it the good one. Likewise the 週會 rule stands before
  // the one for all other profile requests.
  FakeLlm fake(json{{"rules", json::array({
                                  rule({PRODUCT_ZH, "LX90"}, json::array({answer(renamed)})),
                                  rule({PRODUCT_ZH, "NOJSON"}, json::array({answer("沒有結果")})),
                                  rule({PROFILE_ZH, "週會"}, json::array({answer(minutes)})),
                                  rule({PROFILE_ZH}, json::array({answer("沒有結果")})),
                                  rule({"NOJSON"}, json::array({answer(extraction_json({.title = "通用頁"}))})),
                                  rule({"法規條文"}, json::array({answer(extraction_json({.title = "法規頁"}))})),
                              })}});
  IngestServer server(fake.url(), {{"KB_CONFIG_DIR", config.path().string()}});

  // A regulation full of product words never takes the product road.
  ASSERT_EQ(server.upload({{"law.txt", "法規條文 規格 型號 處理器 記憶體 USB HDMI\n"}}, "doc_type=" + url_encode("法規"), "zh").status,
            200);
  // The renamed product type keeps its road by id; its page carries the current name.
  ASSERT_EQ(server.upload({{"lx90.txt", "LX90 控制器說明\n"}}, "doc_type=" + url_encode("硬體型錄"), "zh").status, 200);
  // No JSON twice: the warning, then the generic road.
  ASSERT_EQ(server.upload({{"nojson.txt", "NOJSON 規格 型號 處理器 記憶體\n"}}, "", "zh").status, 200);
  // A customer type builds with the language defaults; Simplified answers are stored Traditional.
  ASSERT_EQ(server.upload({{"weekly.txt", "週會 紀錄\n"}}, "doc_type=" + url_encode("會議紀錄"), "zh").status, 200);
  // The four uploads are built in one queue, so the test waits for all of them before reading a
  // page or counting requests.
  ASSERT_TRUE(eventually([&] {
    return server.built("law") && server.built("lx90") && server.built("nojson") && server.built("weekly");
  })) << server.log();

  // Looks at the requests and not only at the page, since a product request that failed and fell
  // back could leave the same page.
  EXPECT_TRUE(calls_with(fake, {PRODUCT_ZH, "法規條文"}).empty());
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "summaries" / "law.md"), "doc_type: 法規\n"));

  const std::string lx = read_file(server.wiki() / "summaries" / "lx90.md");
  EXPECT_TRUE(core::contains(lx, "doc_type: 硬體型錄\n")) << lx;
  // The name is quoted in the page header, and it comes from the model's answer, not from the file
  // name.
  EXPECT_TRUE(core::contains(lx, "  product_name: \"LX90 控制器\"\n")) << lx;

  // The fake has only the one useless reply for this request, so both tries get it; the road gives
  // up after the second.
  EXPECT_EQ(calls_with(fake, {PRODUCT_ZH, "NOJSON"}).size(), 2u);
  // Two failed tries still give one warning.
  EXPECT_EQ(count_of(server.log(), "  [warn] 產品抽取沒拿到有效結果,退回通用抽取\n"), 1u) << server.log();
  const std::string generic = read_file(server.wiki() / "summaries" / "nojson.md");
  EXPECT_TRUE(core::contains(generic, "# 通用頁\n")) << generic;
  // A page from the generic road must not carry an empty product block.
  EXPECT_FALSE(core::contains(generic, "product:"));

  const auto minutes_calls = calls_with(fake, {PROFILE_ZH, "週會"});
  ASSERT_EQ(minutes_calls.size(), 1u);
  const std::string prompt = system_of(minutes_calls[0]);
  EXPECT_TRUE(core::contains(prompt, "「會議紀錄」")) << prompt;
  // The customer's type defines no fields or sections, so the prompt must name the defaults: these
  // fields and the three sections below.
  EXPECT_TRUE(core::contains(prompt, "名稱、日期、對象、重點")) << prompt;
  EXPECT_TRUE(core::contains(prompt, "\"概述\"") && core::contains(prompt, "\"重點內容\"") &&
              core::contains(prompt, "\"注意事項\""))
      << prompt;
  // The title 会议纪录 must come out as 會議紀錄, and 讨论了预算 as 討論了預算; summary and key points are converted
  // too.
  const std::string weekly = read_file(server.wiki() / "summaries" / "weekly.md");
  for (const char* part : {"doc_type: 會議紀錄\n", "# 會議紀錄\n", "這是會議的簡體摘要。", "### 概述\n\n討論了預算。",
                           "- 預算通過\n"})
    EXPECT_TRUE(core::contains(weekly, part)) << part << "\n" << weekly;
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "log.md"), "會議紀錄 表單"));
}

TEST(TypedRoads, ProfiledTypesAreBuiltByTheirProfile) {
  // Has one section outside the profile, one with text and one that is empty; only the one with
  // text should reach the page.
  const json thesis = {{"title", "邊緣運算排程之研究"},
                       {"summary", "本論文提出一種排程方法。"},
                       {"attributes", {{"學位", "碩士"}}},
                       {"sections", {{"附錄", "問卷原文"}, {"結論", "延遲降低 30%。"}, {"研究方法", ""}}},
                       {"relations", {{{"subject", "本論文"}, {"predicate", "提出"}, {"object", "排程方法"}}}}};
  // An English answer under a Chinese section name, which is what the Chinese profile asks for.
  const json paper = {{"title", "Sparse Routing"}, {"summary", "A routing method."},
                      {"sections", {{"研究方法", "We use graphs."}}}};
  const json report = {{"title", "Q3 財報"}, {"summary", "營收成長。"}};
  // The report's first reply is complete JSON but marked as cut, and its second is not JSON. The
  // generic rule for the same text gives a title that would show on the page if the profile road
  // gave up.
  FakeLlm fake(json{{"rules", json::array({
                                  rule({"「研究論文」", "碩士論文"}, json::array({answer(thesis)})),
                                  rule({"「研究論文」", "Related Work"}, json::array({answer(paper)})),
                                  rule({"「財務報表」", "Q3 營收"}, json::array({answer(report, "length"), answer("cut")})),
                                  rule({"Q3 營收"}, json::array({answer(extraction_json({.title = "不該用到"}))})),
                                  rule({"預算 里程碑"}, json::array({answer(extraction_json({.title = "平手文件"}))})),
                              })}});
  // Raised from the default so that the first try and the retry can be told apart by their effort.
  IngestServer server(fake.url(), {{"REASONING_EFFORT", "high"}});

  ASSERT_EQ(server.upload({{"thesis.txt", "碩士論文\n摘要\n本研究方法採用模擬。\n參考文獻\n"}}, "", "zh").status, 200);
  ASSERT_EQ(server.upload({{"paper.md", "# Sparse Routing\n\nAbstract. Related Work. We build a Dataset of graphs.\n"}}, "",
                          "zh")
                .status,
            200);
  ASSERT_EQ(server.upload({{"q3.txt", "Q3 營收 報告\n"}}, "doc_type=" + url_encode("財務報表"), "zh").status, 200);
  // Three keywords each for the project plan and the regulation: a tie goes generic.
  ASSERT_EQ(server.upload({{"tie.txt", "預算 里程碑 甲方 公布 罰鍰 主管機關\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] {
    return server.built("thesis") && server.built("paper") && server.built("q3") && server.built("tie");
  })) << server.log();

  const std::string t = read_file(server.wiki() / "summaries" / "thesis.md");
  for (const char* part : {"doc_type: 研究論文\n", "lang: zh\n", "  學位: 碩士\n", "## 大綱\n\n### 結論\n\n延遲降低 30%。\n",
                           "- 本論文 → 提出 → 排程方法\n"})
    EXPECT_TRUE(core::contains(t, part)) << part << "\n" << t;
  EXPECT_FALSE(core::contains(t, "附錄"));
  // A section of the profile that came back empty gets no heading.
  EXPECT_FALSE(core::contains(t, "### 研究方法"));
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "log.md"), "研究論文 表單"));

  // Detected in English, built with the Chinese profile of the knowledge base.
  const auto paper_calls = calls_with(fake, {"「研究論文」", "Related Work"});
  ASSERT_EQ(paper_calls.size(), 1u);
  // The section names in the prompt follow the language of the knowledge base, not that of the
  // document.
  EXPECT_TRUE(core::contains(system_of(paper_calls[0]), "\"研究背景與目的\"")) << system_of(paper_calls[0]);
  const std::string p = read_file(server.wiki() / "summaries" / "paper.md");
  // The language is taken from the text: the upload was sent with zh, yet the page says en.
  EXPECT_TRUE(core::contains(p, "lang: en\n")) << p;
  EXPECT_TRUE(core::contains(p, "doc_type: 研究論文\n")) << p;
  EXPECT_TRUE(core::contains(p, "## 大綱\n\n### 研究方法\n\nWe use graphs.\n")) << p;

  // Cut at the budget, and the retry without JSON: the first answer stays.
  const auto q3_calls = calls_with(fake, {"「財務報表」"});
  ASSERT_EQ(q3_calls.size(), 2u);
  // The first try uses the normal budget and the effort set for the server. The retry doubles the
  // budget from 2048 to 4096 and drops the effort to low, which leaves more of it for the answer
  // itself.
  EXPECT_EQ(q3_calls[0]["body"]["max_tokens"], 2048);
  EXPECT_EQ(q3_calls[0]["body"]["reasoning_effort"], "high");
  EXPECT_EQ(q3_calls[1]["body"]["max_tokens"], 4096);
  EXPECT_EQ(q3_calls[1]["body"]["reasoning_effort"], "low");
  const std::string q3 = read_file(server.wiki() / "summaries" / "q3.md");
  // This title is in the first answer only, so a cut answer that can still be read is preferred to
  // a retry that brought nothing.
  EXPECT_TRUE(core::contains(q3, "# Q3 財報\n")) << q3;
  EXPECT_TRUE(core::contains(q3, "doc_type: 財務報表\n")) << q3;

  // The tie must be settled before the model is asked, so no profile request may mention this
  // text.
  EXPECT_TRUE(calls_with(fake, {PROFILE_ZH, "預算 里程碑"}).empty());
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "summaries" / "tie.md"), "# 平手文件\n"));
}

TEST(TypedRoads, AnEnglishEntryGetsEnglishLabelsAndFlags) {
  json sheet = qx710("QX710 Edge Box");
  // Swaps the Chinese sections for ones under the English names; the typed fields stay the same,
  // so only labels and prose should differ from the Chinese page.
  sheet["sections"] = {{"Overview", "An edge computer."}, {"Networking", "Two 2.5GbE ports."}};
  // The only rule needs the English prompt, so a request with the Chinese one would find no answer
  // and the page checked below could not come about.
  FakeLlm fake(json{{"rules", json::array({rule({PRODUCT_EN, "QX710"}, json::array({answer(sheet)}))})}});
  IngestServer server(fake.url());
  ASSERT_EQ(server.upload({{"qx710.txt", QX_TEXT}}, "", "en").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("qx710"); })) << server.log();
  const std::string page = read_file(server.wiki() / "summaries" / "qx710.md");
  // The same flags that read 有 and 無 on the Chinese page read Yes and No here. The overview
  // becomes the opening paragraph, so the outline starts with Networking.
  for (const char* part : {"doc_type: Product spec\n", "  Wi-Fi: Yes\n", "  5G: No\n", "  Operating temperature: -20~?°C\n",
                           "  儲存介面: M.2 2280, microSD\n", "*Type: Product spec*\n\nAn edge computer.\n\n## Outline\n\n"
                           "### Networking\n", "## Key fields\n\n| Field | Value |\n"})
    EXPECT_TRUE(core::contains(page, part)) << part << "\n" << page;
  // The prompt must also ask for English outright, because the datasheet itself is in Chinese.
  EXPECT_TRUE(core::contains(system_of(calls_with(fake, {PRODUCT_EN})[0]), "write everything in English"));
}

}  // namespace
}  // namespace kb::test
