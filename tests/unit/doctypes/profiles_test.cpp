/*
 * Pins how the extraction profile of each document type is put together from built-in tables and a
 * store file, and how it then drives detection, the prompt and the cleaning of the answer.
 * profiles() merges both sources into an ordered map from type name to profile. Detection scores
 * the map's keywords against the text, _build_system writes a profile into a prompt, and extract()
 * filters the model's answer by it. Fixture tests share a temporary configuration folder and two
 * environment variables. They rewrite the store in mid-test and expect the next call to see the
 * change.
 */
#include "doctypes/profiles.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "doctypes/store.h"
#include "settings/config.h"
#include "support.h"

namespace kb::doctypes {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;

// Gives each test its own configuration folder, which starts without a store, and Chinese as the
// language.
class ProfilesFixture : public ::testing::Test {
 protected:
  // Runs after the members are built, so the reload happens with both variables in place.
  void SetUp() override { settings::reload(); }
  // Takes just the JSON array of records and wraps it in the store's outer object. Tests that need
  // broken JSON write the file directly.
  void write_store(const std::string& types) {
    kb::test::write_file(dir_.path() / FILENAME, "{\"types\": " + types + "}");
  }

  // Must stay declared before config_, whose initializer reads this path; members are built in
  // order of declaration.
  TempDir dir_;
  EnvGuard config_{"KB_CONFIG_DIR", dir_.path().string()};
  EnvGuard lang_{"KB_LANG", "zh"};
};

// Returns the keys in the map's own order, which is what the assembly tests compare.
std::vector<std::string> names_of(const json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// at() throws on a missing key, so a lost list fails the test and cannot pass as an empty one.
std::vector<std::string> list(const json& p, const char* key) { return p.at(key).get<std::vector<std::string>>(); }

// The five built-in types in an order that differs from the factory tables, so the tests can tell
// which of the two sets the result's order. The product record carries no settings of its own.
const char* const SEEDED = R"([
  {"id": "dt:0", "zh": "產品規格", "en": "Product spec", "builtin": true},
  {"id": "dt:1", "zh": "研究論文", "en": "Research paper", "builtin": true},
  {"id": "dt:2", "zh": "計劃書", "en": "Project plan", "builtin": true},
  {"id": "dt:3", "zh": "財務報表", "en": "Financial report", "builtin": true},
  {"id": "dt:4", "zh": "法規", "en": "Regulation", "builtin": true}])";

