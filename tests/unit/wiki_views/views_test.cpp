/*
 * Checks the read side of the wiki: page titles, access filtering, enrichment sub-pages, figure
 * records, image paths, structure and compare listings, and links from an entry to its files. Each
 * test that needs disk state builds a Workspace first, which points the environment at a temporary
 * folder and reloads the settings. It then writes small pages under that folder and compares the
 * results with exact values, often as dumped JSON, so key order matters as well as content.
 * Functions such as page_images and entry_refs take no root path and find their files through
 * those settings, so a Workspace must be alive while they run.
 */
#include "wiki/views.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "settings/config.h"
#include "support.h"
#include "test_access.h"
#include "wiki/enrichments.h"
#include "wiki/figures.h"
#include "wiki/routes.h"

namespace kb::wiki {
namespace {

using test::write_file;

// A workspace with settings pointing at it (tag "t").
class Workspace {
 public:
  // The guards set the environment in the initialiser list, before the body runs, so the reload
  // below reads the temporary paths and the requested language.
  explicit Workspace(const std::string& kb_lang = "zh")
      : root_("KB_WORKSPACES_ROOT", (dir_.path() / "ws").string()),
        config_("KB_CONFIG_DIR", (dir_.path() / "config").string()),
        tag_("MODEL_TAG", "t"),
        lang_("KB_LANG", kb_lang) {
    fs::create_directories(dir_.path() / "config");
    // Settings must be reloaded after the variables change; otherwise values loaded for an earlier
    // test could still be in force.
    settings::reload();
    fs::create_directories(wiki());
  }
  fs::path base() const { return dir_.path() / "ws"; }
  fs::path wiki() const { return base() / "wiki_t"; }
  // A sibling of the workspace root, used as a symlink target that lies beyond the images folder.
  fs::path outside() const { return dir_.path() / "outside"; }

