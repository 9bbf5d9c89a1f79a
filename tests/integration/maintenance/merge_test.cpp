// POST /api/wiki/merge-dupes end to end: kb-server and fake-llm as real processes, the
// fixture wiki written into the workspace, the merge's pages, summaries, backup and
// manifest read back from disk.
#include <gtest/gtest.h>

#include "core/text.h"
#include "merge_fixture.h"

namespace kb::test {
namespace {

// Names two of the pages to be merged, so rewriting their slugs one by one would list the
// canonical one twice. The last line looks like front matter but belongs to the body.
const std::string S1 =
    "---\ntitle: S1\nentities: [cnn, convolutional_neural_network]\n---\n\n# S1\n\n## 實體\n\n"
    "- [[entities/cnn]]\n- [[entities/convolutional_neural_network]]\n\nentities: [cnn]\n";
// Already links to the canonical page only, so a merge has no reason to change it or back it up.
const std::string S2 = "---\ntitle: S2\nentities: [convolutional_neural_network]\n---\n\n# S2\n\n"
                       "- [[entities/convolutional_neural_network]]\n";
// Touched by the entity group and by the concept group, which tests that its backup holds the
// state before the first of them.
const std::string S3 = "---\ntitle: S3\nentities: [卷積神經網路]\nconcepts: [ml2]\n---\n\n# S3\n\n"
                       "- [[entities/卷積神經網路]]\n- [[concepts/ml2]]\n";

// Three entity pages of one thing (one of them also named by an alias only), one other
// entity, two concept pages of one thing; node sub-pages with a gap in the canonical
// entity's numbers.
void write_fixture(const fs::path& wiki) {
  write_file(wiki / "summaries/s1.md", S1);
  write_file(wiki / "summaries/s2.md", S2);
  write_file(wiki / "summaries/s3.md", S3);
  // Shares one deep point with the canonical page and has one of its own, so the merged page must
  // end with two points and not three.
  write_file(wiki / "entities/cnn.md",
             node_text("entity", {.name = "CNN", .kind = "技術", .backlinks = {"s1"}, .deep = {"點一", "共同點"}}));
  // The page that stays. It already has an alias and lists s2 before s1, which makes the order of
  // the merged lists visible.
  write_file(wiki / "entities/convolutional_neural_network.md",
             node_text("entity", {.name = "Convolutional Neural Network",
                                  .kind = "技術",
                                  .aliases = {"卷積網路"},
                                  .backlinks = {"s2", "s1"},
                                  .deep = {"共同點"}}));
  write_file(wiki / "entities/卷積神經網路.md", node_text("entity", {.name = "卷積神經網路", .backlinks = {"s3"}}));
  // Belongs to no group in the model's reply and must come out unchanged.
  write_file(wiki / "entities/other.md", node_text("entity", {.name = "Other", .backlinks = {"s3"}}));
  write_file(wiki / "concepts/ml.md", node_text("concept", {.name = "Machine Learning", .backlinks = {"s1"}}));
  write_file(wiki / "concepts/ml2.md", node_text("concept", {.name = "機器學習", .backlinks = {"s3"}}));
  // Sub-pages are numbered files in a folder for each kind and slug, so merging two pages means
  // renumbering one page's files.
  const fs::path nodes = wiki / "enrichments/nodes";
  write_file(nodes / "entities/convolutional_neural_network/1.md", "canon one\n");
  write_file(nodes / "entities/convolutional_neural_network/3.md", "canon three\n");
  write_file(nodes / "entities/cnn/1.md", "cnn one\n");
  write_file(nodes / "entities/cnn/2.md", "cnn two\n");
  write_file(nodes / "entities/卷積神經網路/1.md", "zh one\n");
  write_file(nodes / "concepts/ml/1.md", "ml one\n");
  write_file(nodes / "concepts/ml2/1.md", "ml2 one\n");
  write_file(nodes / "concepts/ml2/2.md", "ml2 two\n");
}

// The concept reply also has a line of plain text before its JSON, so the merge has to find the
// object inside the answer.
json fixture_script() {
  // The canonical names differ from the pages' in case and width; one member names no page.
  return cluster_script(groups_reply({{"CONVOLUTIONAL NEURAL NETWORK",
                                       {"CNN", "Convolutional Neural Network", "卷積神經網路", "Nonexistent"}}}),
                        "好的:\n" + groups_reply({{"ｍａｃｈｉｎｅ　ｌｅａｒｎｉｎｇ", {"機器學習", "Machine Learning"}}}));
}

// Throws instead of asserting, because gtest's ASSERT macros can't be used in a function that
// returns a value. A second folder is as wrong as none, since one request makes one run.
fs::path only_run_dir(const fs::path& ws) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(ws / "deleted")) dirs.push_back(e.path());
  if (dirs.size() != 1) throw std::runtime_error("expected one run folder");
  return dirs.front();
}

