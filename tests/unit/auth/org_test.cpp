// The department and title store over a temporary configuration folder: seeding, the
// watermark, add's checks in their order, rename, retire, purge, the migration of built-in
// entries, damaged entries and files, the menus and the normaliser.
#include <gtest/gtest.h>

#include <limits>

#include "auth/custom_org.h"
#include "auth/org.h"
#include "support.h"

namespace kb::auth {
namespace {

using test::read_file;
using test::write_file;

// A store over its own temporary folder, with no org.json until a test seeds or writes one. The
// helpers go straight to the disk: doc shows what was really saved, and put changes the file
// behind the store's back, so tests that use it also depend on the store reading the file again.
struct Fixture {
  test::TempDir tmp;
  // The lambda takes its copy of the path while the store is being built, so tmp must stay
  // declared above it; members are initialised in the order of declaration.
  CustomOrg store{[dir = tmp.path() / "config"] { return dir; }};
  fs::path file() const { return tmp.path() / "config" / "org.json"; }
  json doc() const { return json::parse(read_file(file())); }
  void put(const json& doc) { write_file(file(), doc.dump(2)); }
};

// Turns a refusal into its text so that cases can sit in a table. Other exception types pass
// through and fail the test, and the fixed text for success matches none of the expected messages.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<std::string> ids(const json& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e["id"]);
  return out;
}

// The same view of a built-in list, so that a menu and the list can be compared by id and order
// alone.
std::vector<std::string> ids(const std::vector<MenuEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// Gives the built-in entries in the JSON shape of a menu, which has no retired or builtin flags.
json builtin_menu(const std::vector<MenuEntry>& list) {
  json out = json::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

TEST(CustomOrg, SeedHoldsEveryBuiltInAndTheMenusEqualTheBuiltInLists) {
  Fixture f;
  EXPECT_EQ(departments(f.store), builtin_menu(DEPARTMENTS));  // no file yet
  // True means that a file was written; the second call finds one and leaves it alone.
  ASSERT_TRUE(f.store.ensure_seed());
  EXPECT_FALSE(f.store.ensure_seed());
  const json doc = f.doc();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // A fresh seed holds no watermark keys; the first customer entry of a kind adds its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"_readme", "departments", "titles"}));
  EXPECT_EQ(doc["_readme"].size(), 10u);
  EXPECT_EQ(doc["departments"].size(), 13u);
  EXPECT_EQ(doc["titles"].size(), 11u);
  EXPECT_EQ(doc["departments"][4], (json{{"id", "dept:rd"}, {"zh", "研發部"}, {"en", "R&D"}, {"retired", false},
                                         {"builtin", true}}));
  EXPECT_EQ(departments(f.store), builtin_menu(DEPARTMENTS));
  EXPECT_EQ(titles(f.store), builtin_menu(TITLES));
  // The seed already has the built-ins, so there is nothing to add and the count is 0.
  EXPECT_EQ(f.store.migrate_builtins(), 0);
  EXPECT_EQ(read_file(f.file()).back(), '}');
}

TEST(CustomOrg, CustomerNumbersComeFromAWatermarkThatOnlyGrows) {
  Fixture f;
  f.store.ensure_seed();
  EXPECT_EQ(f.store.add("dept", "新事業部").id, "dept:c1");
  EXPECT_TRUE(f.store.purge("dept", "dept:c1"));
  // Number 1 is free again after the purge but is not given out, so a value saved elsewhere as
  // dept:c1 cannot come to mean another department.
  EXPECT_EQ(f.store.add("dept", "另一部").id, "dept:c2");
  // Despite its name the key holds the last number given, not the next: after c2 it is 2, and the
  // following add gives 3.
  EXPECT_EQ(f.doc()["next_departments"], 2);
  EXPECT_FALSE(f.doc().contains("next_titles"));
  EXPECT_TRUE(f.store.purge("dept", "dept:c2"));
  EXPECT_EQ(f.doc()["next_departments"], 2);
  EXPECT_EQ(f.store.add("dept", "第三部").id, "dept:c3");
  // A number in the file above the watermark (an entry added by hand) still counts.
  json doc = f.doc();
  // The watermark stands at 3 here, while the entry by hand uses 9. The next number is one above
  // the larger of the two, so 10, and being retired does not take the entry out of that
  // comparison.
  doc["departments"].push_back({{"id", "dept:c9"}, {"zh", "手加"}, {"en", ""}, {"retired", true}});
  f.put(doc);
  EXPECT_EQ(f.store.add("dept", "第四部").id, "dept:c10");
  // Titles count on their own, so the ten department numbers leave them at 1.
  EXPECT_EQ(f.store.add("title", "顧問").id, "title:c1");
}

// The stored value may be any JSON: a fraction is cut (1.5 reads as 1), text and negative numbers
// read as 0, and huge numbers stop at the int64_t maximum. The last number that can be given has
// fifteen nines; past it add refuses. The check must come before adding one, since the maximum
// plus one would overflow.
TEST(CustomOrg, AStoredWatermarkIsAWholeNumberAndNumbersRunOutCleanly) {
  const struct {
    json stored;
    long long watermark;
    const char* next;  // the id add gives, or nothing when it refuses
  } cases[] = {
      {json(4), 4, "dept:c5"},
      {json(1.5), 1, "dept:c2"},
      {json("12"), 0, "dept:c1"},
      {json(-1e300), 0, "dept:c1"},
      {json(999999999999998), 999999999999998, "dept:c999999999999999"},
      {json(999999999999999), 999999999999999, nullptr},
      {json(1e300), std::numeric_limits<int64_t>::max(), nullptr},
      {json(18446744073709551616.0), std::numeric_limits<int64_t>::max(), nullptr},
      {json(UINT64_MAX), std::numeric_limits<int64_t>::max(), nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put({{"departments", json::array()}, {"titles", json::array()}, {"next_departments", c.stored}});
    EXPECT_EQ(f.store.watermark("dept"), c.watermark) << c.stored.dump();
    if (c.next) {
      EXPECT_EQ(f.store.add("dept", "新事業部").id, c.next) << c.stored.dump();
    } else {
      EXPECT_EQ(error_of([&] { f.store.add("dept", "新事業部"); }), "已無可用的編號") << c.stored.dump();
      // A refused add leaves the list as it was, with no half-made entry.
      EXPECT_EQ(f.doc()["departments"], json::array()) << c.stored.dump();
    }
  }
}

TEST(CustomOrg, AddChecksInTheirOrder) {
  Fixture f;
  f.store.ensure_seed();
  // Retired up front so that the revival further down has an entry to find; the refusals in the
  // table concern active names.
  ASSERT_TRUE(f.store.retire("dept", "dept:qa"));
  const struct {
    std::function<void()> op;
    std::string text;
  } cases[] = {
      {[&] { f.store.add("team", "甲"); }, "kind 必須是 dept 或 title"},
      {[&] { f.store.add("team", ""); }, "kind 必須是 dept 或 title"},
      {[&] { f.store.add("dept", "  ", "Name"); }, "名稱不能是空的"},
      {[&] { f.store.add("dept", "法務部", "Law"); }, "「法務部」已經有了"},
      {[&] { f.store.add("dept", "法律", "LEGAL"); }, "「LEGAL」已經有了"},
      {[&] { f.store.add("dept", "legal", "Finance"); }, "「legal」已經有了"},
      {[&] { f.store.add("dept", "Sales", "Legal"); }, "「Sales」已經有了"},
  };
  // A wrong kind is reported even when the name is empty too, and an empty name comes before any
  // comparison. A new name is held against both languages of the active entries without regard to
  // case, so "legal" given as the Chinese name meets the English "Legal". Where both names are
  // taken, as with "Sales" and "Legal", the message quotes the Chinese one.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.op), c.text);
  // The Chinese name of a retired entry revives it with its id, its flag and new names.
  const OrgItem revived = f.store.add("dept", "品保部", "QA");
  EXPECT_EQ(revived.id, "dept:qa");
  EXPECT_TRUE(revived.builtin);
  EXPECT_FALSE(revived.retired);
  EXPECT_EQ(revived.en, "QA");
  // Names are cut to 24 characters; an empty English name is the Chinese one.
  const OrgItem longer = f.store.add("title", std::string(30, 'x'));
  EXPECT_EQ(longer.zh, std::string(24, 'x'));
  EXPECT_EQ(longer.en, std::string(24, 'x'));
}

TEST(CustomOrg, SixtyActiveEntriesAreTheLimitButRevivalStillWorks) {
  Fixture f;
  f.store.ensure_seed();
  // The 11 built-in titles and these 49 make exactly 60, so the next add is the first one over.
  for (int i = 0; i < 49; ++i) f.store.add("title", "職稱" + std::to_string(i));
  EXPECT_EQ(f.store.active("title").size(), 60u);
  EXPECT_EQ(error_of([&] { f.store.add("title", "第六十一"); }), "最多 60 個");
  ASSERT_TRUE(f.store.retire("title", "title:c3"));
  ASSERT_TRUE(f.store.retire("title", "title:gm"));
  f.store.add("title", "新的");  // 58 active: room for two
  f.store.add("title", "新的二");
  EXPECT_EQ(error_of([&] { f.store.add("title", "再一個"); }), "最多 60 個");
  // "職稱2" was the third title added, counting from 0, hence c3. The search for a retired namesake
  // has to come before the check of the limit, or this call would be refused as well.
  EXPECT_EQ(f.store.add("title", "職稱2").id, "title:c3");  // 61st active by revival
  EXPECT_EQ(f.store.active("title").size(), 61u);
}

TEST(CustomOrg, RenameRetireAndPurge) {
  Fixture f;
  f.store.ensure_seed();
  // Only an empty name is an error in a rename; an unknown id, or one asked for under the other
  // kind, gives back nothing.
  EXPECT_EQ(error_of([&] { f.store.rename("dept", "dept:legal", " "); }), "名稱不能是空的");
  EXPECT_FALSE(f.store.rename("dept", "dept:nope", "甲"));
  EXPECT_FALSE(f.store.rename("title", "dept:legal", "甲"));
  // Names are not checked against other entries.
  const auto renamed = f.store.rename("dept", "dept:legal", "法律事務部", "Finance");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->zh, "法律事務部");
  EXPECT_TRUE(renamed->builtin);
  EXPECT_EQ(departments(f.store)[0], (json{{"id", "dept:legal"}, {"zh", "法律事務部"}, {"en", "Finance"}}));
  // The name from the built-in list still leads to the id after the rename, so text typed or saved
  // under the old name keeps its meaning, while the label shows the new one.
  EXPECT_EQ(normalize(f.store, "法務部"), "dept:legal");
  EXPECT_EQ(label(f.store, "dept:legal"), "法律事務部");

  EXPECT_FALSE(f.store.retire("dept", "dept:nope"));
  EXPECT_TRUE(f.store.retire("dept", "dept:exec"));
  EXPECT_EQ(ids(departments(f.store)).size(), 12u);
  // The third argument set to false undoes a retirement, and the entry returns to the menu.
  EXPECT_TRUE(f.store.retire("dept", "dept:exec", false));
  EXPECT_EQ(ids(departments(f.store)).size(), 13u);

  const OrgItem custom = f.store.add("dept", "新部");
  // In turn: a built-in entry, an id whose part after the c is not a number, a number that does
  // not exist, a customer id under the wrong kind, and an unknown kind.
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"dept", "dept:legal"}, {"dept", "dept:cx"}, {"dept", "dept:c99"}, {"title", custom.id}, {"x", custom.id}})
    EXPECT_FALSE(f.store.purge(kind, id)) << kind << " " << id;
  EXPECT_TRUE(f.store.purge("dept", custom.id));
  EXPECT_EQ(f.store.load("dept").size(), 13u);
}

