/*
 * Checks how product data in the front matter of wiki summary pages is parsed, filtered by a
 * question's conditions, matched by model name and laid out as a comparison table. The fixture
 * writes a small wiki of three products and two pages that must not count as products, and its
 * tests run questions against that folder. The other tests pass text, tokens or hand-made products
 * straight to the functions, to reach broken and missing values. Products come back in page file
 * order, which the expected name lists rely on.
 */
#include "chat/products.h"

#include <gtest/gtest.h>

#include "support.h"
#include "test_access.h"

namespace kb::chat {
namespace {

using test::TempDir;
using test::write_file;

// The block must come indented and end in a newline, since the unindented attributes line closes
// it. The body says 產品規格 whatever doc_type is, so just the front matter tells a page of another
// type apart.
std::string product_page(const std::string& title, const std::string& block, const std::string& doc_type = "產品規格") {
  return "---\ntype: summary\nsource: " + title + ".pdf\ndoc_type: " + doc_type + "\nproduct:\n" + block +
         "attributes:\n  系列: X\n---\n\n# " + title + "\n\n*文件類型:產品規格*\n";
}

// A value of -1000 is written as null. 5G is false and TPM true on each page, so on their own
// these conditions match no product or all of them.
std::string block(const std::string& name, int tmin, int tmax, int lan, bool poe, bool wifi) {
  auto num = [](int v) { return v == -1000 ? std::string("null") : std::to_string(v); };
  return "  product_name: \"" + name + "\"\n  operating_temp_min: " + num(tmin) + "\n  operating_temp_max: " +
         num(tmax) + "\n  lan_ports: " + num(lan) + "\n  has_poe: " + (poe ? "true" : "false") +
         "\n  has_wifi: " + (wifi ? "true" : "false") + "\n  has_5g: false\n  has_tpm: true\n"
         "  os_support: [\"Ubuntu 22.04\", \"Windows 11\"]\n  storage_interfaces: []\n  gpu: null\n";
}

class ProductsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wiki = ws / "wiki_default";
    fs::create_directories(wiki / "summaries");
    write_file(wiki / "summaries" / "a_zt450.md", product_page("ZT450 Edge Box", block("ZT450 Edge AI Box", -20, 70, 2, true, true)));
    write_file(wiki / "summaries" / "b_nx300.md", product_page("NX300 Board", block("NX300 Mini PC", 0, 60, 1, false, true)));
    write_file(wiki / "summaries" / "c_qb7.md", product_page("QB7 Gateway", block("QB7 Gateway", -40, 85, 4, true, false), "Product spec"));
    // Same front matter shape, another type: never a product.
    write_file(wiki / "summaries" / "d_manual.md", product_page("ZT450 Manual", block("ZT450 Manual", -20, 70, 2, true, true), "法規"));
    // A product-type page without a typed block is not a product either.
    write_file(wiki / "summaries" / "e_plain.md", "---\ndoc_type: 產品規格\n---\n\n# Plain\n");
  }
  // Declared before config, whose initializer uses it: members are initialized in declaration
  // order.
  TempDir ws;
  test::EnvGuard config{"KB_CONFIG_DIR", (ws / "config").string()};
  test::EnvGuard family{"KB_PRODUCT_FAMILY_WORDS", std::nullopt};
  fs::path wiki;

  std::vector<std::string> names(const std::vector<Product>& products) {
    std::vector<std::string> out;
    for (const auto& p : products) out.push_back(p.name());
    return out;
  }
};

