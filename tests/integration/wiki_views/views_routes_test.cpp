// The wiki's read routes over real HTTP: a server process on 127.0.0.1 serving a
// hand-written wiki in a temporary workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "support.h"

namespace kb::test {
namespace {

// Covers what the page reader must cope with: a quoted value with a colon in it, an entity
// (ghost_co) that has no page, and one section each for outline, key points and relations.
constexpr const char* kAlpha =
    "---\ntype: summary\nsource: alpha.pdf\ningested: 2026-01-01T09:00:00\ndoc_type: 法規\nattributes:\n"
    "  a field name that is rather long indeed: \"v: 1\"\n  size: 10 cm\nentities: [acme, ghost_co]\n"
    "concepts: [safety]\n---\n\n# Alpha Rules\n\n*類型:法規*\n\nThe summary of alpha.\n\n## 大綱\n\n### Scope\n\n"
    "Where it applies.\n\n## 關鍵知識點\n\n- First point\n\n## 實體關係\n\n- Alpha → cites → Beta\n";

// Gives each test its own temporary workspace and its own server process. SetUp writes the files
// first, then starts the server and learns its port; the tests send requests with get and may
// still change files under wiki_ while the server runs.
class ViewsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.path() / "ws";
    wiki_ = ws_ / "wiki_t";
    write_file(wiki_ / "summaries" / "alpha.md", kAlpha);
    // Has no heading, so its title must come from the first plain line, past the "*x*" line. It
    // also names no entities or concepts, which makes it the one summary without links in the
    // statistics.
    write_file(wiki_ / "summaries" / "beta.md", "---\ntype: summary\nsource: beta.docx\n---\n\n*x*\nBeta plain line\n");
    // Not a .md file, so it must be neither listed, counted nor opened.
    write_file(wiki_ / "summaries" / "notes.txt", "# not a page\n");
    // Two backlinks: one to alpha with a note after the full-width colon, one to a summary that
    // does not exist.
    write_file(wiki_ / "entities" / "acme.md",
               "---\ntype: entity\nname: ACME Corp\nkind: organization\naliases: [ACME]\n---\n\n# ACME Corp\n\n"
               "A maker.\n\n## 出現於\n- [[summaries/alpha]] — alpha.pdf：makes things\n- [[summaries/gone]] — gone.pdf\n");
    // Has a single backlink, so it is the page counted as single_source; acme has two.
    write_file(wiki_ / "concepts" / "safety.md", "---\ntype: concept\nname: Safety\n---\n\n# Safety\n\n## 出現於\n"
                                                "- [[summaries/alpha]] — alpha.pdf\n");
    const std::string enrich = "---\ntype: enrichment\nparent: alpha\nsource: extra.pdf\nadded: 2026-02-01T00:00:00\n---\n\n"
                               "# 補充來源:extra.pdf\n\nExtra summary.\n\n## 關鍵知識點\n\n- Extra point\n";
    // Added on 1 February, later than alpha__from_other.md of 15 January, although its name sorts
    // first. This tells sorting by date from sorting by name.
    write_file(wiki_ / "enrichments" / "alpha__1.md", enrich);
    write_file(wiki_ / "enrichments" / "alpha__from_other.md",
               "---\ntype: enrichment\nparent: alpha\nsource: other.pdf\nadded: 2026-01-15T00:00:00\n---\n\n# 補充來源:other.pdf\n");
    // Another entry's sub-page that merely begins with "alpha__", and one whose parent is gone.
    write_file(wiki_ / "enrichments" / "alpha__x__1.md", "---\ntype: enrichment\nparent: alpha__x\n---\n\n# x\n");
    write_file(wiki_ / "enrichments" / "ghost__1.md", "---\ntype: enrichment\nparent: ghost\n---\n\n# g\n\nlost\n");
    // Additions to entity pages lie in a folder per node, not beside those of the summaries.
    write_file(wiki_ / "enrichments" / "nodes" / "entities" / "acme" / "1.md",
               "---\ntype: enrichment\nparent: entities/acme\nsource: web\nadded: 2026-03-01T00:00:00\n---\n\n# 補充來源:web\n\n"
               "Deeper.\n");
    // A second tag. alpha.md exists in both tags with different titles and only_old.md only here,
    // so an answer shows which folder it was read from.
    write_file(ws_ / "wiki_old" / "summaries" / "only_old.md", "# Old only\n");
    write_file(ws_ / "wiki_old" / "summaries" / "alpha.md", "# Alpha in old\n");
    // The upload and its staged text share alpha's name and fill source_file and staging on its
    // page; beta has neither.
    write_file(ws_ / "sources" / "alpha.pdf", "%PDF-1.4");
    write_file(ws_ / "staging" / "alpha.md", "---\nsource: alpha.pdf\n---\n\n## 第 1 頁\n\ntext\n");
    // Lies one level above the images folder, as a real target for the image paths that try to
    // climb out.
    write_file(ws_ / "sources" / "secret.txt", "secret");
    const fs::path images = ws_ / "sources" / "images" / "alpha";
    write_file(images / "alpha_p1_abc.png", std::string("\x89PNG\r\n\x1a\n", 8) + "body");
    write_file(images / "alpha_p3_def.jpg", "jpg");
    // The null section must be shown as "其他", and the image left out of the descriptions must get
    // an empty one.
    write_file(images / "_sections.json", R"({"alpha_p1_abc.png": null, "alpha_p3_def.jpg": "第二章"})");
    write_file(images / "_descriptions.json", R"({"lang": "zh", "images": {"alpha_p3_def.jpg": "一張框圖"}})");
    write_file(dir_.path() / "outside" / "out.png", "outside bytes");
    // A link inside the images folder to a file outside the workspace; the image route must answer
    // 404 for it.
    fs::create_symlink(dir_.path() / "outside" / "out.png", images / "escape.png");
    write_file(dir_.path() / "outside" / "page.md", "# Outside page\n");
    // The same for pages: linked.md must be missing from the list and from the counts, and must
    // not open.
    fs::create_symlink(dir_.path() / "outside" / "page.md", wiki_ / "summaries" / "linked.md");
    fs::create_directories(dir_.path() / "config");