TEST(CustomOrg, MenusFallBackAndPutMissingBuiltInsFirst) {
  Fixture f;
  // One active customer entry, one retired built-in and no titles key: the other twelve
  // departments are missing from the file but must still show in the menu.
  f.put(json{{"departments", json::array({{{"id", "dept:c1"}, {"zh", "甲部"}, {"en", "A"}, {"retired", false}},
                                          {{"id", "dept:qa"}, {"zh", "品管"}, {"en", "QC"}, {"retired", true}}})}});
  std::vector<std::string> expected;
  for (const auto& e : DEPARTMENTS)
    if (e.id != "dept:qa") expected.push_back(e.id);
  expected.push_back("dept:c1");
  EXPECT_EQ(ids(departments(f.store)), expected);
  // Every entry retired: the whole built-in list.
  ASSERT_TRUE(f.store.retire("dept", "dept:c1"));
  // With nothing active in the file the menu is the full built-in list, so dept:qa shows again
  // although it is marked retired.
  EXPECT_EQ(ids(departments(f.store)), ids(DEPARTMENTS));
  // The migration puts the missing built-ins in front and keeps what was changed.
  EXPECT_EQ(f.store.migrate_builtins(), 12 + 11);
  const auto all = f.store.load("dept");
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[0].id, "dept:legal");
  EXPECT_EQ(all[12].id, "dept:c1");
  EXPECT_EQ(all[13].id, "dept:qa");
  EXPECT_EQ(all[13].zh, "品管");
  EXPECT_TRUE(all[13].retired);
  EXPECT_EQ(f.store.migrate_builtins(), 0);
}

