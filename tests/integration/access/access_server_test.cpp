// kb-server with sign-in on over a fixture wiki, fake-llm as its chat backend, and
// accounts with grants made through the admin routes: every view, source, structure,
// comparison, chat hit and prompt as each viewer, grants and pages changed between
// requests, and the grant choices of the account screens.
#include <gtest/gtest.h>

#include <set>

#include "core/text.h"
#include "fake_llm_process.h"
#include "support.h"

namespace kb::test {
namespace {

// Words that stand in exactly one page each, so the prompt shows what was read.
const char* const LAW_MARK = "LAWMARK";
const char* const PAPER_MARK = "PAPERMARK";
const char* const UNTYPED_MARK = "UNTYPEDMARK";
// Stands on an entity that links a regulation and a paper, so it reaches a viewer who may read
// both types.
const char* const MIXED_MARK = "MIXEDMARK";
// Stands on a concept that links a summary the fixture does not have.
const char* const DANGLING_MARK = "DANGLINGMARK";

std::string summary(const std::string& title, const std::string& doc_type, const std::string& source,
                    const std::string& body) {
  std::string text = "---\ntype: summary\nsource: " + source + "\ningested: 2026-01-01T00:00:00\n";
  // An empty doc_type leaves the line out altogether, which is the state the grant "dt:none"
  // stands for.
  if (!doc_type.empty()) text += "doc_type: " + doc_type + "\n";
  return text + "---\n\n# " + title + "\n\n" + body + "\n";
}

// The two products differ in PoE, so a question about PoE has exactly one right answer. The
// closing sentence holds 機房, so a product can match the regulation question too and has to be kept
// out by access.
std::string product(const std::string& slug, const std::string& name, bool poe) {
  return "---\ntype: summary\nsource: " + slug + ".pdf\ningested: 2026-01-01T00:00:00\ndoc_type: 產品規格\nproduct:\n"
         "  product_name: \"" + name + "\"\n  processor: \"Core\"\n  operating_temp_min: 0\n  operating_temp_max: 60\n"
         "  lan_ports: 2\n  has_poe: " + (poe ? "true" : "false") + "\n  has_wifi: true\n  has_5g: false\n"
         "  has_tpm: false\n  os_support: [\"Ubuntu 22.04\"]\n---\n\n# " + name + "\n\n" + name + " 是機房用的產品。\n";
}

// The links decide who may read the node: the tests expect a viewer to need the type of every
// linked summary, not just one of them.
std::string node(const std::string& kind, const std::string& name, const std::vector<std::string>& links,
                 const std::string& body) {
  std::string text = "---\ntype: " + kind + "\nname: " + name + "\n---\n\n# " + name + "\n\n" + body + "\n\n## 出現於\n";
  for (const auto& l : links) text += "- [[summaries/" + l + "]] — " + l + ".pdf\n";
  return text;
}

// The fixture: a regulation named in Chinese and one in English, a research paper, a
// summary without a type, two products, an entity of a regulation and a paper, one of the
// regulations only, a concept with a back-link to a deleted summary, enrichment pages at
// the top and in a sub-folder, sources with and without a summary, staging texts.
void write_fixture(const fs::path& ws) {
  // Every page and staging text below holds the word 機房, which the chat question asks about, so a
  // page is not absent from a prompt merely because the word is missing.
  const fs::path wiki = ws / "wiki_default";
  write_file(wiki / "summaries/law_zh.md",
             summary("機房安全規範", "法規", "law_zh.pdf", std::string("機房門禁規定 ") + LAW_MARK));
  // This type is written in English and the one above in Chinese; the grant "dt:4" is expected to
  // cover both.
  write_file(wiki / "summaries/law_en.md", summary("Server room rules", "Regulation", "law_en.pdf", "機房 rules"));
  write_file(wiki / "summaries/paper.md",
             summary("機房散熱研究", "研究論文", "paper.pdf", std::string("機房散熱 ") + PAPER_MARK));
  write_file(wiki / "summaries/untyped.md",
             summary("機房雜記", "", "untyped.pdf", std::string("機房雜記 ") + UNTYPED_MARK));
  write_file(wiki / "summaries/zt450.md", product("zt450", "ZT450 Edge AI Box", true));
  write_file(wiki / "summaries/nx300.md", product("nx300", "NX300 Mini PC", false));
  write_file(wiki / "entities/mixed.md",
             node("entity", "機房聯盟", {"law_zh", "paper"}, std::string("機房聯盟 ") + MIXED_MARK));
  // Both links are regulations, so "dt:4" alone opens this entity until the type of law_en is
  // rewritten.
  write_file(wiki / "entities/lawful.md", node("entity", "門禁系統", {"law_zh", "law_en"}, "機房門禁系統"));
  write_file(wiki / "concepts/dangling.md",
             node("concept", "舊規範", {"law_zh", "removed"}, std::string("機房舊規範 ") + DANGLING_MARK));
  write_file(wiki / "enrichments/law_zh__1.md", "---\ntype: enrichment\nparent: law_zh\n---\n\n機房補充\n");
  write_file(wiki / "enrichments/law_zh/deep.md", "---\ntype: enrichment\nparent: law_zh\n---\n\n機房深層\n");
  // stray.pdf gets no summary, so there is no type to decide by: the regulation reader gets 404
  // and the administrator gets the file.
  for (const char* s : {"law_zh.pdf", "law_en.pdf", "paper.pdf", "untyped.pdf", "stray.pdf"})
    write_file(ws / "sources" / s, std::string("%PDF-1.4 ") + s);
  // The staging texts repeat the mark of their summary, so the mark shows up in the prompt
  // whichever of the two was read.
  write_file(ws / "staging/law_zh.md", "---\nsource: law_zh.pdf\n---\n\n## 門禁\n\n機房刷卡 " + std::string(LAW_MARK) + "\n");
  write_file(ws / "staging/paper.md", "---\nsource: paper.pdf\n---\n\n## 散熱\n\n機房風扇 " + std::string(PAPER_MARK) + "\n");
  write_file(ws / "staging/stray.md", "---\nsource: stray.pdf\n---\n\n## 轉檔中\n\n機房 STRAYMARK\n");
}

json body_of(const HttpReply& r) { return core::parse_json(r.body); }

// Keeps the order of the list, so a comparison checks the server's sorting as well. Each item must
// hold the key, with a string under it.
std::vector<std::string> files_of(const json& list, const char* key = "file") {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key]);
  return out;
}