    core::ProcessOptions opts;
    opts.argv = {bin_path("wiki-views-server").string()};
    // MODEL_TAG makes wiki_t the current folder, the one used when a request names no tag.
    opts.env_set = {{"KB_WORKSPACES_ROOT", ws_.string()},
                    {"KB_CONFIG_DIR", (dir_.path() / "config").string()},
                    {"MODEL_TAG", "t"},
                    {"KB_LANG", "zh"}};
    opts.log_file = dir_.path() / "server.log";
    server_.start(opts);
    // The server prints this line once it listens, so reading it both waits for the start and
    // gives the port: "PORT 40123" becomes 40123. If the check fails, the test body does not run.
    const auto line = server_.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line && line->starts_with("PORT ")) << (line ? *line : "no output");
    port_ = std::stoi(line->substr(5));
  }

  // Without a viewer no X-Test-Viewer header is sent and the server treats the request as the
  // local administrator's; otherwise the viewer travels as JSON in that header.
  HttpReply get(const std::string& path, const std::string& lang = "zh", const json& viewer = nullptr) {
    std::map<std::string, std::string> headers{{"X-KB-Lang", lang}};
    if (!viewer.is_null()) headers["X-Test-Viewer"] = viewer.dump();
    return http_get(port_, path, headers);
  }
  static json body(const HttpReply& r) { return json::parse(r.body); }

  // A viewer who may read exactly the listed keys. A key is folder and file name, such as
  // "summaries/beta.md", and is compared as a whole; an empty array allows nothing.
  static json restricted(json readable) {
    return json{{"username", "u"}, {"role", "user"}, {"grants", json::array({"dt:4"})}, {"readable", readable}};
  }

  TempDir dir_;
  fs::path ws_, wiki_;
  // Declared after dir_, so it is destroyed first, while its workspace still exists.
  core::ChildProcess server_;
  int port_ = 0;
};

