// Departments and job titles through a real kb-server: the seeded org.json byte for byte,
// the menus of the account views, POST /api/org/custom's answers in both UI languages,
// and an org.json that cannot be read, which start-up and changes leave as it is.
#include <gtest/gtest.h>

#include "auth_client.h"
#include "core/text.h"
#include "support.h"

namespace kb::test {
namespace {

// Each row is id, Chinese name, English name, in the order the server must keep, since the lists
// are compared as arrays. The tests also count on the sizes, 13 departments here and 11 titles
// below: one added department makes 14, and 49 added titles make 60.
const std::vector<std::vector<std::string>> kDepartments = {
    {"dept:legal", "法務部", "Legal"},          {"dept:finance", "財務部", "Finance"},
    {"dept:sales", "業務部", "Sales"},          {"dept:marketing", "行銷部", "Marketing"},
    {"dept:rd", "研發部", "R&D"},               {"dept:product", "產品部", "Product"},
    {"dept:manufact", "製造部", "Manufacturing"}, {"dept:qa", "品保部", "Quality assurance"},
    {"dept:purchase", "採購部", "Procurement"}, {"dept:it", "資訊部", "IT"},
    {"dept:hr", "人資部", "Human resources"},   {"dept:service", "客服部", "Customer service"},
    {"dept:exec", "管理階層", "Executive"},
};
const std::vector<std::vector<std::string>> kTitles = {
    {"title:specialist", "專員", "Specialist"},
    {"title:engineer", "工程師", "Engineer"},
    {"title:senior_eng", "資深工程師", "Senior engineer"},
    {"title:lead", "組長", "Team lead"},
    {"title:supervisor", "主任", "Supervisor"},
    {"title:manager", "經理", "Manager"},
    {"title:senior_mgr", "資深經理", "Senior manager"},
    {"title:avp", "協理", "Assistant vice president"},
    {"title:director", "總監", "Director"},
    {"title:vp", "副總經理", "Vice president"},
    {"title:gm", "總經理", "General manager"},
};

// The form the menus use: id and names only, without the "retired" and "builtin" marks.
json menu_of(const std::vector<std::vector<std::string>>& rows) {
  json out = json::array();
  for (const auto& r : rows) out.push_back({{"id", r[0]}, {"zh", r[1]}, {"en", r[2]}});
  return out;
}

// The stored form, also used by all_departments and all_titles. The order of the keys matters,
// because one test compares the serialized text.
json seeded_list(const std::vector<std::vector<std::string>>& rows) {
  json out = json::array();
  for (const auto& r : rows)
    out.push_back({{"id", r[0]}, {"zh", r[1]}, {"en", r[2]}, {"retired", false}, {"builtin", true}});
  return out;
}

// Wraps a server signed in as administrator. post sends a change in a chosen UI language and
// returns the raw answer, which suits refusals; ok expects 200 and returns the parsed body. A
// wrong status there is recorded, but the test goes on.
struct Org {
  SignedInServer s;
  explicit Org(KbServerOptions o = {}) : s(std::move(o)) {}
  HttpReply post(const json& body, const std::string& lang = "zh-TW") const {
    return s.post("/api/org/custom", body.dump(), "application/json", {{"X-KB-Lang", lang}});
  }
  json ok(const json& body) const {
    const HttpReply r = post(body);
    EXPECT_EQ(r.status, 200) << body.dump() << " -> " << r.body;
    return body_json(r);
  }
  fs::path file() const { return s.config_dir() / "org.json"; }
};

TEST(OrgRoutes, AFreshFileHoldsEveryBuiltInEntryAndTheMenusEqualTheBuiltInLists) {
  Org o;
  const std::string text = read_file(o.file());
  // The explanatory text and the first entry are pinned byte for byte here, because the full
  // comparison below takes "_readme" from the file itself and could not notice a change in it.
  const std::string expected = std::string("{\n  \"_readme\": [\n") +
      "    \"這個檔管『部門』與『職稱』。系統內建一組通用值,這裡放客戶自己加的。\",\n"
      "    \"正常情況請用後台的 UI 改,不要手改。\",\n"
      "    \"\",\n"
      "    \"每一筆:\",\n"
      "    \"  id        建立時配的,永不重用。**不要手動改** —— 帳號存的就是它\",\n"
      "    \"  zh / en   顯示名稱(兩種介面語言各一)\",\n"
      "    \"  retired   true = 停用。選單不再出現,但既有帳號仍顯示得出正確名稱\",\n"
      "    \"\",\n"
      "    \"注意:部門與職稱**不決定權限**。誰看得到什麼資料是由帳號的\",\n"
      "    \"『可查閱項目』決定的(見 Config 資料夾的 doc_types.json 與後台的帳號設定)。\"\n"
      "  ],\n  \"departments\": [\n    {\n      \"id\": \"dept:legal\",\n      \"zh\": \"法務部\",\n"
      "      \"en\": \"Legal\",\n      \"retired\": false,\n      \"builtin\": true\n    },\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_TRUE(text.ends_with("\"builtin\": true\n    }\n  ]\n}")) << text.substr(text.size() - 40);
  EXPECT_EQ(text, core::dump_pretty(json{{"_readme", json::parse(text)["_readme"]},
                                         {"departments", seeded_list(kDepartments)},
                                         {"titles", seeded_list(kTitles)}},
                                    2));
  EXPECT_NE(o.s.log().find("  [config] 建立 org.json(部門與職稱,可在後台調整)"), std::string::npos) << o.s.log();
  const json users = body_json(o.s.get("/api/auth/users"));
  EXPECT_EQ(users["departments"], menu_of(kDepartments));
  EXPECT_EQ(users["titles"], menu_of(kTitles));
  const json me = body_json(o.s.get("/api/auth/me"));
  EXPECT_EQ(me["org"]["departments"], menu_of(kDepartments));
  EXPECT_EQ(me["org"]["titles"], menu_of(kTitles));
  // A second start finds everything in place and prints nothing about it.
  o.s.stop();
  // Same workspace and configuration folder, so the second server meets the file the first one
  // wrote.
  KbServerOptions again;
  again.workspace = o.s.ws();
  again.config_dir = o.s.config_dir();
  SignedInServer second(again);
  EXPECT_EQ(read_file(o.file()), text);
  EXPECT_EQ(second.log().find("[config]"), std::string::npos) << second.log();
}

