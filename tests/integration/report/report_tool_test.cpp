// The report tool over real HTTP: kb-server with fake-llm as both backends on a fixture
// wiki, POST /api/report for cards and reports, /api/chat for reports asked in a chat.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/text.h"
#include "report_accounts.h"
#include "report_tool_rig.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Keeps the card's order, so comparing the result with a list also checks the ranking.
std::vector<std::string> files_of(const json& card) {
  std::vector<std::string> out;
  for (const auto& c : card["candidates"]) out.push_back(c["file"]);
  return out;
}

// Also in card order: an expected list states both which entries are ticked and how they are
// placed.
std::vector<std::string> ticked(const json& card) {
  std::vector<std::string> out;
  for (const auto& c : card["candidates"])
    if (c["suggested"].get<bool>()) out.push_back(c["file"]);
  return out;
}

// Tool errors such as "nothing to compile" also arrive with status 200, so they pass here and the
// caller has to look for "error". It uses EXPECT because an ASSERT cannot return from a function
// with a result.
json ok_json(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body);
}

// The pointer leads into doc, so callers keep the document in a named variable for as long as they
// use it. The first section with the heading wins, and nullptr means there is none.
const json* section(const json& doc, const std::string& heading) {
  for (const auto& s : doc["sections"])
    if (s.value("heading", "") == heading) return &s;
  return nullptr;
}

// The JSON object stands between a few words of prose, so the report comes out right only if the
// object is cut out of the reply. The 規格對照 section is the one expected to receive the table.
std::string product_answer() {
  return R"(前言 {"summary": "兩款主機的比較", "sections": [{"heading": "產品定位與適用場景", "body": "定位", "bullets": ["a"]},)"
         R"( {"heading": "規格對照", "body": "對照", "bullets": []}, {"heading": "選型建議", "body": "建議", "bullets": []}]} 結尾)";
}

// Cards are made by search alone: the last check, after all the requests, demands that the model
// was not called once.
TEST(ReportToolCards, TicksByTheCutoffListsFormatsAndPutsMarkedEntriesFirst) {
  ReportRig rig;
  const json card = ok_json(rig.post({{"topic", "ZX100 邊緣主機"}, {"pick", true}}))["confirm"];
  ASSERT_GE(card["candidates"].size(), 3u) << card;
  const auto& cands = card["candidates"];
  EXPECT_EQ(cands[0]["file"], ZX100);
  EXPECT_TRUE(cands[0]["suggested"].get<bool>());
  const double best = cands[0]["score"];
  for (size_t i = 1; i < cands.size(); ++i) {
    const double s = cands[i]["score"];
    // Scores within 0.1 of the cutoff are not judged. With a best score of 10 the cutoff is 3.5,
    // so an entry at 3.3 must be unticked, one at 3.7 ticked, and one at 3.45 may be either.
    if (std::abs(s - 0.35 * best) > 0.1) EXPECT_EQ(cands[i]["suggested"].get<bool>(), s >= 0.35 * best) << cands[i];
  }
  EXPECT_FALSE(cands[0].contains("from_chat"));
  EXPECT_EQ(card["reason"], "");
  EXPECT_EQ(card["use_conversation"], false);
  ASSERT_EQ(card["formats"].size(), 5u);
  EXPECT_EQ(card["formats"][0], (json{{"id", "產品規格"}, {"zh", "產品規格"}, {"en", "Product spec"}}));
  EXPECT_EQ(card["format"], "產品規格");

  // Marked entries the card lacks come first, in reverse order; the others are ticked by the marks.
  const json marked = ok_json(rig.post({{"topic", "ZX100 邊緣主機"}, {"pick", true}, {"marked", {MEMO, REG, ZX200}}}))["confirm"];
  // REG and MEMO are put in front one after the other, so the later of the two ends up first.
  // ZX200 is found by the search and is not moved to the front.
  const auto files = files_of(marked);
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(files[0], REG);
  EXPECT_EQ(files[1], MEMO);
  // An entry that got in by its mark has no search score and carries 0.0. It has no from_chat
  // either, as no conversation named it.
  EXPECT_EQ(marked["candidates"][0]["score"], 0.0);
  EXPECT_FALSE(marked["candidates"][0].contains("from_chat"));
  // Marks replace the score rule: ZX100 was ticked as the best hit on the first card and is not
  // ticked here.
  EXPECT_EQ(ticked(marked), (std::vector<std::string>{REG, MEMO, ZX200}));

  // A blank-free card with nothing to list is the no-content error, in the request's language.
  EXPECT_EQ(ok_json(rig.post({{"topic", "qqqzzz"}, {"pick", true}, {"lang", "en"}})),
            (json{{"error", "No knowledge-base content related to “qqqzzz” was found — nothing to compile."}}));
  EXPECT_EQ(ok_json(rig.post({{"topic", "qqqzzz"}, {"pick", true}, {"lang", "zh"}})),
            (json{{"error", "知識庫裡找不到與「qqqzzz」相關的內容,沒有可彙整的材料。"}}));
  EXPECT_EQ(rig.call_count(), 0u);
}