TEST_F(ViewsServer, WikiListTitlesAndFilter) {
  const HttpReply all = get("/api/wiki");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header("Content-Type"), "application/json; charset=utf-8");
  // Comparing the whole text also proves that notes.txt and linked.md are left out and fixes the
  // order of the entries.
  EXPECT_EQ(body(all).dump(),
            R"([{"file":"alpha.md","title":"Alpha Rules"},{"file":"beta.md","title":"Beta plain line"}])");
  const HttpReply mine = get("/api/wiki", "zh", restricted({"summaries/beta.md"}));
  EXPECT_EQ(body(mine).dump(), R"([{"file":"beta.md","title":"Beta plain line"}])");
  EXPECT_EQ(body(get("/api/wiki", "zh", restricted(json::array()))), json::array());
}

// A page's links, in its text and its entity and concept lists, each with the title shown
// for it and whether this viewer may open it: a restricted viewer's page never leads to a
// page it may not read, nor does any page lead to one that is gone.
TEST_F(ViewsServer, WikiPageLinksCarryTitlesAndTheViewersReadDecisions) {
  // Written while the server is already running, so the page must be found without a restart. acme
  // and safety appear both in the text and in the lists, yet each is expected once among the
  // links.
  write_file(wiki_ / "summaries" / "gamma.md",
             "---\ntype: summary\nentities: [acme]\nconcepts: [safety]\n---\n\n# Gamma\n\n"
             "See [[entities/acme]], [[summaries/beta|the beta page]], [[concepts/safety]] and [[entities/ghost_co]].\n");
  const auto link = [](const char* title, bool readable) { return json{{"title", title}, {"readable", readable}}; };
  // ghost_co has no page, so its slug serves as title and nobody may open it. For the restricted
  // viewer a concept keeps its title even when unreadable, while a summary falls back to its slug.
  const struct {
    const char* who;
    json viewer;
    json links;
  } cases[] = {
      {"everyone", json(nullptr),
       {{"entities/acme", link("ACME Corp", true)},
        {"summaries/beta", link("Beta plain line", true)},
        {"concepts/safety", link("Safety", true)},
        {"entities/ghost_co", link("ghost_co", false)}}},
      {"restricted", restricted({"summaries/gamma.md", "entities/acme.md"}),
       {{"entities/acme", link("ACME Corp", true)},
        {"summaries/beta", link("beta", false)},  // an unreadable summary's title is not told
        {"concepts/safety", link("Safety", false)},
        {"entities/ghost_co", link("ghost_co", false)}}},
  };
  for (const auto& c : cases) {
    const HttpReply r = get("/api/wiki/page?f=gamma.md", "zh", c.viewer);
    ASSERT_EQ(r.status, 200) << c.who << r.body;
    // Compares the whole object, so a link too many fails as well.
    EXPECT_EQ(body(r)["links"], c.links) << c.who;
  }
}

TEST_F(ViewsServer, WikiPageWithEverythingBesideIt) {
  const HttpReply r = get("/api/wiki/page?f=alpha.md");
  ASSERT_EQ(r.status, 200);
  const json page = body(r);
  // Collects the member names in the order sent; the comparison fixes both the set and its order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : page.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "content", "title", "doc_type", "lang", "attributes", "entities",
                                            "concepts", "source", "summary", "outline", "key_points", "relations",
                                            "images", "source_file", "staging", "enrichments", "links"}));
  EXPECT_EQ(page["content"], kAlpha);
  EXPECT_EQ(page["title"], "Alpha Rules");
  EXPECT_EQ(page["summary"], "The summary of alpha.");
  // The quotes are removed and the colon inside them does not split the value.
  EXPECT_EQ(page["attributes"]["a field name that is rather long indeed"], "v: 1");
  // A name comes from the entity's own page; without a page the slug is used.
  EXPECT_EQ(page["entities"].dump(), R"([{"slug":"acme","name":"ACME Corp"},{"slug":"ghost_co","name":"ghost_co"}])");
  EXPECT_EQ(page["concepts"].dump(), R"([{"slug":"safety","name":"Safety"}])");
  EXPECT_EQ(page["relations"].dump(), R"([{"subject":"Alpha","predicate":"cites","object":"Beta"}])");
  EXPECT_EQ(page["images"].dump(),
            R"([{"name":"alpha_p1_abc.png","url":"/images/alpha/alpha_p1_abc.png","section":"其他","desc":""},)"
            R"({"name":"alpha_p3_def.jpg","url":"/images/alpha/alpha_p3_def.jpg","section":"第二章","desc":"一張框圖"}])");
  EXPECT_EQ(page["source_file"], "alpha.pdf");
  EXPECT_EQ(page["staging"], "alpha.md");
  // Only sub-pages whose parent is alpha count, so alpha__x__1.md is not among them.
  ASSERT_EQ(page["enrichments"].size(), 2u);
  // The older addition comes first.
  EXPECT_EQ(page["enrichments"][0]["file"], "alpha__from_other.md");
  EXPECT_EQ(page["enrichments"][1].dump(),
            R"({"file":"alpha__1.md","source":"extra.pdf","added":"2026-02-01T00:00:00","doc_type":"",)"
            R"("summary":"Extra summary.","key_points":["Extra point"]})");

  const json beta = body(get("/api/wiki/page?f=beta.md"));
  // The page names beta.docx as its source, but no such upload exists, so the member stays empty.
  EXPECT_EQ(beta["source_file"], "");
  EXPECT_EQ(beta["staging"], "");
  EXPECT_EQ(beta["images"], json::array());
  // Another tag's folder; images and uploads are the workspace's, shared by all tags.
  const json old = body(get("/api/wiki/page?f=alpha.md&tag=old"));
  EXPECT_EQ(old["title"], "Alpha in old");
}

