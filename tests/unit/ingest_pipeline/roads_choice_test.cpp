// Which typed road a document takes: the product test on the chosen type, the profile by
// the chosen type in the entry language, or detection in the document language.
#include <gtest/gtest.h>

#include "ingest/roads.h"
#include "settings/config.h"
#include "support.h"

namespace kb::ingest {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;

class RoadsChoice : public ::testing::Test {
 protected:
  void SetUp() override { settings::reload(); }
  void write_store(const std::string& types) {
    kb::test::write_file(dir_.path() / "doc_types.json", "{\"types\": " + types + "}");
  }
  TempDir dir_;
  EnvGuard config_{"KB_CONFIG_DIR", dir_.path().string()};
  EnvGuard lang_{"KB_LANG", "zh"};
};

RoadInput input(std::optional<std::string> chosen, std::string text, std::string entry, std::string doc) {
  RoadInput in;
  in.text = std::move(text);
  in.chosen_type = std::move(chosen);
  in.entry_lang = std::move(entry);
  in.doc_lang = std::move(doc);
  return in;
}

TEST_F(RoadsChoice, ChosenTypesAndTheProductRoad) {
  struct Case {
    const char* chosen;
    bool want;
  };
  const std::vector<Case> factory = {{"產品規格", true}, {"Product spec", true}, {"datasheet", true},
                                     {"產品規格書", true}, {"法規", false},      {"Regulation", false},
                                     {"手冊", false}};
  for (const auto& c : factory) EXPECT_EQ(chosen_is_product(c.chosen), c.want) << c.chosen;

  // Renamed, the product type keeps its road by id; retired, it has none.
  write_store(R"([{"id": "dt:0", "zh": "硬體型錄", "en": "Hardware catalog"}])");
  EXPECT_TRUE(chosen_is_product("硬體型錄"));
  EXPECT_TRUE(chosen_is_product("Hardware catalog"));
  EXPECT_TRUE(chosen_is_product("產品規格"));  // the factory name still maps onto it
  write_store(R"([{"id": "dt:0", "zh": "產品規格", "retired": true}])");
  EXPECT_FALSE(chosen_is_product("硬體型錄"));
}

TEST_F(RoadsChoice, TheProfileNameFollowsTheEntryLanguage) {
  EXPECT_EQ(profile_name_for(input("regulation", "", "zh", "zh")), "法規");
  EXPECT_EQ(profile_name_for(input("法規", "", "en", "zh")), "Regulation");
  EXPECT_EQ(profile_name_for(input("產品規格", "", "zh", "zh")), std::nullopt);  // no profile: generic
  EXPECT_EQ(profile_name_for(input("手冊", "", "zh", "zh")), std::nullopt);
  // An English paper in a Chinese knowledge base: detected in English, named in Chinese.
  const std::string paper = "Abstract. Related Work. Dataset. Baseline.";
  EXPECT_EQ(profile_name_for(input(std::nullopt, paper, "zh", "en")), "研究論文");
  EXPECT_EQ(profile_name_for(input(std::string(""), paper, "zh", "zh")), std::nullopt);  // case-sensitive in zh
  EXPECT_EQ(profile_name_for(input(std::nullopt, paper, "en", "en")), "Research paper");

  write_store(R"([{"id": "dt:1", "zh": "學術論文", "en": "Academic paper"}])");
  EXPECT_EQ(profile_name_for(input(std::nullopt, paper, "zh", "en")), "學術論文");
}

}  // namespace
}  // namespace kb::ingest
