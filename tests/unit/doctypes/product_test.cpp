/*
 * Pins the product document type from end to end: its field schema and prompts, the test for a
 * product sheet, the coercion of a model's JSON answer and the text shown to readers. Data runs
 * from an ExtractCall answer through normalize_product into typed values, and from there
 * build_attributes turns them into localized strings. build_outline and overview_text work on the
 * answer's sections instead. The tests share no state, and lambdas stand in for the model. The
 * display test gets its input from normalize_product, so a change in coercion can fail there too.
 */
#include "doctypes/product.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace kb::doctypes {
namespace {

// The keys are compared as one ordered vector, so adding, renaming or moving a field fails here
// until the list is updated. Both prompts must name each key as well, because normalize_product
// looks the answer up by these keys.
TEST(ProductSchema, KeysLabelsAndSections) {
  std::vector<std::string> keys;
  for (const auto& k : PRODUCT_SCHEMA) keys.push_back(k.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "product_name", "product_series", "form_factor", "processor", "gpu", "memory_max",
                      "memory_type", "storage_interfaces", "network_interfaces", "usb_ports", "pcie_slots",
                      "operating_temp_min", "operating_temp_max", "power_input", "dimensions", "ai_performance",
                      "target_applications", "os_support", "lan_ports", "has_poe", "has_5g", "has_wifi", "has_tpm"}));
  EXPECT_EQ(schema_label("pcie_slots", "en"), "PCIe / expansion");
  EXPECT_EQ(schema_label("pcie_slots", "zh"), "PCIe");
  EXPECT_EQ(schema_label("pcie_slots", "EN"), "PCIe");  // "en" exactly
  // This field has no separate English label, so an English request gets the Chinese one; the
  // English attributes further down show the same label.
  EXPECT_EQ(schema_label("storage_interfaces", "en"), "儲存介面");
  EXPECT_EQ(schema_label("lan_ports", "zh"), "LAN 埠數");
  EXPECT_EQ(overview_key("zh"), "產品概述");
  EXPECT_EQ(overview_key("en"), "Overview");
  EXPECT_EQ(product_sections("en").size(), 8u);
  EXPECT_EQ(product_sections("zh")[4], "I/O 介面");
  EXPECT_EQ(_PRODUCT_HINTS.size(), 18u);
  for (const auto& k : PRODUCT_SCHEMA) {
    // The surrounding quotes make this a match on the JSON key, so a word in the prompt's prose
    // does not satisfy it.
    EXPECT_TRUE(core::contains(PRODUCT_SYSTEM, std::string("\"") + k.key + "\"")) << k.key;
    EXPECT_TRUE(core::contains(PRODUCT_SYSTEM_EN, std::string("\"") + k.key + "\"")) << k.key;
  }
  for (const auto& s : PRODUCT_SECTIONS) EXPECT_TRUE(core::contains(PRODUCT_SYSTEM, "\"" + s + "\"")) << s;
  for (const auto& s : PRODUCT_SECTIONS_EN) EXPECT_TRUE(core::contains(PRODUCT_SYSTEM_EN, "\"" + s + "\"")) << s;
  EXPECT_TRUE(core::contains(PRODUCT_SYSTEM, "繁體中文"));
  EXPECT_TRUE(core::contains(PRODUCT_SYSTEM_EN, "\"aliases\""));
}

TEST(ProductTest, ByTypeNameOrByHintsInTheHead) {
  struct Case {
    const char* type;
    std::string text;
    bool want;
  };
  // "新產品規格書" passes because it contains a product type name, while "產品說明" shows that starting with
  // "產品" is not enough. Four different hints decide for the product type; the lower-case row has
  // only two, 規格 and 處理器. In the last row the hints start after 3000 characters, outside the part
  // that is searched.
  const std::vector<Case> cases = {
      {"產品規格", "", true},
      {"新產品規格書", "", true},
      {"產品", "", true},
      {"產品說明", "", false},
      {"Product Spec sheet", "", true},
      {"法規", "規格 處理器 USB HDMI", true},  // another type name: the hints decide
      {"", "規格 處理器 USB HDMI", true},
      {"", "規格 處理器 usb hdmi Usb", false},  // hints are case-sensitive
      {"", "規格 規格 規格 規格", false},         // each hint once
      {"", std::string(3000, 'x') + "規格 處理器 USB HDMI", false},
  };
  // The size is printed instead of the text, which keeps a failure of the 3000-character row
  // readable.
  for (const auto& c : cases) EXPECT_EQ(looks_like_product(c.type, c.text), c.want) << c.type << " / " << c.text.size();
}