TEST(ReportToolReports, ProductReportHasTheTableUnderTheComparisonHeadingTheAppendixAndBothFiles) {
  Replies replies;
  replies.compose = json::array({product_answer()});
  // The model's answer leaves CPU as it is, so the single 處理器 row expected below cannot come from
  // this reply.
  replies.labels = json::array({R"({"CPU": "CPU"})"});
  ReportRig rig(replies);
  const json result = ok_json(rig.post({{"topic", "ZX100 ZX200 規格"}, {"files", {ZX100, ZX200}}, {"lang", "zh"}}));
  ASSERT_FALSE(result.contains("error")) << result;
  ASSERT_EQ(result["files"].size(), 2u) << result;
  EXPECT_EQ(result["files"][0]["format"], "docx");
  EXPECT_EQ(result["files"][1]["format"], "pdf");
  EXPECT_EQ(result["entry_files"], (json{ZX100, ZX200}));
  EXPECT_EQ(result["entry_titles"], (json{"ZX100 邊緣主機", "ZX200 邊緣主機"}));
  EXPECT_EQ(result["source_count"], 2);
  EXPECT_EQ(result["from_context"], false);
  EXPECT_EQ(result["excluded"], json::array());
  // The model's three headings come first, in its order, followed by one appendix for each entry.
  EXPECT_EQ(result["sections"], (json{"產品定位與適用場景", "規格對照", "選型建議", "附錄:ZX100 邊緣主機", "附錄:ZX200 邊緣主機"}));

  // With sign-in off the access file holds "*". A restricted user's report holds the grant
  // instead, as the signed-in tests show.
  EXPECT_EQ(read_file(rig.server->ws() / "reports" / (result["stem"].get<std::string>() + ".acl")), "*");
  const json doc = rig.stored(result);
  const json* table_section = section(doc, "規格對照");
  ASSERT_TRUE(table_section && table_section->contains("table")) << doc;
  const json& table = (*table_section)["table"];
  EXPECT_EQ(table["headers"], (json{"欄位", "ZX100 邊緣主機", "ZX200 邊緣主機"}));
  // The rows are counted because finding one correct row would not reveal a second. The values of
  // 處理器 and CPU must share one row, and no CPU row may remain.
  int processor_rows = 0;
  for (const auto& row : table["rows"]) {
    if (row[0] == "處理器") {
      ++processor_rows;
      EXPECT_EQ(row, (json{"處理器", "Atom x6425E", "Core i7-1185G7"}));
    }
    EXPECT_NE(row[0], "CPU");
  }
  EXPECT_EQ(processor_rows, 1) << table;
  EXPECT_EQ(table["rows"][0][0], "產品名稱");  // the profile's field order
  const json* appendix = section(doc, "附錄:ZX100 邊緣主機");
  ASSERT_TRUE(appendix);
  EXPECT_EQ((*appendix)["body"], "ZX100 是一款無風扇的邊緣主機,適合工廠產線。");
  // Attributes come before key points in the bullets: 產品名稱 is bullet 0 and 處理器 is bullet 1.
  EXPECT_EQ((*appendix)["bullets"][1], "處理器:Atom x6425E");
  // A set, because neither the order of the sources nor a file listed twice matters here.
  std::set<std::string> sources;
  for (const auto& s : doc["sources"]) sources.insert(s["file"]);
  EXPECT_TRUE(sources.count(ZX100) && sources.count(ZX200)) << doc["sources"];

  // The system prompt carries the product profile; the model is asked once.
  const auto composes = rig.calls({COMPOSE_MARK});
  ASSERT_EQ(composes.size(), 1u);
  const std::string system = composes[0]["messages"][0]["content"];
  EXPECT_TRUE(core::contains(system, "「產品規格」")) << system;
  EXPECT_TRUE(core::contains(system, "產品定位與適用場景 → 規格對照 → 差異分析 → 選型建議")) << system;
  // The limit covers every model call of the report, not just the composing one.
  EXPECT_LE(rig.call_count(), 3u);

  // The downloaded PDF holds the table.
  const std::string pdf_name = result["files"][1]["name"];
  const auto file = rig.server->get("/api/report/file?f=" + pdf_name);
  ASSERT_EQ(file.status, 200);
  // pdftotext reads from a path, so the downloaded bytes are written to the workspace first.
  const fs::path pdf = rig.server->ws() / "downloaded.pdf";
  write_file(pdf, file.body);
  core::ProcessOptions o;
  o.argv = {"pdftotext", "-enc", "UTF-8", pdf.string(), "-"};
  o.timeout = 60s;
  const auto text = core::run_process(o);
  // Everything above has been checked by now, and a failure there still counts. A machine where
  // the tool exits with an error loses just the text checks below.
  if (text.exit_code != 0) GTEST_SKIP() << "pdftotext not usable";
  EXPECT_TRUE(core::contains(text.out, "Core i7-1185G7")) << text.out;
  EXPECT_TRUE(core::contains(text.out, "處理器")) << text.out;
}

