// The document-type store and routes through a real kb-server over a temporary workspace
// and configuration folder: seeding and migration at start-up, every action of POST
// /api/doc-types/custom with its refusals (which never touch the file), the GET routes, an
// unreadable file, concurrent adds, and a rename seen by the next chat.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {
namespace {

// Runs a real server process per test on temporary folders and judges each change by the HTTP
// answer, by what doc_types.json then holds on disk, and in places by the server log. start() must
// come before any request because it creates server_; calling it again replaces the process but
// keeps the folders, which is how a restart is played. ok() and refused() wrap the one POST route,
// and refused() also compares the file's bytes before and after. Custom ids come from a counter
// kept in the file, so an id such as dt:c3 in a later step depends on how many adds came before
// it.
constexpr const char* kSeedLine = "  [config] 建立 doc_types.json(文件類型,可在後台調整)";

class DocTypesServer : public ::testing::Test {
 protected:
  // Entries in env are applied last, so a test can override the defaults as well as add to them.
  // MODEL_TAG "t" is what makes wiki() point at wiki_t.
  void start(std::map<std::string, std::string> env = {}) {
    KbServerOptions o;
    o.workspace = tmp_ / "ws";
    o.config_dir = tmp_ / "config";
    o.env = {{"KB_AUTH", "0"}, {"KB_LANG", "zh"}, {"MODEL_TAG", "t"}};
    for (auto& [k, v] : env) o.env[k] = v;
    // make_unique would build the new server before the assignment destroyed the old one, so
    // without this reset two processes would share the same workspace and configuration folder for
    // a while.
    server_.reset();
    server_ = std::make_unique<KbServer>(o);
  }
  fs::path store() const { return tmp_ / "config" / "doc_types.json"; }
  std::string bytes() const { return read_file(store()); }
  // Reads the file again on each call, so a test sees what is on disk now and not an earlier
  // answer.
  json doc() const { return core::parse_json(bytes()); }
  fs::path wiki() const { return tmp_ / "ws" / "wiki_t"; }

  HttpReply post(const json& body, const std::string& lang = "zh") const {
    return post_raw(core::dump_compact(body), lang);
  }
  // Sends the text untouched, which lets a test post bodies that are not JSON at all.
  HttpReply post_raw(const std::string& body, const std::string& lang = "zh") const {
    return server_->post("/api/doc-types/custom", body, "application/json", {{"X-KB-Lang", lang}});
  }
  HttpReply get(const std::string& path, const std::string& lang = "zh") const {
    return server_->get(path, {{"X-KB-Lang", lang}});
  }
  // A change that must succeed; its answer.
  json ok(const json& body, const std::string& lang = "zh") const {
    const HttpReply r = post(body, lang);
    // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that return
    // void. After a failure the body is still parsed and the test goes on.
    EXPECT_EQ(r.status, 200) << r.body;
    return core::parse_json(r.body);
  }
  // A change that must be refused with that status and error, leaving the file as it was.
  json refused(const json& body, int status, const std::string& error, const std::string& lang = "zh") const {
    return refused_raw(core::dump_compact(body), status, error, lang);
  }
  json refused_raw(const std::string& body, int status, const std::string& error, const std::string& lang = "zh") const {
    const std::string before = bytes();
    const HttpReply r = post_raw(body, lang);
    EXPECT_EQ(r.status, status) << body << " -> " << r.body;
    const json answer = core::parse_json(r.body);
    // An empty error means the caller checks the message itself; the status and the unchanged file
    // are still checked here.
    if (!error.empty()) {
      EXPECT_EQ(answer.value("error", ""), error) << body;
    }
    EXPECT_EQ(bytes(), before) << body;
    return answer;
  }
  json record(const std::string& id) const {
    // The parsed document is held in a local because the loop walks a reference into it; looping
    // over doc()["types"] directly could leave that reference dangling.
    const json d = doc();
    for (const auto& r : d["types"])
      if (r["id"] == id) return r;
    // An id that is not in the file gives a null value, not a test failure.
    return nullptr;
  }

