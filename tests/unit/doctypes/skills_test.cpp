/*
 * Pins how skill files, Markdown with a front block of settings, are parsed, listed and chosen by
 * trigger words, and how rules and guidance are added to an extraction prompt. list_skills reads a
 * sub-folder and select_skill picks the best match. build_extract_system appends the format rules
 * from the skills folder and then type guidance from the store. set_skills_dir sets the folder
 * that later calls read, so it must run before any listing. The final test points it at the
 * shipped files.
 */
#include "doctypes/skills.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "settings/config.h"
#include "support.h"

namespace kb::doctypes {
namespace {

using kb::test::EnvGuard;
using kb::test::TempDir;
using kb::test::write_file;

// Values are split at the first colon only, so "報價單: 格式" stays whole. Empty triggers, a line
// without a colon and unknown keys are skipped, and Windows line ends are accepted.
TEST(SkillParse, FrontBlockRules) {
  auto s = parse_skill("---\r\nname:  報價 \r\ndescription: 報價單: 格式\r\ntriggers: 報價, ,價格,, quote ,\r\n"
                       "no_retrieval: Yes\r\nbogus line\r\nother: x\r\n---\r\n\r\n  Body line\r\n\r\n",
                       "quote.md");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file, "quote.md");
  EXPECT_EQ(s->name, "報價");
  EXPECT_EQ(s->description, "報價單: 格式");
  EXPECT_EQ(s->triggers, (std::vector<std::string>{"報價", "價格", "quote"}));
  EXPECT_TRUE(s->no_retrieval);
  EXPECT_EQ(s->body, "Body line");

  struct Flag {
    const char* value;
    bool want;
  };
  // Case and surrounding blanks do not matter, and a word that is not a known yes means false.
  for (const Flag f : {Flag{"Yes", true}, Flag{"ON", true}, Flag{" y ", true}, Flag{"1", true},
                       Flag{"2", false}, Flag{"no", false}, Flag{"", false}}) {
    auto t = parse_skill(std::string("---\nno_retrieval: ") + f.value + "\n---\nb", "f.md");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->no_retrieval, f.want) << f.value;
  }

  auto unnamed = parse_skill("---\nname:\n---\nbody", "plain-notes.md");
  ASSERT_TRUE(unnamed);
  // An empty name is replaced by the file name without its extension.
  EXPECT_EQ(unnamed->name, "plain-notes");
  EXPECT_TRUE(unnamed->triggers.empty());

  auto empty_front = parse_skill("---\n---\nonly body", "e.md");
  ASSERT_TRUE(empty_front);
  EXPECT_EQ(empty_front->body, "only body");

  // Not skills: a first line with blanks after the marker, no marker, no closing marker.
  EXPECT_FALSE(parse_skill("---   \nname: x\n---\nbody", "a.md"));
  EXPECT_FALSE(parse_skill("name: x\n---\nbody", "b.md"));
  EXPECT_FALSE(parse_skill("---\nname: x\nbody", "c.md"));
  EXPECT_FALSE(parse_skill("", "d.md"));
}

// Uses separate folders for the store and the skills. Each path must be declared after the TempDir
// it is taken from, as members are built in that order.
class SkillsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::reload();
    // The folder is only named here, not created, so a test starts without any skills.
    set_skills_dir(skills_);
  }
  void write_store(const std::string& text) { write_file(config_.path() / FILENAME, text); }

  TempDir config_;
  TempDir root_;
  fs::path skills_ = root_.path() / "skills";
  EnvGuard config_env_{"KB_CONFIG_DIR", config_.path().string()};
  EnvGuard lang_{"KB_LANG", "zh"};
};