TEST_F(ViewsServer, WikiPageRefusals) {
  // Among these are a file of another type, an absent name, a page that exists only under another
  // tag, tags that contain path steps, and a linked page. %2F arrives as a slash after decoding.
  const std::vector<std::string> missing = {
      "/api/wiki/page?f=nope.md",
      "/api/wiki/page?f=notes.txt",
      "/api/wiki/page",
      "/api/wiki/page?f=..",
      "/api/wiki/page?f=only_old.md",
      "/api/wiki/page?f=..%2F..%2Fwiki_old%2Fsummaries%2Fonly_old.md",
      "/api/wiki/page?f=alpha.md&tag=nope",
      "/api/wiki/page?f=alpha.md&tag=..%2Fwiki_t",
      "/api/wiki/page?f=alpha.md&tag=t%2F..%2F..",
      "/api/wiki/page?f=alpha.md&tag=old%2F..%2Ft",
      "/api/wiki/page?f=linked.md",
  };
  for (const auto& path : missing) {
    const HttpReply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    // The same text in each case, so the reply does not tell why the page was refused.
    EXPECT_EQ(r.body, R"({"error": "頁面不存在"})") << path;
  }
  EXPECT_EQ(get("/api/wiki/page?f=nope.md", "en").body, R"({"error": "Page not found"})");
  // A path in f is reduced to its last component inside the route's own folder.
  EXPECT_EQ(body(get("/api/wiki/page?f=..%2F..%2Fstaging%2Falpha.md"))["title"], "Alpha Rules");
  // A page the viewer may not read looks exactly like a missing one.
  const HttpReply hidden = get("/api/wiki/page?f=alpha.md", "zh", restricted({"summaries/beta.md"}));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, R"({"error": "頁面不存在"})");
  // The same viewer does get a page from the list, so the 404 above comes from the read decision.
  EXPECT_EQ(get("/api/wiki/page?f=beta.md", "zh", restricted({"summaries/beta.md"})).status, 200);
  // Restricted viewers read no other tag's folder: its labels are not checked.
  EXPECT_EQ(get("/api/wiki/page?f=alpha.md&tag=old", "zh", restricted({"summaries/alpha.md"})).status, 404);
}