  // Declared before server_, so it is destroyed after it: the process is gone before its folders
  // are removed.
  TempDir tmp_;
  std::unique_ptr<KbServer> server_;
};

TEST_F(DocTypesServer, FreshStartSeedsRestartKeepsTheFileAndMigrationFillsGuidance) {
  start();
  EXPECT_NE(server_->log().find(kSeedLine), std::string::npos) << server_->log();
  const json seeded = doc();
  EXPECT_TRUE(seeded["_readme"].is_array());
  // The counter appears in the file only once a custom type has been added.
  EXPECT_FALSE(seeded.contains("next_id"));
  ASSERT_EQ(seeded["types"].size(), 5u);
  // The first seeded type has guidance but no profile, the fifth a profile but no guidance, and
  // the three between have both.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seeded["types"][i].contains("profile"), i >= 1) << i;
    EXPECT_EQ(seeded["types"][i].contains("guidance"), i <= 3) << i;
  }
  const std::string first = bytes();
  server_->stop();
  start();
  EXPECT_EQ(bytes(), first);
  EXPECT_EQ(server_->log().find("[config] 建立 doc_types.json"), std::string::npos);

  json edited = doc();
  edited["types"][2].erase("guidance");
  // The server is stopped before the file is rewritten, so the edit is first seen by the start-up
  // migration of the next process.
  server_->stop();
  write_file(store(), edited.dump(2));
  start();
  // The count is 1 although two types lack guidance at this point: dt:2, where it was just erased,
  // and the fifth type, which is seeded without any and is left alone.
  EXPECT_NE(server_->log().find("  [config] doc_types.json 補上 1 種類型的額外抽取指示"), std::string::npos)
      << server_->log();
  EXPECT_TRUE(record("dt:2").contains("guidance"));
}

