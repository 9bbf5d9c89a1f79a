// The access decisions by document type over small wiki folders written by the tests:
// grants and fingerprints, labels of every kind of item, the rule, reports, the grant
// choices, the cache following changes, and decisions from many threads while pages are
// rewritten.
#include "auth/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/files.h"
#include "settings/config.h"
#include "support.h"

namespace kb::auth {
namespace {

using test::EnvGuard;
using test::TempDir;

// Each test gets its own workspace root and configuration folder, chosen through environment
// variables, so no test reads the pages or types of another. The helpers write pages straight to
// disk, and the code under test finds them by reading the folder.
class AccessTest : public ::testing::Test {
 protected:
  AccessTest()
      : root_("KB_WORKSPACES_ROOT", (tmp_.path() / "ws").string()),
        config_("KB_CONFIG_DIR", (tmp_.path() / "config").string()),
        tag_("MODEL_TAG", "t"),
        lang_("KB_LANG", "zh") {
    // The guards have set the variables by now, so the settings are loaded again with this test's
    // folders in place.
    fs::create_directories(config());
    settings::reload();
    fs::create_directories(wiki());
  }

  fs::path config() const { return tmp_.path() / "config"; }
  // The suffix must match the MODEL_TAG set above: calls that take no folder look for the live
  // wiki there.
  fs::path wiki() const { return tmp_.path() / "ws" / "wiki_t"; }
  void page(const fs::path& folder, const std::string& rel, const std::string& text) const {
    test::write_file(folder / rel, text);
  }
  void page(const std::string& rel, const std::string& text) const { page(wiki(), rel, text); }
  // doc_type is written as given: a type's name in either language, or a name that no list knows.
  void summary(const std::string& slug, const std::string& doc_type, const std::string& source) const {
    page("summaries/" + slug + ".md", "---\ntype: summary\ndoc_type: " + doc_type + "\nsource: " + source +
                                          "\n---\n\n# " + slug + "\n");
  }
  // Writes an entity or concept page whose links name the summaries it was drawn from. Its labels
  // are expected to follow from those links alone, so an empty list makes a page without labels.
  void node(const std::string& rel, const std::vector<std::string>& links) const {
    std::string text = "---\ntype: entity\nname: " + rel + "\n---\n\n# n\n\n## 出現於\n";
    for (const auto& l : links) text += "- [[summaries/" + l + "|" + l + "]] — " + l + ".pdf\n";
    page(rel, text);
  }

