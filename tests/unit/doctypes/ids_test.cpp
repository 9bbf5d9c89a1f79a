/*
 * Checks how document type names become ids, labels and menus, and how a raw extraction answer is
 * brought to a fixed shape. Built-in types have the ids dt:0 to dt:4; a store file in the
 * configuration folder can rename, retire or extend them and can add customer types. Most tests
 * write that file first and then call the lookups, which must reflect it at once. Two kinds of
 * lookup are kept apart: normalize_doctype matches loosely and returns a display name, while
 * doctype_id wants an exact name and returns an id. The switch that turns normalising off needs a
 * fresh process, so this program starts itself again for that case.
 */
#include "doctypes/ids.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "doctypes/store.h"
#include "settings/config.h"
#include "support.h"

namespace kb::doctypes {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;
namespace fs = std::filesystem;

// A configuration folder of its own, with the store file the test writes.
class DocTypesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guards below are members, so their variables are already set when SetUp runs, and the
    // reload reads the settings under them.
    settings::reload();
  }
  void write_store(const std::string& text) { kb::test::write_file(dir_.path() / FILENAME, text); }

  // Must stay the first member: config_ takes its path while being built, and members are
  // destroyed in reverse, so the variable is let go before the folder.
  TempDir dir_;
  EnvGuard config_{"KB_CONFIG_DIR", dir_.path().string()};
  EnvGuard lang_{"KB_LANG", "zh"};
  EnvGuard norm_{"DOCTYPE_NORMALIZE", std::nullopt};
};

using Factory = DocTypesFixture;