// Entry i of the Chinese table and entry i of the English one describe the same type, so both must
// be edited together.
TEST(FactoryTables, HoldTheFourProfilesInBothLanguagesPositionByPosition) {
  ASSERT_EQ(_PROFILES_ZH.size(), 4u);
  ASSERT_EQ(_PROFILES_EN.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"研究論文", "Research paper"}, {"法規", "Regulation"}, {"財務報表", "Financial report"}, {"計劃書", "Project plan"}};
  // Each tuple holds the counts of Chinese keywords, fields and sections, then min_points and the
  // math flag. Except for the keyword count, the values hold for both languages.
  const std::vector<std::tuple<size_t, size_t, size_t, int, bool>> shape = {
      {15, 9, 5, 10, true}, {16, 8, 5, 10, false}, {15, 9, 4, 12, false}, {16, 10, 7, 8, false}};
  // Keyword lists are written per language and need not match in length: Regulation has 16 in
  // Chinese and 14 in English.
  const std::vector<size_t> en_detect = {15, 14, 14, 14};
  for (size_t i = 0; i < 4; ++i) {
    const json& zh = _PROFILES_ZH[i].profile;
    const json& en = _PROFILES_EN[i].profile;
    EXPECT_EQ(_PROFILES_ZH[i].name, names[i].first);
    EXPECT_EQ(_PROFILES_EN[i].name, names[i].second);
    const auto [detect, fields, sections, min_points, math] = shape[i];
    EXPECT_EQ(zh["detect"].size(), detect) << names[i].first;
    EXPECT_EQ(en["detect"].size(), en_detect[i]) << names[i].second;
    EXPECT_EQ(zh["fields"].size(), fields);
    EXPECT_EQ(en["fields"].size(), fields);
    EXPECT_EQ(zh["sections"].size(), sections);
    EXPECT_EQ(en["sections"].size(), sections);
    for (const json* p : {&zh, &en}) {
      EXPECT_EQ((*p)["min_points"], min_points);
      EXPECT_EQ((*p)["math"], math);
      for (const char* key : {"summary", "depth", "keep"}) EXPECT_FALSE((*p)[key].get<std::string>().empty());
    }
  }
  EXPECT_EQ(list(_PROFILES_ZH[0].profile, "sections"),
            (std::vector<std::string>{"研究背景與目的", "研究方法", "實驗與結果", "結論", "參考文獻"}));
  EXPECT_EQ(list(_PROFILES_EN[3].profile, "sections").back(), "Expected benefits");
  EXPECT_EQ(list(_PROFILES_ZH[1].profile, "detect").front(), "法");
  EXPECT_EQ(list(_PROFILES_EN[2].profile, "fields").back(), "QoQ growth");

  EXPECT_EQ(list(_CUSTOM_DEFAULTS["zh"], "sections"), (std::vector<std::string>{"概述", "重點內容", "注意事項"}));
  EXPECT_EQ(list(_CUSTOM_DEFAULTS["en"], "fields"), (std::vector<std::string>{"Name", "Date", "Parties", "Key points"}));
  // The defaults carry no keywords, since a custom type gets them from its own names and aliases.
  EXPECT_FALSE(_CUSTOM_DEFAULTS["zh"].contains("detect"));
  EXPECT_EQ(_CUSTOM_DEFAULTS["en"]["min_points"], 8);

  // Guidance is keyed by the Chinese name alone, with both languages inside each entry; Regulation
  // has none.
  EXPECT_EQ(names_of(_GUIDANCE), (std::vector<std::string>{"產品規格", "研究論文", "計劃書", "財務報表"}));
  const std::vector<size_t> triggers = {21, 20, 20, 21};
  size_t i = 0;
  for (auto it = _GUIDANCE.begin(); it != _GUIDANCE.end(); ++it, ++i) {
    EXPECT_EQ(it.value()["triggers"].size(), triggers[i]) << it.key();
    // The Chinese text repeats its own key, so renaming a key means changing the text too.
    EXPECT_TRUE(it.value()["zh"].get<std::string>().starts_with("這份文件是" + it.key())) << it.key();
    EXPECT_TRUE(it.value()["en"].get<std::string>().starts_with("This document is a")) << it.key();
  }
  EXPECT_EQ(list(_GUIDANCE["財務報表"], "triggers").back(), "guidance");
}