TEST_F(DocTypesServer, AddPurgeAndNamesThroughThePost) {
  start();
  EXPECT_EQ(ok({{"zh", "甲類"}})["type"]["id"], "dt:c1");
  // next_id holds the last number handed out, not the coming one: after dt:c1 it is 1.
  EXPECT_EQ(doc()["next_id"], 1);
  const json purged = ok({{"action", "delete"}, {"id", "dt:c1"}});
  EXPECT_TRUE(purged["type"].is_null());
  EXPECT_EQ(purged["types"].size(), 5u);
  refused({{"action", "delete"}, {"id", "dt:c1"}}, 404, "找不到這個類型");
  // An empty action counts as an add. The new type gets dt:c2 although dt:c1 was purged, so a
  // deleted type's number is not given out again.
  EXPECT_EQ(ok({{"action", ""}, {"zh", "乙類"}})["type"]["id"], "dt:c2");
  EXPECT_EQ(doc()["next_id"], 2);
  EXPECT_NE(server_->log().find("  [doc-types] delete:dt:c1"), std::string::npos);
  EXPECT_NE(server_->log().find("  [doc-types] add:{\"id\": \"dt:c2\", \"zh\": \"乙類\""), std::string::npos);

  // Names: taken ones, the 24-character cut, lists given as text; Chinese in every UI.
  refused({{"zh", "其他"}}, 400, "「其他」已經有了");
  // The Chinese name is free here; the clash is in the English one, so both names are checked.
  refused({{"zh", "新類"}, {"en", "Other"}}, 400, "「Other」已經有了", "en");
  refused({{"zh", "  "}}, 400, "類型名稱不能是空的", "en");
  // Thirty characters go in and 24 are kept, two full runs of ten plus four. The cut counts
  // characters, not UTF-8 bytes, of which each of these takes three. The single text given for
  // aliases is stored as a list of one.
  const json cut = ok({{"zh", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"}, {"aliases", "合約"}});
  EXPECT_EQ(cut["type"]["zh"], "一二三四五六七八九十一二三四五六七八九十一二三四");
  EXPECT_EQ(cut["type"]["aliases"], json::array({"合約"}));
  refused({{"action", "rename"}, {"id", "dt:c2"}, {"zh", "法規"}}, 400, "「法規」已經有了");
  // Differs from the built-in Regulation only in case, so names are compared without regard to
  // case.
  refused({{"action", "update"}, {"id", "dt:c2"}, {"en", "REGULATION"}}, 400, "「REGULATION」已經有了", "en");

  // Bodies and actions the route does not take.
  refused_raw("", 400, "類型名稱不能是空的");
  refused_raw("{not json", 400, "類型名稱不能是空的");
  refused_raw("[1, 2]", 400, "類型名稱不能是空的");
  refused({{"action", "merge"}, {"id", "dt:c2"}}, 400,
          "action must be add / update / rename / remove / restore / delete", "en");
  refused({{"action", "merge"}}, 400, "action 必須是 add / update / rename / remove / restore / delete");
  // No name is given either, yet the answer is 404: the template is looked up before the name is
  // checked.
  refused({{"template", "invoice"}}, 404, "Template not found", "en");
  refused({{"template", "客戶合約"}}, 404, "找不到這個範本");
  // A valid name is sent along, so the unknown id is the only thing left to refuse.
  for (const char* action : {"update", "rename", "remove", "restore"})
    refused({{"action", action}, {"id", "dt:c77"}, {"zh", "某類"}}, 404, "Type not found", "en");
}

TEST_F(DocTypesServer, UpdatesRetireRestoreAndDelete) {
  start();
  // Settings from the English and the Chinese screens go to their own half.
  ok({{"action", "update"}, {"id", "dt:1"}, {"fields", json::array({"Author", "Year"})}}, "en");
  EXPECT_EQ(record("dt:1")["profile"]["en"]["fields"], json::array({"Author", "Year"}));
  ok({{"action", "update"}, {"id", "dt:1"}, {"fields", json::array({"作者"})}}, "zh");
  EXPECT_EQ(record("dt:1")["profile"]["zh"]["fields"], json::array({"作者"}));
  EXPECT_EQ(record("dt:1")["profile"]["en"]["fields"], json::array({"Author", "Year"}));
  // Pairs of the value sent and the value stored. Number text is converted, "0" and "x" leave no
  // min_points at all, and 99 is capped at 40.
  const std::vector<std::pair<json, json>> points = {{"12", 12}, {"0", nullptr}, {"x", nullptr}, {99, 40}};
  for (const auto& [given, stored] : points) {
    // The name contains the compact JSON of the value, so the text "12" gives 點數"12" with its
    // quotes while the number 99 gives 點數99. The page written further down must repeat that quoted
    // name exactly. These four adds use up dt:c1 to dt:c4.
    const std::string id = ok({{"zh", "點數" + core::dump_compact(given)}})["type"]["id"];
    ok({{"action", "update"}, {"id", id}, {"min_points", given}});
    if (stored.is_null()) {
      EXPECT_FALSE(record(id).contains("min_points")) << given;
    } else {
      EXPECT_EQ(record(id)["min_points"], stored) << given;
    }
  }
  // An empty guidance from the English screens empties the English half only.
  const json before = record("dt:3")["guidance"];
  ok({{"action", "update"}, {"id", "dt:3"}, {"guidance", ""}}, "en");
  EXPECT_EQ(record("dt:3")["guidance"]["en"], "");
  EXPECT_EQ(record("dt:3")["guidance"]["zh"], before["zh"]);

  // Retire twice, restore twice.
  ok({{"action", "remove"}, {"id", "dt:c1"}});
  // Retiring an already retired type is answered like an unknown id, although its record is still
  // in the file and can be restored.
  refused({{"action", "remove"}, {"id", "dt:c1"}}, 404, "Type not found", "en");
  EXPECT_NE(server_->log().find("  [doc-types] remove:dt:c1"), std::string::npos);
  ok({{"action", "restore"}, {"id", "dt:c1"}});
  refused({{"action", "restore"}, {"id", "dt:c1"}}, 404, "找不到這個類型");

  // Delete: built-in types never; a type on a page not while it is there.
  refused({{"action", "delete"}, {"id", "dt:1"}}, 400, "Built-in types cannot be deleted - turn them off instead.",
          "en");
  refused({{"action", "delete"}, {"id", "dt:4"}}, 400, "內建的類型不能刪除,請改用停用。");
  // The page names its type by the display name, not the id. It is written while the server runs,
  // so the delete below has to notice pages that appeared after start-up.
  write_file(wiki() / "summaries" / "a.md", "---\ntype: summary\ndoc_type: 點數\"12\"\n---\n\n# A\n");
  std::string used;
  const json d = doc();
  for (const auto& r : d["types"])
    if (r["zh"] == "點數\"12\"") used = r["id"];
  // The message is compared below together with the counts; the call still proves that the file
  // was left alone.
  const json busy = refused({{"action", "delete"}, {"id", used}}, 409, "");
  EXPECT_EQ(busy["documents"], 1);
  EXPECT_EQ(busy["accounts"], json::array());
  EXPECT_EQ(busy["error"],
            "這個類型還有 1 份文件、0 個帳號授權中,不能刪除。請改用停用 —— 停用之後選單不再出現它,既有文件與授權都不受影響。");
  const json custom = core::parse_json(get("/api/doc-types/custom").body);
  // in_use maps a type's id to its number of documents, and types without any are left out.
  EXPECT_EQ(custom["in_use"], (json{{used, 1}}));
  refused({{"action", "delete"}, {"id", "dt:cx"}}, 404, "找不到這個類型");
}

TEST_F(DocTypesServer, TemplatesAndTheLimit) {
  start();
  // The template id is trimmed, and an empty name falls back to the template's own.
  const json made = ok({{"template", " meeting "}, {"zh", ""}}, "en")["type"];
  EXPECT_EQ(made["zh"], "會議記錄");
  EXPECT_EQ(made["en"], "Meeting minutes");
  EXPECT_EQ(made["profile"]["zh"]["sections"].size(), 5u);
  EXPECT_EQ(made["profile"]["en"]["fields"][0], "Meeting name");
  EXPECT_FALSE(core::get_string(made["guidance"], "zh").empty());
  EXPECT_FALSE(core::get_string(made["guidance"], "en").empty());
  EXPECT_EQ(made["guidance"]["triggers"].size(), 20u);
  refused({{"template", "meeting"}}, 400, "「會議記錄」已經有了");
  // A template can be used again under new names; it was only the name clash that refused it
  // above. This type becomes dt:c2.
  EXPECT_EQ(ok({{"template", "meeting"}, {"zh", "週會記錄"}, {"en", "Weekly minutes"}})["type"]["zh"], "週會記錄");

  // Fill to 40 active types; a retired one still comes back by name, and restores work.
  ok({{"action", "remove"}, {"id", "dt:c1"}});
  ok({{"zh", "待停用"}});
  ok({{"action", "remove"}, {"id", "dt:c3"}});
  // Six types are active here: the five seeded ones and dt:c2, since dt:c1 and dt:c3 are retired.
  // Adding for n from 6 to 39 makes 34 more, so exactly 40 are active and the next new name is
  // refused.
  for (size_t n = 6; n < 40; ++n) ok({{"zh", "填滿" + std::to_string(n)}});
  refused({{"zh", "第四十一"}}, 400, "自訂類型最多 40 個");
  // Adding a name that belongs to a retired type revives that record under its old id, even when
  // the list is full. The match ignores case.
  EXPECT_EQ(ok({{"zh", "meeting MINUTES"}, {"en", "meeting minutes"}})["type"]["id"], "dt:c1");
  EXPECT_TRUE(ok({{"action", "restore"}, {"id", "dt:c3"}})["type"].is_null());

  const json custom = core::parse_json(get("/api/doc-types/custom", "en").body);
  EXPECT_EQ(custom["max"], 40);
  // By now this is 42 records, 5 seeded and 37 custom, all active: the limit stops new types but
  // not returning ones, so the list can be longer than max.
  EXPECT_EQ(custom["types"].size(), doc()["types"].size());
  EXPECT_EQ(custom["templates"].size(), 6u);
  EXPECT_EQ(custom["templates"][4]["name"], "Training material");
  // kb-server's departments and titles come from the account subsystem's store, retired
  // ones included.
  ASSERT_EQ(custom["departments"].size(), 13u);
  EXPECT_EQ(custom["departments"][0]["id"], "dept:legal");
  ASSERT_EQ(custom["titles"].size(), 11u);
  EXPECT_EQ(custom["titles"][10]["id"], "title:gm");
}

TEST_F(DocTypesServer, TypeMenuAndSkills) {
  start();
  ok({{"zh", "客戶合約"}, {"en", "Customer contract"}});
  ok({{"action", "remove"}, {"id", "dt:2"}});
  const json en = core::parse_json(get("/api/doc-types", "en").body);
  // The retired dt:2 is gone from the menu, and Other comes last, after the custom type.
  EXPECT_EQ(en["types"], json::array({"Product spec", "Research paper", "Financial report", "Regulation",
                                      "Customer contract", "Other"}));
  // Labels still hold the retired type, so documents that carry its name can be shown and traced
  // to its id.
  EXPECT_EQ(en["labels"]["計劃書"], (json{{"zh", "計劃書"}, {"en", "Project plan"}, {"id", "dt:2"}}));
  EXPECT_EQ(en["labels"]["客戶合約"]["id"], "dt:c1");
  const json zh = core::parse_json(get("/api/doc-types").body);
  EXPECT_EQ(zh["types"][4], "客戶合約");

  EXPECT_EQ(get("/api/skills?kind=report", "en").status, 400);
  EXPECT_EQ(core::parse_json(get("/api/skills?kind=report").body)["error"], "kind 必須是 chat 或 ingest_types");
  // A missing or empty kind is accepted; only an unknown value is refused.
  for (const char* q : {"/api/skills", "/api/skills?kind=", "/api/skills?kind=ingest_types"}) {
    const HttpReply r = get(q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_TRUE(core::parse_json(r.body)["skills"].is_array()) << q;
  }
}

TEST_F(DocTypesServer, AnUnreadableFileSurvivesStartUpAndEveryRoute) {
  // Cut off in the middle of the list. It is written before the first start, so seeding meets an
  // existing file it must not replace.
  const std::string broken = "{\"types\": [{\"id\": \"dt:c1\", \"zh\": \"合約\"},";
  write_file(store(), broken);
  start();
  EXPECT_EQ(bytes(), broken);
  const json menu = core::parse_json(get("/api/doc-types", "en").body);
  // The menu falls back to the built-in names, so it stays usable while the admin list below is
  // empty.
  EXPECT_EQ(menu["types"], json::array({"Product spec", "Research paper", "Project plan", "Financial report",
                                        "Regulation", "Other"}));
  // The admin list shows what the file holds as loaded (nothing) and why, without the
  // configuration folder's path.
  for (const char* lang : {"zh", "en"}) {
    const json custom = core::parse_json(get("/api/doc-types/custom", lang).body);
    EXPECT_EQ(custom["types"], json::array()) << lang;
    const std::string why = custom.value("store_error", "");
    EXPECT_TRUE(why.starts_with(std::string(lang) == "en" ? "doc_types.json cannot be read: "
                                                          : "doc_types.json 無法讀取,"))
        << why;
    EXPECT_NE(why.find("not valid JSON"), std::string::npos) << why;
    EXPECT_EQ(why.find((tmp_ / "config").string()), std::string::npos) << why;
    EXPECT_EQ(custom["max"], 40);
  }
  const std::vector<json> changes = {{{"zh", "新類型"}},
                                     {{"template", "sop"}},
                                     {{"action", "update"}, {"id", "dt:1"}, {"zh", "論文"}},
                                     {{"action", "rename"}, {"id", "dt:1"}, {"zh", "論文"}},
                                     {{"action", "remove"}, {"id", "dt:1"}},
                                     {{"action", "restore"}, {"id", "dt:1"}},
                                     {{"action", "delete"}, {"id", "dt:c1"}}};
  for (const auto& body : changes) {
    // The full message is not compared, only that it names the file. The unchanged bytes matter
    // most here: saving after a failed load would wipe out what an administrator could still
    // repair by hand.
    const json answer = refused(body, 500, "", "en");
    EXPECT_NE(answer.value("error", "").find("doc_types.json"), std::string::npos) << answer;
  }
  // Still a 400 and not a 500, so a built-in id is refused before the file's state matters.
  refused({{"action", "delete"}, {"id", "dt:1"}}, 400, "內建的類型不能刪除,請改用停用。");
  server_->stop();
  start();
  EXPECT_EQ(bytes(), broken);
}

TEST_F(DocTypesServer, TwentyConcurrentAddsGetTwentyIds) {
  start();
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own element and no lock is needed; i is
  // captured by value because the loop goes on changing it.
  std::vector<int> status(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { status[i] = post({{"zh", "並行類型" + std::to_string(i)}}).status; });
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  std::set<std::string> ids;
  const json d = doc();
  for (const auto& r : d["types"]) ids.insert(r["id"]);
  // Five seeded ids plus twenty new ones. Had two adds received the same id, or one overwritten
  // the other's save, the set would be smaller.
  EXPECT_EQ(ids.size(), 25u);
  EXPECT_TRUE(ids.count("dt:c20"));
  EXPECT_EQ(doc()["next_id"], 20);
}

TEST_F(DocTypesServer, ARenameShowsInTheNextChatWithoutARestart) {
  FakeLlm fake(json{{"health", 200},
                    {"rules", json::array({{{"path", "/v1/chat/completions"},
                                            {"contains", json::array()},
                                            {"replies", json::array({{{"content", "好"}, {"pieces", 1}}})}}})}});
  // Filed under the built-in name of dt:4, which is the type renamed later.
  write_file(wiki() / "summaries" / "rules.md",
             "---\ntype: summary\nsource: rules.pdf\ndoc_type: 法規\n---\n\n# 機房安全規範\n\n機房的門禁與消防要求。\n");
  start({{"KB_PYTORCH_LLM_URL", fake.url()},
         {"KB_LLM_SERVER_URL", "http://127.0.0.1:" + std::to_string(free_port())},
         {"KB_CHAT_BACKEND", "pytorch"},
         {"KB_FULL_MAX_TOKENS", "1"}});
  auto system_prompt = [&] {
    const HttpReply r = server_->post("/api/chat", core::dump_compact(json{{"message", "機房規範是什麼"}, {"stream", false}}));
    EXPECT_EQ(r.status, 200) << r.body;
    // Takes the last recorded request, so the second call reads its own prompt and not the first
    // one's.
    const json calls = fake.requests_to("/v1/chat/completions");
    return calls.back()["body"]["messages"][0]["content"].get<std::string>();
  };
  const std::string first = system_prompt();
  EXPECT_NE(first.find("=== 知識庫目錄 ==="), std::string::npos);
  EXPECT_NE(first.find("## 法規(1)"), std::string::npos);
  ok({{"action", "rename"}, {"id", "dt:4"}, {"zh", "規章制度"}, {"en", "Rules"}});
  const std::string second = system_prompt();
  EXPECT_NE(second.find("## 規章制度(1)"), std::string::npos) << second;
  // The page has moved to the new heading and is not listed under both.
  EXPECT_EQ(second.find("## 法規(1)"), std::string::npos);
}

}  // namespace
}  // namespace kb::test