TEST(CustomOrg, DamagedEntriesAreSkippedOneByOne) {
  Fixture f;
  f.put(json{{"titles", json::array({"text",
                                     {{"id", " title:ok "}, {"zh", " 名 "}, {"en", ""}, {"retired", 1}, {"builtin", 1}},
                                     {{"id", "title:"}, {"zh", "空"}},
                                     {{"id", "dept:x"}, {"zh", "錯類"}},
                                     {{"id", "title:a b"}, {"zh", "空白"}},
                                     {{"id", "title:ok"}, {"zh", "重複"}},
                                     {{"id", "title:z"}, {"zh", ""}},
                                     {{"id", "title:職-稱_2"}, {"zh", std::string(30, 'y')}, {"en", "  E  "}}})}});
  // Two of the eight entries remain. Ids and names are trimmed before they are checked, so the
  // second "title:ok" is a duplicate and the first one wins. The others fall for being plain text,
  // an id with nothing after the colon, the wrong kind, a space inside the id, or an empty name.
  // Chinese characters, hyphens and underscores are allowed in an id.
  const auto items = f.store.load("title");
  ASSERT_EQ(items.size(), 2u);
  // An empty English name takes the Chinese one, and a retired value of 1 reads as true, while a
  // builtin value of 1 leaves no flag behind.
  EXPECT_EQ(items[0].to_json(), (json{{"id", "title:ok"}, {"zh", "名"}, {"en", "名"}, {"retired", true}}));
  EXPECT_EQ(items[1].id, "title:職-稱_2");
  EXPECT_EQ(items[1].zh, std::string(24, 'y'));
  EXPECT_EQ(items[1].en, "E");
  EXPECT_TRUE(f.store.load("other").empty());
}