TEST(OrgRoutes, AddDeleteAndTheWatermark) {
  Org o;
  // Without an "action" the request adds. The name is trimmed, and the answer's item has no
  // "builtin" key, unlike the seeded entries.
  const json added = o.ok({{"kind", "dept"}, {"zh", " 新事業部 "}, {"en", "New business"}});
  EXPECT_EQ(added["item"], (json{{"id", "dept:c1"}, {"zh", "新事業部"}, {"en", "New business"}, {"retired", false}}));
  std::vector<std::string> keys;
  for (auto it = added.begin(); it != added.end(); ++it) keys.push_back(it.key());
  // The keys are compared in order, which works because json keeps the order of insertion; a
  // sorted object would start with "all_departments".
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "item", "departments", "titles", "all_departments", "all_titles"}));
  EXPECT_EQ(added["departments"].size(), 14u);
  EXPECT_EQ(added["departments"][13], (json{{"id", "dept:c1"}, {"zh", "新事業部"}, {"en", "New business"}}));
  EXPECT_EQ(added["all_departments"].size(), 14u);
  EXPECT_EQ(added["all_titles"], seeded_list(kTitles));
  EXPECT_NE(o.s.log().find("  [org] dept add dept:c1"), std::string::npos);

  const json deleted = o.ok({{"kind", "dept"}, {"action", "delete"}, {"id", "dept:c1"}});
  EXPECT_EQ(deleted["item"], nullptr);
  EXPECT_EQ(deleted["departments"], menu_of(kDepartments));
  EXPECT_NE(o.s.log().find("  [org] dept delete dept:c1"), std::string::npos);
  // The number of a deleted entry is not given out again: dept:c1 is gone, yet the next one is
  // dept:c2. Otherwise an id left over somewhere could come to mean another department.
  EXPECT_EQ(o.ok({{"kind", "dept"}, {"zh", "另一部"}})["item"]["id"], "dept:c2");
  // The counter holds the number last given out, not the next one: 2 after dept:c2.
  EXPECT_EQ(json::parse(read_file(o.file()))["next_departments"], 2);
}