TEST_F(Factory, NormalisesByExactAliasThenFirstContainedKey) {
  struct Case {
    const char* input;
    const char* lang;
    const char* want;
  };
  // An empty language means the configured one, zh in this fixture; "EN-us" and "zh-TW" count as
  // en and zh. Contained keys match inside words too: "inspection report" holds "spec" within
  // "inspection" and so becomes dt:0. Blank input and names that match nothing give the Other
  // label in the language asked for.
  const Case cases[] = {
      {"會議紀要", "", "其他"},
      {"問卷調查", "", "其他"},
      {"", "", "其他"},
      {"   ", "en", "Other"},
      {"產品規格書", "", "產品規格"},
      {"datasheet", "", "產品規格"},
      {"DataSheet", "", "產品規格"},
      {"Q1 財務報表", "", "財務報表"},
      {"專案計畫", "", "計劃書"},
      {"資安法規", "", "法規"},
      {"Product spec", "", "產品規格"},
      {"Product spec", "en", "Product spec"},
      {"財報", "en", "Financial report"},
      {"財報", "EN-us", "Financial report"},
      // "research" (dt:1) stands before "research report" (dt:3) in table order.
      {"Market research report", "", "研究論文"},
      {"inspection report", "", "產品規格"},
      {" 法規 ", "zh-TW", "法規"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_doctype(c.input, c.lang), c.want) << c.input << " / " << c.lang;
}

TEST_F(Factory, MenusListBuiltinsThenOther) {
  // doc_types() lists the real types alone; doc_type_options() adds Other as its last entry.
  EXPECT_EQ(doc_types(), (std::vector<std::string>{"產品規格", "研究論文", "計劃書", "財務報表", "法規"}));
  EXPECT_EQ(doc_type_options("en"), (std::vector<std::string>{"Product spec", "Research paper", "Project plan",
                                                              "Financial report", "Regulation", "Other"}));
  EXPECT_EQ(doc_type_other(), "其他");
  EXPECT_EQ(doc_type_other("en"), "Other");
  EXPECT_EQ(builtin_name(2, "en"), "Project plan");
  // The five built-in types have the indexes 0 to 4, so 5 is the first that names none.
  EXPECT_EQ(builtin_name(5), std::nullopt);
}

TEST_F(Factory, KbLangDecidesWithoutOverride) {
  EnvGuard en{"KB_LANG", "English"};
  // SetUp loaded the settings while KB_LANG was zh, so they are loaded again after the change. The
  // next test's SetUp reloads once more, and English does not carry over.
  settings::reload();
  EXPECT_EQ(type_lang(), "en");
  EXPECT_EQ(normalize_doctype("法規"), "Regulation");
  EXPECT_EQ(doc_type_options().back(), "Other");
  EXPECT_EQ(type_lang("zh"), "zh");
}

TEST_F(Factory, IdsAreExactTrimmedLookups) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Case counts here, unlike in normalize_doctype: "regulation" is no known name and comes back as
  // it is. An unknown name is returned trimmed, and blank input gives an empty id, not dt:other.
  const Case cases[] = {
      {" 法規 ", "dt:4"},       {"Regulation", "dt:4"},  {"regulation", "regulation"},
      {"其他", "dt:other"},     {"Other", "dt:other"},   {"", ""},
      {"  ", ""},               {"產品規格", "dt:0"},    {" 會議紀要 ", "會議紀要"},
      {"Financial report", "dt:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(doctype_id(c.input), c.want) << c.input;
}

TEST_F(Factory, BrokenStoreReadsAsFactory) {
  // The text breaks off after a complete first record. That record must not be rescued: the whole
  // file is ignored and the factory types apply.
  write_store("{\"types\": [ {\"id\": \"dt:c1\", \"zh\": \"客戶合約\"}, ");
  EXPECT_EQ(doc_type_options("en"), (std::vector<std::string>{"Product spec", "Research paper", "Project plan",
                                                              "Financial report", "Regulation", "Other"}));
  EXPECT_EQ(doctype_id("客戶合約"), "客戶合約");
  EXPECT_EQ(normalize_doctype("合約"), "其他");
}

TEST_F(DocTypesFixture, RetiredBuiltinLeavesMenusAndNormalisationButKeepsItsId) {
  write_store(R"({"types": [{"id": "dt:4", "zh": "法規", "en": "Regulation", "retired": true}]})");
  // With dt:4 retired, neither its exact name nor a text containing it, such as 資安法規, may lead to
  // it.
  EXPECT_EQ(normalize_doctype("法規"), "其他");
  EXPECT_EQ(normalize_doctype("資安法規"), "其他");
  EXPECT_EQ(normalize_doctype("compliance", "en"), "Other");
  EXPECT_EQ(doc_types(), (std::vector<std::string>{"產品規格", "研究論文", "計劃書", "財務報表"}));
  // Both names still give the id, so a document that carries the old name keeps its type although
  // the menus no longer offer it.
  EXPECT_EQ(doctype_id("法規"), "dt:4");
  EXPECT_EQ(doctype_id("Regulation"), "dt:4");
  EXPECT_EQ(builtin_name(4), std::nullopt);
}

TEST_F(DocTypesFixture, RenamedBuiltinAnswersToFactoryAndNewNames) {
  write_store(R"({"types": [{"id": "dt:1", "zh": "學術文章", "en": "Scholarly article", "aliases": ["白皮書"]}]})");
  EXPECT_EQ(doc_types()[1], "學術文章");
  EXPECT_EQ(doc_types("en")[1], "Scholarly article");
  for (const char* name : {"研究論文", "Research paper", "學術文章", "Scholarly article"})
    EXPECT_EQ(doctype_id(name), "dt:1") << name;
  // The factory name leads to the same type but is answered with the new name.
  EXPECT_EQ(normalize_doctype("研究論文"), "學術文章");
  EXPECT_EQ(normalize_doctype("白皮書"), "學術文章");
  // "thesis" does not appear in the record, so it still matches through the factory table; a
  // record's aliases add to that table and do not replace it.
  EXPECT_EQ(normalize_doctype("thesis", "en"), "Scholarly article");

  // The map is keyed by factory and current names in either language, and each of them leads to
  // the same current label pair and id. Types without a store record are in it as well.
  const auto map = doc_type_label_map();
  const DocTypeLabel want{"學術文章", "Scholarly article", "dt:1"};
  EXPECT_EQ(map.at("研究論文"), want);
  EXPECT_EQ(map.at("Scholarly article"), want);
  EXPECT_EQ(map.at("產品規格"), (DocTypeLabel{"產品規格", "Product spec", "dt:0"}));
}

TEST_F(DocTypesFixture, KeptLabelMapFollowsTheStoreAndItsWriters) {
  const fs::path file = dir_.path() / FILENAME;
  // This text and the next differ in two characters of three bytes each, so the file size is
  // equal. A kept map that went by size, or by a coarse modification time, would miss the rewrite.
  write_store(R"({"types": [{"id": "dt:1", "zh": "學術文章", "en": "Scholarly article"}]})");
  EXPECT_EQ(doc_type_label_map().at("研究論文").zh, "學術文章");
  // A rewrite by hand of the same length, at once, is seen at the next call.
  write_store(R"({"types": [{"id": "dt:1", "zh": "科學文章", "en": "Scholarly article"}]})");
  EXPECT_EQ(doc_type_label_map().at("研究論文").zh, "科學文章");
  EXPECT_EQ(doctype_id("科學文章"), "dt:1");
  // So is every change through the store's own writers, however soon after the last.
  ASSERT_TRUE(rename("dt:1", "期刊文章", "Journal article"));
  EXPECT_EQ(doc_type_label_map().at("研究論文").zh, "期刊文章");
  const json added = add("客戶手冊", "Customer manual");
  // The id is taken from the record that add() returns, so the test does not depend on how new ids
  // are numbered.
  EXPECT_EQ(doctype_id("客戶手冊"), added["id"].get<std::string>());
  EXPECT_EQ(read_store().records.size(), load().size());
  fs::remove(file);
  // Removing the file must also drop the kept map: the name goes back to the factory one, not to
  // the last rename.
  EXPECT_EQ(doc_type_label_map().at("研究論文").zh, "研究論文");
  EXPECT_FALSE(read_store().exists);
}

TEST_F(DocTypesFixture, CustomTypesMatchWholeStringsOnly) {
  write_store(R"({"types": [
    {"id": "dt:c1", "zh": "客戶合約", "en": "Customer contract", "aliases": ["合約", "Agreement"]},
    {"id": "dt:c2", "zh": "舊表單", "en": "Old form", "retired": true}
  ], "next_id": 2})");
  EXPECT_EQ(normalize_doctype("合約"), "客戶合約");
  EXPECT_EQ(normalize_doctype("客戶合約"), "客戶合約");
  EXPECT_EQ(normalize_doctype("AGREEMENT", "en"), "Customer contract");
  // 合約書 contains the alias 合約, which would be enough for a built-in type, but customer types need
  // the whole string. Case is still ignored, as AGREEMENT shows above.
  EXPECT_EQ(normalize_doctype("合約書"), "其他");
  EXPECT_EQ(normalize_doctype("舊表單"), "其他");
  // Customer types follow the built-in ones, and the retired dt:c2 is left out.
  EXPECT_EQ(doc_types().back(), "客戶合約");
  EXPECT_EQ(doc_type_options("en"),
            (std::vector<std::string>{"Product spec", "Research paper", "Project plan", "Financial report",
                                      "Regulation", "Customer contract", "Other"}));
  // Retired customer types keep their id; aliases are no keys.
  EXPECT_EQ(doctype_id("舊表單"), "dt:c2");
  EXPECT_EQ(doctype_id("Customer contract"), "dt:c1");
  EXPECT_EQ(doctype_id("合約"), "合約");
}

