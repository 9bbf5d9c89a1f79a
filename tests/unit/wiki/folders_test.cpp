/*
 * Pins down how names become page slugs and lookup keys, and how wiki folders and their pages are
 * found on disk. The naming tests are tables of input and exact result. The folder tests build a
 * small tree in a temporary directory and compare what the listing functions return. The two
 * halves meet in is_page_slug, the rule for what may serve as a page file name, which slugify's
 * results are checked against.
 */
#include <gtest/gtest.h>

#include "settings/config.h"
#include "support.h"
#include "wiki/folders.h"

using namespace kb::wiki;
using kb::test::EnvGuard;
using kb::test::TempDir;

// The name is trimmed first, then loses its suffix, then has its characters replaced one for one.
// "  spaced .txt  " becomes "spaced .txt", then "spaced ", then "spaced_", so the blank before the
// suffix survives as an underscore. Runs are not collapsed: the blank and the bracket in "review
// (final)" give two underscores. Counting goes by code point, not byte, so the three code points
// of the joined emoji give three. An ASCII hyphen stays, a full-width one does not.
TEST(Slugify, Table) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Q3 review (final).docx", "Q3_review__final_"},
      {"年度報告 2.1.pdf", "年度報告_2_1"},
      {"data.tar.gz", "data_tar_gz"},
      {"notes.MD", "notes"},
      {"  spaced .txt  ", "spaced_"},
      {"Ｆｕｌｌ－ｗｉｄｔｈ.pdf", "Ｆｕｌｌ_ｗｉｄｔｈ"},
      // Only the first matching suffix goes, once: .docx before .doc, .htm does not take .html.
      {"report.docx", "report"},
      {"report.doc.docx", "report_doc"},
      {"page.html", "page"},
      {"page.HTM", "page"},
      {"sheet.xlsx.bak", "sheet_xlsx_bak"},
      {"v1.2.3", "v1_2_3"},
      {"a__b--c", "a__b--c"},
      // Letters and digits of every script stay; marks, symbols and punctuation do not.
      {"Ελληνικά Кириллица العربية", "Ελληνικά_Кириллица_العربية"},
      {"हिन्दी", "ह_न_द_"},
      {"e\xcc\x81t\xc3\xa9", "e_té"},
      {"٣ apples ३", "٣_apples_३"},
      {"²½Ⅻ", "___"},
      {"smile 😀 ok", "smile___ok"},
      {"👩‍💻", "___"},
      {"한국어 カタカナ ひらがな", "한국어_カタカナ_ひらがな"},
      {"〇一〡", "_一_"},
      {"\xe4\xb8\x80\xe9\xbf\xbf", "\xe4\xb8\x80\xe9\xbf\xbf"},
      {"x/y\\z:..", "x_y_z___"},
      {"tab\tnew\nline", "tab_new_line"},
      {"", ""},
      {"   ", ""},
      // A name that is only a suffix keeps it: an empty stem would make a hidden file.
      {".pdf", "_pdf"},
      {" .MD ", "_MD"},
      {".", "_"},
      {"..", "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << c.name;
}

// Checks the property rather than exact text: names that start with a dot, climb through folders
// or hold control characters must still come out as usable page names. "../etc/passwd" becomes
// "___etc_passwd".
TEST(Slugify, NeverGivesHiddenOrPathNames) {
  for (const char* name : {".md", ".hidden", "../etc/passwd", "a/../../b", ".docx", "\x01\x02"}) {
    const std::string slug = slugify(name);
    EXPECT_TRUE(is_page_slug(slug)) << name << " -> " << slug;
  }
}

// The key decides whether two spellings mean the same page, so width, case and runs of white space
// must vanish from it. The Greek row ends in ς, not σ: lower-casing here depends on a letter's
// position, where plain case folding would give σ.
TEST(NormName, Table) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"  Alice   Smith ", "alice smith"},
      {"ＡＬＩＣＥ", "alice"},
      {"Alice\t\n Smith", "alice smith"},
      {"Ａｌｉｃｅ\u3000Ｓｍｉｔｈ", "alice smith"},
      {"ﬁle", "file"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"卷積神經網路", "卷積神經網路"},
      {"卷积神经网络", "卷积神经网络"},  // scripts never meet without an alias
      {"e\xcc\x81", "\xc3\xa9"},         // composed by NFKC
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(norm_name(c.text), c.key) << c.text;
}