TEST_F(SkillsFixture, ListsParsableFilesInNameOrderAndSelectsByTriggers) {
  EXPECT_TRUE(list_skills().empty());  // no folder
  // Written before a_compare.md on purpose: the listing must follow the names, not the order of
  // creation.
  write_file(skills_ / "chat" / "b_table.md", "---\nname: table\ntriggers: 表格, 比較\n---\nTable body");
  write_file(skills_ / "chat" / "a_compare.md", "---\nname: compare\ntriggers: 比較, 表格\n---\nCompare body");
  write_file(skills_ / "chat" / "c_broken.md", "no front block");
  write_file(skills_ / "chat" / "d_notes.txt", "---\nname: txt\n---\nx");
  write_file(skills_ / "chat" / "e_code.md", "---\nname: code\ntriggers: code, python\nno_retrieval: true\n---\nCode");

  const auto skills = list_skills("chat");
  // Five files give three skills: one has no front block and one does not end in .md, and both are
  // skipped without an error.
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].file, "a_compare.md");
  EXPECT_EQ(skills[1].file, "b_table.md");
  EXPECT_EQ(skills[2].name, "code");

  // Two hits each: the earlier file wins the tie.
  auto tie = select_skill("請用表格比較這兩款", skills);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->name, "compare");
  auto code = select_skill("Write PYTHON CODE please", skills);
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->no_retrieval);
  EXPECT_FALSE(select_skill("nothing relevant", skills));
  // The text hits one of the two triggers, which is below the required minimum of 2.
  EXPECT_FALSE(select_skill("python", skills, 2));
  EXPECT_TRUE(list_skills("ingest_types").empty());
  // A sub-folder name never leaves skills/.
  write_file(root_.path() / "outside" / "x.md", "---\nname: outside\n---\nbody");
  // With real skills in both places, an empty listing shows that the name was refused, not that
  // there was nothing to find.
  write_file(skills_ / "top.md", "---\nname: top\n---\nbody");
  for (const char* sub : {"../outside", "chat/../../outside", "..", "", "/tmp"}) EXPECT_TRUE(list_skills(sub).empty()) << sub;
}

// Listings are kept between calls, so each change on disk has to show at the very next call.
TEST_F(SkillsFixture, KeptListingFollowsEditsAdditionsAndRemovals) {
  const fs::path dir = skills_ / "chat";
  write_file(dir / "a.md", "---\nname: alpha\ntriggers: one\n---\nbody A");
  write_file(dir / "b.md", "---\nname: bravo\ntriggers: two\n---\nbody B");
  // Left alone past the settling time, so the kept listing is trusted by its stamps alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(list_skills("chat").size(), 2u);
  ASSERT_EQ(list_skills("chat")[0].body, "body A");

  // An edit of the same length, its old modification time put back, is still seen.
  struct stat old {};
  // Reads the old times before the file is rewritten, as they are lost afterwards.
  ASSERT_EQ(::stat((dir / "a.md").c_str(), &old), 0);
  write_file(dir / "a.md", "---\nname: alpha\ntriggers: one\n---\nbody Z");
  const timespec times[2] = {old.st_atim, old.st_mtim};
  // Size and modification time now equal the old ones, so a listing that compared just these two
  // would still return "body A".
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.md").c_str(), times, 0), 0);
  EXPECT_EQ(list_skills("chat")[0].body, "body Z");
  // So are a new file and a removed one, each at the next call.
  write_file(dir / "c.md", "---\nname: charlie\n---\nbody C");
  ASSERT_EQ(list_skills("chat").size(), 3u);
  EXPECT_EQ(list_skills("chat")[2].name, "charlie");
  fs::remove(dir / "b.md");
  const auto after = list_skills("chat");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].name, "charlie");
  fs::remove_all(dir);
  // Removing the whole folder must empty the result too, not leave the kept listing in use.
  EXPECT_TRUE(list_skills("chat").empty());
}

TEST(SkillSelect, TriggersMatchInsideWordsAndCountOnceEach) {
  const std::vector<TypeGuidance> pool = {{"財務報表", {"EPS", "營收", ""}, "body"}};
  // "EPS" is found inside "steps" with case ignored; it occurs twice but counts once.
  EXPECT_EQ(skill_score("the next steps, more steps", pool[0].triggers), 1);
  EXPECT_FALSE(select_skill("the next steps, more steps", pool, 2));
  EXPECT_TRUE(select_skill("the next STEPS and 營收", pool, 2));
  // An empty trigger is contained in every text, so it has to be left out of the count.
  EXPECT_EQ(skill_score("anything", {"", ""}), 0);
}

TEST_F(SkillsFixture, FormatRulesFallBackToTheChineseFile) {
  EXPECT_EQ(ingest_format_rules("en"), "");
  write_file(skills_ / "ingest_format.md", "---\nname: format\n---\n中文規則");
  EXPECT_EQ(ingest_format_rules("en"), "中文規則");
  EXPECT_EQ(ingest_format_rules(), "中文規則");
  write_file(skills_ / "ingest_format_en.md", "---\nname: format\n---\nEnglish rules");
  EXPECT_EQ(ingest_format_rules("en"), "English rules");
  EXPECT_EQ(ingest_format_rules("en-US"), "中文規則");  // only "en" exactly takes the English file
  write_file(skills_ / "ingest_format_en.md", "English rules without a front block");
  // An English file that does not parse is treated like a missing one.
  EXPECT_EQ(ingest_format_rules("en"), "中文規則");
}