TEST(MergeDupes, MergesGroupsWithBackupAndManifest) {
  FakeLlm fake(fixture_script());
  MergeServer server(fake);
  write_fixture(server.wiki());
  // The state before the merge, used later for the untouched page and for the backups of the
  // removed ones.
  const auto before = tree_of(server.wiki());

  const HttpReply r = server.merge("{}");
  ASSERT_EQ(r.status, 200) << r.body << server.log();
  const fs::path run = only_run_dir(server.ws());
  // The name of the run folder is a prefix of 6 characters followed by a stamp of 14. The manifest
  // must carry the same stamp.
  const std::string stamp = run.filename().string().substr(6);
  ASSERT_EQ(stamp.size(), 14u) << stamp;
  // The names come back in the spelling of the pages, not of the model, and the member without a
  // page is gone. Three entity pages become one and two concept pages become one, so 2 + 1 = 3
  // pages are merged away.
  EXPECT_EQ(core::parse_json(r.body),
            json({{"groups", json::array({json{{"kind", "entities"},
                                               {"canonical", "Convolutional Neural Network"},
                                               {"members", {"CNN", "Convolutional Neural Network", "卷積神經網路"}}},
                                          json{{"kind", "concepts"},
                                               {"canonical", "Machine Learning"},
                                               {"members", {"機器學習", "Machine Learning"}}}})},
                  {"merged_pages", 3},
                  {"dry", false},
                  {"backup", run.string()}}));

  // The prompts: one per folder, the page list as the user text, 2048 tokens, effort low.
  const json calls = chat_requests(fake);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["body"]["max_tokens"], 2048);
  EXPECT_EQ(calls[0]["body"]["reasoning_effort"], "low");
  // One line for each page: the name, then the kind in brackets and the aliases where the page has
  // them. The last two pages have neither and show the name alone.
  EXPECT_EQ(calls[0]["body"]["messages"][1]["content"],
            "CNN  [技術]\nConvolutional Neural Network  [技術]  (別名:卷積網路)\nOther\n卷積神經網路\n");
  // The entity folder is asked about first and the concept folder second, so call 1 carries the
  // concept label.
  EXPECT_TRUE(core::contains(calls[1]["body"]["messages"][0]["content"].get<std::string>(), CONCEPT_LABEL));

  const fs::path wiki = server.wiki();
  // The canonical page keeps its own entries first and takes over what it lacks. The alias 卷積網路 is
  // followed by the two merged names, 共同點 appears once before 點一, and s1, known from both pages,
  // is not repeated before s3 is added. The note remains that of the canonical page.
  EXPECT_EQ(read_file(wiki / "entities/convolutional_neural_network.md"),
            "---\ntype: entity\nname: Convolutional Neural Network\nkind: 技術\naliases: [卷積網路, CNN, 卷積神經網路]\n---\n\n"
            "# Convolutional Neural Network\n\nConvolutional Neural Network 的說明。\n\n## 深入內容\n\n- 共同點\n- 點一\n\n"
            "## 出現於\n\n- [[summaries/s2]] — s2.pdf\n- [[summaries/s1]] — s1.pdf\n- [[summaries/s3]] — s3.pdf\n");
  // The merged page gives its name as an alias and its back-link; its own note is not carried
  // over.
  EXPECT_EQ(read_file(wiki / "concepts/ml.md"),
            "---\ntype: concept\nname: Machine Learning\naliases: [機器學習]\n---\n\n# Machine Learning\n\n"
            "Machine Learning 的說明。\n\n## 出現於\n\n- [[summaries/s1]] — s1.pdf\n- [[summaries/s3]] — s3.pdf\n");
  EXPECT_FALSE(fs::exists(wiki / "entities/cnn.md"));
  EXPECT_FALSE(fs::exists(wiki / "entities/卷積神經網路.md"));
  EXPECT_FALSE(fs::exists(wiki / "concepts/ml2.md"));
  // Compared with the snapshot, so even a rewrite with the same meaning but another layout would
  // fail.
  EXPECT_EQ(read_file(wiki / "entities/other.md"), before.at("entities/other.md"));

  // Both pages in the list and as bullets end as the canonical slug once; the body line
  // that merely looks like the list stays.
  EXPECT_EQ(read_file(wiki / "summaries/s1.md"),
            "---\ntitle: S1\nentities: [convolutional_neural_network]\n---\n\n# S1\n\n## 實體\n\n"
            "- [[entities/convolutional_neural_network]]\n\nentities: [cnn]\n");
  EXPECT_EQ(read_file(wiki / "summaries/s2.md"), S2);
  // Each group changed its own list and bullet, and the second did not undo the first.
  EXPECT_EQ(read_file(wiki / "summaries/s3.md"),
            "---\ntitle: S3\nentities: [convolutional_neural_network]\nconcepts: [ml]\n---\n\n# S3\n\n"
            "- [[entities/convolutional_neural_network]]\n- [[concepts/ml]]\n");

  // Sub-pages numbered on from the highest present, nothing replaced; emptied folders gone.
  const auto nodes = tree_of(wiki / "enrichments/nodes");
  // The canonical entity has 1 and 3, so counting goes on at 4: the two files of cnn become 4 and
  // 5, and the one of 卷積神經網路 becomes 6. The gap at 2 stays open.
  EXPECT_EQ(nodes, (std::map<std::string, std::string>{{"concepts/ml/1.md", "ml one\n"},
                                                       {"concepts/ml/2.md", "ml2 one\n"},
                                                       {"concepts/ml/3.md", "ml2 two\n"},
                                                       {"entities/convolutional_neural_network/1.md", "canon one\n"},
                                                       {"entities/convolutional_neural_network/3.md", "canon three\n"},
                                                       {"entities/convolutional_neural_network/4.md", "cnn one\n"},
                                                       {"entities/convolutional_neural_network/5.md", "cnn two\n"},
                                                       {"entities/convolutional_neural_network/6.md", "zh one\n"}}));
  // tree_of lists files only, so an empty folder left behind would not show in the comparison
  // above and needs its own check.
  EXPECT_FALSE(fs::exists(wiki / "enrichments/nodes/entities/cnn"));
  EXPECT_FALSE(fs::exists(wiki / "enrichments/nodes/concepts/ml2"));

  // The backup: each changed summary once, in its state before the run (s3 was changed by
  // both groups), and every removed page, byte for byte.
  EXPECT_EQ(tree_of(run / "backup"), (std::map<std::string, std::string>{
                                         {"concepts__ml2.md", before.at("concepts/ml2.md")},
                                         {"entities__cnn.md", before.at("entities/cnn.md")},
                                         {"entities__卷積神經網路.md", before.at("entities/卷積神經網路.md")},
                                         {"summary__s1.md", S1},
                                         {"summary__s3.md", S3}}));
  // Paths in the manifest are relative to the wiki folder, and this is the part they share.
  const std::string d = "enrichments/nodes/";
  // Compared as text, so the order of keys, the indentation and the missing final newline count
  // too. There is one change for each removed page, in the order of the merge. Each has one
  // relinked summary: s1 for cnn, and s3 for both of the others.
  EXPECT_EQ(read_file(run / "manifest.json"),
            "{\n  \"merged_at\": \"" + stamp +
                "\",\n  \"wiki\": \"wiki_default\",\n  \"changes\": [\n"
                "    {\n      \"kind\": \"entities\",\n      \"merged_slug\": \"cnn\",\n      \"merged_name\": \"CNN\",\n"
                "      \"into_slug\": \"convolutional_neural_network\",\n"
                "      \"into_name\": \"Convolutional Neural Network\",\n      \"summaries_relinked\": 1,\n"
                "      \"moved_subpages\": [\n"
                "        {\n          \"from\": \"" + d + "entities/cnn/1.md\",\n          \"to\": \"" + d +
                "entities/convolutional_neural_network/4.md\"\n        },\n"
                "        {\n          \"from\": \"" + d + "entities/cnn/2.md\",\n          \"to\": \"" + d +
                "entities/convolutional_neural_network/5.md\"\n        }\n      ]\n    },\n"
                "    {\n      \"kind\": \"entities\",\n      \"merged_slug\": \"卷積神經網路\",\n"
                "      \"merged_name\": \"卷積神經網路\",\n      \"into_slug\": \"convolutional_neural_network\",\n"
                "      \"into_name\": \"Convolutional Neural Network\",\n      \"summaries_relinked\": 1,\n"
                "      \"moved_subpages\": [\n"
                "        {\n          \"from\": \"" + d + "entities/卷積神經網路/1.md\",\n          \"to\": \"" + d +
                "entities/convolutional_neural_network/6.md\"\n        }\n      ]\n    },\n"
                "    {\n      \"kind\": \"concepts\",\n      \"merged_slug\": \"ml2\",\n      \"merged_name\": \"機器學習\",\n"
                "      \"into_slug\": \"ml\",\n      \"into_name\": \"Machine Learning\",\n"
                "      \"summaries_relinked\": 1,\n      \"moved_subpages\": [\n"
                "        {\n          \"from\": \"" + d + "concepts/ml2/1.md\",\n          \"to\": \"" + d +
                "concepts/ml/2.md\"\n        },\n"
                "        {\n          \"from\": \"" + d + "concepts/ml2/2.md\",\n          \"to\": \"" + d +
                "concepts/ml/3.md\"\n        }\n      ]\n    }\n  ]\n}");

  // The index must follow the merge, or it would go on linking to pages that are gone.
  const std::string index = read_file(wiki / "index.md");
  EXPECT_TRUE(core::contains(index, "convolutional_neural_network")) << index;
  EXPECT_FALSE(core::contains(index, "entities/cnn")) << index;
  const std::string log = server.log();
  // The number counts the pages that go away: three members have a page, and the canonical one
  // stays, which leaves 2.
  EXPECT_TRUE(core::contains(log, "  [entities] 合併群組 → 正規名「Convolutional Neural Network」,併入 2 頁\n")) << log;
  EXPECT_TRUE(core::contains(log, "    ← 併入「CNN」(改寫 1 份 summaries 連結)\n")) << log;
  EXPECT_TRUE(core::contains(log, "  [concepts] 合併群組 → 正規名「Machine Learning」,併入 1 頁\n")) << log;
}

