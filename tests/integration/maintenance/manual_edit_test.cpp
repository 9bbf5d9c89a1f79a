// Manual edits and creation of entries over HTTP on hand-made pages: node pages renamed,
// their deep points and back-links; summary entries saved with what they keep (outline,
// key points, relations, content language, related topics, a product block, their
// label language); entries created by hand; refusals that change nothing.
#include <gtest/gtest.h>

#include "core/text.h"
#include "entry_ops_helpers.h"
#include "wiki/front_matter.h"
#include "wiki/node_page.h"
#include "wiki/product_page.h"
#include "wiki/summary_page.h"

namespace kb::test {
namespace {

// The second back-link carries a remark after its source, so comparing back-link lines also shows
// that remarks survive a save.
const std::string AI_PAGE =
    "---\ntype: entity\nname: AI\nkind: 技術\n---\n\n# AI\n\n舊的說明\n\n## 深入內容\n- 第一點\n- 第二點\n\n"
    "## 出現於\n- [[summaries/doc_a]] — a.txt\n- [[summaries/doc_b]] — b.txt：備註\n";

// Back-links as the wiki's own parser keeps them, taken before the first save and compared after
// later ones.
std::vector<std::string> backlinks(const fs::path& page) { return wiki::kept_backlink_lines(text_of(page)); }

TEST(NodeSave, RenamesKeepTheOldNameAsAliasAndNeverTouchBackLinks) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path page = server.wiki() / "entities" / "AI.md";
  write_file(page, AI_PAGE);
  const auto links = backlinks(page);
  // Without this check, a parser that found no lines would make the later comparisons of
  // back-links pass on two empty lists.
  ASSERT_EQ(links.size(), 2u);

