// The general office converter's roads for the legacy formats: LibreOffice when it is
// installed, else antiword, catppt and xls2csv, else a clear error. PATH decides which
// programs are found, so each road runs here.
#include "convert/office.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/process.h"
#include "support.h"

namespace kb::convert {
namespace {

using kb::test::EnvGuard;
using kb::test::source_path;
using kb::test::TempDir;
namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return source_path("tests/fixtures/convert/" + name); }

const std::string kDocMarkdown =
    "# 產品說明書\n\n這是第一段文字,含有 snake_case 名稱。\n\n## 規格\n\n- 重量 5 公斤\n- 電壓 220V\n\n"
    "| 型號 | 價格 |\n| --- | --- |\n| A-100 | 1200 |\n\n結尾段落。";
const std::string kSheetMarkdown =
    "## sample\n\n| 型號 | 價格 | 日期 |\n| --- | --- | --- |\n| A-100 | 1200 | 2024-03-05 |\n"
    "| B-200 | 2.5 | 2024-03-06 |";

TEST(ConvertOffice, LegacyFormatsThroughLibreOffice) {
  ASSERT_TRUE(core::find_program("soffice")) << "LibreOffice is installed by setup.sh";
  EXPECT_EQ(convert_office(fixture("sample.doc")), kDocMarkdown);
  EXPECT_EQ(convert_office(fixture("sample.xls")), kSheetMarkdown);
  std::string deck = convert_office(fixture("sample.ppt"));
  EXPECT_EQ(deck.rfind("## 投影片 1\n### 年度報告\n- 營收成長 12%\n", 0), 0u) << deck;
  EXPECT_NE(deck.find("## 投影片 2\n"), std::string::npos) << deck;
}

TEST(ConvertOffice, ConcurrentConversionsShareTheResidentLibreOffice) {
  std::string doc, xls;
  std::thread a([&] { doc = convert_office(fixture("sample.doc")); });
  std::thread b([&] { xls = convert_office(fixture("sample.xls")); });
  a.join();
  b.join();
  EXPECT_EQ(doc, kDocMarkdown);
  EXPECT_EQ(xls, kSheetMarkdown);
}

TEST(ConvertOffice, FallbackToolsWithoutLibreOffice) {
  TempDir bin;
  for (const char* tool : {"antiword", "catppt", "xls2csv"}) {
    auto found = core::find_program(tool);
    ASSERT_TRUE(found) << tool;
    fs::create_symlink(*found, bin / tool);
  }
  EnvGuard path("PATH", bin.path().string());
  ASSERT_FALSE(core::find_program("soffice"));

  std::string doc = convert_office(fixture("sample.doc"));
  EXPECT_NE(doc.find("這是第一段文字,含有 snake_case 名稱。"), std::string::npos) << doc;
  EXPECT_NE(doc.find("結尾段落。"), std::string::npos) << doc;
  // xls2csv knows no sheet names and shows dates as serial numbers.
  EXPECT_EQ(convert_office(fixture("sample.xls")),
            "## 工作表 1\n\n| 型號 | 價格 | 日期 |\n| --- | --- | --- |\n| A-100 | 1200 | 45356 |\n"
            "| B-200 | 2.5 | 45357 |");
  // catppt finds no text in this producer's decks; the road still runs without failing.
  EXPECT_NO_THROW(convert_office(fixture("sample.ppt")));
}

TEST(ConvertOffice, NoConverterNamesWhatIsMissing) {
  TempDir empty;
  EnvGuard path("PATH", empty.path().string());
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"sample.doc", "無法轉換 .doc 檔:沒有安裝 LibreOffice(soffice),也沒有 antiword"},
      {"sample.ppt", "無法轉換 .ppt 檔:沒有安裝 LibreOffice(soffice),也沒有 catppt"},
      {"sample.xls", "無法轉換 .xls 檔:沒有安裝 LibreOffice(soffice),也沒有 xls2csv"},
  };
  for (const Case& c : cases) {
    try {
      convert_office(fixture(c.file));
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Word documents never need an outside program.
  EXPECT_EQ(convert_office(fixture("sample.docx")), kDocMarkdown);
}

TEST(ConvertOffice, UnsupportedOrMissingFiles) {
  TempDir dir;
  EXPECT_THROW(convert_office(dir / "a.rtf"), std::runtime_error);
  EXPECT_THROW(convert_office(dir / "missing.doc"), std::runtime_error);
}

}  // namespace
}  // namespace kb::convert