// Factory types the store does not mention come first, in table order. Built-in records follow,
// then customer records, each group in store order. Retired records are left out, and a product
// record appears only if it has settings.
TEST_F(ProfilesFixture, AssemblyOrderFollowsTheStore) {
  struct Case {
    const char* label;
    std::string types;  // empty: no file
    std::vector<std::string> zh;
    std::vector<std::string> en;
  };
  // In the row with customer types, the product record precedes "會議紀錄" although the store lists it
  // later, because built-ins go first. The last record reuses the name "法規", so the Chinese map
  // has six entries, while its English name "Rules" adds a seventh to the English map. The product
  // record has no English name and keeps its Chinese one there.
  const std::vector<Case> cases = {
      {"no store", "", {"研究論文", "法規", "財務報表", "計劃書"},
       {"Research paper", "Regulation", "Financial report", "Project plan"}},
      {"seeded", SEEDED, {"研究論文", "計劃書", "財務報表", "法規"},
       {"Research paper", "Project plan", "Financial report", "Regulation"}},
      {"retired regulation, renamed paper",
       R"([{"id": "dt:4", "zh": "法規", "retired": true}, {"id": "dt:1", "zh": "學術論文", "en": "Academic paper"}])",
       {"財務報表", "計劃書", "學術論文"}, {"Financial report", "Project plan", "Academic paper"}},
      {"product type with settings, customer types",
       R"([{"id": "dt:c2", "zh": "會議紀錄", "en": "Minutes"}, {"id": "dt:0", "zh": "產品規格", "fields": ["型號"]},
           {"id": "dt:c3", "zh": "舊表單", "retired": true}, {"id": "dt:c4", "zh": "法規", "en": "Rules"}])",
       {"研究論文", "法規", "財務報表", "計劃書", "產品規格", "會議紀錄"},
       {"Research paper", "Regulation", "Financial report", "Project plan", "產品規格", "Minutes", "Rules"}},
      {"broken store", "[", {"研究論文", "法規", "財務報表", "計劃書"},
       {"Research paper", "Regulation", "Financial report", "Project plan"}},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so a row with empty types really runs without a store.
    std::filesystem::remove(dir_.path() / FILENAME);
    // The lone bracket is a marker for a file cut off inside the array; the factory profiles then
    // apply as if there were no store.
    if (c.types == "[")
      kb::test::write_file(dir_.path() / FILENAME, "{\"types\": [");
    else if (!c.types.empty())
      write_store(c.types);
    EXPECT_EQ(names_of(profiles("zh")), c.zh) << c.label;
    // Case and region are ignored here, unlike in schema_label, which accepts "en" exactly.
    EXPECT_EQ(names_of(profiles("EN-us")), c.en) << c.label;
    // Without an argument the language comes from the settings, which the fixture holds at
    // Chinese.
    EXPECT_EQ(names_of(profiles()), c.zh) << c.label;
  }
}

// A record is laid over a base key by key. The base is the factory profile with the same id or,
// where there is none, the custom defaults.
TEST_F(ProfilesFixture, RecordsAdjustTheirBaseAndGetNameKeywords) {
  write_store(R"([
    {"id": "dt:1", "zh": "學術論文", "en": "Academic paper", "profile": {"zh": {"sections": ["摘要", "結論"], "min_points": 4}}},
    {"id": "dt:0", "zh": "產品規格", "en": "Product spec", "aliases": ["datasheet"], "fields": ["型號"]},
    {"id": "dt:c1", "zh": "會議紀錄", "en": "Minutes", "aliases": ["紀要"]},
    {"id": "dt:c2", "zh": "合約", "en": "Contract", "detect": ["甲方"], "profile": {"en": {"fields": "Party"}}}])");
  const json zh = profiles("zh");
  const json& paper = zh["學術論文"];
  // The record's profile block replaces only the two keys it names; fields, keywords and the math
  // flag still come from the factory paper, found by id although the type is renamed.
  EXPECT_EQ(list(paper, "sections"), (std::vector<std::string>{"摘要", "結論"}));
  EXPECT_EQ(paper["min_points"], 4);
  EXPECT_EQ(list(paper, "fields"), list(_PROFILES_ZH[0].profile, "fields"));
  EXPECT_EQ(list(paper, "detect"), list(_PROFILES_ZH[0].profile, "detect"));  // the factory keywords stay
  EXPECT_TRUE(paper["math"].get<bool>());

  const json& product = zh["產品規格"];
  // Settings may also stand directly in the record, outside a profile block.
  EXPECT_EQ(list(product, "fields"), (std::vector<std::string>{"型號"}));
  EXPECT_EQ(list(product, "sections"), list(_CUSTOM_DEFAULTS["zh"], "sections"));
  // Without keywords in the record or its base, they are built from the Chinese name, the English
  // name and the aliases, in that order.
  EXPECT_EQ(list(product, "detect"), (std::vector<std::string>{"產品規格", "Product spec", "datasheet"}));

  const json& minutes = zh["會議紀錄"];
  EXPECT_EQ(list(minutes, "fields"), list(_CUSTOM_DEFAULTS["zh"], "fields"));
  EXPECT_EQ(list(minutes, "detect"), (std::vector<std::string>{"會議紀錄", "Minutes", "紀要"}));
  // Keywords given in the record replace the derived ones, so the type's own names are not added.
  EXPECT_EQ(list(zh["合約"], "detect"), (std::vector<std::string>{"甲方"}));
  // A plain string where a list belongs is read as a list of one.
  EXPECT_EQ(list(profiles("en")["Contract"], "fields"), (std::vector<std::string>{"Party"}));
}