TEST_F(ViewsServer, WikiNode) {
  const HttpReply r = get("/api/wiki/node?kind=entities&f=acme.md");
  ASSERT_EQ(r.status, 200);
  const json node = body(r);
  EXPECT_EQ(node["slug"], "acme");
  EXPECT_EQ(node["name"], "ACME Corp");
  EXPECT_EQ(node["kind"], "organization");
  EXPECT_EQ(node["aliases"], json::array({"ACME"}));
  // The note is the text between the heading and the list of backlinks.
  EXPECT_EQ(node["note"], "A maker.");
  // The missing summary is still listed, with its source name as title and an empty doc_type.
  EXPECT_EQ(node["backlinks"].dump(),
            R"([{"slug":"alpha","source":"alpha.pdf","note":"makes things","file":"alpha.md","title":"Alpha Rules","doc_type":"法規"},)"
            R"({"slug":"gone","source":"gone.pdf","note":"","file":"gone.md","title":"gone.pdf","doc_type":""}])");
  ASSERT_EQ(node["enrichments"].size(), 1u);
  EXPECT_EQ(node["enrichments"][0]["summary"], "Deeper.");
  EXPECT_EQ(body(get("/api/wiki/node?kind=concepts&f=safety.md"))["enrichments"], json::array());

  // acme.md exists, so the 400 depends on kind alone; a kind that is not exactly one of the two
  // folder names is refused.
  for (const std::string kind : {"", "summaries", "entity", "..%2Fentities"}) {
    const HttpReply bad = get("/api/wiki/node?kind=" + kind + "&f=acme.md");
    EXPECT_EQ(bad.status, 400) << kind;
    EXPECT_EQ(bad.body, R"({"error": "kind 必須是 entities 或 concepts"})");
  }
  EXPECT_EQ(get("/api/wiki/node?kind=x&f=acme.md", "en").body, R"({"error": "kind must be entities or concepts"})");
  // In turn: the name reduced to alpha.md, which is no entity; an entity sought among the
  // concepts; an unknown tag; and a name without .md.
  for (const std::string path : {"/api/wiki/node?kind=entities&f=..%2Fsummaries%2Falpha.md",
                                 "/api/wiki/node?kind=concepts&f=acme.md", "/api/wiki/node?kind=entities&f=acme.md&tag=zz",
                                 "/api/wiki/node?kind=entities&f=acme"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
  // Being allowed to read alpha, which mentions acme, does not open acme's own page.
  EXPECT_EQ(get("/api/wiki/node?kind=entities&f=acme.md", "zh", restricted({"summaries/alpha.md"})).status, 404);
  EXPECT_EQ(get("/api/wiki/node?kind=entities&f=acme.md", "zh", restricted({"entities/acme.md"})).status, 200);
}

TEST_F(ViewsServer, StructureAndCompare) {
  const json s = body(get("/api/structure"));
  EXPECT_EQ(s["tag"], "t");
  // The two summaries are alpha and beta; beta is the one without links, and safety the one with a
  // single source.
  EXPECT_EQ(s["stats"].dump(),
            R"({"summaries":2,"entities":1,"concepts":1,"no_link_summaries":1,"parse_errors":0,"single_source":1})");
  EXPECT_EQ(body(get("/api/structure?tag=old"))["stats"]["summaries"], 2);
  // The figures count only what the viewer may read: without beta no summary lacks links, and
  // without acme there are no entities.
  const json mine = body(get("/api/structure", "zh", restricted({"summaries/alpha.md", "concepts/safety.md"})));
  EXPECT_EQ(mine["stats"].dump(),
            R"({"summaries":1,"entities":0,"concepts":1,"no_link_summaries":0,"parse_errors":0,"single_source":1})");

  HttpReply r = get("/api/structure?tag=nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error": "wiki 目錄不存在:wiki_nope"})");
  r = get("/api/structure?tag=..%2Fws", "en");
  EXPECT_EQ(r.status, 404);
  // The tag is shown decoded: "..%2Fws" appears as "wiki_../ws".
  EXPECT_EQ(r.body, R"({"error": "Wiki directory not found: wiki_../ws"})");

  const json c = body(get("/api/compare"));
  EXPECT_EQ(c["tags"], json::array({"old", "t"}));
  // A page found under several tags appears once, with the title from the first tag, here old. The
  // pages of old come first, then those found only in t.
  EXPECT_EQ(c["pages"].dump(),
            R"([{"file":"alpha.md","tags":["old","t"],"title":"Alpha in old"},{"file":"only_old.md","tags":["old"],"title":"Old only"},)"
            R"({"file":"beta.md","tags":["t"],"title":"Beta plain line"}])");
  // The restricted viewer sees nothing of old, so alpha's title now comes from t.
  EXPECT_EQ(body(get("/api/compare", "zh", restricted({"summaries/alpha.md"})))["pages"].dump(),
            R"([{"file":"alpha.md","tags":["t"],"title":"Alpha Rules"}])");
}

TEST_F(ViewsServer, StructureOfTheCurrentFolderWhenItIsMissing) {
  // Removed after the start, so the request itself must notice that the folder is gone and answer
  // 404, not empty figures.
  fs::remove_all(wiki_);
  const HttpReply r = get("/api/structure");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error": "wiki 目錄不存在:wiki_t"})");
}