  // The request tries to plant a link to summaries/evil in two ways, as a section inside the extra
  // text and as a backlinks field. It leaves out deep_points, and the name has spaces around it to
  // be trimmed.
  JsonReply r = post_json(server, "/api/wiki/node/save",
                          {{"kind", "entities"}, {"file", "AI.md"}, {"name", " 人工智慧 "}, {"aliases", json::array()},
                           {"node_kind", "技術"}, {"note", "新的說明"},
                           {"extra", "## 備註\n手寫的一段\n\n## 出現於\n- [[summaries/evil]] — x\n"},
                           {"backlinks", json::array({"- [[summaries/evil]] — x"})}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The slug stays AI although the name changed, so links to the page keep working. The aliases
  // were sent empty, and the old name is added to them.
  EXPECT_EQ(r.body, (json{{"ok", true}, {"slug", "AI"}, {"aliases", json::array({"AI"})}, {"renamed", true}}));
  wiki::ParsedNodePage parsed = wiki::parse_node_page(text_of(page));
  EXPECT_EQ(parsed.name, "人工智慧");
  EXPECT_EQ(parsed.kind, "技術");
  EXPECT_EQ(parsed.note, "新的說明");
  EXPECT_EQ(parsed.deep_points, (std::vector<std::string>{"第一點", "第二點"})) << "an absent list keeps them";
  EXPECT_EQ(backlinks(page), links);
  // Of the extra text, the handwritten section is kept and the back-link section is dropped.
  EXPECT_TRUE(core::contains(parsed.extra, "手寫的一段")) << parsed.extra;
  EXPECT_FALSE(core::contains(text_of(page), "summaries/evil"));

  // Back to the abbreviation: it leaves the aliases, the Chinese name joins them.
  r = post_json(server, "/api/wiki/node/save",
                {{"kind", "entities"}, {"file", "AI.md"}, {"name", "AI"}, {"aliases", json::array({"AI", " "})},
                 {"deep_points", json::array()}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Of the aliases sent, "AI" goes because it is now the name and " " goes because it is blank;
  // the previous name joins, which leaves one.
  EXPECT_EQ(r.body["aliases"], json::array({"人工智慧"}));
  EXPECT_EQ(r.body["renamed"], true);
  // Absent fields are not all treated alike: without deep_points the points stay, but without
  // node_kind the kind is cleared. A caller that wants to keep the kind must send it with each
  // save.
  parsed = wiki::parse_node_page(text_of(page));
  EXPECT_TRUE(parsed.deep_points.empty()) << "an empty list removes them";
  EXPECT_EQ(parsed.kind, "") << "an absent kind is no kind";
  EXPECT_EQ(backlinks(page), links);

  // Unchanged name, empty name: the old one stays, nothing is renamed.
  r = post_json(server, "/api/wiki/node/save", {{"kind", "entities"}, {"file", "AI.md"}, {"name", ""}});
  EXPECT_EQ(r.body["renamed"], false) << r.raw;
  // An empty name is read as no change, so a page can't lose its name through a save.
  EXPECT_EQ(wiki::parse_node_page(text_of(page)).name, "AI");
}

TEST(NodeSave, Refusals) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  // The page exists under concepts only, so asking for c.md under entities must end in 404.
  write_file(server.wiki() / "concepts" / "c.md", "---\ntype: concept\nname: C\n---\n\n# C\n\n## 出現於\n");
  write_file(server.wiki() / "concepts" / "notes.txt", "x");
  // This file exists and ends in .md, so only the leading dot of its name can be the cause of its
  // refusal.
  write_file(server.wiki() / "concepts" / ".hidden.md", "---\nname: H\n---\n");
  const std::string before = text_of(server.wiki() / "concepts" / "c.md");
  // The language is the one the request is sent with, and it selects the wording of the expected
  // error.
  struct Case {
    json body;
    std::string lang;
    int status;
    std::string error;
  };
  // The first two cases fail on the kind with 400, including one that would step through the
  // parent folder. The others have a valid kind and fail on the file with 404.
  for (const Case& c : std::vector<Case>{
           {json{{"kind", "summaries"}, {"file", "c.md"}}, "en", 400, "kind must be entities or concepts"},
           {json{{"kind", "../concepts"}, {"file", "c.md"}}, "zh", 400, "kind 必須是 entities 或 concepts"},
           {json{{"kind", "entities"}, {"file", "c.md"}}, "en", 404, "Page not found"},
           {json{{"kind", "concepts"}, {"file", "notes.txt"}}, "zh", 404, "頁面不存在"},
           {json{{"kind", "concepts"}, {"file", ".hidden.md"}}, "en", 404, "Page not found"}}) {
    const JsonReply r = post_json(server, "/api/wiki/node/save", c.body, c.lang);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body["error"], c.error) << c.body.dump();
  }
  // Sent raw, because post_json takes a JSON value and can't carry a body that doesn't parse.
  EXPECT_EQ(post_raw(server, "/api/wiki/node/save", "{bad").body["error"], "invalid json");
  // Compared once after all the requests, so a write by any of them would show.
  EXPECT_EQ(text_of(server.wiki() / "concepts" / "c.md"), before);
}

// An entry that fills the parts a save has to replace and the parts it has to carry over. A field
// added to the page format that must survive a save belongs here too, with a matching check in the
// test below.
wiki::SummaryPage chinese_entry() {
  wiki::SummaryPage p;
  p.source = "spec.pdf";
  p.title = "門禁規範";
  p.doc_type = "手冊";
  p.summary = "舊摘要";
  p.entities = {"Old"};
  p.related = {"消防法規"};
  p.ingested = "2026-01-01T08:00:00";
  p.lang = "zh";
  p.outline = {{"第一章", "章節摘要"}};
  p.key_points = {"要點一"};
  p.relations = {{"A", "管理", "B"}};
  // The language of the section labels is set apart from that of the content, so a save can be
  // checked for keeping both.
  p.label_lang = "zh";
  return p;
}

TEST(WikiSave, RewritesTheTextAndKeepsWhatIsData) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path page = server.wiki() / "summaries" / "spec.md";
  write_file(page, wiki::render_summary_page(chinese_entry()));
  // The page of the entity that the save is about to drop from the entry; its back-link is looked
  // for at the end.
  write_node(server.wiki(), "entities", "Old", "Old", {"spec"});

  // An English user, an empty title, one entity without a page.
  const JsonReply r = post_json(server, "/api/wiki/save",
                                {{"file", "spec.md"},
                                 {"data", {{"title", "  "}, {"doc_type", " 規範 "}, {"summary", "新摘要"},
                                           {"attributes", {{"版本", "2"}}}, {"entities", json::array({"新實體", ""})},
                                           {"concepts", "門禁"}}}},
                                "en");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (json{{"ok", true}, {"file", "spec.md"}}));
  const std::string text = text_of(page);
  const wiki::ParsedSummaryPage parsed = wiki::parse_summary_page(text);
  // The title was sent as two spaces, which counts as empty, so the old one stays.
  EXPECT_EQ(parsed.title, "門禁規範");
  EXPECT_EQ(parsed.doc_type, "規範");
  EXPECT_EQ(parsed.summary, "新摘要");
  EXPECT_EQ(parsed.attributes, (json{{"版本", "2"}}));
  // The empty string sent beside the new name is dropped, and the old entity is replaced, not
  // added to.
  EXPECT_EQ(parsed.entities, std::vector<std::string>{"新實體"});
  // The concepts were sent as a plain string, which is taken as a list of one name.
  EXPECT_EQ(parsed.concepts, std::vector<std::string>{"門禁"});
  // Key points, outline and relations were not in the request and are carried over from the old
  // page.
  EXPECT_EQ(parsed.key_points, std::vector<std::string>{"要點一"});
  EXPECT_EQ(parsed.outline.size(), 1u);
  EXPECT_EQ(parsed.relations.size(), 1u);
  EXPECT_EQ(parsed.lang, "zh");
  EXPECT_EQ(parsed.source, "spec.pdf");
  // The time of ingestion survives, while the time of the edit is recorded in a field of its own.
  EXPECT_EQ(wiki::read_front(page).get("ingested"), "2026-01-01T08:00:00");
  EXPECT_FALSE(wiki::read_front(page).get("edited").empty());
  // The request came in English, so this fails if the page were rendered again in the user's
  // language.
  EXPECT_TRUE(core::contains(text, "## 關鍵知識點")) << "the page keeps its Chinese labels";
  EXPECT_TRUE(core::contains(text, "消防法規")) << "the related topics stay";
  // The new names have pages linking the entry; the dropped one keeps its link.
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "entities" / "新實體.md"), "[[summaries/spec]] — spec.pdf"));
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "concepts" / "門禁.md"), "[[summaries/spec]]"));
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "entities" / "Old.md"), "[[summaries/spec]]"));
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "log.md"), "manual edit"));
}

