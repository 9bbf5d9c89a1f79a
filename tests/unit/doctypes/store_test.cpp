/*
 * Checks the reading side of the document-type store: how the JSON file becomes cleaned records,
 * and how those records become per-language profiles and the guidance pool. The fixture points the
 * configuration folder at a fresh temporary folder, a test writes raw store text there, and
 * read_store, load, active or guidance_pool then picks it up from disk. Tests that need no file
 * pass JSON straight to clean_record or profile_for. The shared rule is tolerance: bad values and
 * records drop out one by one, while a file that can't be read as a whole gives no records plus an
 * error.
 */
#include "doctypes/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/text.h"
#include "settings/config.h"
#include "support.h"

namespace kb::doctypes {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;

// Members are built before SetUp runs, so the reload there already sees both environment
// variables. A test needs no reload of its own after write_store.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { settings::reload(); }
  void write_store(const std::string& text) { kb::test::write_file(dir_.path() / FILENAME, text); }

  // Must stay above config_: members are initialised in declaration order, and config_ takes its
  // value from this folder's path.
  TempDir dir_;
  EnvGuard config_{"KB_CONFIG_DIR", dir_.path().string()};
  EnvGuard lang_{"KB_LANG", "zh"};
};

// Keeps file order, so comparing the result checks which records survived and also their sequence.
std::vector<std::string> ids_of(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["id"].get<std::string>());
  return out;
}

// A missing file is a normal state: exists is false and error is unset. This sets it apart from a
// file that is there but can't be used.
TEST_F(StoreFixture, MissingFileIsNoRecordsWithoutError) {
  const StoreRead r = read_store();
  EXPECT_FALSE(r.exists);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(store_path(), dir_.path() / FILENAME);
}

TEST_F(StoreFixture, UnreadableFilesReadAsEmptyAndAreReportedUntouched) {
  // Five ways to be unreadable: cut-off JSON, no JSON, a types value that is a map instead of a
  // list, a top-level text, and bytes that aren't valid UTF-8.
  const char* broken[] = {"{\"types\": [", "not json at all", R"({"types": {"id": "dt:c1"}})", R"("types")",
                          "\xff\xfe{"};
  for (const char* text : broken) {
    write_store(text);
    const StoreRead r = read_store();
    EXPECT_TRUE(r.exists) << text;
    EXPECT_TRUE(r.error.has_value()) << text;
    EXPECT_TRUE(r.records.empty()) << text;
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(active().empty());
    // Comparing the content after three kinds of read shows that reading never repairs or rewrites
    // the file.
    EXPECT_EQ(kb::test::read_file(dir_.path() / FILENAME), text);
  }
}