TEST(ReportToolReports, UnusableAnswersFallBackAndSimplifiedIsStoredTraditional) {
  Replies replies;
  // Three unusable shapes: prose without JSON; two objects, neither complete, whose span from the
  // first brace to the last is not valid JSON; and an object with an empty section list. The
  // fourth reply is usable but written in simplified characters.
  replies.compose = json::array({"這裡只有一段說明,沒有 JSON。", R"({"summary": "a"} 與 {"sections": []})",
                                 R"({"summary": "空的", "sections": []})",
                                 R"({"summary": "这是简体的说明", "sections": [{"heading": "结论", "body": "简体内文"}]})"});
  ReportRig rig(replies);
  // Each request takes the next compose reply, so pass i tests reply i. A second compose call
  // within one request would shift the list and break the later checks.
  for (int i = 0; i < 3; ++i) {
    const json result = ok_json(rig.post({{"topic", "邊緣運算排程"}, {"files", {PAPER}}}));
    const json doc = rig.stored(result);
    EXPECT_EQ(doc["summary"], "(本報告未經模型彙整,以下為知識庫中與「邊緣運算排程」相關條目的原始重點。)") << i;
    // Nothing of the model's answer is kept: the report consists of the entry's appendix and a
    // summary that says so.
    EXPECT_EQ(result["sections"], (json{"附錄:邊緣運算排程研究"})) << i;
  }
  const json doc = rig.stored(ok_json(rig.post({{"topic", "邊緣運算排程"}, {"files", {PAPER}}})));
  EXPECT_EQ(doc["summary"], "這是簡體的說明");
  // The model wrote 结论. Looking the section up as 結論 shows that headings are converted as well as
  // the text.
  const json* converted = section(doc, "結論");
  ASSERT_TRUE(converted) << doc;
  EXPECT_EQ((*converted)["body"], "簡體內文");
}

TEST(ReportToolReports, LongConversationReachesTheModelCutAndTheFallbackWhole) {
  Replies replies;
  // The first report gets a usable answer, which shows what the model was sent. The second gets
  // "no json" and shows what the fallback stores.
  replies.compose = json::array({R"({"summary": "s", "sections": [{"heading": "h", "body": "b"}]})", "no json"});
  ReportRig rig(replies);
  // Joining copies with an empty separator repeats a character that takes several bytes in UTF-8.
  // The result is 2999 times 甲 and one 乙, 3000 characters, with 乙 marking the very end.
  const std::string conversation = core::join(std::vector<std::string>(2999, "甲"), "") + "乙";
  const json first = ok_json(rig.post({{"topic", "邊緣運算排程"}, {"files", {PAPER}}, {"context_summary", conversation}}));
  EXPECT_EQ(first["from_conversation"], true);
  const auto composes = rig.calls({COMPOSE_MARK});
  ASSERT_EQ(composes.size(), 1u);
  const std::string material = composes[0]["messages"][1]["content"];
  // The cut counts characters, not bytes: 2500 of the 3000 remain, followed by an ellipsis.
  const std::string cut = core::join(std::vector<std::string>(2500, "甲"), "") + "…";
  EXPECT_TRUE(core::contains(material, "### 對話中已經得出的結論(這份報告要延續它,不要另起一套說法)\n" + cut)) << material.substr(0, 300);
  // Finding the cut text does not prove that the rest is gone, so the end mark and any text after
  // the ellipsis are ruled out separately.
  EXPECT_FALSE(core::contains(material, "甲甲…甲") || core::contains(material, "乙"));

  const json doc = rig.stored(ok_json(rig.post({{"topic", "邊緣運算排程"}, {"files", {PAPER}}, {"context_summary", conversation}})));
  const json* conv = section(doc, "對話結論");
  ASSERT_TRUE(conv) << doc;
  // The fallback has no model limit to keep to, so all 3000 characters must be there, 乙 included.
  EXPECT_EQ((*conv)["body"], conversation);
}

// The page LIST names KRT-540 BIOS in its summary and must stay, while BIOS is dropped for its
// title. "KRT-540 BIOS" has to match "KRT540 bios", so neither the hyphen nor the case may count.
TEST(ReportToolExclusions, ByTitleNotByBody) {
  ReportRig rig;
  // "exclude" is a plain string here and an array in the requests below; both forms have to work.
  const json result = ok_json(rig.post({{"topic", "KRT-540 採購清單"}, {"files", {LIST, BIOS}}, {"exclude", "KRT-540 BIOS"}}));
  EXPECT_EQ(result["excluded"], (json{"KRT540 bios 水波紋"})) << result;
  EXPECT_EQ(result["entry_files"], (json{LIST}));
  EXPECT_TRUE(core::contains(rig.server->log(), "  [report] 已剔除 1 筆:KRT540 bios 水波紋"));

  // A term that matches no title removes nothing and is not an error.
  const json none = ok_json(rig.post({{"topic", "KRT-540 採購清單"}, {"files", {LIST, BIOS}}, {"exclude", {"不存在的條目"}}}));
  EXPECT_EQ(none["excluded"], json::array());
  EXPECT_EQ(none["entry_files"], (json{LIST, BIOS}));

  EXPECT_EQ(ok_json(rig.post({{"topic", "KRT540 bios"}, {"files", {BIOS}}, {"exclude", {"KRT-540 BIOS"}}})),
            (json{{"error", "排除「KRT-540 BIOS」之後,沒有剩下可彙整的材料。"}}));
  // The message repeats the terms as the user gave them, including "x y", which matched nothing.
  EXPECT_EQ(ok_json(rig.post({{"topic", "KRT540 bios"}, {"files", {BIOS}}, {"exclude", {"KRT-540 BIOS", "x y"}}, {"lang", "en"}})),
            (json{{"error", "After excluding KRT-540 BIOS, x y, no material is left to compile."}}));
}