TEST(MergeDupes, NamesNeverCrossDocumentTypesInTheAskingOrTheMerge) {
  // The model would join all three; only the two pages of Regulation documents may meet.
  FakeLlm fake(cluster_script(groups_reply({{"ACME Corporation", {"ACME", "ACME Corporation", "艾克米財務公司"}}}),
                              "{}"));
  MergeServer server(fake);
  const fs::path wiki = server.wiki();
  // An entity page has no document type of its own; it follows from the summaries linked to it.
  // Here acme and acme_corporation come from Regulation documents, and the third page from a
  // Financial report.
  write_file(wiki / "summaries/rule.md", "---\ntitle: Rule\ndoc_type: Regulation\n---\n\n# Rule\n\n- [[entities/acme]]\n");
  write_file(wiki / "summaries/rule2.md",
             "---\ntitle: Rule 2\ndoc_type: Regulation\n---\n\n# Rule 2\n\n- [[entities/acme_corporation]]\n");
  write_file(wiki / "summaries/books.md",
             "---\ntitle: Books\ndoc_type: Financial report\n---\n\n# Books\n\n- [[entities/艾克米財務公司]]\n");
  write_file(wiki / "entities/acme.md", node_text("entity", {.name = "ACME", .backlinks = {"rule"}}));
  write_file(wiki / "entities/acme_corporation.md",
             node_text("entity", {.name = "ACME Corporation", .backlinks = {"rule2"}}));
  write_file(wiki / "entities/艾克米財務公司.md", node_text("entity", {.name = "艾克米財務公司", .backlinks = {"books"}}));
  // Both texts are kept from before the runs, to show that the page of the other type and its
  // summary stay as they were.
  const std::string secret_page = read_file(wiki / "entities/艾克米財務公司.md");
  const std::string books = read_file(wiki / "summaries/books.md");

  // The dry run has to come first: the real one removes a page, and no group would be left to
  // report afterwards.
  for (const std::string body : {R"({"dry": true})", "{}"}) {
    const HttpReply r = server.merge(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const json groups = core::parse_json(r.body)["groups"];
    ASSERT_EQ(groups.size(), 1u) << r.body;
    // The model's reply names three members, but the third was not among the pages it was asked
    // about and is dropped from the group.
    EXPECT_EQ(groups[0]["members"], json::array({"ACME", "ACME Corporation"})) << body;
  }
  // The lone Financial-report page was never shown beside the others, so one call asked.
  const json calls = chat_requests(fake);
  // Checks the prompts as well as the result, because the names themselves must not appear beside
  // those of another document type.
  for (const auto& call : calls) {
    const std::string list = call["body"]["messages"][1]["content"].get<std::string>();
    EXPECT_FALSE(core::contains(list, "艾克米財務公司")) << list;
  }
  EXPECT_EQ(calls.size(), 2u);  // one entity call for each of the two runs
  const std::string canon = read_file(wiki / "entities/acme_corporation.md");
  EXPECT_TRUE(core::contains(canon, "aliases: [ACME]")) << canon;
  // The name of the other type must not get into the merged page either, for instance as an alias.
  EXPECT_FALSE(core::contains(canon, "艾克米")) << canon;
  EXPECT_FALSE(fs::exists(wiki / "entities/acme.md"));
  EXPECT_EQ(read_file(wiki / "entities/艾克米財務公司.md"), secret_page);
  EXPECT_EQ(read_file(wiki / "summaries/books.md"), books);
}

TEST(MergeDupes, DryRunReportsAndTouchesNothing) {
  FakeLlm fake(fixture_script());
  MergeServer server(fake);
  write_fixture(server.wiki());
  // Taken over the whole workspace and not just the wiki, since backups are written outside the
  // wiki folder.
  const auto before = tree_of(server.ws());
  // The flag is read loosely: a number other than zero and a non-empty string ask for a dry run
  // just as true does.
  for (const std::string body : {R"({"dry": true})", R"({"dry": 2})", R"({"dry": "yes"})"}) {
    const HttpReply r = server.merge(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = core::parse_json(r.body);
    // Both groups are reported as in a real run, while the count of merged pages stays 0 and no
    // backup path is given.
    EXPECT_EQ(j["groups"].size(), 2u) << body;
    EXPECT_EQ(j["merged_pages"], 0);
    EXPECT_EQ(j["dry"], true);
    EXPECT_FALSE(j.contains("backup"));
  }
  EXPECT_EQ(tree_of(server.ws()), before);
  // The snapshot holds only files, so an empty run folder would go unnoticed without this check.
  EXPECT_FALSE(fs::exists(server.ws() / "deleted"));
}

TEST(MergeDupes, NothingToAskOrNothingUsable) {
  {
    // One entity page, no concept pages: no call, an empty run folder, no manifest.
    FakeLlm fake(cluster_script("{}", "{}"));
    MergeServer server(fake);
    // A single page has nothing it could be merged with, and there are no concept pages, so the
    // model isn't asked about either folder.
    write_file(server.wiki() / "entities/a.md", node_text("entity", {.name = "A"}));
    // An empty body is accepted like "{}" and means a real run.
    const HttpReply r = server.merge("");
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as raw text, which also shows that no backup path is reported when nothing was
    // merged.
    EXPECT_EQ(r.body, R"({"groups": [], "merged_pages": 0, "dry": false})");
    EXPECT_EQ(chat_requests(fake).size(), 0u);
    // A real run creates its folder even when it finds nothing to merge; the backup folder in it
    // stays empty.
    const fs::path run = only_run_dir(server.ws());
    EXPECT_TRUE(fs::is_empty(run / "backup"));
    EXPECT_FALSE(fs::exists(run / "manifest.json"));
  }
  {
    // An alias of the one page, a name of no page, a reply without JSON: nothing merged.
    FakeLlm fake(cluster_script(groups_reply({{"CNN", {"CNN", "Convolutional Neural Network"}}, {"CNN", {"CNN", "Ghost"}}}),
                                "抱歉,我無法判斷。"));
    MergeServer server(fake);
    // The second name in the first group is an alias of this same page, so both names lead to one
    // page and there is nothing to join. In the second group only CNN has a page.
    write_file(server.wiki() / "entities/cnn.md",
               node_text("entity", {.name = "CNN", .aliases = {"Convolutional Neural Network"}}));
    // The second page matters only by its presence: with CNN alone, the model would not be asked.
    // X and Y do the same for the concepts.
    write_file(server.wiki() / "entities/rnn.md", node_text("entity", {.name = "RNN"}));
    write_file(server.wiki() / "concepts/x.md", node_text("concept", {.name = "X"}));
    write_file(server.wiki() / "concepts/y.md", node_text("concept", {.name = "Y"}));
    const auto before = tree_of(server.wiki());
    const HttpReply r = server.merge("{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"groups": [], "merged_pages": 0, "dry": false})");
    // Both folders were asked about, so the empty result comes from how the replies were judged,
    // and the one without JSON did not fail the request.
    EXPECT_EQ(chat_requests(fake).size(), 2u);
    EXPECT_EQ(tree_of(server.wiki()), before);
  }
}

TEST(MergeDupes, RefusesWithoutBackendOrReadableBody) {
  FakeLlm fake(fixture_script());
  // Set before the server starts, so the backend never looks healthy to it before the first
  // request.
  fake.set_health(503);
  MergeServer server(fake);
  write_fixture(server.wiki());
  const auto before = tree_of(server.ws());
  const HttpReply en = server.merge("{}");
  EXPECT_EQ(en.status, 503);
  EXPECT_EQ(core::parse_json(en.body)["error"],
            "A knowledge-base backend (llama.cpp / cloud) must be running to detect duplicates, but none is responding.");
  // The tag "zh-TW" gets the Chinese text, so the region part doesn't have to match.
  const HttpReply zh = server.merge("{}", "zh-TW");
  EXPECT_EQ(zh.status, 503);
  EXPECT_EQ(core::parse_json(zh.body)["error"], "需要建立知識庫用的後端(llama.cpp/雲端)在跑才能判斷合併,目前沒有回應。");
  // With the backend healthy again, the refusal below can only come from the unreadable body.
  fake.set_health(200);
  const HttpReply bad = server.merge("{\"dry\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error": "invalid json"})");
  // None of the three refused requests wrote a file, neither in the wiki nor as a backup.
  EXPECT_EQ(tree_of(server.ws()), before);
  // Checking the health of the backend is not a chat request, so the count stays at zero.
  EXPECT_EQ(chat_requests(fake).size(), 0u);
}

TEST(MergeDupes, AFailingSecondGroupKeepsTheFirstAndLosesNoPage) {
  // Both groups arrive in one reply and are merged in its order: Alpha is complete by the time
  // Beta fails.
  FakeLlm fake(cluster_script(groups_reply({{"Alpha", {"Alpha", "阿爾法"}}, {"Beta", {"Beta", "貝塔"}}}), "{}"));
  MergeServer server(fake);
  const fs::path wiki = server.wiki();
  // One summary links to both merged pages, so its backup has to show the state before the first
  // group was applied.
  write_file(wiki / "summaries/s.md", "---\nentities: [阿爾法, 貝塔]\n---\n\n- [[entities/阿爾法]]\n- [[entities/貝塔]]\n");
  write_file(wiki / "entities/alpha.md", node_text("entity", {.name = "Alpha", .backlinks = {"s"}}));
  write_file(wiki / "entities/阿爾法.md", node_text("entity", {.name = "阿爾法", .backlinks = {"s"}}));
  write_file(wiki / "entities/beta.md", node_text("entity", {.name = "Beta", .backlinks = {"s"}}));
  // Its deep point makes it visible whether the canonical page had taken over the content before
  // the failure.
  write_file(wiki / "entities/貝塔.md", node_text("entity", {.name = "貝塔", .backlinks = {"s"}, .deep = {"貝塔的重點"}}));
  // The canonical page's sub-page folder is taken by a plain file: moving 貝塔's fails.
  write_file(wiki / "enrichments/nodes/entities/beta", "not a folder\n");
  // The failure depends on this file: without a sub-page to move, the plain file in the way would
  // not matter.
  write_file(wiki / "enrichments/nodes/entities/貝塔/1.md", "beta one\n");
  const std::string original_beta2 = read_file(wiki / "entities/貝塔.md");

  // The failure reaches the client as a 500 with an error text, although the first group is
  // already merged on disk.
  const HttpReply r = server.merge("{}");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(core::parse_json(r.body)["error"].get<std::string>().empty());

  EXPECT_FALSE(fs::exists(wiki / "entities/阿爾法.md"));
  EXPECT_TRUE(core::contains(read_file(wiki / "entities/alpha.md"), "aliases: [阿爾法]"));
  // Nothing of the second group is lost: its page stays, and its canonical page already
  // holds its name and points.
  EXPECT_EQ(read_file(wiki / "entities/貝塔.md"), original_beta2);
  // This shows the order of the steps: the canonical page is written first, then the sub-pages are
  // moved, and the merged page is removed last. Removing it earlier would lose its content on a
  // failure like this one.
  const std::string beta = read_file(wiki / "entities/beta.md");
  EXPECT_TRUE(core::contains(beta, "aliases: [貝塔]")) << beta;
  EXPECT_TRUE(core::contains(beta, "- 貝塔的重點")) << beta;
  EXPECT_EQ(read_file(wiki / "enrichments/nodes/entities/貝塔/1.md"), "beta one\n");

  const fs::path run = only_run_dir(server.ws());
  // The manifest exists in spite of the failure, so it isn't left until the whole run has
  // succeeded. It lists the one finished merge and not the one that stopped halfway.
  const json manifest = core::parse_json(read_file(run / "manifest.json"));
  ASSERT_EQ(manifest["changes"].size(), 1u);
  EXPECT_EQ(manifest["changes"][0]["merged_slug"], "阿爾法");
  EXPECT_EQ(manifest["changes"][0]["into_slug"], "alpha");
  // The page was backed up before the step that failed, so a copy exists even though the original
  // was not removed.
  EXPECT_EQ(read_file(run / "backup/entities__貝塔.md"), original_beta2);
  // The text still has both old links, so it was copied before the first group rewrote the
  // summary.
  EXPECT_EQ(read_file(run / "backup/summary__s.md"),
            "---\nentities: [阿爾法, 貝塔]\n---\n\n- [[entities/阿爾法]]\n- [[entities/貝塔]]\n");
}

}  // namespace
}  // namespace kb::test
