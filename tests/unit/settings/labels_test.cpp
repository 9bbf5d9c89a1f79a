/*
 * Checks that the label language follows KB_LANG on reload, that a language passed to a call
 * overrides it, and that a page's language is read from its headings.
 */
#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/labels.h"
#include "support.h"

using namespace kb::settings;
using kb::test::EnvGuard;

TEST(Labels, LanguageChoice) {
  {
    EnvGuard l("KB_LANG", "EN");
    reload();
    EXPECT_EQ(lang(), "en");
    EXPECT_EQ(L("outline"), "Outline");
    EXPECT_EQ(colon(), ": ");
  }
  {
    // "fr" is neither language, so the choice falls back to "zh".
    EnvGuard l("KB_LANG", "fr");
    reload();
    EXPECT_EQ(lang(), "zh");
    EXPECT_EQ(L("outline"), "大綱");
    EXPECT_EQ(colon(), ":");
    EXPECT_EQ(L("outline", "English"), "Outline");
    EXPECT_EQ(L("outline", "zh-TW"), "大綱");
    EXPECT_EQ(colon("en-GB"), ": ");
    EXPECT_EQ(L("no_such_key"), "no_such_key");
  }
  EXPECT_EQ(LABELS.size(), 20u);
}

// The majority of known headings decides: one Chinese against one English gives no answer, two
// English against one Chinese gives "en".
TEST(Labels, DetectsPageLanguageByWholeHeadings) {
  struct Case {
    const char* page;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"# Title\ntext", std::nullopt},
      {"## 大綱\n## Key points\n", std::nullopt},
      {"### 大綱\n## 關鍵知識點\n", "zh"},
      {"## Outline\n## Key points\n## 類型\n", "en"},
      {"## Outline of the thing\n", std::nullopt},
      {"##   Key fields  \n", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_label_lang(c.page), c.want) << c.page;
}