// The schema kind of a key, not the JSON type of its value, decides the type of the result: text,
// list, integer or flag.
TEST(ProductCoercion, EveryKindOfAnswerGivesItsKind) {
  const json typed = normalize_product(json::parse(R"({
    "product_name": "  Board X  ", "product_series": "null", "form_factor": "", "processor": 12,
    "gpu": ["Mali", "G52"], "memory_max": {"size": "8 GB"}, "memory_type": null,
    "storage_interfaces": [" M.2 ", "", 3, null], "network_interfaces": "2 x GbE ", "target_applications": 5,
    "operating_temp_min": "-20°C", "operating_temp_max": true, "lan_ports": "2 x 2.5GbE", "usb_ports": "x",
    "os_support": [], "ai_performance": "  ",
    "has_poe": "Yes", "has_5g": 1, "has_wifi": " 有 ", "has_tpm": "no", "unknown": "dropped"})"));
  // The result has one entry per schema field: a field absent from the answer is filled in, and a
  // key outside the schema is dropped.
  EXPECT_EQ(typed.size(), PRODUCT_SCHEMA.size());
  EXPECT_FALSE(typed.contains("unknown"));
  EXPECT_EQ(typed["product_name"], "Board X");
  EXPECT_TRUE(typed["product_series"].is_null());
  // The empty string becomes null, yet two blanks end as an empty string below, because the
  // emptiness check sees the value before trimming.
  EXPECT_TRUE(typed["form_factor"].is_null());
  EXPECT_EQ(typed["processor"], "12");
  // Arrays and objects in a text field are kept as JSON text, with a space after commas and colons
  // that json::dump() does not write.
  EXPECT_EQ(typed["gpu"], R"(["Mali", "G52"])");
  EXPECT_EQ(typed["memory_max"], R"({"size": "8 GB"})");
  EXPECT_TRUE(typed["memory_type"].is_null());
  EXPECT_EQ(typed["ai_performance"], "");  // trims to empty: the writers show nothing
  // Items are trimmed, blanks and nulls are dropped, and the number 3 becomes the string "3".
  EXPECT_EQ(typed["storage_interfaces"], json::parse(R"(["M.2", "3"])"));
  // A lone string becomes a list of one, whereas a lone number, as in target_applications, gives
  // an empty list.
  EXPECT_EQ(typed["network_interfaces"], json::parse(R"(["2 x GbE"])"));
  EXPECT_EQ(typed["target_applications"], json::array());
  EXPECT_EQ(typed["os_support"], json::array());
  EXPECT_EQ(typed["operating_temp_min"], -20);
  EXPECT_TRUE(typed["operating_temp_max"].is_null());
  EXPECT_EQ(typed["lan_ports"], 2);
  EXPECT_TRUE(typed["pcie_slots"].is_null());
  EXPECT_EQ(typed["has_poe"], true);
  // The JSON number 1 does not count as yes, although the string "1" does below.
  EXPECT_EQ(typed["has_5g"], false);
  EXPECT_EQ(typed["has_wifi"], true);
  EXPECT_EQ(typed["has_tpm"], false);

  struct IntCase {
    json in;
    json want;
  };
  // Fractions are cut toward zero, and text yields its first signed integer, so "0~60" gives 0.
  // The twenty-digit string and 1e300 do not fit in 64 bits and give null instead of a wrapped
  // value.
  const std::vector<IntCase> ints = {{json(7.9), 7},          {json(-7.9), -7},           {json("0~60"), 0},
                                     {json("溫度 -40 至 85"), -40}, {json("none"), nullptr},  {json(false), nullptr},
                                     {json::array({1}), nullptr}, {json("99999999999999999999"), nullptr},
                                     {json(1e300), nullptr}};
  for (const auto& c : ints)
    EXPECT_EQ(normalize_product(json{{"lan_ports", c.in}})["lan_ports"], c.want) << c.in.dump();
  for (const char* yes : {"TRUE", " yes", "1", "是"})
    EXPECT_EQ(normalize_product(json{{"has_poe", yes}})["has_poe"], true) << yes;
  // An answer that is not an object is treated as an empty one, and a missing flag is false, not
  // null.
  EXPECT_EQ(normalize_product(json::array())["has_poe"], false);
}