// The four texts are broken JSON, an array at the top, and an object or a string where a list
// belongs. In the last one the department list is sound, yet a change to departments is refused
// too: the file is judged as a whole, since a save writes all of it. Reading falls back to the
// built-in lists.
TEST(CustomOrg, AFileThatCannotBeUsedIsNeverWrittenOver) {
  for (const std::string& text : {std::string("{not json"), std::string("[1, 2]"),
                                  std::string(R"({"departments": {"id": "dept:legal"}})"),
                                  std::string(R"({"titles": "x", "departments": []})")}) {
    Fixture f;
    write_file(f.file(), text);
    EXPECT_TRUE(f.store.load("dept").empty());
    EXPECT_EQ(departments(f.store), builtin_menu(DEPARTMENTS));
    EXPECT_EQ(titles(f.store), builtin_menu(TITLES));
    EXPECT_FALSE(f.store.ensure_seed());
    EXPECT_THROW(f.store.migrate_builtins(), StoreUnreadable);
    const std::string refused = error_of([&] { f.store.add("dept", "新部"); });
    EXPECT_NE(refused.find("org.json"), std::string::npos) << refused;
    EXPECT_NE(refused.find("不予寫入"), std::string::npos) << refused;
    EXPECT_THROW(f.store.retire("dept", "dept:legal"), StoreUnreadable) << text;
    // Compared after the seed, the migration, the add and the retirement have all been tried, so
    // one check covers the four ways of writing.
    EXPECT_EQ(read_file(f.file()), text);
    EXPECT_EQ(normalize(f.store, "Legal"), "dept:legal");
  }
}