TEST_F(StoreFixture, LoaderSkipsBrokenRecordsAndBuildsFieldsInOrder) {
  // Of eight entries four survive. The text, the malformed id dt:x1 and the blank zh name fall out
  // first. The blank one doesn't claim dt:c1, so the next entry may use that id; the later 重複
  // entry is then the duplicate and is dropped.
  write_store(R"({"_readme": ["x"], "next_id": 7, "types": [
    "not a map",
    {"id": "dt:x1", "zh": "壞的"},
    {"id": " dt:c1 ", "zh": "  ", "en": "Empty zh"},
    {"id": " dt:c1 ", "zh": "  一個非常非常非常非常長的類型名稱超過了二十四個字的限制喔  ", "en": "",
     "aliases": [" 合約 ", "", 5, null], "retired": "no", "builtin": 0,
     "detect": ["a", " ", "b"], "fields": [], "summary": "  ", "depth": " deep ", "math": true,
     "min_points": "12", "guidance": {"zh": "g"}, "profile": {"en": {"fields": ["F"]}}, "other": 1},
    {"id": "dt:c1", "zh": "重複"},
    {"id": "dt:0", "zh": "產品規格", "retired": 1, "builtin": true, "min_points": 99},
    {"id": "dt:3", "zh": "財務報表", "min_points": "zero", "profile": "x", "guidance": []},
    {"id": "dt:4", "zh": "法規", "min_points": 0, "retired": []}
  ]})");
  const StoreRead r = read_store();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stored_next_id, 7);
  ASSERT_EQ(ids_of(r.records), (std::vector<std::string>{"dt:c1", "dt:0", "dt:3", "dt:4"}));

  const json& c1 = r.records[0];
  const std::string name = "一個非常非常非常非常長的類型名稱超過了二十四個字";
  // The limit counts code points, not bytes: these 24 characters take 72 bytes in UTF-8.
  EXPECT_EQ(core::cp_length(name), 24u);
  EXPECT_EQ(c1["zh"], name);
  // The empty English name takes the Chinese one after trimming and cutting, not the raw text.
  EXPECT_EQ(c1["en"], name);
  std::vector<std::string> keys;
  for (auto it = c1.begin(); it != c1.end(); ++it) keys.push_back(it.key());
  // The order is the cleaner's own: profile and guidance came last in the input but stand before
  // the settings here. The falsy builtin, the empty fields, the blank summary, the flat math and
  // the unknown key other are gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "zh", "en", "aliases", "retired", "profile", "guidance", "depth",
                                            "detect", "min_points"}));
  // Items are trimmed, the number 5 becomes text, and the empty text and null disappear.
  EXPECT_EQ(c1["aliases"], json::parse(R"(["合約", "5"])"));
  EXPECT_EQ(c1["retired"], true);
  EXPECT_EQ(c1["depth"], "deep");
  EXPECT_EQ(c1["detect"], json::parse(R"(["a", "b"])"));
  EXPECT_EQ(c1["min_points"], 12);

  EXPECT_EQ(r.records[1]["retired"], true);
  EXPECT_EQ(r.records[1]["builtin"], true);
  // 99 is clamped to 40 and not rejected, whereas the text zero and the number 0 below leave no
  // key at all.
  EXPECT_EQ(r.records[1]["min_points"], 40);
  EXPECT_FALSE(r.records[2].contains("min_points"));
  EXPECT_FALSE(r.records[2].contains("profile"));
  EXPECT_FALSE(r.records[2].contains("guidance"));
  EXPECT_FALSE(r.records[3].contains("min_points"));
  EXPECT_EQ(r.records[3]["retired"], false);

  // dt:c1 and dt:0 are missing because their retired values, the text no and the number 1, both
  // read as true.
  EXPECT_EQ(ids_of(active()), (std::vector<std::string>{"dt:3", "dt:4"}));
}

TEST_F(StoreFixture, BareListIsTheTypesList) {
  write_store(R"([{"id": "dt:c4", "zh": "會議紀要"}])");
  const StoreRead r = read_store();
  EXPECT_FALSE(r.error);
  // A bare list has no place for a counter, so the stored number reads as 0.
  EXPECT_EQ(r.stored_next_id, 0);
  EXPECT_EQ(ids_of(r.records), (std::vector<std::string>{"dt:c4"}));
}

TEST(Store, MinPointsReadsAsAnInteger) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  };
  // Values are JSON source text, so the parser picks the number type. 18446744073709551615 arrives
  // as unsigned and would turn negative in a plain signed cast, and 1e300 fits no 64-bit integer;
  // both must be compared with the limit before conversion to end at 40. 7.9 is cut to 7, and
  // results below 1 mean no setting.
  const Case cases[] = {{"12", 12}, {"\"12\"", 12}, {"\"0\"", std::nullopt}, {"\"abc\"", std::nullopt},
                        {"99", 40}, {"-3", std::nullopt}, {"7.9", 7}, {"true", std::nullopt}, {"40", 40},
                        {"18446744073709551615", 40}, {"1e300", 40}};
  for (const auto& c : cases) {
    json item = json::parse(std::string(R"({"id": "dt:c1", "zh": "x", "min_points": )") + c.value + "}");
    auto rec = clean_record(item);
    ASSERT_TRUE(rec);
    if (c.want)
      EXPECT_EQ((*rec)["min_points"], *c.want) << c.value;
    else
      EXPECT_FALSE(rec->contains("min_points")) << c.value;
  }
}

TEST(Store, RetiredAndBuiltinFlagsReadLoosely) {
  struct Case {
    const char* value;
    bool want;
  };
  // Emptiness decides, not meaning: the texts no and 0 are true because they have characters, and
  // [0] is true because it has an item. Zero, null and empty texts, lists or maps are false.
  const Case cases[] = {{"true", true},   {"false", false}, {"\"\"", false}, {"\"no\"", true}, {"\"0\"", true},
                        {"0", false},     {"0.0", false},   {"-2", true},    {"[]", false},    {"[0]", true},
                        {"{}", false},    {"{\"a\": 0}", true}, {"null", false}};
  for (const auto& c : cases) {
    const json item = json::parse(std::string(R"({"id": "dt:c1", "zh": "x", "retired": )") + c.value +
                                  R"(, "builtin": )" + c.value + "}");
    auto rec = clean_record(item);
    ASSERT_TRUE(rec) << c.value;
    EXPECT_EQ((*rec)["retired"], c.want) << c.value;
    // retired is written either way, while builtin appears only when true, so its presence is the
    // flag.
    EXPECT_EQ(rec->contains("builtin"), c.want) << c.value;
  }
}