TEST(ProductMeta, TypedValues) {
  // Thirteen indented lines give twelve keys, as Not A Key is dropped. The product_note line must
  // not open the block although it starts with the same letters, and a tab indents as well as
  // blanks do.
  const std::string text =
      "---\nproduct_note: x\nproduct:\n"
      "  product_name: \"Q \\\"1\\\"\"\n"
      "  gpu: null\n  series:\n  has_poe: true\n  has_5g: false\n  lan_ports: 4\n  operating_temp_min: -20\n"
      "  os_support: [\"A\", \"B\"]\n  storage_interfaces: [broken\n  memory_max: 8GB\n  power_input: \"12V\n"
      "  Not A Key: 1\n\tdimensions: 10 x 10\nattributes:\n  x: 1\n---\n";
  const json meta = _parse_product_meta(text);
  EXPECT_EQ(meta["product_name"], "Q \"1\"");
  EXPECT_TRUE(meta["gpu"].is_null());
  EXPECT_TRUE(meta["series"].is_null());
  EXPECT_EQ(meta["has_poe"], true);
  EXPECT_EQ(meta["has_5g"], false);
  EXPECT_EQ(meta["lan_ports"], 4);
  EXPECT_EQ(meta["operating_temp_min"], -20);
  EXPECT_EQ(meta["os_support"], json::array({"A", "B"}));
  // Broken values do not fail the page: an unclosed list becomes an empty one, and an unclosed
  // quote below just loses its mark.
  EXPECT_EQ(meta["storage_interfaces"], json::array());
  EXPECT_EQ(meta["memory_max"], "8GB");
  EXPECT_EQ(meta["power_input"], "12V");
  EXPECT_EQ(meta["dimensions"], "10 x 10");
  EXPECT_FALSE(meta.contains("x"));  // the block ends at the first line not indented
  EXPECT_EQ(meta.size(), 12u);

  EXPECT_TRUE(_parse_product_meta("---\ndoc_type: 產品規格\n---\n").empty());
  EXPECT_TRUE(_parse_product_meta("product:\nnot indented: 1\n").empty());
  // Blanks after the colon still open the block, and no front matter fence is needed around it.
  EXPECT_EQ(_parse_product_meta("product:   \n  lan_ports: 2\n")["lan_ports"], 2);
}

TEST_F(ProductsTest, AllProductsAreReadableProductPagesOnly) {
  EXPECT_EQ(names(_all_products(wiki)),
            (std::vector<std::string>{"ZT450 Edge AI Box", "NX300 Mini PC", "QB7 Gateway"}));
  test::CountingReader restricted({"dt:0"}, {});
  // The access key is the page's path relative to the wiki folder; a page the reader may not see
  // drops out of the products.
  restricted.access->readable = [](const std::string& key) { return key != "summaries/a_zt450.md"; };
  EXPECT_EQ(names(_all_products(wiki, &restricted.reader)), (std::vector<std::string>{"NX300 Mini PC", "QB7 Gateway"}));
  EXPECT_TRUE(_is_product_doctype("產品規格"));
  EXPECT_TRUE(_is_product_doctype(" Product spec "));
  EXPECT_FALSE(_is_product_doctype("法規"));
  EXPECT_FALSE(_is_product_doctype(""));
}

TEST_F(ProductsTest, FilterConditions) {
  struct Case {
    std::string question;
    // No value means the question holds no condition at all; an empty list means it holds one that
    // no product meets.
    std::optional<std::vector<std::string>> want;
  };
  // Limits are inclusive and all conditions must hold. 70°C needs a maximum of at least 70, so 70
  // and 85 pass and 60 fails; -20度 needs a minimum of -20 or lower, so -20 and -40 pass and 0
  // fails. Port counts are minimums: 2 accepts 2 and 4. In 5-30度 the hyphen is read as a minus,
  // which leaves only the -40 product, and 70cm is no temperature.
  const std::vector<Case> cases = {
      {"哪些支援 PoE 和 Wi-Fi?", std::vector<std::string>{"ZT450 Edge AI Box"}},
      {"有 5GHz 的嗎", std::vector<std::string>{}},
      {"工作溫度 70°C 以上", std::vector<std::string>{"ZT450 Edge AI Box", "QB7 Gateway"}},
      {"能在 -20度 運作的", std::vector<std::string>{"ZT450 Edge AI Box", "QB7 Gateway"}},
      {"-30c", std::vector<std::string>{"QB7 Gateway"}},
      {"寬溫機種", std::vector<std::string>{"ZT450 Edge AI Box", "NX300 Mini PC", "QB7 Gateway"}},
      {"要 2個網路孔", std::vector<std::string>{"ZT450 Edge AI Box", "QB7 Gateway"}},
      {"need 3 lan ports", std::vector<std::string>{"QB7 Gateway"}},
      {"TPM and 100°", std::vector<std::string>{}},
      {"工作溫度是多少", std::nullopt},
      {"介紹 ZT450", std::nullopt},
      {"70cm wide", std::nullopt},
      {"型號 5-30度", std::vector<std::string>{"QB7 Gateway"}},
      {"12345 2 lan", std::vector<std::string>{"ZT450 Edge AI Box", "QB7 Gateway"}},
      // Long digit and blank runs that lead to no unit: no condition, answered promptly.
      {std::string(100000, '7') + std::string(100000, ' ') + "?", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = _filter_products(wiki, c.question);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.question;
    } else {
      ASSERT_TRUE(got.has_value()) << c.question;
      EXPECT_EQ(names(*got), *c.want) << c.question;
    }
  }
}