TEST(CustomOrg, OtherKeysOfTheFileAreKept) {
  Fixture f;
  f.put(json{{"note", "mine"}, {"titles", json::array()}, {"next_titles", 7}});
  // The stored 7 counts although the list is empty, so the new title is number 8.
  EXPECT_EQ(f.store.add("title", "顧問").id, "title:c8");
  const json doc = f.doc();
  EXPECT_EQ(doc["note"], "mine");
  EXPECT_EQ(doc["next_titles"], 8);
  EXPECT_EQ(doc["_readme"].size(), 10u);
  // The add fills in the missing readme but leaves the empty list empty; putting in built-in
  // entries is left to the migration.
  EXPECT_EQ(doc["departments"], json::array());
}

TEST(OrgValues, NormalizeAndLabel) {
  Fixture f;
  f.store.ensure_seed();
  f.store.add("dept", "雲端部", "Cloud Ops");
  // A retired entry leaves the menu but must still resolve by name and show its label, because
  // values saved earlier may hold its id.
  f.store.retire("dept", "dept:c1");
  const struct {
    std::string text, id;
  } normal[] = {
      {"法務部", "dept:legal"}, {"Legal", "dept:legal"}, {" legal ", "dept:legal"}, {"LEGAL", "dept:legal"},
      {"dept:legal", "dept:legal"}, {"r&d", "dept:rd"}, {"總經理", "title:gm"}, {"cloud ops", "dept:c1"},
      {"  自由文字  ", "自由文字"}, {"", ""}, {"   ", ""},
  };
  // Names match in either language without regard to case or outer spaces, and an id stands for
  // itself. Text that matches nothing is kept as typed apart from the trimming, and blank text
  // becomes empty.
  for (const auto& c : normal) EXPECT_EQ(normalize(f.store, c.text), c.id) << c.text;
  const struct {
    std::string value, lang, shown;
  } labels[] = {
      {"dept:rd", "en", "R&D"}, {"dept:rd", "EN-us", "R&D"}, {"dept:rd", "zh", "研發部"}, {"dept:rd", "", "研發部"},
      {"dept:c1", "en", "Cloud Ops"}, {"自由文字 ", "en", "自由文字 "}, {" ", "en", ""},
  };
  // A language that begins with "en" in either case picks the English name, and an empty one gives
  // the Chinese. Free text comes back untouched, trailing space included, unless it is blank.
  for (const auto& c : labels) EXPECT_EQ(label(f.store, c.value, c.lang), c.shown) << c.value << " " << c.lang;
}

}  // namespace
}  // namespace kb::auth