TEST(Store, ProfileForLaysTheLanguageBlockOverFlatSettings) {
  const json rec = json::parse(R"({"id": "dt:c1", "zh": "x", "en": "x", "aliases": [], "retired": false,
    "profile": {"zh": {"fields": ["甲"], "depth": "", "math": false, "min_points": 0, "sections": []},
                "en": {"fields": ["A", "B"], "keep": null, "summary": "short"}},
    "description": "d", "detect": ["k"], "keep": "all", "fields": ["flat"]})");
  // The zh block replaces the flat fields. Its empty depth and empty sections vanish, but false
  // and 0 are real values and stay. Names, id and aliases aren't settings and don't come through.
  EXPECT_EQ(core::dump_compact(profile_for(rec, "zh")),
            R"({"description": "d", "detect": ["k"], "fields": ["甲"], "keep": "all", "math": false, "min_points": 0})");
  // The language is matched without regard to case, and a null in the block lets the flat value
  // through: keep stays all.
  EXPECT_EQ(core::dump_compact(profile_for(rec, "EN")),
            R"({"description": "d", "detect": ["k"], "fields": ["A", "B"], "keep": "all", "summary": "short"})");
  EXPECT_EQ(profile_for(rec), profile_for(rec, "zh"));
  // A language block that isn't a map counts as absent, leaving no settings at all.
  EXPECT_EQ(core::dump_compact(profile_for(json::parse(R"({"id": "dt:c2", "zh": "y", "profile": {"zh": 3}})"))),
            "{}");
}

TEST_F(StoreFixture, GuidancePoolFollowsActiveRecordsInFileOrder) {
  // Three of six records reach the pool: dt:2 has only blank guidance, dt:1 is retired and dt:4
  // has none.
  write_store(R"({"types": [
    {"id": "dt:c1", "zh": "客戶合約", "en": "Contract", "aliases": ["合約"],
     "guidance": {"zh": "  抽取合約方與金額  ", "en": ""}, "detect": ["甲方", "乙方"]},
    {"id": "dt:3", "zh": "財務報表", "en": "Financial report",
     "guidance": {"triggers": [" EPS ", "", "營收"], "zh": "中文指示", "en": "English guidance"}},
    {"id": "dt:2", "zh": "計劃書", "en": "Project plan", "guidance": {"zh": " ", "en": "  "}},
    {"id": "dt:1", "zh": "研究論文", "en": "Research paper", "retired": true, "guidance": {"zh": "退休"}},
    {"id": "dt:4", "zh": "法規", "en": "Regulation"},
    {"id": "dt:0", "zh": "產品規格", "en": "Product spec", "guidance": {"zh": "規格指示", "triggers": []},
     "profile": {"en": {"detect": ["datasheet"]}}}
  ]})");
  const auto zh = guidance_pool("zh");
  ASSERT_EQ(zh.size(), 3u);
  EXPECT_EQ(zh[0].name, "客戶合約");
  EXPECT_EQ(zh[0].body, "抽取合約方與金額");
  // Without triggers of its own, a record is matched by its detect words, then both names, then
  // its aliases.
  EXPECT_EQ(zh[0].triggers, (std::vector<std::string>{"甲方", "乙方", "客戶合約", "Contract", "合約"}));
  // Stored triggers replace that derived list completely, so neither name is added.
  EXPECT_EQ(zh[1].triggers, (std::vector<std::string>{"EPS", "營收"}));
  EXPECT_EQ(zh[1].body, "中文指示");
  EXPECT_EQ(zh[2].triggers, (std::vector<std::string>{"產品規格", "Product spec"}));

  const auto en = guidance_pool("en-US");
  ASSERT_EQ(en.size(), 3u);
  EXPECT_EQ(en[0].name, "Contract");
  EXPECT_EQ(en[0].body, "抽取合約方與金額");  // empty English half falls back to Chinese
  EXPECT_EQ(en[1].body, "English guidance");
  // detect is read through the profile of the asked language, so datasheet shows up in English
  // only. The empty triggers list of dt:0 counts as none.
  EXPECT_EQ(en[2].triggers, (std::vector<std::string>{"datasheet", "產品規格", "Product spec"}));
}

}  // namespace
}  // namespace kb::doctypes