// The reply is a stream of JSON records, one to a line, returned in the order sent. An empty
// cookie adds no Cookie header.
std::vector<json> chat(const ReportRig& rig, const json& messages, const std::string& lang = "zh",
                       const std::string& cookie = "") {
  std::map<std::string, std::string> headers{{"X-KB-Lang", lang}};
  if (!cookie.empty()) headers["Cookie"] = cookie;
  const auto r = rig.server->post("/api/chat", core::dump_compact(json{{"messages", messages}}), "application/json",
                                  headers);
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<json> out;
  for (const auto& line : core::split_lines(r.body))
    if (!core::trim(line).empty()) out.push_back(json::parse(line));
  return out;
}

// Returns an empty object when no record closes the stream, so the callers' contains checks fail
// with a message instead of reading a missing record.
json closing(const std::vector<json>& records) {
  for (const auto& r : records)
    if (r.contains("done")) return r;
  return json::object();
}

const std::string kAnswer = "上一則回答:比較了這些條目的重點,整理出規格差異、適用場景與採購建議,供後續參考使用。";

// The conversation travels in the request: the entries an earlier answer cited are whatever the
// "sources" of its message say.
json assistant(const std::vector<std::string>& sources, const std::string& content = kAnswer) {
  return {{"role", "assistant"}, {"content", content}, {"sources", sources}};
}

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// Scripts the tool choice alone. The other reply lists keep their defaults, so a chosen report can
// still be composed.
Replies choosing(const json& args) {
  Replies r;
  r.selection = json::array({core::dump_compact(json{{"tool", "build_report"}, {"args", args}})});
  return r;
}

// The scripted arguments hold no "exclude", so the exclusion can come from nowhere but the user's
// last sentence.
TEST(ReportToolChat, ExclusionFromTheSentenceWhenTheModelGaveNone) {
  ReportRig rig(choosing({{"topic", "KRT-540 採購清單"}, {"title", "KRT-540 採購清單"}}));
  const auto records = chat(rig, {user("KRT-540 的料件有哪些?"), assistant({LIST, BIOS}),
                                  user("把 KRT-540 採購清單做成報告,不要 KRT-540 BIOS 那份")});
  const json done = closing(records);
  ASSERT_TRUE(done.contains("report")) << core::dump_compact(json(records));
  EXPECT_EQ(done["report"]["excluded"], (json{"KRT540 bios 水波紋"}));
  EXPECT_EQ(done["report"]["entry_files"], (json{LIST}));
  EXPECT_EQ(done["report"]["from_context"], true);
  // The log counts the entries carried over before the exclusion: two were cited, though one ends
  // up in the report.
  EXPECT_TRUE(core::contains(rig.server->log(), "  [report] 沿用對話中引用的 2 則條目,略過確認卡"));
}

TEST(ReportToolChat, ConversationVerdicts) {
  // The topic 上面的內容 points back at the conversation and names no entry, so each verdict below
  // depends on what the messages cite.
  ReportRig rig(choosing({{"topic", "上面的內容"}, {"title", "整理報告"}}), {{"KB_CHAT_HISTORY_TURNS", "3"}});
  // One cited entry: a report at once, continuing the conversation in its scope.
  {
    const json done = closing(chat(rig, {user("ZX100 的規格?"), assistant({ZX100}), user("把上面整理成報告")}));
    ASSERT_TRUE(done.contains("report")) << done;
    EXPECT_FALSE(done.contains("report_confirm"));
    EXPECT_EQ(done["report"]["entry_files"], (json{ZX100}));
    EXPECT_EQ(done["report"]["from_conversation"], true);
    // One rig serves all three cases and its log keeps growing, so the latest compose call is the
    // one to look at.
    const auto composes = rig.calls({COMPOSE_MARK});
    ASSERT_FALSE(composes.empty());
    EXPECT_TRUE(core::contains(composes.back()["messages"][0]["content"].get<std::string>(), "\"title\" 欄位"));
  }
  // Four cited by the last answer: "many", all four ticked.
  {
    const json done = closing(chat(rig, {user("比較一下"), assistant({ZX100, ZX200, PAPER, REG}), user("把上面整理成報告")}));
    ASSERT_TRUE(done.contains("report_confirm")) << done;
    const json& card = done["report_confirm"];
    EXPECT_EQ(card["reason"], "many");
    // Card order equals citation order, so the conversation decides the ranking here and not a
    // search score.
    EXPECT_EQ(ticked(card), (std::vector<std::string>{ZX100, ZX200, PAPER, REG}));
    EXPECT_EQ(card["candidates"][0]["from_chat"], true);
    EXPECT_EQ(card["use_conversation"], true);
  }
  // Nothing cited last after five earlier: "drift", the first three ticked.
  {
    const json done = closing(chat(rig, {user("全部列出"), assistant({ZX100, ZX200, PAPER, REG, MEMO}), user("然後呢"),
                                          assistant({}, "沒有引用任何條目的回答。"), user("把上面整理成報告")}));
    ASSERT_TRUE(done.contains("report_confirm")) << done;
    EXPECT_EQ(done["report_confirm"]["reason"], "drift");
    // The last answer cites nothing, so the card goes back to the five entries of the answer
    // before. The first three are ticked, leaving REG and MEMO for the user to choose.
    EXPECT_EQ(ticked(done["report_confirm"]), (std::vector<std::string>{ZX100, ZX200, PAPER}));
  }
  EXPECT_TRUE(core::contains(rig.server->log(), "  [report] 對話脈絡不明確(drift),改出選擇清單"));
}