// The store is searched before the factory table, and a name found in neither comes back
// unchanged.
TEST_F(ProfilesFixture, TranslateNameConsultsTheStoreFirst) {
  struct Case {
    const char* name;
    const char* to;
    const char* want;
  };
  // A name already in the target language stays as it is, and "EN" and "english" both select
  // English.
  const std::vector<Case> factory = {{"法規", "en", "Regulation"},       {"Regulation", "zh", "法規"},
                                     {"研究論文", "zh", "研究論文"},       {"Project plan", "EN", "Project plan"},
                                     {"財務報表", "english", "Financial report"}, {"手冊", "en", "手冊"},
                                     {"Manual", "zh", "Manual"}};
  for (const auto& c : factory) EXPECT_EQ(translate_name(c.name, c.to), c.want) << c.name << " -> " << c.to;

  // The first record renames dt:4, yet the factory pair for "法規" must keep working beside the new
  // names.
  write_store(R"([{"id": "dt:4", "zh": "法令規章", "en": "Statutes"}, {"id": "dt:c1", "zh": "會議紀錄", "en": "Minutes", "retired": true}])");
  EXPECT_EQ(translate_name("法令規章", "en"), "Statutes");
  EXPECT_EQ(translate_name("Statutes", "zh"), "法令規章");
  EXPECT_EQ(translate_name("Minutes", "zh"), "會議紀錄");  // retired records still translate
  EXPECT_EQ(translate_name("法規", "en"), "Regulation");   // the factory table after the store

  // A store that does not parse must not stop translation; the factory table still answers.
  kb::test::write_file(dir_.path() / FILENAME, "not json");
  EXPECT_EQ(translate_name("法規", "en"), "Regulation");
}

TEST(Detection, ScoresEachKeywordOnceAndRefusesTiesAndLowScores) {
  // The score counts different keywords, not occurrences: three hits in the text, a repeated
  // keyword and an empty one still make 1.
  EXPECT_EQ(detect_score("摘要 摘要 摘要", {"摘要", "摘要", ""}, false), 1);
  // The last argument switches on case folding.
  EXPECT_EQ(detect_score("abstract", {"Abstract"}, false), 0);
  EXPECT_EQ(detect_score("abstract", {"Abstract"}, true), 1);

  // B holds all of A's keywords plus "zeta", so that word alone can break a tie between them. C
  // has two keywords and cannot reach a minimum of 3.
  json map = json::object();
  map["A"] = {{"detect", {"alpha", "beta", "gamma", "delta", "eps"}}};
  map["B"] = {{"detect", {"alpha", "beta", "gamma", "delta", "eps", "zeta"}}};
  map["C"] = {{"detect", {"one", "two"}}};
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // In the second row A scores 5 and B scores 6, so B wins; a shared top score gives no type,
  // however high it is.
  const std::vector<Case> cases = {
      {"alpha beta gamma delta eps", std::nullopt},     // A and B both 5
      {"alpha beta gamma delta eps zeta", "B"},
      {"alpha beta", std::nullopt},                     // top score 2
      {"one two alpha beta gamma", std::nullopt},       // A 3, B 3: a tie
  };
  EXPECT_EQ(detect_in(cases[0].text, map, 3, "zh"), cases[0].want);
  EXPECT_EQ(detect_in(cases[1].text, map, 3, "zh"), cases[1].want);
  EXPECT_EQ(detect_in(cases[2].text, map, 3, "zh"), cases[2].want);
  EXPECT_EQ(detect_in(cases[3].text, map, 3, "zh"), cases[3].want);
  EXPECT_EQ(detect_in("alpha beta", map, 2, "zh"), std::nullopt);  // A and B tie at 2
  // Even a minimum of 0 yields no type when there is nothing to score.
  EXPECT_EQ(detect_in("anything", json::object(), 0, "zh"), std::nullopt);

  // Only the first 3000 characters count.
  const std::string late = std::string(3000, 'x') + " alpha beta gamma delta eps zeta";
  // The same words picked B above, so the 3000 characters in front are what hides them.
  EXPECT_EQ(detect_in(late, map, 3, "zh"), std::nullopt);
}