// Null and empty fields are left out, but flags always appear, since normalization has already
// made a missing one false.
TEST(ProductDisplay, AttributesMergeTheTemperatureBoundsLast) {
  json typed = normalize_product(json::parse(R"({"product_name": "Board X", "storage_interfaces": ["M.2", "SATA"],
      "operating_temp_min": -20, "lan_ports": 2, "has_wifi": true})"));
  const json zh = build_attributes(typed, "zh");
  // Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(zh.dump(), R"({"產品名稱":"Board X","儲存介面":"M.2、SATA","LAN 埠數":"2","PoE":"無","5G":"無","Wi-Fi":"有","TPM":"無","工作溫度":"-20~?°C"})");
  const json en = build_attributes(typed, "en");
  EXPECT_EQ(en.dump(), R"({"Product name":"Board X","儲存介面":"M.2, SATA","LAN ports":"2","PoE":"No","5G":"No","Wi-Fi":"Yes","TPM":"No","Operating temperature":"-20~?°C"})");

  // With both bounds null the temperature entry disappears; with just one known, a question mark
  // takes the other's place.
  typed["operating_temp_min"] = nullptr;
  EXPECT_FALSE(build_attributes(typed, "zh").contains("工作溫度"));
  typed["operating_temp_max"] = 70;
  EXPECT_EQ(build_attributes(typed, "zh")["工作溫度"], "?~70°C");

  EXPECT_EQ(_human_value(json(nullptr), "int", "zh"), "");
  EXPECT_EQ(_human_value(json(-5), "int", "zh"), "-5");
  EXPECT_EQ(_human_value(json::array(), "list", "en"), "");
  EXPECT_EQ(_human_value(json(nullptr), "bool", "en"), "No");
}

// The sections of the requested language come first, then those of the other, each in its own
// fixed order whatever the order of the answer. "附錄" is in neither list and is dropped, as is the
// section holding only blanks.
TEST(ProductDisplay, OutlineTakesBothLanguagesSectionsInOrder) {
  const json sections = json::parse(R"({"Networking": "2 LAN", "產品概述": "一張板子", "附錄": "x",
      "處理器與運算": " 四核心 ", "記憶體與儲存": "  ", "Overview": "A board", "軟體支援": 5})");
  EXPECT_EQ(build_outline(sections, "zh").dump(),
            R"([{"title":"產品概述","summary":"一張板子"},{"title":"處理器與運算","summary":"四核心"},)"
            R"({"title":"軟體支援","summary":"5"},{"title":"Overview","summary":"A board"},)"
            R"({"title":"Networking","summary":"2 LAN"}])");
  EXPECT_EQ(build_outline(sections, "en")[0]["title"], "Overview");
  EXPECT_EQ(build_outline(json::array({"x"}), "zh"), json::array());
  EXPECT_EQ(overview_text(sections, "en"), "A board");
  // A blank overview counts as missing, so the other language's key is tried next.
  EXPECT_EQ(overview_text(json::parse(R"({"產品概述": " ", "Overview": "A board"})"), "zh"), "A board");
  EXPECT_EQ(overview_text(json::object(), "zh"), "");
}

TEST(ProductExtraction, CoercesTheAnswerAndKeepsNamedItems) {
  std::vector<std::string> systems;
  // Plays the model: it records the system prompt and checks that the token budget and effort
  // arrive unchanged.
  ExtractCall call = [&](const std::string& system, const std::string&, int64_t max_tokens,
                         const std::optional<std::string>& effort) -> std::optional<json> {
    systems.push_back(system);
    EXPECT_EQ(max_tokens, 2048);
    EXPECT_EQ(effort, std::optional<std::string>("low"));
    return json::parse(R"({"product_name": "X1", "sections": {"產品概述": "一台"},
        "entities": [{"name": "RK3588", "kind": "technology", "extra": 1}, {"name": ""}, 3],
        "concepts": {"name": "not a list"}})");
  };
  const auto r = extract_product("datasheet", call, 2048, "zh", std::string("low"));
  ASSERT_TRUE(r);
  EXPECT_EQ(systems, (std::vector<std::string>{PRODUCT_SYSTEM}));
  EXPECT_EQ(r->typed["product_name"], "X1");
  EXPECT_EQ(r->sections["產品概述"], "一台");
  // Entries without a name are dropped, but unknown keys such as "extra" survive on those that
  // stay.
  EXPECT_EQ(r->entities.dump(), R"([{"name":"RK3588","kind":"technology","extra":1}])");
  EXPECT_EQ(r->concepts, json::array());

  // The auto& parameters deduce const types, so this generic lambda still fits ExtractCall.
  const auto en = extract_product("datasheet", [&](auto& s, auto&, auto, auto&) -> std::optional<json> {
    systems.push_back(s);
    return json::parse(R"({"sections": "no"})");
  }, 2048, "en", std::string("low"));
  ASSERT_TRUE(en);
  EXPECT_EQ(systems.back(), PRODUCT_SYSTEM_EN);
  // Sections of the wrong type become empty and do not make the extraction fail; only a call
  // without an answer does, as checked next.
  EXPECT_TRUE(en->sections.empty());
  EXPECT_FALSE(extract_product("x", [](auto&, auto&, auto, auto&) { return std::optional<json>(); }));
}

}  // namespace
}  // namespace kb::doctypes