// The chosen topic names an entry the conversation never cited. ZX100 must therefore not be
// carried over: the card comes from the search, with an empty reason and no from_chat on its best
// hit.
TEST(ReportToolChat, AnotherTopicGivesASearchCard) {
  ReportRig rig(choosing({{"topic", "KRT-540 採購清單"}}));
  const json done = closing(chat(rig, {user("ZX100 的規格?"), assistant({ZX100}), user("把 KRT-540 採購清單做成報告")}));
  ASSERT_TRUE(done.contains("report_confirm")) << done;
  const json& card = done["report_confirm"];
  EXPECT_EQ(card["reason"], "");
  EXPECT_EQ(card["use_conversation"], false);
  EXPECT_EQ(card["candidates"][0]["file"], LIST);
  EXPECT_FALSE(card["candidates"][0].contains("from_chat"));
  EXPECT_TRUE(core::contains(rig.server->log(), "  [report] 指定的主題與對話脈絡不符,改用檢索候選清單"));
}

TEST(ReportToolLocalisation, EnglishReportOfTheChineseWiki) {
  Replies replies;
  replies.compose = json::array({R"({"summary": "Summary", "sections": [{"heading": "Specification comparison", "body": "b"}]})"});
  // The first reply translates 料號 but hands 數量 back in Chinese. The second, kept for a later
  // request, supplies the missing translation.
  replies.labels = json::array({R"({"料號": "Part Number", "數量": "數量"})", R"({"數量": "Quantity"})"});
  // ZX100 has a summary and two key points, so three items match. KRT-540 has a summary and one
  // key point, so the second reply is one item short.
  replies.prose = json::array({R"(["ZX100 is a fanless edge box for factory lines.", "Wide temperature range", "Two LAN ports"])",
                               R"(["only one"])"});
  ReportRig rig(replies);
  // Looks for the marks of both languages, so a label call made with the Chinese prompt would be
  // noticed too. The count runs over the whole test and is not reset between reports.
  auto label_calls = [&] { return rig.calls({LABEL_MARK_EN, LABEL_MARK_ZH}); };

  // Known fields come from the profiles' labels: no label call.
  size_t before = rig.call_count();
  const json first = ok_json(rig.post({{"topic", "ZX100 specs"}, {"files", {ZX100}}, {"lang", "en"}}));
  EXPECT_EQ(label_calls().size(), 0u);
  EXPECT_LE(rig.call_count() - before, 3u);
  const json doc = rig.stored(first);
  const json* table = section(doc, "Specification comparison");
  ASSERT_TRUE(table && table->contains("table")) << doc;
  EXPECT_EQ((*table)["table"]["headers"][0], "Field");
  // Row 0 is the product name, so 處理器 is row 1. Its label is translated and its value is left
  // alone.
  EXPECT_EQ((*table)["table"]["rows"][1], (json{"Processor", "Atom x6425E"}));
  // The word for appendix follows the report's language, while the entry's title stays as the wiki
  // has it.
  const json* appendix = section(doc, "Appendix: ZX100 邊緣主機");
  ASSERT_TRUE(appendix) << doc;
  EXPECT_EQ((*appendix)["body"], "ZX100 is a fanless edge box for factory lines.");
  // Three attributes fill bullets 0 to 2, which makes the first translated key point bullet 3.
  EXPECT_EQ((*appendix)["bullets"][3], "Wide temperature range");

  // Unknown fields are asked; a CJK answer is ignored; a short prose answer translates nothing.
  before = rig.call_count();
  const json second = rig.stored(ok_json(rig.post({{"topic", "KRT-540 list"}, {"files", {LIST}}, {"lang", "en"}})));
  EXPECT_LE(rig.call_count() - before, 3u);
  ASSERT_EQ(label_calls().size(), 1u);
  // The user message is exactly the JSON array of the labels to translate.
  EXPECT_EQ(label_calls()[0]["messages"][1]["content"], R"(["料號", "數量"])");
  const json* list = section(second, "Appendix: KRT-540 採購清單");
  ASSERT_TRUE(list) << second;
  EXPECT_EQ((*list)["bullets"][0], "Part Number: KRT-540");
  // The answer for 數量 was still Chinese, so the original label stands. The good answer for 料號 in
  // the same reply is used all the same.
  EXPECT_EQ((*list)["bullets"][1], "數量: 120");
  // With one translation for two texts there is no telling which it belongs to, so the whole batch
  // stays in the original.
  EXPECT_EQ((*list)["body"], "KRT-540 採購清單列出主機板與 KRT-540 BIOS 更新料件的數量與單價。");
  EXPECT_TRUE(core::contains(rig.server->log(), "  [report] 敘述翻譯筆數對不上(1/2),保留原文"));

  // A second report asks only for the field still unknown.
  ok_json(rig.post({{"topic", "KRT-540 list"}, {"files", {LIST}}, {"lang", "en"}}));
  ASSERT_EQ(label_calls().size(), 2u);
  // 料號 was learned from the second report and is not asked again; 數量 was not, so it is the one
  // label sent.
  EXPECT_EQ(label_calls()[1]["messages"][1]["content"], R"(["數量"])");
}

