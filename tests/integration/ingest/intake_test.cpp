// What the intake makes of a file the workspace already knows: identical bytes are
// skipped, a changed version resets its entry (with a backup) and is built again, a
// document whose title matches an entry is filed under it; and what the build does with
// the model's Simplified Chinese in a Chinese entry.
#include <gtest/gtest.h>

#include "core/regex.h"
#include "core/text.h"
#include "ingest_server.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

size_t chat_requests(const FakeLlm& fake) { return fake.requests_to("/v1/chat/completions").size(); }

fs::path node_page(const fs::path& folder, const std::string& name) {
  for (const auto& n : names_in(folder))
    if (core::contains(text_of(folder / n), "# " + name + "\n")) return folder / n;
  return {};
}

TEST(IngestIntake, IdenticalContentIsSkippedUnderAnyName) {
  const std::string v1 = "Saltrek 規範 第一版\n";
  const std::string v2 = "Saltrek 規範 第二版 Saltrek\n";
  FakeLlm fake(json{{"rules", json::array({reply_rule("Saltrek", extraction_json({.title = "Saltrek 規範"}))})}});
  IngestServer server(fake.url());

  // In one request: a copy under another name is skipped; the same name with other
  // content replaces the first (no entry to reset yet).
  const HttpReply r = server.upload({{"saltrek.txt", v1}, {"copy.txt", v1}, {"saltrek.txt", v2}}, "", "zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = core::parse_json(r.body);
  EXPECT_EQ(j["saved"], json::array({"saltrek.txt"}));
  EXPECT_EQ(j["skipped"], json::parse(R"j([{"name": "copy.txt", "reason": "內容與既有檔案相同(saltrek.txt)"}])j"));
  ASSERT_EQ(j["updated"].size(), 1u) << r.body;
  EXPECT_EQ(j["updated"][0], json::parse(R"j({"name": "saltrek.txt", "reason": "同名檔案的內容已變更,將取代舊版並重新分析",
                                             "entry": "", "prepared": false, "prep_note": "no_entry_yet"})j"));
  EXPECT_FALSE(j["updated"][0].contains("backup"));

  ASSERT_TRUE(eventually([&] { return server.built("saltrek"); })) << server.log();
  EXPECT_EQ(read_file(server.ws() / "sources" / "saltrek.txt"), v2);

  // Once built: the same bytes again, under its name or another, are skipped naming the
  // kept upload; nothing reaches the inbox and nothing is built again.
  for (const char* name : {"saltrek.txt", "renamed.txt"}) {
    const HttpReply again = server.upload({{name, v2}}, "", "zh");
    ASSERT_EQ(again.status, 200);
    const json a = core::parse_json(again.body);
    EXPECT_TRUE(a["saved"].empty()) << name;
    EXPECT_EQ(a["skipped"], json::array({json{{"name", name}, {"reason", "內容與既有檔案相同(saltrek.txt)"}}})) << name;
  }
  EXPECT_TRUE(names_in(server.ws() / "inbox").empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chat_requests(fake), 1u);
}

TEST(IngestIntake, ChangedVersionResetsTheEntryWithABackupAndIsBuiltAgain) {
  const json first = extraction_json({.title = "Kelvora 巡檢規範",
                                      .summary = "初版",
                                      .doc_type = "手冊",
                                      .entities = {{"Kelvora 公司", "組織", ""}, {"舊型泵浦", "設備", ""}},
                                      .concepts = {{"日常巡檢", "", ""}}});
  const json revised = extraction_json({.title = "Kelvora 巡檢規範(修訂)",
                                        .summary = "修訂版",
                                        .doc_type = "手冊",
                                        .entities = {{"Kelvora 公司", "組織", ""}, {"新型泵浦", "設備", ""}}});
  const json other = extraction_json({.title = "Brunhild 採購紀錄", .entities = {{"Kelvora 公司", "組織", ""}}});
  FakeLlm fake(json{{"rules", json::array({reply_rule("Kelvora 修訂", revised), reply_rule("Kelvora 初版", first),
                                           reply_rule("Brunhild", other)})}});
  IngestServer server(fake.url());

  ASSERT_EQ(server.upload({{"kelvora.txt", "Kelvora 初版 巡檢規範\n"}}, "doc_type=" + url_encode("法規"), "zh").status, 200);
  ASSERT_EQ(server.upload({{"brunhild.txt", "Brunhild 採購紀錄\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("kelvora") && server.built("brunhild"); })) << server.log();
  const std::string old_page = read_file(server.wiki() / "summaries" / "kelvora.md");
  const fs::path company = node_page(server.wiki() / "entities", "Kelvora 公司");
  const fs::path old_pump = node_page(server.wiki() / "entities", "舊型泵浦");
  ASSERT_FALSE(company.empty());
  ASSERT_FALSE(old_pump.empty());

  // The new version, uploaded without a type.
  const HttpReply r = server.upload({{"kelvora.txt", "Kelvora 修訂 巡檢規範 第二版\n"}}, "", "zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = core::parse_json(r.body);
  ASSERT_EQ(j["updated"].size(), 1u) << r.body;
  const json& u = j["updated"][0];
  EXPECT_EQ(u["name"], "kelvora.txt");
  EXPECT_EQ(u["reason"], "同名檔案的內容已變更,將取代舊版並重新分析");
  EXPECT_EQ(u["entry"], "kelvora.md");
  EXPECT_EQ(u["prepared"], true);
  EXPECT_EQ(u["prep_note"], "");
  const std::string backup = u.value("backup", "");
  EXPECT_TRUE(core::Regex(R"(^reimport_\d{8}_\d{6}$)").test(backup)) << backup;

  // The old page and every node page the reset changed are in the backup.
  const fs::path bdir = server.ws() / "deleted" / backup;
  EXPECT_EQ(text_of(bdir / "kelvora.md"), old_page);
  EXPECT_TRUE(fs::exists(bdir / "entities" / old_pump.filename())) << bdir;
  EXPECT_TRUE(fs::exists(bdir / "entities" / company.filename())) << bdir;

  // Rebuilt from the new bytes with the type chosen at the first import.
  ASSERT_TRUE(eventually([&] {
    return core::contains(text_of(server.wiki() / "summaries" / "kelvora.md"), "# Kelvora 巡檢規範(修訂)\n") &&
           server.build_idle();
  })) << server.log();
  const std::string page = read_file(server.wiki() / "summaries" / "kelvora.md");
  EXPECT_TRUE(core::contains(page, "doc_type: 法規\n")) << page;
  EXPECT_TRUE(core::contains(read_file(server.ws() / "staging" / "kelvora.md"), "Kelvora 修訂"));
  EXPECT_TRUE(core::contains(read_file(server.ws() / "sources" / "kelvora.txt"), "Kelvora 修訂"));

  // The orphaned node page is gone; the shared one links both documents again; the new
  // node exists; a concept only the old version named is gone too.
  EXPECT_FALSE(fs::exists(old_pump));
  EXPECT_TRUE(node_page(server.wiki() / "concepts", "日常巡檢").empty());
  EXPECT_FALSE(node_page(server.wiki() / "entities", "新型泵浦").empty());
  const std::string company_text = read_file(company);
  EXPECT_TRUE(core::contains(company_text, "[[summaries/brunhild]]")) << company_text;
  EXPECT_TRUE(core::contains(company_text, "[[summaries/kelvora]]")) << company_text;
  EXPECT_EQ(core::split(company_text, "[[summaries/kelvora]]").size(), 2u) << company_text;  // one back-link

  // The retry count and remembered choice start fresh; the log has both builds.
  EXPECT_FALSE(fs::exists(server.ws() / "staging" / "kelvora.md.retry"));
  EXPECT_FALSE(core::contains(text_of(server.ws() / "pending_doctypes.json"), "kelvora"));
  EXPECT_EQ(core::split(read_file(server.wiki() / "log.md"), "] ingest | kelvora.txt\n").size(), 3u);
}

// A new version under another suffix is the same document (same stem); its rebuild keeps
// the type and skeleton language of the old entry, whatever the uploading interface speaks.
TEST(IngestIntake, AnotherSuffixOfABuiltDocumentIsRefusedAndTheEntryStays) {
  const json v1 = extraction_json({.title = "Ulverton Spec", .doc_type = "datasheet", .key_points = {"first"}});
  FakeLlm fake(json{{"rules", json::array({reply_rule("Ulverton", v1)})}});
  IngestServer server(fake.url());
  ASSERT_EQ(server.upload({{"spec.txt", "Ulverton first edition\n"}}, "", "en").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("spec"); })) << server.log();
  const std::string old_page = read_file(server.wiki() / "summaries" / "spec.md");

  const HttpReply r = server.upload({{"spec.md", "Ulverton second edition\n"}}, "", "zh");
  ASSERT_EQ(r.status, 200);
  const json j = core::parse_json(r.body);
  EXPECT_EQ(j["rejected"], json::array({"spec.md(已有同名文件 spec.txt,請改檔名後再上傳)"})) << r.body;
  EXPECT_TRUE(j["updated"].empty()) << r.body;
  EXPECT_TRUE(j["saved"].empty()) << r.body;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(names_in(server.ws() / "inbox").empty());
  EXPECT_EQ(read_file(server.wiki() / "summaries" / "spec.md"), old_page);
  EXPECT_EQ(read_file(server.ws() / "sources" / "spec.txt"), "Ulverton first edition\n");
}

TEST(IngestIntake, SameTitleIsFiledUnderTheExistingEntry) {
  const json first = extraction_json({.title = "Morvane 操作手冊", .summary = "第一份", .key_points = {"開機前檢查"}});
  // The same title up to white space and case.
  const json second = extraction_json({.title = "morvane  操作 手冊",
                                       .summary = "第二份的摘要",
                                       .entities = {{"Talvik 工廠", "組織", ""}},
                                       .key_points = {"關機後清潔"}});
  const json changed = extraction_json({.title = "Talvik 保養紀錄", .summary = "改版後自成一條"});
  FakeLlm fake(json{{"rules", json::array({reply_rule("Talvik 改版", changed), reply_rule("Talvik", second),
                                           reply_rule("Morvane", first)})}});
  IngestServer server(fake.url());

  // The second is a slightly edited copy of the first: the same content under the same title.
  const std::string body = "開機前檢查所有閥門與電源,確認油壓在五到七巴之間,再依序啟動主泵與副泵。\n";
  ASSERT_EQ(server.upload({{"first.txt", "Morvane 操作手冊 第一版\n" + body}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("first"); })) << server.log();
  ASSERT_EQ(server.upload({{"second.txt", "Talvik 的 Morvane 操作手冊\n" + body}}, "", "zh").status, 200);

  const fs::path marker = server.wiki() / "enrichments" / "first__from_second.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && server.build_idle(); })) << server.log();
  EXPECT_TRUE(core::contains(read_file(marker), "第二份的摘要"));
  EXPECT_FALSE(server.built("second"));
  // Entity pages are not written for a merged document.
  EXPECT_TRUE(node_page(server.wiki() / "entities", "Talvik 工廠").empty());
  const std::string log = read_file(server.wiki() / "log.md");
  EXPECT_TRUE(core::contains(log, "] ingest | second.txt\n- summary: [[summaries/first]]\n- note: 內容相同,併入既有條目 first\n"))
      << log;
  const json s = server.status();
  EXPECT_EQ(s["done"], json::array({"first.md"}));
  EXPECT_TRUE(s["llm_pending"].empty()) << s.dump();  // the marker counts as ingested
  EXPECT_EQ(s["merged"], json::parse(R"j([{"name": "second.md", "entry": "first.md", "title": "Morvane 操作手冊"}])j"));
  EXPECT_EQ(core::split(read_file(server.ws() / "metrics.csv"), "\r\n").size(), 4u);  // a row for the merge too
  EXPECT_TRUE(core::contains(server.log(), "  [merge] second.txt")) << server.log();

  // A changed version of the merged document: the marker goes (backed up) and the new
  // version is built on its own.
  const HttpReply r = server.upload({{"second.txt", "Talvik 改版 保養紀錄\n"}}, "", "zh");
  ASSERT_EQ(r.status, 200);
  const json u = core::parse_json(r.body)["updated"];
  ASSERT_EQ(u.size(), 1u) << r.body;
  EXPECT_EQ(u[0]["entry"], "first__from_second.md");
  EXPECT_EQ(u[0]["prepared"], true);
  EXPECT_TRUE(fs::exists(server.ws() / "deleted" / u[0]["backup"].get<std::string>() / "first__from_second.md"));
  ASSERT_TRUE(eventually([&] { return server.built("second"); })) << server.log();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "summaries" / "second.md"), "# Talvik 保養紀錄\n"));
  EXPECT_TRUE(server.built("first"));
}

// A scan and a clean copy of one document waiting together: the copy with a text layer is
// built first and becomes the entry, whatever the names' order; the scan is filed under it.
TEST(IngestIntake, TheCopyWithATextLayerLeadsItsScan) {
  const std::string body = "請假須於三日前提出申請,經主管核准後始得離開工作崗位,病假應附醫師證明,事假每年以十四日為限。\n";
  FakeLlm fake(json{{"rules", json::array({reply_rule("請假須於三日前", extraction_json({.title = "Pellor 請假辦法"}))})}});
  TempDir ws;
  write_file(ws / "staging" / "a_scan.md", "---\nsource: a_scan.pdf\n---\n\n## 第 1 頁（OCR）\n\n" + body);
  write_file(ws / "staging" / "b_clean.md", "---\nsource: b_clean.docx\n---\n\n" + body);
  IngestServer server(fake.url(), {}, {}, ws.path());

  const fs::path marker = server.wiki() / "enrichments" / "b_clean__from_a_scan.md";
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && server.build_idle(); })) << server.log();
  EXPECT_TRUE(server.built("b_clean"));
  EXPECT_FALSE(server.built("a_scan"));
  const json s = server.status();
  EXPECT_EQ(s["done"], json::array({"b_clean.md"}));
  EXPECT_EQ(s["merged"], json::parse(R"j([{"name": "a_scan.md", "entry": "b_clean.md", "title": "Pellor 請假辦法"}])j"));
}