 private:
  // Members are initialised in declaration order, and root_ and config_ are built from
  // dir_.path(), so dir_ has to stay first. Destruction runs in reverse, so the guards go before
  // the folder does.
  test::TempDir dir_;
  test::EnvGuard root_, config_, tag_, lang_;
};

TEST(PageTitle, RulesInOrder) {
  struct Case {
    const char* text;
    const char* title;
  };
  // A "# " heading wins wherever it stands: in the third case it comes after "plain" and is still
  // chosen. Without one, the first plain line is used, skipping front matter, blank lines, lines
  // starting with "*", and "#" lines such as "## Part" or "#tag". The fallback applies when
  // nothing is left.
  const std::vector<Case> cases = {
      {"---\ntype: summary\nattributes:\n  a very long field name: v\n---\n\n# Real title\n", "Real title"},
      {"---\nsource: x.pdf\n---\n\n*類型:法規*\n\n## Part\n\nFirst plain line\n", "First plain line"},
      {"#nospace\n  \n* bullet\nplain\n# Late heading\n", "Late heading"},
      {"#tag\n*x*\nplain words  \n", "plain words"},
      {"---\na: b\n---\n", "fallback"},
      {"", "fallback"},
      {"#   Spaced   \n", "Spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_title(c.text, "fallback"), c.title) << c.text;
  // The 80 limit counts code points, not bytes: each of these characters takes three bytes in
  // UTF-8, so a byte limit would leave far fewer. The fallback is cut the same way.
  std::string long_title = "# ";
  for (int i = 0; i < 100; ++i) long_title += "長";
  EXPECT_EQ(core::cp_length(page_title(long_title, "f")), 80u);
  EXPECT_EQ(core::cp_length(page_title("", std::string(100, 'x'))), 80u);
}

json user(json grants) { return json{{"username", "u"}, {"role", "user"}, {"grants", std::move(grants)}}; }

// Read decisions that fail on every question.
class BrokenAccess : public http::ReadAccess {
 public:
  bool can_read(const std::optional<json>&, const std::string&) override { throw std::runtime_error("broken"); }
  bool can_read_source(const std::optional<json>&, const fs::path&, const std::string&) override {
    throw std::runtime_error("broken");
  }
  std::string grant_key(const std::optional<json>&) override { throw std::runtime_error("broken"); }
  bool is_restricted(const std::optional<json>&) override { throw std::runtime_error("broken"); }
  std::shared_ptr<const http::ReadDecision> decide(const std::optional<json>&, const fs::path&) override {
    throw std::runtime_error("broken");
  }
};

TEST(Reader, AsksTheAccessDecisionsAndFailsClosed) {
  Workspace ws;
  test::CountingReader r({"dt:4"}, {"summaries/ok.md"});
  // The backslash form must lead to the same answer as "summaries/ok.md", the spelling in the
  // allowed set.
  EXPECT_TRUE(r.reader.can_read_file(ws.wiki(), "summaries\\ok.md"));
  EXPECT_FALSE(r.reader.can_read_file(ws.wiki(), "summaries/no.md"));
  const auto decision = r.reader.decision(ws.wiki());
  EXPECT_FALSE(decision->reads_all());
  EXPECT_TRUE(decision->can_read("summaries/ok.md"));
  EXPECT_EQ(r.reader.grant_key(), "dt:4");
  EXPECT_FALSE(r.reader.unrestricted());
  // Without access decisions everything is readable.
  EXPECT_TRUE(Reader{}.can_read_file(ws.wiki(), "summaries/no.md"));
  EXPECT_TRUE(Reader{}.decision(ws.wiki())->reads_all());
  EXPECT_EQ(Reader{}.grant_key(), "*");
  // Decisions that fail read nothing and share no cached result.
  Reader broken;
  broken.viewer = user(json::array({"dt:4"}));
  broken.access = std::make_shared<BrokenAccess>();
  // The exceptions must not escape from Reader: each question turns into a refusal, and decision()
  // still returns an object that can be dereferenced.
  EXPECT_FALSE(broken.can_read_file(ws.wiki(), "summaries/ok.md"));
  EXPECT_FALSE(broken.decision(ws.wiki())->can_read("summaries/ok.md"));
  EXPECT_FALSE(broken.unrestricted());
  // "*" is the key of a reader without access decisions, so falling back to it would put a failing
  // reader in the same group as one who reads everything.
  EXPECT_NE(broken.grant_key(), "*");
}

// Builds a sub-page with front matter; tests vary the parent to control ownership and the added
// time to control order.
std::string enrichment(const std::string& parent, const std::string& added, const std::string& body) {
  return "---\ntype: enrichment\nparent: " + parent + "\nsource: src.pdf\nadded: " + added + "\n---\n\n" + body;
}

TEST(Enrichments, SubPagesOfAnEntryOnly) {
  Workspace ws;
  const fs::path e = ws.wiki() / "enrichments";
  // The dates run against the file names, so the expected order 2, from_beta, 1 can come from the
  // added time but not from sorting names.
  write_file(e / "alpha__1.md", enrichment("alpha", "2026-03-01T00:00:00", "# 補充來源:src.pdf\n\nLater one.\n"));
  write_file(e / "alpha__2.md", enrichment("alpha", "2026-01-01T00:00:00",
                                           "# Additional source: src.pdf\n\nEarly one\nsecond line\n\n## Key points\n\n- P1\n-  P2 \nnot a point\n"));
  write_file(e / "alpha__from_beta.md", enrichment("alpha", "2026-02-01T00:00:00", "# 補充來源:beta.pdf\n"));
  // Another entry whose slug begins with "alpha__", and its own sub-page.
  write_file(e / "alpha__beta.md", enrichment("alpha", "2026-01-05T00:00:00", "# x\n"));
  // This page must be left out for "alpha" although its name starts with "alpha__", and must be
  // the single result for "alpha__beta". Ownership therefore needs both a fitting name and a
  // matching parent.
  write_file(e / "alpha__beta__1.md", enrichment("alpha__beta", "2026-01-05T00:00:00", "# x\n"));
  // Named like a sub-page, but its parent says otherwise.
  write_file(e / "alpha__3.md", enrichment("gamma", "2026-01-06T00:00:00", "# x\n"));
  write_file(e / "alpha__x.txt", enrichment("alpha", "2026-01-06T00:00:00", "# x\n"));

  const auto entries = load_enrichments(ws.wiki(), "alpha");
  std::vector<std::string> files;
  for (const auto& en : entries) files.push_back(en.file);
  EXPECT_EQ(files, (std::vector<std::string>{"alpha__2.md", "alpha__from_beta.md", "alpha__1.md"}));
  // The summary is the text between the top heading and "## Key points", with inner line breaks
  // kept. Key points are the trimmed "- " items, so "-  P2 " gives "P2" and the line without a
  // dash is dropped.
  EXPECT_EQ(entries[0].summary, "Early one\nsecond line");
  EXPECT_EQ(entries[0].key_points, (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(entries[0].source, "src.pdf");
  EXPECT_EQ(entries[2].summary, "Later one.");
  // A page with nothing after its heading is still listed, with an empty summary.
  EXPECT_EQ(entries[1].summary, "");
  // The exact dump fixes the key order and shows that a missing doc_type is written as an empty
  // string.
  EXPECT_EQ(entries[0].to_json().dump(),
            R"({"file":"alpha__2.md","source":"src.pdf","added":"2026-01-01T00:00:00","doc_type":"","summary":"Early one\nsecond line","key_points":["P1","P2"]})");
  EXPECT_EQ(load_enrichments(ws.wiki(), "alpha__beta").size(), 1u);
  EXPECT_TRUE(load_enrichments(ws.wiki(), "missing").empty());
  // A slug holding path parts gives an empty list, as does a wiki folder that does not exist.
  EXPECT_TRUE(load_enrichments(ws.wiki(), "../wiki_t/enrichments/alpha").empty());
  EXPECT_TRUE(load_enrichments(ws.base() / "nowhere", "alpha").empty());
}

TEST(Enrichments, NodeSubPages) {
  Workspace ws;
  // Node sub-pages are found by folder, nodes/kind/slug, rather than by a name prefix, and are
  // also ordered by added time, so 2.md comes first.
  const fs::path n = ws.wiki() / "enrichments" / "nodes" / "entities" / "acme";
  write_file(n / "1.md", enrichment("entities/acme", "2026-05-01T00:00:00", "# s\n\nsecond\n"));
  write_file(n / "2.md", enrichment("entities/acme", "2026-04-01T00:00:00", "# s\n\nfirst\n"));
  // Bait for the traversal cases below: from nodes/entities, both ".." and "acme/../.." resolve to
  // nodes, where this page would be picked up if the slug were joined unchecked.
  write_file(ws.wiki() / "enrichments" / "nodes" / "secret.md", "# s\n");
  const auto entries = load_node_enrichments(ws.wiki(), "entities", "acme");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].summary, "first");
  EXPECT_TRUE(load_node_enrichments(ws.wiki(), "concepts", "acme").empty());
  EXPECT_TRUE(load_node_enrichments(ws.wiki(), "summaries", "acme").empty());
  EXPECT_TRUE(load_node_enrichments(ws.wiki(), "entities", "..").empty());
  EXPECT_TRUE(load_node_enrichments(ws.wiki(), "entities", "acme/../..").empty());
}

TEST(Figures, SideFilesAreReadLeniently) {
  Workspace ws;
  const fs::path f = ws.base() / "sources" / "images" / "doc";
  // The two side files treat non-strings differently: sections drop null and 3, while descriptions
  // turn the number 7 into the text "7".
  write_file(f / "_sections.json", R"({"a.png": "Chapter 1", "b.png": null, "c.png": 3})");
  write_file(f / "_descriptions.json", R"({"lang": "zh", "at": "x", "images": {"a.png": "圖一", "n.png": 7}})");
  EXPECT_EQ(load_sections(f), (std::map<std::string, std::string>{{"a.png", "Chapter 1"}}));
  EXPECT_EQ(load_descriptions(f), (std::map<std::string, std::string>{{"a.png", "圖一"}, {"n.png", "7"}}));
  // Unparsable JSON, an images value that is not an object, and a missing folder all give an empty
  // map instead of an exception.
  write_file(f / "_descriptions.json", "{broken");
  EXPECT_TRUE(load_descriptions(f).empty());
  write_file(f / "_descriptions.json", R"({"images": ["a"]})");
  EXPECT_TRUE(load_descriptions(f).empty());
  EXPECT_TRUE(load_sections(ws.base() / "none").empty());
}

TEST(PageImages, RecordsInNameOrder) {
  Workspace ws;
  const fs::path f = ws.base() / "sources" / "images" / "報告 1";
  write_file(f / "_sections.json", R"({"b 圖.png": "第二章", "a.png": null})");
  write_file(f / "_descriptions.json", R"({"images": {"a.png": "an image"}})");
  write_file(f / "b 圖.png", "png");
  write_file(f / "a.png", "png");
  // Neither this subfolder nor the two JSON side files may appear among the images, hence the
  // expected size of 2.
  fs::create_directories(f / "sub");
  const json images = page_images("報告 1.pdf");
  ASSERT_EQ(images.size(), 2u);
  // Both URL parts are percent-encoded as UTF-8 bytes, so the space becomes %20. The null section
  // is replaced by the uncategorised label of a Chinese knowledge base.
  EXPECT_EQ(images[0].dump(), R"({"name":"a.png","url":"/images/%E5%A0%B1%E5%91%8A%201/a.png","section":"其他","desc":"an image"})");
  EXPECT_EQ(images[1]["section"], "第二章");
  EXPECT_EQ(images[1]["url"], "/images/%E5%A0%B1%E5%91%8A%201/b%20%E5%9C%96.png");
  EXPECT_EQ(images[1]["desc"], "");
  EXPECT_TRUE(page_images("").empty());
  EXPECT_TRUE(page_images("missing.pdf").empty());
  // A source name from a page is reduced to its last component.
  EXPECT_EQ(page_images("../../x/報告 1.pdf").size(), 2u);
  // Letters and the marks . _ - ~ stay unescaped in a URL.
  EXPECT_EQ(image_url("a_b.c-d~", "x"), "/images/a_b.c-d~/x");
}

TEST(PageImages, UncategorisedInAnEnglishKnowledgeBase) {
  // No side files are written here, so the section can only come from the default label, which
  // follows KB_LANG.
  Workspace ws("en");
  const fs::path f = ws.base() / "sources" / "images" / "doc";
  write_file(f / "a.png", "png");
  EXPECT_EQ(page_images("doc.docx")[0]["section"], "Other");
  EXPECT_EQ(kb_uncat(), "Other");
}

TEST(ImagePath, OnlyTwoComponentsInsideTheImagesFolder) {
  Workspace ws;
  const fs::path images = ws.base() / "sources" / "images";
  write_file(images / "doc" / "a b.png", "png");
  // A legal name that merely begins with two dots; the check has to reject ".." as a whole
  // component, not as a substring.
  write_file(images / "doc" / "..x.png", "png");
  write_file(ws.base() / "sources" / "secret.txt", "secret");
  write_file(ws.outside() / "out.png", "outside");
  fs::create_directories(ws.outside() / "dir");
  write_file(ws.outside() / "dir" / "in.png", "outside");
  // One link is a file and the other a folder, so containment must be judged on the resolved
  // target; the spelling of both paths looks harmless.
  fs::create_symlink(ws.outside() / "out.png", images / "doc" / "link.png");
  fs::create_symlink(ws.outside() / "dir", images / "linked");
  struct Case {
    const char* path;
    bool ok;
  };
  // Paths arrive percent-encoded and are judged after decoding: %2e%2e becomes ".." and %2f adds a
  // separator, giving too many components. A "+" stays literal, so "a+b.png" does not find "a
  // b.png". NUL bytes, invalid UTF-8 and missing files are refused too.
  const std::vector<Case> cases = {
      {"/images/doc/a%20b.png", true}, {"/images/doc/..x.png", true},   {"/images/doc", false},
      {"/images/doc/", false},         {"/images/doc/a%20b.png/x", false},
      {"/images/../secret.txt", false}, {"/images/%2e%2e/secret.txt", false},
      {"/images/doc/%2e%2e", false},   {"/images/doc%2f..%2f../secret.txt", false},
      {"/images/doc/..%5csecret.txt", false}, {"/images/doc/link.png", false},
      {"/images/linked/in.png", false}, {"/images//a.png", false},       {"/images/doc/missing.png", false},
      {"/images/doc/a+b.png", false},  {"/images/doc/a%00.png", false}, {"/images/doc/%FF.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_image_path(images, c.path).has_value(), c.ok) << c.path;
}

TEST(ContentType, ByFileName) {
  // Extensions are matched without regard to case, and an absent or unlisted one gives the generic
  // binary type.
  EXPECT_EQ(guess_content_type("a.PNG"), "image/png");
  EXPECT_EQ(guess_content_type("a.jpeg"), "image/jpeg");
  EXPECT_EQ(guess_content_type("a.webp"), "image/webp");
  EXPECT_EQ(guess_content_type("noext"), "application/octet-stream");
  EXPECT_EQ(guess_content_type("a.emf"), "application/octet-stream");
}

// Takes the wiki folder as a parameter so that the compare test can fill several tags.
void summary(const fs::path& wiki, const std::string& name, const std::string& text) {
  write_file(wiki / "summaries" / name, text);
}

TEST(Structure, RecordsAndStatsForWhatTheReaderMayRead) {
  Workspace ws;
  summary(ws.wiki(), "a.md",
          "---\ntype: summary\nsource: a.pdf\ningested: 2026-01-01T00:00:00\ndoc_type: 法規\nattributes:\n  k: \"v: 1\"\n"
          "entities: [acme]\n---\n\n# Alpha\n\nbody\n");
  summary(ws.wiki(), "b.md", "---\ntype: summary\nsource: b.pdf\nparse_error: true\n---\n\nraw reply\n");
  summary(ws.wiki(), "c.txt", "not a page");
  write_file(ws.wiki() / "entities" / "acme.md",
             "---\ntype: entity\nname: ACME\nkind: organization\n---\n\n# ACME\n\n## 出現於\n- [[summaries/a]] — a.pdf\n"
             "- [[summaries/b]] — b.pdf\n");
  write_file(ws.wiki() / "concepts" / "idea.md", "---\ntype: concept\n---\n\n# idea\n");
  const json all = build_structure(ws.wiki(), Reader{});
  EXPECT_EQ(all["tag"], "t");
  ASSERT_EQ(all["summaries"].size(), 2u);
  const json& a = all["summaries"][0];
  EXPECT_EQ(a["title"], "Alpha");
  EXPECT_EQ(a["doc_type"], "法規");
  // The quotes around the value keep its inner colon from being read as another key.
  EXPECT_EQ(a["attributes"], json({{"k", "v: 1"}}));
  EXPECT_EQ(a["entities"], json::array({"acme"}));
  EXPECT_EQ(a["parse_error"], false);
  EXPECT_EQ(a["ingested"], "2026-01-01T00:00:00");
  EXPECT_EQ(a["edited"], "");
  EXPECT_EQ(all["summaries"][1]["parse_error"], true);
  EXPECT_EQ(all["summaries"][1]["title"], "raw reply");
  // The length is in code points and covers the whole file, front matter included.
  EXPECT_EQ(all["summaries"][1]["chars"], core::cp_length(test::read_file(ws.wiki() / "summaries" / "b.md")));
  EXPECT_EQ(all["entities"][0].dump(), R"({"slug":"acme","name":"ACME","kind":"organization","backlinks":2})");
  EXPECT_EQ(all["concepts"][0]["name"], "idea");
  // Traced: b.md names no entities, so it is the one summary without links, and it also carries
  // the parse error. ACME has two backlinks, which leaves the concept page, with none, as the
  // single_source count.
  EXPECT_EQ(all["stats"].dump(),
            R"({"summaries":2,"entities":1,"concepts":1,"no_link_summaries":1,"parse_errors":1,"single_source":1})");

  const test::CountingReader some({"dt:4"}, {"summaries/a.md"});
  const json mine = build_structure(ws.wiki(), some.reader);
  // Counts are taken after filtering: with just a.md readable, the entity and concept pages vanish
  // from the totals too, so the numbers do not reveal hidden pages.
  EXPECT_EQ(mine["stats"].dump(),
            R"({"summaries":1,"entities":0,"concepts":0,"no_link_summaries":0,"parse_errors":0,"single_source":0})");
}

TEST(Compare, FilesAcrossTagsWithTheFirstRealTitle) {
  Workspace ws;
  // This page has no heading or body, so x.md must take its title from the next tag, giving "X in
  // b" rather than a fallback from tag a.
  summary(ws.base() / "wiki_a", "x.md", "---\ntype: summary\n---\n\n");
  summary(ws.base() / "wiki_a", "y.md", "# Y in a\n");
  summary(ws.base() / "wiki_b", "x.md", "# X in b\n");
  summary(ws.base() / "wiki_b", "z.md", "# Z\n");
  fs::create_directories(ws.base() / "wiki_c");  // no summaries folder
  const json out = build_compare(Reader{});
  // Tag c is listed although it has no summaries, and t comes from the folder the Workspace
  // creates.
  EXPECT_EQ(out["tags"], json::array({"a", "b", "c", "t"}));
  EXPECT_EQ(out["pages"].dump(),
            R"([{"file":"x.md","tags":["a","b"],"title":"X in b"},{"file":"y.md","tags":["a"],"title":"Y in a"},)"
            R"({"file":"z.md","tags":["b"],"title":"Z"}])");
}

TEST(EntryRefs, UploadAndStagingLinks) {
  Workspace ws;
  summary(ws.wiki(), "doc.md", "---\ntype: summary\nsource: Doc 1.pdf\n---\n\n# D\n");
  summary(ws.wiki(), "nosrc.md", "# N\n");
  // The page names a source, but neither file exists yet, so both halves stay empty; a link is
  // given only for a file on disk.
  EXPECT_EQ(entry_refs("doc.md"), std::make_pair(std::string(), std::string()));
  write_file(ws.base() / "sources" / "Doc 1.pdf", "%PDF");
  write_file(ws.base() / "staging" / "Doc 1.md", "---\n");
  // The upload keeps the source name from the front matter, while the staging name swaps its
  // extension: "Doc 1.pdf" becomes "Doc 1.md".
  EXPECT_EQ(entry_refs("doc.md"), std::make_pair(std::string("Doc 1.pdf"), std::string("Doc 1.md")));
  // A path is reduced to its last component, so this asks about the same entry.
  EXPECT_EQ(entry_refs("../wiki_t/summaries/doc.md"), entry_refs("doc.md"));
  EXPECT_EQ(entry_refs("nosrc.md"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(entry_refs("missing.md"), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace kb::wiki