TEST_F(ProfilesFixture, DetectsBuiltInTypesInEitherLanguage) {
  // 摘要, 參考文獻, 研究方法 and 碩士 give 研究論文 4; 研究方法 also counts for 法規 through 法.
  const std::string thesis = "碩士學位\n摘要\n本研究方法採用問卷。\n參考文獻\n";
  const json zh = profiles("zh");
  EXPECT_EQ(detect_score(thesis, list(zh["研究論文"], "detect"), false), 4);
  EXPECT_EQ(detect_score(thesis, list(zh["法規"], "detect"), false), 1);
  EXPECT_EQ(detect(thesis), "研究論文");

  const std::string paper = "Abstract\nRelated Work\nDataset\n";
  // English detection folds case, so the capitalized headings reach the minimum of 3.
  EXPECT_EQ(detect(paper, 3, "en"), "Research paper");
  EXPECT_EQ(detect(paper, 3, "zh"), std::nullopt);  // case-sensitive: "abstract" does not match

  write_store(R"([{"id": "dt:1", "zh": "研究論文", "retired": true}, {"id": "dt:2", "zh": "計劃書", "retired": true},
                  {"id": "dt:3", "zh": "財務報表", "retired": true}, {"id": "dt:4", "zh": "法規", "retired": true}])");
  // The map is empty because retired types are not replaced by their factory profiles.
  EXPECT_TRUE(profiles("zh").empty());
  EXPECT_EQ(detect(thesis), std::nullopt);
}

TEST(TypePrompt, FollowsTheProfileInItsLanguage) {
  const json& paper = _PROFILES_ZH[0].profile;
  const std::string zh = _build_system("研究論文", paper, "zh");
  EXPECT_TRUE(core::contains(zh, "「研究論文」")) << zh;
  // Field names are joined with "、" in Chinese and with a comma and a space in English.
  EXPECT_TRUE(core::contains(zh, "研究生/作者、指導教授、機構/校系")) << zh;
  size_t last = 0;
  for (const auto& s : list(paper, "sections")) {
    // The quotes and the colon find the section as a key of the JSON template, not a mention
    // elsewhere in the prompt.
    const size_t at = zh.find("\"" + s + "\":");
    // Stops the test at a missing section: npos is the largest size_t and would pass the order
    // check below.
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_GT(at, last) << s;
    last = at;
  }
  EXPECT_TRUE(core::contains(zh, "$...$"));      // math block
  EXPECT_TRUE(core::contains(zh, "至少 10 則"));  // depth block with min_points
  EXPECT_TRUE(core::contains(zh, "繁體中文"));

  const std::string en = _build_system("Regulation", _PROFILES_EN[1].profile, "en");
  EXPECT_TRUE(core::contains(en, "Regulation name, Issuing authority")) << en;
  EXPECT_TRUE(core::contains(en, "write everything in English"));
  // The math flag is false for this profile, so the formula block must be absent.
  EXPECT_FALSE(core::contains(en, "$...$"));
  EXPECT_FALSE(core::contains(en, "繁體"));

  // A bare profile: default summary requirement, no depth block.
  json bare = {{"fields", {"名稱"}}, {"sections", {"概述"}}};
  const std::string b = _build_system("雜項", bare, "zh");
  EXPECT_TRUE(core::contains(b, "6~10 句"));
  EXPECT_FALSE(core::contains(b, "要寫多少"));
}