TEST_F(DocTypesFixture, NoTypeCanTakeTheOtherNames) {
  // One customer type and one renamed built-in type each claim a name of Other. The reserved
  // meaning wins for both, while the customer type can still be found by its second name.
  write_store(R"({"types": [{"id": "dt:c1", "zh": "其他", "en": "Misc"},
                            {"id": "dt:2", "zh": "計劃書", "en": "Other"}]})");
  EXPECT_EQ(doctype_id("其他"), "dt:other");
  EXPECT_EQ(doctype_id("Other"), "dt:other");
  EXPECT_EQ(doctype_id("Misc"), "dt:c1");
}

TEST_F(DocTypesFixture, AliasTableKeepsFactoryOrderAndAppendsNewKeys) {
  // The order of the records matters: dt:3 takes "spec" before the dt:0 record is read. dt:9 is no
  // built-in index, so its names get no key, and 營收快報 stays last in the table.
  write_store(R"({"types": [
    {"id": "dt:3", "zh": "財務報表", "en": "Financial report", "aliases": ["spec", "  ", "營收快報"]},
    {"id": "dt:0", "zh": "產品規格", "en": "Product spec", "aliases": []},
    {"id": "dt:9", "zh": "不算數", "en": "Ignored", "aliases": ["財務報表"]}
  ]})");
  const auto table = alias_index(load());
  // Gives the key's position in the table and the built-in index it points to, or -1 for both if
  // the key is absent. Position matters because the first contained key wins.
  auto find = [&](const std::string& key) {
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].first == key) return std::make_pair(static_cast<int>(i), table[i].second);
    return std::make_pair(-1, -1);
  };
  // "spec" kept its early place but now points at dt:3; a later dt:0 record that drops
  // the alias does not take it back, since it only sets its own names.
  EXPECT_EQ(find("spec").second, 3);
  EXPECT_LT(find("spec").first, find("datasheet").first);
  EXPECT_EQ(find("營收快報"), std::make_pair(static_cast<int>(table.size()) - 1, 3));
  // The blank alias must be dropped: an empty key is contained in every text and would match
  // anything that reached it.
  EXPECT_EQ(find("").first, -1);
  // A factory alias the dt:0 record leaves out still matches.
  EXPECT_EQ(normalize_doctype("datasheet"), "產品規格");
  EXPECT_EQ(normalize_doctype("spec"), "財務報表");
}