// The chat reply is one JSON record a line. The order is kept, since the tests take the sources
// from the last record and the comparison table from the first.
std::vector<json> lines_of(const std::string& body) {
  std::vector<json> out;
  for (const auto& line : core::split(body, "\n"))
    if (!core::trim(line).empty()) out.push_back(core::parse_json(line));
  return out;
}

class AccessServer : public ::testing::Test {
 protected:
  // The one rule gives a fixed reply, so the tests judge the prompt, the sources and the text the
  // server adds itself, not the model's answer.
  AccessServer()
      : fake_(json{{"health", 200},
                   {"rules", json::array({json{{"path", "/v1/chat/completions"},
                                               {"contains", json::array()},
                                               {"replies", json::array({json{{"content", "好的"}, {"pieces", 2}}})}}})}}),
        server_(options()) {}

  KbServerOptions options() {
    // Runs while server_ is being initialised, so the wiki is on disk before the server starts.
    write_fixture(tmp_.path() / "ws");
    KbServerOptions o;
    o.workspace = tmp_.path() / "ws";
    // The second URL names a port on which the fixture starts nothing, which leaves fake-llm as
    // the backend that can answer.
    o.env = {{"KB_PYTORCH_LLM_URL", fake_.url()},
             {"KB_LLM_SERVER_URL", "http://127.0.0.1:" + std::to_string(free_port())},
             {"KB_CHAT_BACKEND", "pytorch"},
             {"KB_LANG", "zh"}};
    return o;
  }