TEST_F(ViewsServer, Images) {
  const HttpReply png = get("/images/alpha/alpha_p1_abc.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png; charset=utf-8");
  // The binary bytes must arrive unchanged.
  EXPECT_EQ(png.body, std::string("\x89PNG\r\n\x1a\n", 8) + "body");
  EXPECT_EQ(get("/images/alpha/alpha_p3_def.jpg").header("Content-Type"), "image/jpeg; charset=utf-8");
  // Folders, a path below a file, the link to the outside, and ways up with plain, encoded and
  // backslash separators. "alpha/%2e%2e%2f%2e%2e%2fsecret.txt" would lead to sources/secret.txt,
  // which exists, so its 404 is a refusal and not a missing file.
  for (const std::string path :
       {"/images/alpha", "/images/alpha/", "/images/alpha/alpha_p1_abc.png/x", "/images/alpha/escape.png",
        "/images/../secret.txt", "/images/%2e%2e/secret.txt", "/images/alpha/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/images/alpha/..%5c..%5csecret.txt", "/images/alpha/missing.png", "/images/"}) {
    const HttpReply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error": "圖片不存在"})") << path;
  }
  EXPECT_EQ(get("/images/alpha/missing.png", "en").body, R"({"error": "Image not found"})");
}

}  // namespace
}  // namespace kb::test

namespace kb::test {
namespace {

// The program itself serves the same routes.
TEST(KbServerWikiRoutes, AttachedToTheServer) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "wiki_t" / "summaries" / "doc.md", "---\ntype: summary\nsource: doc.pdf\n---\n\n# Served title\n");
  write_file(ws / "sources" / "images" / "doc" / "a.png", "png bytes");
  fs::create_directories(dir.path() / "config");
  // kb-server takes its port as an argument, so it is chosen here and not read from the output.
  const int port = free_port();
  core::ProcessOptions opts;
  opts.argv = {bin_path("kb-server").string(), ws.string(), std::to_string(port), "--no-ingest", "--no-auto-convert"};
  opts.env_set = {{"KB_CONFIG_DIR", (dir.path() / "config").string()}, {"MODEL_TAG", "t"}, {"KB_BIND_HOST", "127.0.0.1"},
                  {"KB_AUTH", "0"}};
  opts.log_file = dir.path() / "server.log";
  // Nothing here reads the server's output; on failure its log file is shown instead.
  opts.capture_stdout = false;
  core::ChildProcess server;
  server.start(opts);
  HttpReply list;
  // Status 0 means no reply yet. Up to 200 tries with pauses of 50 ms give the server about ten
  // seconds.
  for (int i = 0; i < 200 && list.status == 0; ++i) {
    try {
      list = http_get(port, "/api/wiki", {{"X-KB-Lang", "zh"}});
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(list.status, 200) << read_file(dir.path() / "server.log");
  // Compares the raw body, including the spaces after colons and commas, which the parsed
  // comparisons above cannot see.
  EXPECT_EQ(list.body, R"([{"file": "doc.md", "title": "Served title"}])");
  // The path is reduced to doc.md, as on the test server.
  EXPECT_EQ(http_get(port, "/api/wiki/page?f=..%2Fdoc.md").status, 200);
  EXPECT_EQ(http_get(port, "/images/doc/a.png").body, "png bytes");
  EXPECT_EQ(http_get(port, "/images/doc/a.png/..").status, 404);
  server.terminate();
}

}  // namespace
}  // namespace kb::test
