/*
 * Checks the text that render_product_page builds from a typed product record: against golden
 * pages in both languages, for a record with no values, and read back through parse_summary_page.
 * The typed part goes through normalize_product first, so the renderer gets a normalized record.
 * The fixture gives each test its own empty configuration folder and a fixed language, so type
 * labels do not depend on the machine's settings.
 */
#include "wiki/product_page.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "doctypes/product.h"
#include "settings/config.h"
#include "support.h"
#include "wiki/summary_page.h"

using namespace kb::wiki;
using kb::json;
using kb::test::EnvGuard;
using kb::test::read_file;
using kb::test::source_path;
using kb::test::TempDir;

namespace {

std::string golden(const std::string& name) { return read_file(source_path("tests/unit/wiki/golden/" + name)); }

class ProductPageFixture : public ::testing::Test {
 protected:
  // The guards are members, so the environment is already set when this reload runs.
  void SetUp() override { kb::settings::reload(); }
  TempDir dir_;
  // dir_ has to be declared above this member, whose initializer reads its path.
  EnvGuard config_{"KB_CONFIG_DIR", dir_.path().string()};
  EnvGuard lang_{"KB_LANG", "zh"};
};

ProductPage board(const std::string& lang) {
  ProductPage p;
  p.source = "board-x (rev 2).pdf";
  p.typed = kb::doctypes::normalize_product(json::parse(R"({
    "product_name": "Board X \"Pro\", 8GB [EU]\u2028型", "form_factor": "Mini-ITX", "processor": "RK3588: 8 核心",
    "storage_interfaces": ["M.2 2280", "eMMC 64GB"], "network_interfaces": [],
    "operating_temp_min": -20, "lan_ports": 2, "has_poe": true, "os_support": ["Ubuntu 22.04", "Android 12"]})"));
  // 產品概述 and Overview are both given, and the zh page takes the first as its summary. The empty
  // 網路與通訊 gives way to Networking, and 附錄 does not reach the outline.
  p.sections = json::parse(R"({"產品概述": "一張工業主機板。\n第二行。", "Overview": "An industrial board.",
    "處理器與運算": "八核心。", "網路與通訊": "", "Networking": "2 x 2.5GbE", "附錄": "不寫"})");
  p.ingested = "2024-10-01T10:00:00";
  p.entities = {"RK3588"};
  p.concepts = {"邊緣運算"};
  p.lang = lang;
  return p;
}

TEST_F(ProductPageFixture, GoldenPagesInBothLanguages) {
  EXPECT_EQ(render_product_page(board("zh")), golden("product_zh.md"));
  ProductPage en = board("en");
  en.edited = "2024-10-02T09:00:00";
  EXPECT_EQ(render_product_page(en), golden("product_en.md"));
}

TEST_F(ProductPageFixture, EveryBlockLineIsWrittenAndEmptyBlocksAreLeftOut) {
  ProductPage p;
  p.source = "bare.pdf";
  p.typed = kb::doctypes::normalize_product(json::object());
  p.ingested = "t";
  const std::string text = render_product_page(p);
  // Counts schema keys that begin an indented line of their own. Even with no input each of the 23
  // is written, as null, [] or false according to its kind.
  size_t lines = 0;
  for (const auto& k : kb::doctypes::PRODUCT_SCHEMA)
    if (kb::core::contains(text, std::string("\n  ") + k.key + ": ")) ++lines;
  EXPECT_EQ(lines, 23u);
  EXPECT_TRUE(kb::core::contains(text, "\n  product_name: null\n"));
  EXPECT_TRUE(kb::core::contains(text, "\n  os_support: []\n"));
  EXPECT_TRUE(kb::core::contains(text, "\n  has_tpm: false\n"));
  // With no product name the heading falls back to the source name.
  EXPECT_TRUE(kb::core::contains(text, "# bare.pdf\n\n*類型:產品規格*\n\n## 關鍵欄位\n")) << text;
  EXPECT_FALSE(kb::core::contains(text, "## 大綱"));
  EXPECT_FALSE(kb::core::contains(text, "entities:"));
  EXPECT_TRUE(text.ends_with("| TPM | 無 |\n")) << text;

  // A retired product type labels the page with the Other name.
  kb::test::write_file(dir_.path() / "doc_types.json", R"({"types": [{"id": "dt:0", "zh": "產品規格", "retired": true}]})");
  // No reload is called after the file is written, so rendering has to pick up the changed type
  // list by itself.
  EXPECT_TRUE(kb::core::contains(render_product_page(p), "doc_type: 其他\n"));
}

TEST_F(ProductPageFixture, ReadsBackThroughTheSummaryPageReader) {
  const ParsedSummaryPage parsed = parse_summary_page(render_product_page(board("zh")));
  EXPECT_EQ(parsed.title, "Board X \"Pro\", 8GB [EU] 型");
  EXPECT_EQ(parsed.doc_type, "產品規格");
  EXPECT_EQ(parsed.source, "board-x (rev 2).pdf");
  EXPECT_EQ(parsed.summary, "一張工業主機板。\n第二行。");
  EXPECT_EQ(parsed.attributes["處理器"], "RK3588: 8 核心");
  // The title keeps its double quotes, but the attribute comes back with single ones. In both, the
  // U+2028 line separator has become a space.
  EXPECT_EQ(parsed.attributes["產品名稱"], "Board X 'Pro', 8GB [EU] 型");
  // The record has only the lower temperature, so the missing upper one shows as a question mark.
  EXPECT_EQ(parsed.attributes["工作溫度"], "-20~?°C");
  EXPECT_EQ(parsed.outline, (std::vector<OutlineChapter>{{"處理器與運算", "八核心。"}, {"Networking", "2 x 2.5GbE"}}));
  EXPECT_EQ(parsed.entities, (std::vector<std::string>{"RK3588"}));
}

}  // namespace