TEST(OrgRoutes, RefusalsInBothLanguages) {
  Org o;
  // Retired first for two later steps: the restore with kind "title" that must not find it, and
  // the revival at the end.
  o.ok({{"kind", "dept"}, {"action", "retire"}, {"id", "dept:qa"}});
  // The first two cases show that a new name is compared with the existing ones ignoring case:
  // "legal" as a Chinese name collides with the built-in "Legal", and a new Chinese name does not
  // help when the English one is taken. Ids are looked up within the given kind, so dept:qa is not
  // found among the titles. Only some messages are translated; the others have the same text in
  // both columns.
  const struct {
    json body;
    int status;
    std::string zh, en;
  } cases[] = {
      {{{"kind", "dept"}, {"zh", "legal"}}, 400, "「legal」已經有了", "「legal」已經有了"},
      {{{"kind", "dept"}, {"zh", "法律"}, {"en", "LEGAL"}}, 400, "「LEGAL」已經有了", "「LEGAL」已經有了"},
      {{{"kind", "team"}, {"zh", "甲"}}, 400, "kind 必須是 dept 或 title", "kind 必須是 dept 或 title"},
      {{{"kind", "dept"}, {"zh", " "}}, 400, "名稱不能是空的", "名稱不能是空的"},
      {{{"kind", "dept"}, {"action", "rename"}, {"id", "dept:legal"}, {"zh", ""}}, 400, "名稱不能是空的",
       "名稱不能是空的"},
      {{{"kind", "dept"}, {"action", "rename"}, {"id", "dept:none"}, {"zh", "甲"}}, 404, "找不到", "Not found"},
      {{{"kind", "dept"}, {"action", "retire"}, {"id", "dept:none"}}, 404, "找不到", "Not found"},
      {{{"kind", "title"}, {"action", "restore"}, {"id", "dept:qa"}}, 404, "找不到", "Not found"},
      {{{"kind", "dept"}, {"action", "delete"}, {"id", "dept:c7"}}, 404, "找不到", "Not found"},
      {{{"kind", "dept"}, {"action", "delete"}, {"id", "dept:legal"}}, 400, "內建的項目不能刪除,請改用停用。",
       "Built-in entries cannot be deleted - turn them off instead."},
      {{{"kind", "dept"}, {"action", "drop"}, {"id", "dept:legal"}}, 400,
       "action 必須是 add / rename / retire / restore / delete",
       "action must be add / rename / retire / restore / delete"},
  };
  for (const auto& c : cases) {
    for (const auto& [lang, text] : {std::pair{"zh-TW", c.zh}, std::pair{"en", c.en}}) {
      const HttpReply r = o.post(c.body, lang);
      EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << lang;
      EXPECT_EQ(body_json(r), (json{{"error", text}})) << c.body.dump() << " " << lang;
    }
  }
  // A body that is not JSON counts as empty: an add without a kind.
  const HttpReply bad = o.s.post("/api/org/custom", "{oops", "application/json", {{"X-KB-Lang", "en"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_json(bad), (json{{"error", "kind 必須是 dept 或 title"}}));
  // The Chinese name of a retired entry revives it under its old id.
  const json revived = o.ok({{"kind", "dept"}, {"zh", "品保部"}, {"en", "QA"}});
  // The id and the "builtin" mark survive, while the English name is taken from the request:
  // "Quality assurance" becomes "QA".
  EXPECT_EQ(revived["item"],
            (json{{"id", "dept:qa"}, {"zh", "品保部"}, {"en", "QA"}, {"retired", false}, {"builtin", true}}));
}

TEST(OrgRoutes, AnEntryInUseIsRetiredNotDeleted) {
  Org o;
  const std::string id = o.ok({{"kind", "dept"}, {"zh", "雲端部"}, {"en", "Cloud"}})["item"]["id"];
  for (const char* name : {"amy", "bob"}) {
    // The department is given by its English name in another case, and the answer shows the id it
    // resolves to.
    const HttpReply r = o.s.post("/api/auth/users",
                                 json{{"username", name}, {"password", "pw-123456"}, {"department", "cloud"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_json(r)["user"]["department"], id);
  }
  for (const auto& [lang, text] :
       {std::pair{"zh", std::string("還有 2 個帳號設成這一項,不能刪除。請改用停用 —— 停用之後選單不再出現它,既有帳號仍然顯示得出正確名稱。")},
        std::pair{"en", std::string("2 account(s) are still set to this one, so it cannot be deleted. Turn it off instead - "
                                    "it disappears from the menu while existing accounts still show the right name.")}}) {
    // The refusal names the accounts that hold the entry, so both the count in the text and the
    // list must match the two created above.
    const HttpReply r = o.post({{"kind", "dept"}, {"action", "delete"}, {"id", id}}, lang);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_json(r), (json{{"error", text}, {"accounts", {"amy", "bob"}}}));
  }
  // A title with the same id text is another kind: nobody holds it as a title.
  EXPECT_EQ(o.post({{"kind", "title"}, {"action", "delete"}, {"id", id}}).status, 404);
  const json retired = o.ok({{"kind", "dept"}, {"action", "retire"}, {"id", id}});
  // Retiring takes the entry out of the menu but keeps it in all_departments, where it is marked
  // instead.
  EXPECT_EQ(retired["departments"], menu_of(kDepartments));
  EXPECT_EQ(retired["all_departments"].back()["retired"], true);
  const json restored = o.ok({{"kind", "dept"}, {"action", "restore"}, {"id", id}});
  EXPECT_EQ(restored["departments"].size(), 14u);
  EXPECT_NE(o.s.log().find("  [org] dept restore " + id), std::string::npos);
}

TEST(OrgRoutes, RenamingAndRetiringBuiltInEntries) {
  Org o;
  const json renamed = o.ok({{"kind", "dept"}, {"action", "rename"}, {"id", "dept:legal"}, {"zh", "法律事務部"}});
  // A rename without "en" uses the Chinese name for both languages, so the old "Legal" does not
  // stay beside a new name.
  EXPECT_EQ(renamed["item"], (json{{"id", "dept:legal"}, {"zh", "法律事務部"}, {"en", "法律事務部"}, {"retired", false},
                                   {"builtin", true}}));
  EXPECT_EQ(renamed["departments"][0], (json{{"id", "dept:legal"}, {"zh", "法律事務部"}, {"en", "法律事務部"}}));
  // The old name still finds the id.
  const HttpReply r = o.s.post("/api/auth/users",
                               json{{"username", "amy"}, {"password", "pw-123456"}, {"department", "法務部"}}.dump());
  EXPECT_EQ(body_json(r)["user"]["department"], "dept:legal");
  json last;
  for (const auto& d : kDepartments) last = o.ok({{"kind", "dept"}, {"action", "retire"}, {"id", d[0]}});
  // With every department retired, the menu falls back to the built-in list rather than being
  // empty. It is the original list: its first row is again 法務部, not the renamed 法律事務部.
  EXPECT_EQ(last["departments"], menu_of(kDepartments));
  EXPECT_EQ(body_json(o.s.get("/api/auth/users"))["departments"], menu_of(kDepartments));
}

TEST(OrgRoutes, SixtyActiveTitlesAreTheLimit) {
  Org o;
  // The 11 built-in titles and these 49 make 60, with ids title:c1 to title:c49.
  for (int i = 0; i < 49; ++i) o.ok({{"kind", "title"}, {"zh", "職稱" + std::to_string(i)}});
  // Retired entries do not count: turning title:c1 off leaves 59 active, so one more fits and
  // brings the total back to 60.
  o.ok({{"kind", "title"}, {"action", "retire"}, {"id", "title:c1"}});
  o.ok({{"kind", "title"}, {"zh", "再一個"}});
  for (const char* lang : {"zh", "en"}) {
    const HttpReply r = o.post({{"kind", "title"}, {"zh", "第六十一"}}, lang);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), (json{{"error", "最多 60 個"}}));
  }
  // The name of the retired title:c1 revives it under its old id, and the limit does not refuse
  // this although 60 are active.
  EXPECT_EQ(o.ok({{"kind", "title"}, {"zh", "職稱0"}})["item"]["id"], "title:c1");
}

TEST(OrgRoutes, AFileThatCannotBeReadIsLeftAsItIs) {
  TempDir tmp;
  const std::string broken = "{\"departments\": [ {\"id\": \"dept:c1\", ";
  write_file(tmp / "config" / "org.json", broken);
  KbServerOptions opts;
  opts.config_dir = tmp / "config";
  Org o(opts);
  EXPECT_EQ(read_file(o.file()), broken);
  // Start-up logs the failure and goes on, so the server still answers the requests below.
  EXPECT_NE(o.s.log().find("  [config] 補內建部門/職稱失敗:org.json 不是有效的 JSON"), std::string::npos) << o.s.log();
  for (const char* lang : {"zh", "en"}) {
    const HttpReply r = o.post({{"kind", "dept"}, {"zh", "新部"}}, lang);
    EXPECT_EQ(r.status, 400);
    const std::string error = body_json(r)["error"];
    EXPECT_TRUE(error.starts_with("org.json 不是有效的 JSON,為免覆蓋原檔不予寫入")) << error;
    EXPECT_EQ(o.post({{"kind", "dept"}, {"action", "retire"}, {"id", "dept:legal"}}, lang).status, 400);
  }
  EXPECT_EQ(read_file(o.file()), broken);
  // Reading is more lenient than writing: the menus use the built-in lists, and a department name
  // in a new account still resolves to its built-in id.
  EXPECT_EQ(body_json(o.s.get("/api/auth/users"))["departments"], menu_of(kDepartments));
  const HttpReply r = o.s.post("/api/auth/users",
                               json{{"username", "amy"}, {"password", "pw-123456"}, {"department", "Legal"}}.dump());
  EXPECT_EQ(body_json(r)["user"]["department"], "dept:legal");
}

}  // namespace
}  // namespace kb::test