TEST(WikiSave, AProductPageKeepsItsProductBlock) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  // A page written by the product renderer but saved through the same route as a summary entry,
  // which must not lose the block that summaries lack.
  wiki::ProductPage p;
  p.source = "board.pdf";
  p.typed = json{{"product_name", "Board X1"}};
  p.sections = json{{"產品概述", "一塊板子。"}, {"處理器與運算", "四核心。"}};
  p.ingested = "2026-01-01T00:00:00";
  const fs::path page = server.wiki() / "summaries" / "board.md";
  write_file(page, wiki::render_product_page(p));
  // Cuts the product block out as raw lines: it starts at "product:", takes the lines indented by
  // two spaces and ends at the first that is not. Comparing raw lines also catches a change of
  // order or formatting that a parsed value would hide.
  const auto block_of = [](const std::string& text) {
    std::vector<std::string> block;
    const auto lines = wiki::page_lines(text);
    // Only the lines before the body are searched, so a "product:" in the text can't be taken for
    // the block.
    for (size_t i = 0; i < wiki::body_start(lines); ++i) {
      if (lines[i] == "product:") block.push_back(lines[i]);
      else if (!block.empty() && lines[i].starts_with("  ")) block.push_back(lines[i]);
      else if (!block.empty()) break;
    }
    return block;
  };
  const auto before = block_of(text_of(page));
  // More than one line means the heading has at least one field below it; otherwise the comparison
  // after the save would prove nothing.
  ASSERT_GT(before.size(), 1u);
  const auto outline = wiki::parse_summary_page(text_of(page)).outline;

  // Only the title and the summary are sent, so both the block and the outline have to come from
  // the page on disk.
  const JsonReply r = post_json(server, "/api/wiki/save",
                                {{"file", "board.md"}, {"data", {{"title", "Board X1"}, {"summary", "改過的概述"}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(block_of(text_of(page)), before);
  EXPECT_EQ(wiki::parse_summary_page(text_of(page)).outline, outline);
}

TEST(WikiSave, Refusals) {
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  const fs::path page = server.wiki() / "summaries" / "spec.md";
  write_file(page, wiki::render_summary_page(chinese_entry()));
  const std::string before = text_of(page);
  // The body is text and not a JSON value, because one of the cases doesn't parse at all.
  struct Case {
    std::string body;
    std::string lang;
    int status;
    std::string error;
  };
  // Data that is missing, a string or null gets the same error as a body that doesn't parse, and
  // in both languages. The last two cases have usable data and fail on the file instead.
  for (const Case& c : std::vector<Case>{{R"({"file": "spec.md"})", "en", 400, "invalid json"},
                                         {R"({"file": "spec.md", "data": "text"})", "zh", 400, "invalid json"},
                                         {R"({"file": "spec.md", "data": null})", "en", 400, "invalid json"},
                                         {"not json", "en", 400, "invalid json"},
                                         {R"({"file": "none.md", "data": {}})", "en", 404, "Page not found"},
                                         {R"({"file": "none.md", "data": {}})", "zh", 404, "頁面不存在"}}) {
    const JsonReply r = post_raw(server, "/api/wiki/save", c.body, c.lang);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"], c.error) << c.body;
  }
  EXPECT_EQ(text_of(page), before);
}

TEST(WikiCreate, ClaimsFreeNamesAndWritesInTheUiLanguage) {
  // A Chinese knowledge base.
  IngestServer server(dead_llm(), {}, {"--no-auto-convert"});
  // The title and the body have spaces around them, and both are stored trimmed.
  const JsonReply first = post_json(server, "/api/wiki/create",
                                    {{"title", " Site Survey "}, {"doc_type", "report"}, {"body", "  Walked the site.  "}},
                                    "en");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["ok"], true);
  // The file name comes from the trimmed title, with the inner space turned into an underscore.
  EXPECT_EQ(first.body["file"], "Site_Survey.md");
  EXPECT_EQ(first.body["title"], "Site Survey");
  // The collections come back empty rather than left out, so a client can read them without
  // checking.
  EXPECT_EQ(first.body["attributes"], json::object());
  EXPECT_EQ(first.body["entities"], json::array());
  EXPECT_EQ(first.body["concepts"], json::array());
  // The same title again: the first file is not overwritten, and the next free name gets the
  // suffix _2. The title alone is enough to create an entry.
  const JsonReply second = post_json(server, "/api/wiki/create", {{"title", "Site Survey"}}, "zh");
  EXPECT_EQ(second.body["file"], "Site_Survey_2.md") << second.raw;

  const fs::path page = server.wiki() / "summaries" / "Site_Survey.md";
  const std::string text = text_of(page);
  // The source marker is Chinese even though the request was in English; only the labels checked
  // below follow the language of the request.
  EXPECT_EQ(wiki::read_front(page).get("source"), "(手動建立)");
  EXPECT_EQ(wiki::parse_summary_page(text).summary, "Walked the site.");
  EXPECT_TRUE(core::contains(text, "*Type: ")) << text;
  EXPECT_FALSE(core::contains(text, "類型")) << text;
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "summaries" / "Site_Survey_2.md"), "---\n"));
  EXPECT_TRUE(fs::exists(server.wiki() / "CLAUDE.md"));
  // The index names the second entry, so it is brought up to date by a create and not only when
  // the wiki is first set up.
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "index.md"), "Site_Survey_2"));
  EXPECT_TRUE(core::contains(text_of(server.wiki() / "log.md"), "manual create"));

  // A title of spaces is refused like a missing one, so no entry can be created without a name.
  for (const auto& [body, lang, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {R"({"title": "  "})", "en", "Missing title"}, {R"({})", "zh", "缺少標題"}, {"{", "en", "invalid json"}}) {
    const JsonReply r = post_raw(server, "/api/wiki/create", body, lang);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], error) << body;
  }
  // The two entries created above are the only files, so the refused requests left nothing behind.
  EXPECT_EQ(names_in(server.wiki() / "summaries").size(), 2u);
}

}  // namespace
}  // namespace kb::test