// A body that cannot be used gets status 400. Entries that cannot be read are an ordinary tool
// answer, with status 200 and an error text.
TEST(ReportToolInput, BadBodiesAndUnreadableFiles) {
  ReportRig rig;
  // The first body is cut off; the second is valid JSON but not an object. Both must give the same
  // error.
  for (const std::string body : {"{", "[1, 2]"}) {
    const auto r = rig.post_raw(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body), (json{{"error", "invalid json"}})) << body;
  }
  // A blank string, a number and an array all count as no topic. These bodies have no "lang", so
  // the X-KB-Lang header picks the message's language.
  for (const json& topic : {json("   "), json(5), json::array({"x"})}) {
    EXPECT_EQ(json::parse(rig.post({{"topic", topic}}, "zh").body), (json{{"error", "缺少主題"}}));
    const auto r = rig.post({{"topic", topic}}, "en");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "Missing topic"}}));
  }
  write_file(rig.server->ws() / "wiki_default" / "secret.md", "---\ntitle: secret\n---\n");
  // A path that climbs out, a folder and a missing page end in one and the same message. The
  // "lang" of the body wins over the header, which is "zh" by default.
  EXPECT_EQ(ok_json(rig.post({{"topic", "secret"}, {"files", {"../secret.md", "..", "summaries/none.md"}}, {"lang", "en"}})),
            (json{{"error", "The selected entries could not be read."}}));
  EXPECT_EQ(ok_json(rig.post({{"topic", "secret"}, {"files", {"../secret.md"}}})),
            (json{{"error", "選取的條目讀不到內容。"}}));
}

// The bad value stops the tool from loading, not the server from starting: requests are still
// answered, with the error for an unknown tool.
TEST(ReportToolInput, BadRelevanceLeavesTheToolOut) {
  ReportRig rig({}, {{"KB_REPORT_RELEVANCE", "abc"}});
  EXPECT_EQ(ok_json(rig.post({{"topic", "ZX100"}})), (json{{"error", "未知的工具:build_report"}}));
  EXPECT_TRUE(core::contains(rig.server->log(), "  [agent_tools] 載入 build_report 失敗,略過:")) << rig.server->log();
}

TEST(ReportToolStore, KeepPrunesTheOldest) {
  ReportRig rig({}, {{"KB_REPORT_KEEP", "2"}});
  std::vector<std::string> stems;
  for (int i = 0; i < 3; ++i) {
    // More than a second apart, the reports fall into different seconds and their age is beyond
    // doubt. Nothing precedes the first one, so it needs no wait.
    if (i) std::this_thread::sleep_for(1100ms);
    stems.push_back(ok_json(rig.post({{"topic", "排程 " + std::to_string(i)}, {"files", {PAPER}}}))["stem"]);
  }
  const fs::path dir = rig.server->ws() / "reports";
  EXPECT_FALSE(fs::exists(dir / (stems[0] + ".docx")));
  EXPECT_FALSE(fs::exists(dir / (stems[0] + ".pdf")));
  EXPECT_FALSE(fs::exists(dir / (stems[0] + ".acl")));
  EXPECT_TRUE(fs::exists(dir / (stems[1] + ".pdf")));
  EXPECT_TRUE(fs::exists(dir / (stems[2] + ".pdf")));
  // Four files make one report: docx, pdf, the stored json and the access file. With a limit of 2,
  // the third save removes exactly the first report.
  EXPECT_TRUE(core::contains(rig.server->log(), "  [report] 已清掉 4 個過舊的報告檔")) << rig.server->log();
}