TEST(ProductFilter, MissingValuesCountAgainstTheCondition) {
  std::vector<Product> products = {{"Unknown", "summaries/u.md", json{{"product_name", "U1"}}}};
  for (const std::string q : {"70度", "-20度", "寬溫", "1 lan", "poe"}) {
    auto got = filter_product_list(products, q);
    ASSERT_TRUE(got.has_value()) << q;
    EXPECT_TRUE(got->empty()) << q;
  }
  // One bound is enough for 寬溫: the maximum is still missing here.
  products[0].meta["operating_temp_min"] = -25;
  EXPECT_EQ(filter_product_list(products, "寬溫")->size(), 1u);
}

TEST(ModelToken, DigitsAloneOrSpacedStillNameTheModel) {
  struct Case {
    std::string token, q;
    bool want;
  };
  // Digits alone name ZT450 but not ABCD450, ZT450XYZ or the two-digit ZT45. They must stand as a
  // whole number, so 14500 does not match ZT450. A token without that letter-digit mix matches
  // anywhere, even inside a longer word: Edge in hedge, 450 in 14500.
  const std::vector<Case> cases = {
      {"ZT450", "zt450 的功耗", true},     {"ZT450", "zt 450 跟 nx300", true}, {"ZT450", "450 規格", true},
      {"ZT450", "型號 14500 呢", false},   {"ZT450", "zt 4500", false},        {"450", "型號 14500 呢", true},
      {"Edge", "edge 系列", true},         {"Edge", "hedge", true},            {"ABCD450", "450", false},
      {"ZT450XYZ", "450", false},          {"AB1234CD", "ab-1234", true},      {"ZT45", "45", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_model_token_in_query(c.token, c.q), c.want) << c.token << " in " << c.q;
}

TEST_F(ProductsTest, ComparisonFindsNamedProducts) {
  EXPECT_EQ(names(_find_products_for_compare(wiki, "比較 zt 450 和 NX300")),
            (std::vector<std::string>{"ZT450 Edge AI Box", "NX300 Mini PC"}));
  // The result follows page order, not the order of names in the question.
  EXPECT_EQ(names(_find_products_for_compare(wiki, "qb7 gateway vs zt450")),
            (std::vector<std::string>{"ZT450 Edge AI Box", "QB7 Gateway"}));
  // Generic words alone name nothing.
  EXPECT_TRUE(_find_products_for_compare(wiki, "比較 ai box 和 pc").empty());
  {
    // Listed words count as generic, whatever their case and the blank after the comma, so they no
    // longer name a product.
    test::EnvGuard words("KB_PRODUCT_FAMILY_WORDS", "Gateway, Edge");
    EXPECT_TRUE(_find_products_for_compare(wiki, "比較 gateway 與 edge").empty());
  }
}

TEST(CompareTable, RowsAndCells) {
  // A row appears only if some product has something to show: gpu is null or absent, and has_wifi
  // is false or absent, so neither gets one. Beta's false has_poe still shows as ✗ because Alpha's
  // is true. Beta has no product_name, so its title heads the column.
  std::vector<Product> products = {
      {"A title", "summaries/a.md",
       json{{"product_name", "Alpha"}, {"processor", "X1"}, {"os_support", {"Linux", "Win"}}, {"has_poe", true},
            {"has_wifi", false}, {"lan_ports", 2}, {"gpu", nullptr}}},
      {"Beta page", "summaries/b.md", json{{"processor", ""}, {"os_support", json::array()}, {"has_poe", false}}},
  };
  EXPECT_EQ(_compare_table(products),
            "| 規格 | Alpha | Beta page |\n"
            "| --- | --- | --- |\n"
            "| 處理器 | X1 | — |\n"
            "| 作業系統 | Linux、Win | — |\n"
            "| LAN 埠數 | 2 | — |\n"
            "| PoE | ✓ | ✗ |");
}

}  // namespace
}  // namespace kb::chat