// Regulation has no guidance and the financial report has an empty English half; the tests below
// rely on both gaps.
const char* kStoreWithGuidance = R"({"types": [
  {"id": "dt:3", "zh": "財務報表", "en": "Financial report",
   "guidance": {"triggers": ["EPS", "營收", "毛利率"], "zh": "財報中文指示", "en": ""}},
  {"id": "dt:4", "zh": "法規", "en": "Regulation"},
  {"id": "dt:1", "zh": "研究論文", "en": "Research paper",
   "guidance": {"triggers": ["abstract", "references"], "zh": "論文指示", "en": "Paper guidance"}}
]})";

TEST_F(SkillsFixture, ExtractSystemAddsRulesAndOptionalGuidanceOnTwoHits) {
  write_store(kStoreWithGuidance);
  write_file(skills_ / "ingest_format.md", "---\nname: f\n---\n格式規則");

  // EPS alone is one hit, so only the format rules are added.
  EXPECT_EQ(build_extract_system("BASE", "本季 EPS 為 3 元", "zh"), "BASE\n\n格式規則");
  const std::string two = build_extract_system("BASE", "本季 EPS 為 3 元,營收成長", "zh");
  // EPS and 營收 make two hits. The type is still a guess, so the guidance opens with a condition.
  EXPECT_TRUE(two.starts_with("BASE\n\n格式規則\n\n如果這份文件屬於「財務報表」類型")) << two;
  EXPECT_TRUE(two.ends_with("\n財報中文指示")) << two;

  // Only the first 3000 characters of the document count.
  const std::string late = std::string(3000, 'x') + " EPS 營收";
  EXPECT_EQ(build_extract_system("BASE", late, "zh"), "BASE\n\n格式規則");

  const std::string en = build_extract_system("BASE", "Abstract ... References", "en");
  EXPECT_NE(en.find("If this document is of the type \"Research paper\""), std::string::npos) << en;
  EXPECT_TRUE(en.ends_with("\nPaper guidance"));
}

// A chosen type bypasses trigger scoring. It is matched without regard to case or outer blanks,
// and the prompt shows the store's own spelling.
TEST_F(SkillsFixture, ChosenTypeForcesItsGuidanceOrAddsNone) {
  write_store(kStoreWithGuidance);
  const std::string forced = build_extract_system("BASE", "abstract references", "en", " financial REPORT ");
  EXPECT_TRUE(forced.starts_with("BASE\n\nThe user has already decided that this document is of the type "
                                 "\"Financial report\"."))
      << forced;
  EXPECT_TRUE(forced.ends_with("\n財報中文指示")) << forced;  // English half empty: Chinese body
  // The text hits two triggers of the research paper, and the user's choice still wins.
  EXPECT_EQ(forced.find("Paper guidance"), std::string::npos);

  const std::string zh = build_extract_system("BASE", "x", "zh", "財務報表");
  EXPECT_NE(zh.find("使用者已經指定這份文件的類型是「財務報表」"), std::string::npos) << zh;
  // Three hits for the financial report add nothing, because a chosen type without guidance does
  // not fall back to scoring.
  EXPECT_EQ(build_extract_system("BASE", "EPS 營收 毛利率", "zh", "法規"), "BASE");
}

TEST_F(SkillsFixture, BrokenStoreGivesNoGuidance) {
  write_store("{broken");
  // A store that does not parse leaves the base prompt as it was and must not throw.
  EXPECT_EQ(build_extract_system("BASE", "EPS 營收", "zh"), "BASE");
}

TEST(ShippedSkills, EveryShippedFileParses) {
  const fs::path dir = kb::test::source_path("data/skills");
  set_skills_dir(dir);
  EXPECT_FALSE(list_skills("chat").empty());
  EXPECT_FALSE(list_skills("ingest_types").empty());
  // list_skills skips a broken file silently, so each directory entry is read directly here. Any
  // entry that is not a skill fails the test.
  for (const char* sub : {"chat", "ingest_types"})
    for (const auto& entry : fs::directory_iterator(dir / sub))
      EXPECT_TRUE(read_skill(entry.path())) << entry.path();
  for (const auto& s : list_skills("chat")) {
    EXPECT_FALSE(s.triggers.empty()) << s.file;
    EXPECT_FALSE(s.body.empty()) << s.file;
  }
  const std::string zh = ingest_format_rules("zh");
  const std::string en = ingest_format_rules("en");
  EXPECT_FALSE(zh.empty());
  EXPECT_FALSE(en.empty());
  // Equal texts would mean that the English request had fallen back to the Chinese file.
  EXPECT_NE(zh, en);
}

}  // namespace
}  // namespace kb::doctypes