  // An account with these grants (null: none stored), signed in; its cookie.
  std::string account(const std::string& name, const json& grants) {
    // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value; a
    // failure here is recorded and the test goes on.
    EXPECT_EQ(server_.post("/api/auth/users", json{{"username", name}, {"password", name + "-pw"}}.dump()).status, 200);
    // Null and an empty list are opposites: with no grants stored the account reads the whole wiki
    // list, with an empty list it reads nothing.
    if (!grants.is_null()) set_grants(name, grants);
    const std::string cookie = server_.sign_in(name, name + "-pw");
    EXPECT_FALSE(cookie.empty()) << name;
    return cookie;
  }
  void set_grants(const std::string& name, const json& grants) {
    const auto r = server_.post("/api/auth/users/grants", json{{"username", name}, {"grants", grants}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }
  HttpReply get_as(const std::string& cookie, const std::string& path) const {
    return server_.get(path, {{"Cookie", cookie}});
  }
  std::vector<std::string> wiki_list(const std::string& cookie) const {
    return files_of(body_of(get_as(cookie, "/api/wiki")));
  }
  // The post returns with the complete reply, so last_prompt can be read right after it.
  std::vector<json> chat_as(const std::string& cookie, const std::string& message) const {
    const auto r = server_.post("/api/chat", json{{"message", message}, {"lang", "zh"}}.dump(), "application/json",
                                {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    return lines_of(r.body);
  }
  // The system prompt and the user message of the last chat call fake-llm received.
  std::string last_prompt() const {
    // Looks at the newest call, so it has to be read after the chat it is meant to check and
    // before the next one. A chat that made no call would show the prompt of an earlier one.
    const json calls = fake_.requests_to("/v1/chat/completions");
    if (calls.empty()) return "";
    std::string all;
    for (const auto& m : calls.back()["body"]["messages"]) all += m["content"].get<std::string>() + "\n";
    return all;
  }

  // The order of these members matters. options() uses the directory and the URL of fake-llm, so
  // both must exist before server_; on the way out the server ends first, then the fake it calls,
  // then the directory.
  TempDir tmp_;
  FakeLlm fake_;
  SignedInServer server_;
};

TEST_F(AccessServer, ViewsSourcesStructureAndCompareAsEachViewer) {
  const std::string admin = server_.cookie();
  const std::string law = account("lawyer", json::array({"dt:4"}));
  const std::string both = account("both", json::array({"dt:4", "dt:1"}));
  const std::string none = account("nobody", json::array());
  const std::string untyped = account("untyped", json::array({"dt:none"}));
  const std::string free = account("free", nullptr);

  // The six summaries in name order; entities, concepts and enrichment pages do not belong to this
  // list.
  const std::vector<std::string> all = {"law_en.md", "law_zh.md", "nx300.md", "paper.md", "untyped.md", "zt450.md"};
  EXPECT_EQ(wiki_list(admin), all);
  EXPECT_EQ(wiki_list(free), all);
  EXPECT_EQ(wiki_list(law), (std::vector<std::string>{"law_en.md", "law_zh.md"}));
  EXPECT_EQ(wiki_list(both), (std::vector<std::string>{"law_en.md", "law_zh.md", "paper.md"}));
  // "dt:none" gives the page without a type and nothing else; it is not a grant for everything.
  EXPECT_EQ(wiki_list(untyped), (std::vector<std::string>{"untyped.md"}));
  EXPECT_TRUE(wiki_list(none).empty());

  struct Case {
    std::string cookie, path;
    int status;
  };
  // mixed.md links law_zh and paper, so "dt:4" alone gets 404 while "dt:4" with "dt:1" gets 200.
  // dangling.md links a summary that is gone, so even both grants do not open it. The fixture has
  // no folder x, yet x/law_en.pdf is served, so the folder part does not count.
  const std::vector<Case> cases = {
      {law, "/api/wiki/page?f=law_en.md", 200},
      {law, "/api/wiki/page?f=paper.md", 404},
      {both, "/api/wiki/page?f=paper.md", 200},
      {none, "/api/wiki/page?f=law_zh.md", 404},
      {law, "/api/wiki/node?kind=entities&f=lawful.md", 200},
      {law, "/api/wiki/node?kind=entities&f=mixed.md", 404},
      {both, "/api/wiki/node?kind=entities&f=mixed.md", 200},
      {both, "/api/wiki/node?kind=concepts&f=dangling.md", 404},
      {admin, "/api/wiki/node?kind=concepts&f=dangling.md", 200},
      {law, "/api/source?f=law_zh.pdf", 200},
      {law, "/api/source?f=x/law_en.pdf", 200},
      {law, "/api/source?f=paper.pdf", 404},
      {law, "/api/source?f=stray.pdf", 404},
      {admin, "/api/source?f=stray.pdf", 200},
      {untyped, "/api/source?f=untyped.pdf", 200},
  };
  for (const auto& c : cases) {
    const auto r = get_as(c.cookie, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // Each refused wiki path gives this same body, which names neither the page nor the grant that
    // is lacking.
    if (c.status == 404 && c.path.starts_with("/api/wiki/"))
      EXPECT_EQ(body_of(r), (json{{"error", "Page not found"}})) << c.path;
  }

  const json mine = body_of(get_as(law, "/api/structure"));
  EXPECT_EQ(files_of(mine["summaries"]), (std::vector<std::string>{"law_en.md", "law_zh.md"}));
  // mixed is left out because one of its two links is a paper.
  EXPECT_EQ(files_of(mine["entities"], "slug"), std::vector<std::string>{"lawful"});
  EXPECT_TRUE(mine["concepts"].empty());
  // The statistics are counted after the filter: 2 for this viewer, against 6 for the
  // administrator below.
  EXPECT_EQ(mine["stats"]["summaries"], 2);
  const json everything = body_of(get_as(admin, "/api/structure"));
  EXPECT_EQ(everything["stats"]["summaries"], 6);
  EXPECT_EQ(everything["stats"]["entities"], 2);
  EXPECT_EQ(everything["stats"]["concepts"], 1);
  EXPECT_EQ(files_of(body_of(get_as(both, "/api/compare"))["pages"]),
            (std::vector<std::string>{"law_en.md", "law_zh.md", "paper.md"}));
  EXPECT_TRUE(body_of(get_as(none, "/api/compare"))["pages"].empty());

  // A grant change applies at the next request, without a new sign-in.
  set_grants("lawyer", json::array({"dt:1"}));
  // The cookie is the one from before the change, so grants are looked up for each request and not
  // kept with the session.
  EXPECT_EQ(wiki_list(law), std::vector<std::string>{"paper.md"});
  EXPECT_EQ(get_as(law, "/api/source?f=law_zh.pdf").status, 404);
  // Puts the old grant back, so that the differences checked next come from the rewritten page
  // alone.
  set_grants("lawyer", json::array({"dt:4"}));

  // Rewriting a summary's type changes the next decision.
  write_file(tmp_.path() / "ws/wiki_default/summaries/law_en.md",
             summary("Server room rules", "研究論文", "law_en.pdf", "機房 rules, now a paper"));
  EXPECT_EQ(wiki_list(law), std::vector<std::string>{"law_zh.md"});
  EXPECT_EQ(get_as(law, "/api/source?f=law_en.pdf").status, 404);
  // lawful links law_en, which is now a paper, so the entity closes together with the summary.
  EXPECT_EQ(get_as(law, "/api/wiki/node?kind=entities&f=lawful.md").status, 404);
  // This viewer holds both types, so moving the page from one to the other changes nothing here.
  EXPECT_EQ(wiki_list(both), (std::vector<std::string>{"law_en.md", "law_zh.md", "paper.md"}));

  // An account that is gone reads nothing, even with its session still open.
  EXPECT_EQ(server_.post("/api/auth/users/delete", json{{"username", "free"}}.dump()).status, 200);
  // Any refusal will do; the test does not fix which status a deleted account gets.
  EXPECT_NE(get_as(free, "/api/wiki").status, 200);
}

TEST_F(AccessServer, APageOffersOnlyThePicturesItsViewerMayOpen) {
  // The picture folder carries the name of the summary it belongs to, law_zh.
  const fs::path images = tmp_.path() / "ws/sources/images/law_zh";
  write_file(images / "law_zh_fig1.png", "\x89PNG\r\n\x1a\n picture bytes");
  const std::string law = account("lawyer", json::array({"dt:4"}));
  const std::string free = account("free", nullptr);
  // All three viewers may open the page, but the picture is offered to the administrator alone. An
  // account without stored grants reads the wiki like the administrator, yet it is not offered the
  // picture.
  const struct {
    std::string who, cookie;
    size_t offered;
  } cases[] = {{"admin", server_.cookie(), 1}, {"lawyer", law, 0}, {"free", free, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const HttpReply page = get_as(c.cookie, "/api/wiki/page?f=law_zh.md");
    // ASSERT, because the body is parsed as a page right after this.
    ASSERT_EQ(page.status, 200) << page.body;
    const json offered = body_of(page)["images"];
    EXPECT_EQ(offered.size(), c.offered) << offered;
    // Whatever a page offers, its viewer can open.
    for (const auto& image : offered) EXPECT_EQ(get_as(c.cookie, image["url"].get<std::string>()).status, 200) << image;
  }
}

TEST_F(AccessServer, StatusNamesOnlyTheDocumentsTheViewerMayRead) {
  const fs::path ws = tmp_.path() / "ws";
  // One failed file the regulation reader may see, one of another type and one with no summary.
  // Each error text repeats the file name, so a reason shown to the wrong viewer would give the
  // name away too.
  for (const char* name : {"law_zh.pdf", "paper.pdf", "stray.pdf"}) {
    write_file(ws / "failed" / name, "x");
    write_file(ws / "failed" / (std::string(name) + ".error"), std::string("reason of ") + name);
  }
  write_file(ws / "inbox/paper.pdf", "%PDF-1.4 again");
  const std::string law = account("lawyer", json::array({"dt:4"}));
  const std::string none = account("nobody", json::array());

  // Takes both shapes of list: plain names, and objects that carry a name, as in failed_info.
  auto names = [](const json& status, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : status[key]) out.push_back(item.is_object() ? item["name"] : item);
    return out;
  };
  const json all = body_of(server_.get("/api/status"));
  EXPECT_EQ(names(all, "failed_info"), (std::vector<std::string>{"law_zh.pdf", "paper.pdf", "stray.pdf"}));
  EXPECT_EQ(names(all, "inbox"), std::vector<std::string>{"paper.pdf"});
  EXPECT_EQ(all["done"].size(), 6u);

  const json mine = body_of(get_as(law, "/api/status"));
  EXPECT_EQ(names(mine, "done"), (std::vector<std::string>{"law_en.md", "law_zh.md"}));
  EXPECT_EQ(names(mine, "staging"), std::vector<std::string>{"law_zh.md"});
  EXPECT_EQ(names(mine, "failed"), std::vector<std::string>{"law_zh.pdf"});
  EXPECT_EQ(names(mine, "failed_info"), std::vector<std::string>{"law_zh.pdf"});
  // The one file in the inbox is paper.pdf, so nothing is left for this viewer.
  EXPECT_TRUE(mine["inbox"].empty());
  EXPECT_TRUE(mine["llm_pending"].empty());
  EXPECT_EQ(mine["progress"], all["progress"]);  // the counts stay whole

  const json nothing = body_of(get_as(none, "/api/status"));
  for (const char* key : {"inbox", "staging", "llm_pending", "failed", "failed_info", "done", "merged"})
    EXPECT_TRUE(nothing[key].empty()) << key << " " << nothing[key].dump();
  // The count stays 6 although the done list of this viewer is empty.
  EXPECT_EQ(nothing["progress"]["ingest"]["done"], 6);
  // Searches the raw body, so a name is also found in fields that the checks above do not list,
  // such as an error reason.
  EXPECT_FALSE(core::contains(get_as(law, "/api/status").body, "paper")) << "no name of another type";
}

TEST_F(AccessServer, GrantChoicesMarkTypesInUseAndEndWithUnclassified) {
  // Written while the server is already running, so the choices have to be read from the file at
  // the time of the request.
  write_file(server_.config_dir() / "doc_types.json",
             R"({"next_id": 2, "types": [{"id": "dt:c1", "zh": "舊表單", "en": "Old form", "retired": true}]})");
  // No type list holds this type, so the page's own text serves as the id of the choice.
  write_file(tmp_.path() / "ws/wiki_default/summaries/gone.md", summary("Gone", "已刪除類型", "gone.pdf", "x"));
  const json users = body_of(server_.get("/api/auth/users"));
  std::vector<std::string> ids;
  for (const auto& row : users["doctypes"]) ids.push_back(row["id"]);
  // The retired type is still offered, the orphaned one comes after "dt:other", and "dt:none"
  // closes the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"dt:0", "dt:1", "dt:2", "dt:3", "dt:4", "dt:c1", "dt:other", "已刪除類型",
                                           "dt:none"}));
  EXPECT_EQ(users["doctypes"][4]["in_use"], true);
  EXPECT_EQ(users["doctypes"][5]["retired"], true);
  EXPECT_EQ(users["doctypes"][7]["orphan"], true);
  // No page has the type "dt:2"; the key is then absent, not false.
  EXPECT_FALSE(users["doctypes"][2].contains("in_use"));
  const json me = body_of(server_.get("/api/auth/me"));
  ids.clear();
  for (const auto& row : me["org"]["doctypes"]) ids.push_back(row["id"]);
  // The same order without the orphaned type, which the account screen above does list.
  EXPECT_EQ(ids, (std::vector<std::string>{"dt:0", "dt:1", "dt:2", "dt:3", "dt:4", "dt:c1", "dt:other", "dt:none"}));
}

TEST_F(AccessServer, ChatHitsSourcesAndPromptHoldOnlyWhatTheViewerReads) {
  const std::string law = account("lawyer", json::array({"dt:4"}));
  // "dt:0" is the product type, so this viewer reads the two products and no regulation.
  const std::string products = account("buyer", json::array({"dt:0"}));
  const std::string none = account("nobody", json::array());

  const auto records = chat_as(law, "機房的規定有哪些?");
  ASSERT_FALSE(records.empty());
  std::set<std::string> sources;
  for (const auto& s : records.back()["sources"]) sources.insert(s["file"].get<std::string>());
  // Without this check an empty set would pass the loop below unnoticed.
  EXPECT_FALSE(sources.empty());
  for (const auto& f : sources)
    EXPECT_TRUE(f == "summaries/law_zh.md" || f == "summaries/law_en.md" || f == "entities/lawful.md") << f;
  std::string prompt = last_prompt();
  // Shows that the prompt does carry wiki text, which gives the absent marks below their meaning.
  EXPECT_TRUE(core::contains(prompt, LAW_MARK));
  for (const char* mark : {PAPER_MARK, UNTYPED_MARK, MIXED_MARK, DANGLING_MARK, "STRAYMARK", "ZT450"})
    EXPECT_FALSE(core::contains(prompt, mark)) << mark;

  // Nothing granted: no sources and no knowledge-base text at all.
  const auto nothing = chat_as(none, "機房的規定有哪些?");
  EXPECT_TRUE(nothing.back()["sources"].empty());
  prompt = last_prompt();
  for (const char* mark : {LAW_MARK, PAPER_MARK, UNTYPED_MARK, MIXED_MARK, "ZT450", "NX300"})
    EXPECT_FALSE(core::contains(prompt, mark)) << mark;

  // Filter and comparison questions see only readable products.
  auto filtered = chat_as(products, "哪些產品支援 PoE?");
  // zt450 has PoE and nx300 does not, so a single source is expected.
  EXPECT_EQ(files_of(filtered.back()["sources"]), std::vector<std::string>{"summaries/zt450.md"});
  filtered = chat_as(law, "哪些產品支援 PoE?");
  // The refused viewer is told that no product matched, the same as if there were none, and not
  // that some were held back.
  EXPECT_TRUE(core::contains(last_prompt(), "(系統篩選結果:沒有符合條件的產品)"));
  EXPECT_FALSE(core::contains(last_prompt(), "ZT450"));
  const auto compared = chat_as(products, "比較 zt 450 和 NX300");
  // The table comes from the server itself, since fake-llm answers with nothing but 好的. "zt 450"
  // is recognised despite the space and the small letters.
  EXPECT_TRUE(core::contains(compared[0]["delta"].get<std::string>(), "| 規格 | NX300 Mini PC | ZT450 Edge AI Box |"));
  const auto refused = chat_as(law, "比較 zt 450 和 NX300");
  // Records without a delta, such as one that carries only sources, are passed over.
  for (const auto& r : refused)
    if (r.contains("delta")) EXPECT_FALSE(core::contains(r["delta"].get<std::string>(), "ZT450"));
  // The question itself names NX300 and is part of the prompt, so the check looks for the full
  // product name followed by a table bar, which can come from the wiki alone.
  EXPECT_FALSE(core::contains(last_prompt(), "NX300 Mini PC |"));

  // The administrator's chat reads everything.
  chat_as(server_.cookie(), "機房散熱研究的內容?");
  EXPECT_TRUE(core::contains(last_prompt(), PAPER_MARK));
}

}  // namespace
}  // namespace kb::test