// Plays the model with prepared answers and records the prompt and token budget of each call.
struct ScriptedCall {
  std::vector<std::optional<json>> answers;
  std::vector<std::string> systems;
  std::vector<int64_t> budgets;
  // The returned function keeps a pointer to this object, so the object must outlive it.
  ExtractCall fn() {
    return [this](const std::string& system, const std::string&, int64_t max_tokens,
                  const std::optional<std::string>&) -> std::optional<json> {
      systems.push_back(system);
      budgets.push_back(max_tokens);
      // The call is already recorded, so size() - 1 is its index from 0; later calls repeat the
      // last answer. With one answer, a third call gives min(2, 0) = 0. answers must not be empty,
      // or its size() - 1 would wrap around.
      const size_t i = std::min(systems.size() - 1, answers.size() - 1);
      return answers[i];
    };
  }
};

TEST_F(ProfilesFixture, ExtractKeepsProfileSectionsInProfileOrder) {
  ScriptedCall call{{json::parse(R"({"title": "  ", "summary": " 摘要 ", "attributes": {"學位": "碩士"},
      "sections": {"附錄": "不要", "結論": " 有效 ", "研究方法": "", "實驗與結果": 42},
      "key_points": [" 一 ", "", 3, "二"], "entities": [{"name": "王"}, {"name": " "}, "x"],
      "concepts": [{"name": "問卷"}], "relations": [{"subject": "王", "predicate": "寫", "object": "論文"},
      {"subject": "王", "predicate": "", "object": "x"}], "related": ["不要"]})")}};
  const auto r = extract("研究論文", "文字", call.fn());
  ASSERT_TRUE(r);
  // One entry means one call, made with the default budget.
  EXPECT_EQ(call.budgets, (std::vector<int64_t>{2048}));
  // A title of blanks falls back to the type name.
  EXPECT_EQ((*r)["title"], "研究論文");
  EXPECT_EQ((*r)["doc_type"], "研究論文");
  EXPECT_EQ((*r)["summary"], "摘要");
  // "結論" comes before "實驗與結果" in the answer, but the profile's order decides. "附錄" is not in the
  // profile and "研究方法" is empty, so both are dropped, while the number 42 becomes text.
  EXPECT_EQ((*r)["outline"], json::parse(R"([{"title": "實驗與結果", "summary": "42"}, {"title": "結論", "summary": "有效"}])"));
  // The number 3 is dropped here, whereas product lists turn numbers into strings.
  EXPECT_EQ((*r)["key_points"], json::parse(R"(["一", "二"])"));
  EXPECT_EQ((*r)["entities"], json::parse(R"([{"name": "王"}])"));
  EXPECT_EQ((*r)["relations"].size(), 1u);
  EXPECT_FALSE(r->contains("related"));

  ScriptedCall none{{std::nullopt}};
  EXPECT_FALSE(extract("研究論文", "文字", none.fn()));
  ScriptedCall unused{{json::object()}};
  // An unknown type returns before the model is called, which the empty prompt record confirms.
  EXPECT_FALSE(extract("沒有這個類型", "文字", unused.fn()));
  EXPECT_TRUE(unused.systems.empty());

  // A title or summary of the wrong type is an error and throws, while a null one counts as
  // missing, as the last case shows.
  for (const char* bad : {R"({"title": 5})", R"({"summary": ["a"]})"}) {
    ScriptedCall b{{json::parse(bad)}};
    EXPECT_THROW(extract("研究論文", "x", b.fn()), std::runtime_error) << bad;
  }
  ScriptedCall nulls{{json::parse(R"({"title": null, "summary": null})")}};
  EXPECT_EQ((*extract("法規", "x", nulls.fn()))["title"], "法規");
}

}  // namespace
}  // namespace kb::doctypes