TEST_F(DocTypesFixture, HandWrittenBuiltinIdsReadByTheirNumber) {
  // Ids written by hand: leading zeros still name the built-in index; digits that are not
  // ASCII (full-width, Arabic-Indic) name no built-in type, and nothing raises for them.
  write_store(R"({"types": [
    {"id": "dt:0004", "zh": "法令規章", "en": "Rules"},
    {"id": "dt:１", "zh": "全形", "en": "Fullwidth", "retired": true},
    {"id": "dt:٢", "zh": "阿拉伯數字", "en": "Arabic"}
  ]})");
  // The records with odd digits are still loaded; they just do not act on a built-in type.
  ASSERT_EQ(load().size(), 3u);
  EXPECT_EQ(doc_types(), (std::vector<std::string>{"產品規格", "研究論文", "計劃書", "財務報表", "法令規章"}));
  EXPECT_EQ(doctype_id("Rules"), "dt:4");
  // Read as dt:1, the full-width record would have retired this type and the answer would be 其他.
  // In the same way the Arabic-Indic record, read as dt:2, would have renamed Project plan below.
  EXPECT_EQ(normalize_doctype("論文"), "研究論文");
  EXPECT_EQ(normalize_doctype("專案計畫", "en"), "Project plan");
  EXPECT_EQ(doctype_id("全形"), "全形");
}

// DOCTYPE_NORMALIZE is read once per process, so the switched-off case runs in a child
// process of this test program with the variable set.
TEST(DocTypesSwitchChild, NormalisationOff) {
  // In a normal run the switch is not off and the checks below would fail, so the test skips
  // itself unless the parent test set this variable.
  if (!settings::env("KB_DOCTYPES_CHILD")) GTEST_SKIP() << "runs only as the child of DocTypesSwitch";
  EXPECT_FALSE(normalize_enabled());
  EXPECT_EQ(normalize_doctype(" 會議紀要 "), "會議紀要");
  // With the switch off, blank input stays empty and does not become 其他.
  EXPECT_EQ(normalize_doctype(""), "");
  EXPECT_EQ(normalize_doctype("datasheet"), "datasheet");
}

TEST(DocTypesSwitch, NormalisationOffKeepsTheTrimmedInput) {
  TempDir dir;
  core::ProcessOptions opt;
  // /proc/self/exe leads to this very test program. The filter matches the child suite but not
  // this one, so the child does not start a further copy of itself.
  opt.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DocTypesSwitchChild.*"};
  opt.env_set = {{"DOCTYPE_NORMALIZE", "0"}, {"KB_DOCTYPES_CHILD", "1"}, {"KB_CONFIG_DIR", dir.path().string()}};
  opt.timeout = std::chrono::seconds(60);
  const auto r = core::run_process(opt);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A skipped test also exits with 0, so the exit code alone would not prove that the checks ran;
  // the count of passed tests does.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(Extraction, BlankShapeHasTheSevenKeysInOrder) {
  const json blank = blank_extraction();
  std::vector<std::string> keys;
  for (auto it = blank.begin(); it != blank.end(); ++it) keys.push_back(it.key());
  // Compared as a sequence, so a key in the wrong place fails just as a missing one does.
  EXPECT_EQ(keys, EXTRACTION_KEYS);
  EXPECT_EQ(core::dump_compact(blank),
            R"({"title": "", "doc_type": "", "summary": "", "attributes": {}, "entities": [], "concepts": [], "related": []})");
}

TEST(Extraction, ValidateBringsAnyAnswerToTheBaseShape) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Anything but an object gives the blank shape. In the third row the title is trimmed, false and
  // null become empty text, a list given for attributes becomes {}, and the unknown key is
  // dropped. Entities keep their objects and related its strings, " s " with its blanks. In the
  // last row the number 42 turns into text but 0 into an empty string, and a null inside
  // attributes stays.
  const Case cases[] = {
      {R"([1, 2])", R"({"title": "", "doc_type": "", "summary": "", "attributes": {}, "entities": [], "concepts": [], "related": []})"},
      {R"("text")", R"({"title": "", "doc_type": "", "summary": "", "attributes": {}, "entities": [], "concepts": [], "related": []})"},
      {R"({"title": "  T  ", "doc_type": false, "summary": null, "attributes": ["x"], "extra": 1,
          "entities": [{"name": "A"}, "B", 3], "concepts": "c", "related": ["r", 5, {"x": 1}, " s "]})",
       R"({"title": "T", "doc_type": "", "summary": "", "attributes": {}, "entities": [{"name": "A"}], "concepts": [], "related": ["r", " s "]})"},
      {R"({"title": 42, "doc_type": "法規", "summary": 0, "attributes": {"k": [1, 2], "n": null}})",
       R"({"title": "42", "doc_type": "法規", "summary": "", "attributes": {"k": [1, 2], "n": null}, "entities": [], "concepts": [], "related": []})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::dump_compact(validate_extraction(core::parse_json(c.input))), c.want) << c.input;
}

}  // namespace
}  // namespace kb::doctypes