  // tmp_ is declared first because the guards' values are built from its path. Destruction runs in
  // reverse, so the variables are restored before the folder goes.
  TempDir tmp_;
  EnvGuard root_, config_, tag_, lang_;
};

// Takes grants of any JSON shape, so that malformed records can be tested; granted() builds the
// well-formed list.
json user(json grants) { return json{{"username", "u"}, {"role", "user"}, {"grants", std::move(grants)}}; }
json granted(std::vector<std::string> ids) { return user(json(ids)); }

// Three forms of key are told apart: "*" for an unrestricted viewer, "-" for a restricted one
// without grants, and otherwise the ids, sorted and joined by commas.
TEST(Grants, FingerprintsAndRestrictionOfEveryKindOfViewer) {
  struct Case {
    std::optional<json> viewer;
    const char* key;
  };
  // Null grants count like absent ones and leave the viewer unrestricted, while an empty list
  // restricts fully. Ids are trimmed, blanks dropped and repeats merged, so " dt:1 ", "", "  " and
  // "dt:1" give just "dt:1". Equal grants therefore share one key whatever their order.
  const std::vector<Case> cases = {
      {std::nullopt, "*"},
      {json(nullptr), "*"},
      {json::object(), "*"},
      {json{{"username", "a"}, {"role", "admin"}, {"grants", json::array({"dt:1"})}}, "*"},
      {json{{"username", "u"}, {"role", "user"}}, "*"},
      {user(nullptr), "*"},
      {user(json::array()), "-"},
      {user(json::array({"dt:c2", "dt:0"})), "dt:0,dt:c2"},
      {user(json::array({" dt:1 ", "", "  ", "dt:1"})), "dt:1"},
      // A stored value that is not a list grants nothing; so does a viewer that is no record.
      {user("dt:1"), "-"},
      {user(json::object({{"dt:1", true}})), "-"},
      {json("admin"), "-"},
  };
  for (const auto& c : cases) {
    const std::string what = c.viewer ? c.viewer->dump() : "none";
    EXPECT_EQ(grant_key(c.viewer), c.key) << what;
    EXPECT_EQ(is_restricted(c.viewer), std::string(c.key) != "*") << what;
    // No value means no limit; an empty list would mean that nothing is visible. The two must not
    // be mixed up.
    const auto ids = visible_doctype_ids(c.viewer);
    EXPECT_EQ(ids.has_value(), std::string(c.key) != "*") << what;
  }
  EXPECT_EQ(*visible_doctype_ids(granted({"dt:c2", "dt:0", "dt:none"})),
            (std::vector<std::string>{"dt:0", "dt:c2", "dt:none"}));
}

// A restricted viewer must hold every label of an item, and the item must have at least one.
// Without the second condition an empty set would pass, as there would be nothing to miss.
TEST(Grants, TheRuleOverLabelSets) {
  struct Case {
    std::optional<json> viewer;
    LabelSet labels;
    bool reads;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, true},
      {granted({"dt:4"}), {}, false},
      {granted({"dt:4"}), {"dt:4"}, true},
      {granted({"dt:4"}), {"dt:4", "dt:1"}, false},
      {granted({"dt:4", "dt:1"}), {"dt:4", "dt:1"}, true},
      {granted({}), {"dt:4"}, false},
      {granted({"dt:none"}), {"dt:none"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(can_read(c.viewer, c.labels), c.reads);
}

// Names are trimmed and matched in both languages, over the built-in types and the stored ones.
// Blank text becomes dt:none, and a name that no list knows serves as its own id.
TEST_F(AccessTest, TypeIdsInEitherLanguage) {
  test::write_file(config() / "doc_types.json",
                   R"({"next_id": 2, "types": [{"id": "dt:c1", "zh": "會議紀錄", "en": "Minutes"}]})");
  struct Case {
    const char* text;
    const char* id;
  };
  const std::vector<Case> cases = {{"", "dt:none"},         {"   ", "dt:none"},     {"法規", "dt:4"},
                                   {" Regulation ", "dt:4"}, {"Product spec", "dt:0"}, {"Minutes", "dt:c1"},
                                   {"會議紀錄", "dt:c1"},    {"其他", "dt:other"},    {"Gone type", "Gone type"}};
  for (const auto& c : cases) EXPECT_EQ(_dtid(c.text), c.id) << c.text;
}

TEST_F(AccessTest, LabelsOfEveryKindOfItem) {
  summary("law_zh", "法規", "law.pdf");
  // The source carries a folder on purpose: the cases below look it up by its base name,
  // "law-en.docx".
  summary("law_en", "Regulation", "dir/law-en.docx");
  summary("paper", "研究論文", "paper.pdf");
  page("summaries/untyped.md", "---\ntype: summary\nsource: untyped.pdf\n---\n\n# U\n");
  // An empty value stays empty: the next line's text is no type.
  page("summaries/blank.md", "---\ntype: summary\ndoc_type:\n法規\nsource: blank.pdf\n---\n\n# B\n");
  // Only the leading block counts, and its first value.
  page("summaries/body.md", "---\ntype: summary\n---\n\ndoc_type: 法規\nsource: body.pdf\n");
  page("summaries/twice.md", "---\ndoc_type: 研究論文\ndoc_type: 法規\n---\n");
  // Linked to two types, so the page gets both labels and needs both grants.
  node("entities/both.md", {"law_zh", "paper"});
  // The two summaries name one type in different languages, so the labels collapse into a single
  // dt:4.
  node("entities/law_only.md", {"law_zh", "law_en"});
  // One link to a missing summary empties the whole set, not just its own share: the remaining
  // dt:4 would otherwise open a page that also draws on something of unknown type.
  node("concepts/dangling.md", {"law_zh", "deleted"});
  node("concepts/unlinked.md", {});
  page("enrichments/law_zh__1.md", "---\ntype: enrichment\nparent: law_zh\n---\n\nmore\n");
  page("enrichments/orphan__1.md", "---\ntype: enrichment\nparent: nobody\n---\n");
  // Lies one folder deeper, so it gets no label although its parent exists.
  page("enrichments/law_zh/deep.md", "---\ntype: enrichment\nparent: law_zh\n---\n");

  struct Case {
    const char* key;
    LabelSet labels;
  };
  // {"dt:none"} and {} are different answers. The first is a label that can be granted; the second
  // marks an item whose type cannot be told, which no grant opens. Staged files are matched to a
  // source by name without extension: staging/law-en.md follows law-en.docx. sources/body.pdf has
  // no label because its source line stands outside the leading block.
  const std::vector<Case> cases = {
      {"summaries/law_zh.md", {"dt:4"}},
      {"summaries/law_en.md", {"dt:4"}},
      {"summaries\\law_en.md", {"dt:4"}},
      {"summaries/paper.md", {"dt:1"}},
      {"summaries/untyped.md", {"dt:none"}},
      {"summaries/blank.md", {"dt:none"}},
      {"summaries/body.md", {"dt:none"}},
      {"summaries/twice.md", {"dt:1"}},
      {"sources/law.pdf", {"dt:4"}},
      {"sources/law-en.docx", {"dt:4"}},
      {"staging/law-en.md", {"dt:4"}},
      {"staging/untyped.md", {"dt:none"}},
      {"sources/body.pdf", {}},
      {"sources/blank.pdf", {"dt:none"}},
      {"entities/both.md", {"dt:4", "dt:1"}},
      {"entities/law_only.md", {"dt:4"}},
      {"concepts/dangling.md", {}},
      {"concepts/unlinked.md", {}},
      {"enrichments/law_zh__1.md", {"dt:4"}},
      {"enrichments/orphan__1.md", {}},
      {"enrichments/law_zh/deep.md", {}},
      {"summaries/missing.md", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels_of_file(wiki(), c.key), c.labels) << c.key;

  const std::optional<json> law = granted({"dt:4"});
  const std::optional<json> law_and_paper = granted({"dt:4", "dt:1"});
  // The administrator has an empty grant list, which shows that the role decides before the grants
  // are looked at.
  const std::optional<json> admin = json{{"username", "a"}, {"role", "admin"}, {"grants", json::array()}};
  EXPECT_TRUE(can_read_file(law, wiki(), "summaries/law_en.md"));
  EXPECT_FALSE(can_read_file(law, wiki(), "summaries/paper.md"));
  EXPECT_FALSE(can_read_file(law, wiki(), "entities/both.md"));
  EXPECT_TRUE(can_read_file(law_and_paper, wiki(), "entities/both.md"));
  EXPECT_FALSE(can_read_file(law_and_paper, wiki(), "concepts/dangling.md"));
  EXPECT_TRUE(can_read_file(admin, wiki(), "concepts/dangling.md"));
  EXPECT_FALSE(can_read_file(law, wiki(), "summaries/untyped.md"));
  EXPECT_TRUE(can_read_file(granted({"dt:none"}), wiki(), "summaries/untyped.md"));

  // Sources by their base name; one that no summary names reads only for the unrestricted.
  EXPECT_TRUE(can_read_source(law, wiki(), "law-en.docx"));
  EXPECT_TRUE(can_read_source(law, wiki(), "x/law.pdf"));
  EXPECT_FALSE(can_read_source(law, wiki(), "paper.pdf"));
  EXPECT_FALSE(can_read_source(law, wiki(), "converting.pdf"));
  EXPECT_FALSE(can_read_source(law, wiki(), ""));
  EXPECT_TRUE(can_read_source(std::nullopt, wiki(), "converting.pdf"));

  // Lists: one decision, the records in their order.
  const json records = json::array({json{{"file", "law_zh.md"}, {"n", 1}}, json{{"file", "paper.md"}},
                                     json{{"file", "summaries\\law_en.md"}}, json{{"file", "entities/both.md"}},
                                     json{{"other", "law_zh.md"}}, json{{"file", 3}}});
  // A bare "law_zh.md" is taken as a summary, and a backslash path counts like one with slashes,
  // so records 0 and 2 stay. The record without the field and the one with a number in it are
  // dropped.
  EXPECT_EQ(filter_files(law, wiki(), records), json::array({records[0], records[2]}));
  // With another field name only record 4 has something to check; the others lack the field and
  // go.
  EXPECT_EQ(filter_files(law, wiki(), records, "other"), json::array({records[4]}));
  // Unrestricted viewers get the list back unchanged, the malformed records included.
  EXPECT_EQ(filter_files(admin, wiki(), records), records);
  // A type of the test's own: filter_chunks works on records that have a file member and is not
  // tied to one chunk type.
  struct Chunk {
    std::string file;
    int n;
  };
  const std::vector<Chunk> chunks = {{"summaries/law_zh.md", 1}, {"", 2}, {"summaries/paper.md", 3},
                                     {"staging/law-en.md", 4}};
  std::vector<int> kept;
  // Chunk 2 names no file and chunk 3 is a research paper, so 1 and 4 remain. The unrestricted
  // call below keeps all four, even the one without a file.
  for (const auto& c : filter_chunks(law, wiki(), chunks)) kept.push_back(c.n);
  EXPECT_EQ(kept, (std::vector<int>{1, 4}));
  EXPECT_EQ(filter_chunks(std::nullopt, wiki(), chunks).size(), 4u);
}

// The same page name has a different type in each folder, so a label map shared between folders
// would give a wrong answer on one side.
TEST_F(AccessTest, AnotherWikiFolderIsDecidedByItsOwnLabels) {
  const fs::path other = tmp_.path() / "ws" / "wiki_other";
  page(other, "summaries/a.md", "---\ndoc_type: 法規\n---\n");
  summary("a", "研究論文", "a.pdf");
  EXPECT_TRUE(can_read_file(granted({"dt:4"}), other, "summaries/a.md"));
  EXPECT_FALSE(can_read_file(granted({"dt:4"}), wiki(), "summaries/a.md"));
  Access access;
  EXPECT_TRUE(access.decide(granted({"dt:4"}), other)->can_read("summaries/a.md"));
  EXPECT_FALSE(access.can_read(granted({"dt:4"}), "summaries/a.md"));  // the live folder
  // The folder does not exist, yet an unrestricted viewer's decision still reads all.
  EXPECT_TRUE(access.decide(std::nullopt, tmp_.path() / "nowhere")->reads_all());
}

// A report carries the fingerprint of the grants it was made under, and the reader must hold every
// id in it. "-" needs nothing and so opens to anyone, "*" opens only to the unrestricted, and
// blank text is refused.
TEST(Reports, AccessTextAgainstGrants) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Only the ends of the whole text are trimmed, not each id: " dt:1 " passes, but in "dt:0, dt:1"
  // the second id keeps its space and matches no grant. The empty item in "dt:0,,dt:1" is skipped.
  const std::vector<Case> cases = {{"dt:0", true},        {"dt:0,dt:1", true}, {"dt:0,dt:4", false},
                                   {"*", false},           {"-", true},         {"", false},
                                   {"  ", false},          {" dt:1 ", true},    {"dt:0,,dt:1", true},
                                   {"dt:0, dt:1", false}};
  const std::optional<json> viewer = granted({"dt:0", "dt:1"});
  for (const auto& c : cases) EXPECT_EQ(can_read_report(viewer, c.text), c.reads) << "'" << c.text << "'";
  // An unrestricted viewer passes with every text, the blank ones included.
  const std::optional<json> admin = json{{"username", "a"}, {"role", "admin"}};
  for (const auto& c : cases) EXPECT_TRUE(can_read_report(admin, c.text)) << c.text;
}

// Each check follows straight after a write, with no call to invalidate(), so the cached labels
// must notice changes on disk by themselves.
TEST_F(AccessTest, AChangedPageChangesTheNextDecision) {
  summary("a", "法規", "a.pdf");
  const std::optional<json> law = granted({"dt:4"});
  EXPECT_TRUE(can_read_file(law, wiki(), "summaries/a.md"));
  EXPECT_TRUE(can_read_source(law, wiki(), "a.pdf"));
  summary("a", "研究論文", "a.pdf");
  EXPECT_FALSE(can_read_file(law, wiki(), "summaries/a.md"));
  EXPECT_FALSE(can_read_source(law, wiki(), "a.pdf"));

  // Same count and the same time, another size: still noticed.
  const fs::path p = wiki() / "summaries" / "a.md";
  // Putting the old time back leaves the size as the only sign of change: the page shrinks from 64
  // bytes to 25.
  const auto time = fs::last_write_time(p);
  page("summaries/a.md", "---\ndoc_type: 法規\n---\n");
  fs::last_write_time(p, time);
  EXPECT_TRUE(can_read_file(law, wiki(), "summaries/a.md"));
  // A summary removed leaves its entity page unlabelled.
  node("entities/e.md", {"a"});
  EXPECT_TRUE(can_read_file(law, wiki(), "entities/e.md"));
  // The entity page itself is untouched. Its labels must still be worked out again, because the
  // summary it links to has gone.
  fs::remove(p);
  EXPECT_FALSE(can_read_file(law, wiki(), "entities/e.md"));
  // The map is the same object while nothing changes.
  EXPECT_EQ(label_map(wiki()), label_map(wiki()));
  const auto before = label_map(wiki());
  // Forces a new map object although no page has changed.
  invalidate();
  EXPECT_NE(label_map(wiki()), before);
}

// The order is fixed: built-in types, stored types in file order, dt:other, types found only in
// pages, and dt:none at the end.
TEST_F(AccessTest, GrantChoicesInTheirOrder) {
  // The dt:2 entry reuses a built-in id. It marks the existing row as retired and must not add a
  // second one.
  test::write_file(config() / "doc_types.json", R"({"next_id": 3, "types": [
      {"id": "dt:c1", "zh": "會議紀錄", "en": "Minutes"},
      {"id": "dt:c2", "zh": "舊表單", "en": "Old form", "retired": true},
      {"id": "dt:2", "zh": "計劃書", "en": "Project plan", "retired": true}]})");
  summary("a", "法規", "a.pdf");
  // Uses the English name of a stored type; the row dt:c1 must still show as in use.
  summary("b", "Minutes", "b.pdf");
  // This name is in no list, so it becomes a row of its own, with the text as id and as both
  // names.
  summary("c", "已刪除的類型", "c.pdf");
  // An untyped page leaves no trace in the results: the dt:none row carries no in_use mark, and
  // the set of types in use does not name it.
  page("summaries/d.md", "---\ntype: summary\n---\n");

  auto ids = [](const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  };
  const json with = all_doctype_choices(wiki());
  EXPECT_EQ(ids(with), (std::vector<std::string>{"dt:0", "dt:1", "dt:2", "dt:3", "dt:4", "dt:c1", "dt:c2",
                                                  "dt:other", "已刪除的類型", "dt:none"}));
  EXPECT_EQ(with[0], (json{{"id", "dt:0"}, {"zh", "產品規格"}, {"en", "Product spec"}}));
  EXPECT_EQ(with[2], (json{{"id", "dt:2"}, {"zh", "計劃書"}, {"en", "Project plan"}, {"retired", true}}));
  EXPECT_EQ(with[4], (json{{"id", "dt:4"}, {"zh", "法規"}, {"en", "Regulation"}, {"in_use", true}}));
  EXPECT_EQ(with[5], (json{{"id", "dt:c1"}, {"zh", "會議紀錄"}, {"en", "Minutes"}, {"in_use", true}}));
  EXPECT_EQ(with[6]["retired"], true);
  EXPECT_EQ(with[8], (json{{"id", "已刪除的類型"}, {"zh", "已刪除的類型"}, {"en", "已刪除的類型"}, {"orphan", true},
                           {"in_use", true}}));
  EXPECT_EQ(with.back(), (json{{"id", "dt:none"}, {"zh", "未分類"}, {"en", "Unclassified"}}));
  // Holds the texts as written in the pages, not ids, hence "Minutes" and not dt:c1.
  EXPECT_EQ(_doctypes_in_use(wiki()), (std::set<std::string>{"Minutes", "已刪除的類型", "法規"}));

  // Without a wiki folder: no in-use marks and no orphans, dt:none still last.
  const json without = all_doctype_choices();
  // Orphans are found only by reading pages, so without a folder that row disappears.
  EXPECT_EQ(ids(without), (std::vector<std::string>{"dt:0", "dt:1", "dt:2", "dt:3", "dt:4", "dt:c1", "dt:c2",
                                                     "dt:other", "dt:none"}));
  for (const auto& r : without) EXPECT_FALSE(r.contains("in_use")) << r.dump();

  // An unreadable store: the built-in types, unmarked.
  test::write_file(config() / "doc_types.json", "{broken");
  const json broken = all_doctype_choices(wiki());
  EXPECT_EQ(ids(broken).front(), "dt:0");
  EXPECT_EQ(ids(broken).back(), "dt:none");
  // The retired mark of dt:2 lived only in the store, so it is lost when the store cannot be read.
  for (const auto& r : broken) EXPECT_FALSE(r.contains("retired")) << r.dump();
}

// One thread rewrites pages while six ask for decisions. Threads only count mismatches in atomics,
// and the checks run after the joins.
TEST_F(AccessTest, DecisionsFromManyThreadsWhilePagesAreWritten) {
  for (int i = 0; i < 20; ++i) summary("s" + std::to_string(i), "法規", "s" + std::to_string(i) + ".pdf");
  node("entities/e.md", {"s0", "s1"});
  const std::optional<json> law = granted({"dt:4"});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> decided{0};
  std::thread writer([&] {
    // Rounds run from 0 to 59 and odd ones write 研究論文, so s0 ends as a research paper. The check
    // at the end relies on the last round being odd.
    for (int round = 0; round < 60; ++round) {
      // s0 flips between two types; every other page stays readable.
      core::atomic_write(wiki() / "summaries" / "s0.md",
                         std::string("---\ndoc_type: ") + (round % 2 ? "研究論文" : "法規") + "\nsource: s0.pdf\n---\n");
      // A new page in each round changes the folder's file count, so the labels keep going out of
      // date while the readers work.
      core::atomic_write(wiki() / "summaries" / ("n" + std::to_string(round) + ".md"), "---\ndoc_type: 法規\n---\n");
      std::this_thread::yield();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // Both questions about s0 below must go to one decision. Two decisions could fall on
        // either side of a write and disagree without any fault.
        const auto d = decide(law, wiki());
        // Starts at 1 because s0 is the page that flips; the other 19 keep one type throughout, so
        // any refusal is an error.
        for (int i = 1; i < 20; ++i)
          if (!d->can_read("summaries/s" + std::to_string(i) + ".md")) ++wrong;
        // The entity follows s0 within the same decision.
        if (d->can_read("entities/e.md") != d->can_read("summaries/s0.md")) ++wrong;
        ++decided;
      }
    });
  }
  // The readers loop until stop is set, which the writer does after its last page, so it is joined
  // first.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without this, readers that never finished a pass would leave wrong at 0 and the test would
  // prove nothing.
  EXPECT_GT(decided.load(), 0);
  // The last write decides: s0 is a research paper now.
  EXPECT_FALSE(can_read_file(law, wiki(), "summaries/s0.md"));
  EXPECT_TRUE(can_read_file(law, wiki(), "summaries/n59.md"));
}

}  // namespace
}  // namespace kb::auth