// A generic title over different content is not the same document: each is its own entry.
TEST(IngestIntake, SameTitleOverOtherContentIsItsOwnEntry) {
  const json minutes = extraction_json({.title = "會議紀錄", .summary = "一次會議"});
  FakeLlm fake(json{{"rules", json::array({reply_rule("Quorvel", minutes)})}});
  IngestServer server(fake.url());
  ASSERT_EQ(server.upload({{"march.txt", "Quorvel 三月會議:決定預算調整為一百二十萬元,由採購部負責招標。\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("march"); })) << server.log();
  ASSERT_EQ(server.upload({{"april.txt", "Quorvel 四月會議:新廠房動土日期延到六月,安全講習改在週五舉行。\n"}}, "", "zh").status,
            200);
  ASSERT_TRUE(eventually([&] { return server.built("april"); })) << server.log();
  EXPECT_FALSE(fs::exists(server.wiki() / "enrichments" / "march__from_april.md"));
  EXPECT_FALSE(core::contains(read_file(server.wiki() / "log.md"), "內容相同"));
}

TEST(IngestIntake, SimplifiedModelOutputBecomesTraditionalInAChineseEntry) {
  const json simplified = extraction_json({.title = "Plomtar 软件开发规范",
                                           .summary = "这个文档说明软件开发的流程。",
                                           .entities = {{"数据库", "系统", "存储数据"}},
                                           .concepts = {{"开发流程", "", ""}},
                                           .key_points = {"每个项目都要测试"}});
  const json english_entry = extraction_json({.title = "Grivel 这个标题", .summary = "这个摘要"});
  FakeLlm fake(json{{"rules", json::array({reply_rule("Plomtar", simplified), reply_rule("Grivel", english_entry)})}});
  IngestServer server(fake.url());

  ASSERT_EQ(server.upload({{"plomtar.txt", "Plomtar 開發規範\n"}}, "", "zh").status, 200);
  ASSERT_EQ(server.upload({{"grivel.txt", "Grivel handbook\n"}}, "", "en").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("plomtar") && server.built("grivel"); })) << server.log();

  const std::string page = read_file(server.wiki() / "summaries" / "plomtar.md");
  EXPECT_TRUE(core::contains(page, "# Plomtar 軟件開發規範\n")) << page;
  EXPECT_TRUE(core::contains(page, "這個文檔說明軟件開發的流程。")) << page;
  EXPECT_TRUE(core::contains(page, "- 每個項目都要測試\n")) << page;
  for (const char* simp : {"这", "软", "开", "档", "库", "测"}) EXPECT_FALSE(core::contains(page, simp)) << simp;
  const fs::path db = node_page(server.wiki() / "entities", "數據庫");
  ASSERT_FALSE(db.empty()) << names_in(server.wiki() / "entities").size();
  EXPECT_TRUE(core::contains(read_file(db), "存儲數據"));
  EXPECT_FALSE(node_page(server.wiki() / "concepts", "開發流程").empty());
  EXPECT_TRUE(core::contains(read_file(server.wiki() / "index.md"), "軟件開發規範"));

  // An English entry keeps the model's characters.
  const std::string en = read_file(server.wiki() / "summaries" / "grivel.md");
  EXPECT_TRUE(core::contains(en, "# Grivel 这个标题\n")) << en;
}

TEST(IngestIntake, SinglePassBuildRecordsItsCallInTheMetrics) {
  const std::string reply = extraction_json({.title = "Ostrava 報告", .summary = "單次抽取"});
  json rule = reply_rule("Ostrava", reply, 300);
  rule["replies"][0]["usage"] = json{{"prompt_tokens", 100}, {"completion_tokens", 40}, {"total_tokens", 140}};
  FakeLlm fake(json{{"rules", json::array({rule})}});
  IngestServer server(fake.url(), {{"CHUNKED_INGEST", "0"}});

  ASSERT_EQ(server.upload({{"ostrava.txt", "Ostrava 報告\n"}}, "", "zh").status, 200);
  ASSERT_TRUE(eventually([&] { return server.built("ostrava"); })) << server.log();
  const auto rows = core::split(read_file(server.ws() / "metrics.csv"), "\r\n");
  ASSERT_EQ(rows.size(), 3u);
  const auto cells = core::split(rows[1], ",");
  ASSERT_EQ(cells.size(), 10u) << rows[1];
  EXPECT_EQ(cells[1], "default");
  EXPECT_EQ(cells[2], "ostrava.txt");
  EXPECT_EQ(cells[3], std::to_string(core::cp_length(reply)));
  EXPECT_EQ(cells[4], "40");
  EXPECT_EQ(cells[5], "100");
  EXPECT_TRUE(core::Regex(R"(^\d+\.\d$)").test(cells[6])) << cells[6];
  EXPECT_GE(core::parse_float(cells[6]), 0.3);
  EXPECT_TRUE(core::Regex(R"(^\d+\.\d\d$)").test(cells[7])) << cells[7];  // time to first token
  EXPECT_TRUE(core::Regex(R"(^\d+\.\d\d$)").test(cells[8])) << cells[8];  // tokens per second
  EXPECT_EQ(cells[9], "stop");

  // Single-pass builds count in the mean build time; nothing is pending, so no estimate.
  const json s = server.status();
  EXPECT_DOUBLE_EQ(s["progress"]["ingest"]["avg"].get<double>(), core::parse_float(cells[6])) << s.dump();
  EXPECT_TRUE(s["progress"]["ingest"]["eta"].is_null());
  const json m = core::parse_json(server.get("/api/metrics").body)["models"][0];
  EXPECT_EQ(m["avg_completion_tokens"], 40);
  EXPECT_EQ(m["avg_prompt_tokens"], 100);
  EXPECT_EQ(m["truncated"], 0);
}

TEST(IngestIntake, FolderImportClassifiesLikeAnUpload) {
  FakeLlm fake(json{{"rules", json::array()}});
  // The inbox is looked at after the import: nothing may convert it away first.
  IngestServer server(fake.url(), {}, {"--no-ingest", "--no-auto-convert"});
  TempDir src;
  write_file(src / "a" / "same.txt", "Orindel one\n");
  write_file(src / "b" / "same.txt", "Orindel two\n");  // later in path order: an update
  // The bytes a/same.txt had: b/same.txt replaced them in the inbox before this file comes,
  // so nothing in the workspace holds them any more and this is a new document.
  write_file(src / "b" / "twin.md", "Orindel one\n");
  write_file(src / "b" / "notes.xyz", "ignored\n");
  write_file(src / "c" / "again.txt", "Orindel two\n");  // the bytes same.txt holds now
  write_file(src / "top.TXT", "Orindel top\n");

  const HttpReply r = server.post("/api/import-folder",
                                  core::dump_compact(json{{"path", "\"" + src.path().string() + "\""}}), "zh");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = core::parse_json(r.body);
  EXPECT_EQ(j["scanned"], 5);
  EXPECT_EQ(j["imported"], json::array({"same.txt", "twin.md", "top.TXT"}));
  EXPECT_EQ(j["skipped"], json::array({json{{"name", "again.txt"}, {"reason", "內容與既有檔案相同(same.txt)"}}}));
  ASSERT_EQ(j["updated"].size(), 1u);
  EXPECT_EQ(j["updated"][0]["name"], "same.txt");
  EXPECT_TRUE(j["rejected"].empty());
  EXPECT_EQ(j["folder"], src.path().string());
  EXPECT_EQ(text_of(server.ws() / "inbox" / "same.txt"), "Orindel two\n");
  // Remembered in the language of the interface it was imported from.
  const json pending = core::parse_json(read_file(server.ws() / "pending_doctypes.json"));
  EXPECT_EQ(pending["top"], json::parse(R"j({"doc_type": null, "lang": "zh"})j"));

  // Not recursive: only the top file, already known by content.
  const HttpReply flat = server.post(
      "/api/import-folder", core::dump_compact(json{{"path", src.path().string()}, {"recursive", false}}), "en");
  const json f = core::parse_json(flat.body);
  EXPECT_EQ(f["scanned"], 1);
  EXPECT_EQ(f["skipped"].size(), 1u);

  // A folder of unsupported files only.
  TempDir odd;
  write_file(odd / "x.exe", "MZ");
  const json o = core::parse_json(
      server.post("/api/import-folder", core::dump_compact(json{{"path", odd.path().string()}})).body);
  EXPECT_EQ(o["scanned"], 0);
  EXPECT_TRUE(o["rejected"].empty());
}

}  // namespace
}  // namespace kb::test