// Reports produced at the same moment, several with one title (so one second and one
// stem): whatever the keep count, pruning leaves whole reports only, at most that many,
// and every file the listing offers downloads.
TEST(ReportToolStore, ConcurrentSavesLeaveOnlyWholeReports) {
  for (const int keep : {1, 2, 3}) {
    SCOPED_TRACE("KB_REPORT_KEEP=" + std::to_string(keep));
    // The keep count is read from the server's environment, so each value needs a server and an
    // empty report folder of its own.
    ReportRig rig({}, {{"KB_REPORT_KEEP", std::to_string(keep)}});
    // Sized before the threads start, so each one writes to its own element and nothing moves; no
    // lock is needed.
    std::vector<json> answers(4);
    std::vector<std::thread> posts;
    for (size_t i = 0; i < answers.size(); ++i)
      posts.emplace_back([&, i] {
        answers[i] = ok_json(rig.post({{"topic", "排程 " + std::to_string(i)}, {"title", "Same Title"}, {"files", {PAPER}}}));
      });
    // All threads are joined before the first ASSERT, because returning from the test with a
    // joinable thread would end the process.
    for (auto& t : posts) t.join();
    for (const auto& a : answers) {
      ASSERT_EQ(a["files"].size(), 2u) << a.dump();
      EXPECT_TRUE(a["errors"].empty()) << a.dump();
    }
    const json listing = ok_json(rig.server->get("/api/report/list"))["reports"];
    EXPECT_GE(listing.size(), 1u);
    // Fewer than the limit is allowed, but not none at all.
    EXPECT_LE(listing.size(), static_cast<size_t>(keep)) << listing.dump();
    for (const auto& report : listing) {
      EXPECT_EQ(report["files"].size(), 2u) << report.dump();
      for (const auto& f : report["files"]) {
        // All saves have finished, so a listed file has no excuse for being gone.
        const HttpReply got = rig.server->get("/api/report/file?f=" + f["name"].get<std::string>());
        EXPECT_EQ(got.status, 200) << f.dump();
      }
    }
    // Nothing half-written stays behind: every file in the folder belongs to a listed
    // report or is an access file.
    std::set<std::string> listed;
    for (const auto& report : listing) listed.insert(report["stem"].get<std::string>());
    for (const auto& entry : fs::directory_iterator(rig.server->ws() / "reports")) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".acl") continue;
      // stem() takes off one extension, so a leftover such as "x.pdf.tmp" gives "x.pdf", which is
      // no listed stem, and is caught.
      EXPECT_TRUE(listed.count(entry.path().stem().string())) << name;
    }
  }
}

// Sign-in on: a user granted only dt:4 (regulations) asks for cards and a report over
// entries of every type; only the regulation reaches the card, the model and the files.
TEST(ReportToolSignedIn, RestrictedUserGetsOnlyTheGrantedTypeAndAReportOfThatAccess) {
  // With sign-in on, rig.post acts as the administrator and post_as as the user whose cookie it is
  // given.
  ReportRig rig({}, {}, true);
  const std::string law = report_account(*rig.server, "law", json::array({"dt:4"}));
  const std::string product = report_account(*rig.server, "product", json::array({"dt:0"}));

  // The second body marks three entries outside the grant. A mark puts an entry on the card
  // regardless of its score, but must not get it past the access check.
  for (const json& body : {json{{"topic", "資料保護法規 ZX100 邊緣主機 邊緣運算排程"}, {"pick", true}},
                           json{{"topic", "資料保護法規"}, {"pick", true}, {"marked", {ZX100, MEMO, REG, PAPER}}}}) {
    const json card = ok_json(rig.post_as(law, body))["confirm"];
    EXPECT_EQ(files_of(card), (std::vector<std::string>{REG})) << body << card;
  }
  // The administrator's card for the same topic lists the other types.
  const json full = ok_json(rig.post({{"topic", "資料保護法規 ZX100 邊緣主機 邊緣運算排程"}, {"pick", true}}))["confirm"];
  // Shows that the user's card has one entry because of the grant and not because the topic
  // matches just one.
  EXPECT_GT(full["candidates"].size(), 1u) << full;

  // The entries outside the grant are left out without an error as long as a readable one remains.
  const json result = ok_json(rig.post_as(law, {{"topic", "資料保護法規"}, {"files", {ZX100, REG, PAPER, LIST}}}));
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_EQ(result["entry_files"], (json{REG}));
  EXPECT_EQ(result["source_count"], 1);
  const std::string stem = result["stem"];
  const fs::path reports = rig.server->ws() / "reports";
  EXPECT_EQ(read_file(reports / (stem + ".acl")), "dt:4");
  const json doc = rig.stored(result);
  for (const auto& s : doc["sources"]) EXPECT_EQ(s["file"], REG) << doc["sources"];
  // The whole document is searched as text, so a foreign title or value is found wherever it turns
  // up. dump() leaves Chinese characters unescaped, which the search relies on.
  const std::string stored = doc.dump();
  for (const char* other : {"ZX100", "Atom x6425E", "邊緣運算排程研究", "KRT-540"})
    EXPECT_FALSE(core::contains(stored, other)) << other;
  const auto composes = rig.calls({COMPOSE_MARK});
  ASSERT_EQ(composes.size(), 1u);
  const std::string material = composes[0]["messages"][1]["content"];
  EXPECT_TRUE(core::contains(material, "資料保護法")) << material;
  for (const char* other : {"ZX100", "Atom x6425E", "排程", "KRT-540"})
    EXPECT_FALSE(core::contains(material, other)) << other;

  // Entries of other types only: nothing readable.
  const json refused = ok_json(rig.post_as(law, {{"topic", "ZX100"}, {"files", {ZX100, PAPER}}}));
  EXPECT_TRUE(refused.contains("error")) << refused;
  // Counts the stored documents, one to a report: the refused request must not have left a second.
  size_t saved = 0;
  for (const auto& e : fs::directory_iterator(reports)) saved += e.path().extension() == ".json";
  EXPECT_EQ(saved, 1u);

  struct Read {
    std::string who, cookie;
    int status;
  };
  // The grant kept with the report decides on the stored content and on each download alike: the
  // author and the administrator get 200, the product user 404.
  for (const auto& r : std::vector<Read>{{"dt:4", law, 200}, {"dt:0", product, 404}, {"admin", rig.server->cookie(), 200}}) {
    EXPECT_EQ(rig.server->get("/api/report/content?f=" + stem, {{"Cookie", r.cookie}}).status, r.status) << r.who;
    for (const auto& f : result["files"])
      EXPECT_EQ(rig.server->get("/api/report/file?f=" + f["name"].get<std::string>(), {{"Cookie", r.cookie}}).status,
                r.status)
          << r.who << f;
  }
  // The content route returns the stored document unchanged.
  EXPECT_EQ(json::parse(rig.server->get("/api/report/content?f=" + stem, {{"Cookie", rig.server->cookie()}}).body),
            doc);
}