// The tag is what follows the "wiki_" prefix, so the bare folder "wiki_" gives the empty tag.
// "my_wiki_x" has the prefix in the wrong place and "wikis" lacks the underscore.
TEST(WikiFolders, ListsOnlyWikiFoldersInNameOrder) {
  TempDir tmp;
  for (const char* dir : {"wiki_b", "wiki_a", "wiki_", "my_wiki_x", "staging", "wikis"})
    std::filesystem::create_directories(tmp / dir);
  kb::test::write_file(tmp / "wiki_file", "not a folder");
  EXPECT_EQ(list_wiki_tags(tmp.path()), (std::vector<std::string>{"", "a", "b"}));
  // A root that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(list_wiki_tags(tmp / "missing").empty());
}

TEST(WikiFolders, TagSelectsOnlyKnownFolders) {
  TempDir tmp;
  EnvGuard root("KB_WORKSPACES_ROOT", tmp.path().string());
  EnvGuard tag("MODEL_TAG", "main");
  EnvGuard config("KB_CONFIG_DIR", (tmp / "Config").string());
  // The variables must be set before the reload and the paths asked for after it, or the expected
  // folders would come from earlier settings.
  kb::settings::reload();
  const auto paths = kb::settings::paths_for();
  std::filesystem::create_directories(paths.base / "wiki_other");
  // The empty tag stands for the configured wiki folder.
  EXPECT_EQ(wiki_folder_for_tag(""), paths.wiki);
  EXPECT_EQ(wiki_folder_for_tag("other"), paths.base / "wiki_other");
  // A tag has to be one plain name. "../wiki_other" and "other/../other" are refused although
  // wiki_other exists.
  for (const char* bad : {"../wiki_other", "missing", "other/../other", "/etc"})
    EXPECT_FALSE(wiki_folder_for_tag(bad).has_value()) << bad;
}

// A dot inside a slug is fine, a leading one is not, and either kind of slash is refused. A file
// key keeps its .md and only has its backslashes turned round.
TEST(WikiFolders, LinksKeysAndPageNames) {
  EXPECT_EQ(wiki_link("entities", "Q3_review__final_"), "[[entities/Q3_review__final_]]");
  EXPECT_EQ(normalize_file_key("summaries\\a.md"), "summaries/a.md");
  for (const char* ok : {"a", "年度報告_2_1", "a.b"}) EXPECT_TRUE(is_page_slug(ok)) << ok;
  for (const char* bad : {"", ".", "..", ".x", "a/b", "a\\b", "../a"}) EXPECT_FALSE(is_page_slug(bad)) << bad;
}

// The .md ending is matched by exact case, so "c.MD" is no page here even though slugify drops
// ".MD" from a name. A directory called "dir.md" is skipped too.
TEST(WikiFolders, ListPagesSkipsHiddenAndOtherFiles) {
  TempDir tmp;
  for (const char* f : {"b.md", "a.md", ".hidden.md", ".a.md.1-2-3.tmp", "notes.txt", "c.MD"})
    kb::test::write_file(tmp / f, "x");
  std::filesystem::create_directories(tmp / "dir.md");
  std::vector<std::string> names;
  for (const auto& p : list_pages(tmp.path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "b.md"}));
}

// A link counts by where it leads: "deep.md" is taken because its target lies below the folder,
// while "escape.md" leads out, "dangling.md" leads nowhere and "dir.md" leads to a directory. The
// listing does not descend, so "inner.md" shows up only through its link, and a page and its alias
// are both listed.
TEST(WikiFolders, ListPagesTakesLinksOnlyToPagesInsideTheFolder) {
  TempDir tmp;
  const auto folder = tmp / "entities";
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_directories(tmp / "outside");
  kb::test::write_file(folder / "a.md", "x");
  kb::test::write_file(folder / "sub" / "inner.md", "x");
  kb::test::write_file(tmp / "outside" / "secret.md", "x");
  std::filesystem::create_symlink(folder / "a.md", folder / "alias.md");
  std::filesystem::create_symlink(folder / "sub" / "inner.md", folder / "deep.md");
  std::filesystem::create_symlink(tmp / "outside" / "secret.md", folder / "escape.md");
  std::filesystem::create_symlink(folder / "missing.md", folder / "dangling.md");
  std::filesystem::create_directory_symlink(folder / "sub", folder / "dir.md");
  std::vector<std::string> names;
  for (const auto& p : list_pages(folder)) {
    // The returned path is that of the link itself, not of its target.
    EXPECT_EQ(p.parent_path(), folder);
    names.push_back(p.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "alias.md", "deep.md"}));
  EXPECT_TRUE(list_pages(tmp / "none").empty());
}