// A user granted only products asks about the regulation: the weak product hits that come
// first among what this user may read are not offered as the topic's entries.
TEST(ReportToolSignedIn, RestrictedUserIsToldNoReadableEntryCoversAnUnrelatedTopic) {
  ReportRig rig({}, {}, true);
  const std::string product = report_account(*rig.server, "product", json::array({"dt:0"}));
  const std::string none_zh = "你可讀取的條目裡沒有與「資料保護法規 蒐集」相關的內容,沒有可彙整的材料。";
  const struct {
    json body;
    // An empty error text means that a card is expected. That last case shows that the same
    // account does get entries for a topic it may read about.
    std::string lang, error;
  } cases[] = {
      {{{"topic", "資料保護法規 蒐集"}, {"pick", true}}, "zh", none_zh},
      {{{"topic", "資料保護法規 蒐集"}}, "zh", none_zh},
      {{{"topic", "資料保護法規 蒐集"}, {"pick", true}, {"lang", "en"}}, "en",
       "No entry you may read covers “資料保護法規 蒐集” — nothing to compile."},
      {{{"topic", "ZX100 邊緣主機"}, {"pick", true}}, "zh", ""},  // a topic the user's entries cover
  };
  for (const auto& c : cases) {
    const json r = ok_json(rig.post_as(product, c.body, c.lang));
    if (c.error.empty()) {
      ASSERT_TRUE(r.contains("confirm")) << r << rig.server->log();
      EXPECT_EQ(files_of(r["confirm"]).front(), ZX100) << r;
    } else {
      // value() yields an empty text when there is no error, so an unexpected card shows up as a
      // failed comparison and not as an exception.
      EXPECT_EQ(r.value("error", ""), c.error) << c.body << r;
    }
  }
  // The administrator, who reads everything, gets the regulation.
  EXPECT_EQ(files_of(ok_json(rig.post({{"topic", "資料保護法規 蒐集"}, {"pick", true}}))["confirm"]).front(), REG);
}

// In a chat, entries of other types that the client names as the last answer's sources
// do not reach the report of a restricted user.
TEST(ReportToolSignedIn, ChatReportKeepsToTheGrantedType) {
  ReportRig rig(choosing({{"topic", "上面的內容"}, {"title", "整理報告"}}), {}, true);
  const std::string law = report_account(*rig.server, "law", json::array({"dt:4"}));
  const auto records = chat(rig, {user("規範?"), assistant({ZX100, REG}), user("把上面整理成報告")}, "zh", law);
  const json done = closing(records);
  ASSERT_TRUE(done.contains("report")) << core::dump_compact(json(records));
  // ZX100 is cited first but outside the grant, so the one regulation that is left makes up the
  // report, without a card.
  EXPECT_EQ(done["report"]["entry_files"], (json{REG}));
  const std::string stem = done["report"]["stem"];
  EXPECT_EQ(read_file(rig.server->ws() / "reports" / (stem + ".acl")), "dt:4");
  // Searches the whole request, all messages included, for a value that appears on the ZX100 page
  // and not in the conversation.
  for (const auto& call : rig.calls({COMPOSE_MARK}))
    EXPECT_FALSE(core::contains(call.dump(), "Atom x6425E")) << call.dump();
}

}  // namespace
}  // namespace kb::test
