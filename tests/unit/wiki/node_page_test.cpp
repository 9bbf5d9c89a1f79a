/*
 * Follows entity and concept pages through their life: created by ensure_page, found again by name
 * or alias, parsed, rendered again and edited by hand. ensure_page looks a name up by its
 * normalised key, then either adds a back-link and new aliases to the page found or creates one
 * under a free slug. parse_node_page and render_node_page are checked as a pair, since a page goes
 * through both when it is rewritten. The last test runs page and log writes from many threads and
 * checks that nothing is lost.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "support.h"
#include "wiki/front_matter.h"
#include "wiki/index_log.h"
#include "wiki/node_page.h"

using namespace kb::wiki;
using kb::test::read_file;
using kb::test::source_path;
using kb::test::TempDir;
using kb::test::write_file;

namespace {

// The unnamed namespace keeps this helper local to the file, so the one of the same name in
// index_log_test.cpp does not clash when both are linked into one program.
std::string golden(const std::string& name) { return read_file(source_path("tests/unit/wiki/golden/" + name)); }

// Counts matches that do not overlap, as the search resumes after the end of each. The part must
// not be empty: the position would never advance and the loop would not end.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

}  // namespace

// Three calls end on one page. The first creates it from a trimmed name, the second adds a
// back-link for a new document, and the third finds the page through its alias CNN. That document
// is already linked by then, so its different note is dropped as well.
TEST(NodePage, CreatesThenAppendsBacklinks) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  EXPECT_EQ(ensure_page(wiki, "entities", " 卷積神經網路 ", "technology", "一種深度學習模型", "paper_2024",
                        "paper 2024.pdf", "entity", {" CNN ", "", "ConvNet"}),
            "卷積神經網路");
  // Another document with the same name in other case and width: a back-link, no alias.
  EXPECT_EQ(ensure_page(wiki, "entities", "卷積神經網路", "", "", "slides", "slides.pptx", "entity", {"cnn"}),
            "卷積神經網路");
  // The same summary again changes nothing.
  EXPECT_EQ(ensure_page(wiki, "entities", "CNN", "", "other note", "slides", "slides.pptx", "entity"), "卷積神經網路");
  EXPECT_EQ(read_file(wiki / "entities" / "卷積神經網路.md"), golden("node_created.md"));
}

TEST(NodePage, FindsPagesThroughAliasesAndMergesThem) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  ensure_page(wiki, "concepts", "Convolutional network", "", "", "a", "a.pdf", "concept", {"CNN"});
  // The slug keeps its full-width letters because slugify does not fold width. The lookup key
  // does, which is how plain "alice" finds this page below.
  ensure_page(wiki, "concepts", "ＡＬＩＣＥ", "", "", "a", "a.pdf", "concept");
  // Lands on the page whose aliases hold CNN, and adds its own name there.
  EXPECT_EQ(ensure_page(wiki, "concepts", "卷積神經網路", "", "", "b", "b.pdf", "concept", {"CNN", "ConvNet"}),
            "Convolutional_network");
  // Spellings that only differ in case or width add nothing.
  EXPECT_EQ(ensure_page(wiki, "concepts", "convolutional  NETWORK", "", "", "c", "c.pdf", "concept", {"ｃｎｎ"}),
            "Convolutional_network");
  EXPECT_EQ(ensure_page(wiki, "concepts", "alice", "", "", "b", "b.pdf", "concept"), "ＡＬＩＣＥ");
  const std::string text = read_file(wiki / "concepts" / "Convolutional_network.md");
  // The alias list keeps its order: CNN from the first call, then the other name the page was
  // reached by, then ConvNet. The full-width ｃｎｎ has the same key as CNN and is not added. Each
  // document leaves one back-link, in order of arrival.
  EXPECT_EQ(text,
            "---\ntype: concept\nname: Convolutional network\naliases: [CNN, 卷積神經網路, ConvNet]\n---\n\n"
            "# Convolutional network\n\n\n\n## 出現於\n"
            "- [[summaries/a]] — a.pdf\n- [[summaries/b]] — b.pdf\n- [[summaries/c]] — c.pdf\n");
  // New aliases are checked against the page name, the old aliases and each other: "name" equals
  // the name, "a" equals "A", and "c" repeats the "C" added just before it. Blank ones are
  // dropped.
  EXPECT_EQ(merge_alias_list("Name", {"A", "b"}, {"name", "a", "C", "", " ", "c", "D"}),
            (std::vector<std::string>{"A", "b", "C", "D"}));
}

// "A B", "A/B" and "A:B" share the slug A_B but have different keys, so each gets a page of its
// own, numbered from 2.
TEST(NodePage, CollidingSlugsGetNumberedPages) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  EXPECT_EQ(ensure_page(wiki, "entities", "A B", "", "", "s1", "s1.pdf", "entity"), "A_B");
  EXPECT_EQ(ensure_page(wiki, "entities", "A/B", "", "", "s1", "s1.pdf", "entity"), "A_B_2");
  EXPECT_EQ(ensure_page(wiki, "entities", "A:B", "", "", "s1", "s1.pdf", "entity"), "A_B_3");
  // Found by its key, not by its slug: "a/b" matches the page named "A/B", so this document
  // becomes the second back-link there.
  EXPECT_EQ(ensure_page(wiki, "entities", "a/b", "", "", "s2", "s2.pdf", "entity"), "A_B_2");
  EXPECT_EQ(read_front(wiki / "entities" / "A_B_3.md").get("name"), "A:B");
  EXPECT_EQ(count_of(read_file(wiki / "entities" / "A_B_2.md"), "[[summaries/"), 2u);
  // A page under the slug whose name has the same key but which the index does not know
  // (its name is only in its heading) is not taken over.
  write_file(wiki / "entities" / "Z.md", "---\ntype: entity\n---\n\n# Z\n");
  EXPECT_EQ(ensure_page(wiki, "entities", "Z", "", "", "s3", "s3.pdf", "entity"), "Z_2");
}

TEST(NodePage, NamesThatCouldHideOrEscapePages) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  // Each dot and slash turns into an underscore, so the six characters of "../../" give six.
  EXPECT_EQ(ensure_page(wiki, "entities", ".md", "", "", "s", "s.pdf", "entity"), "_md");
  EXPECT_EQ(ensure_page(wiki, "entities", "../../etc", "", "", "s", "s.pdf", "entity"), "______etc");
  // A name of white space only is refused, since no key would be left to find the page by. A
  // folder that climbs out of the wiki is refused too.
  EXPECT_THROW(ensure_page(wiki, "entities", " \t ", "", "", "s", "s.pdf", "entity"), kb::core::ValueError);
  EXPECT_THROW(ensure_page(wiki, "../x", "Name", "", "", "s", "s.pdf", "entity"), kb::core::ValueError);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(wiki / "entities"))
    files.push_back(entry.path().filename().string());
  // A directory is read in no particular order, so the names are sorted before comparing. The list
  // also shows that the refused calls left no page here.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"______etc.md", "_md.md"}));

  // Line breaks in any field cannot add front-matter keys or back-link lines.
  ensure_page(wiki, "entities", "Eve\nkind: admin", "x\ny", "note\n- [[summaries/forged]] — f", "s\nt", "src\n.pdf",
              "entity", {"a\nb"});
  // The break, the colon and the blank each become an underscore in the slug, while the name in
  // the front matter has only the break replaced by a blank.
  const std::string text = read_file(wiki / "entities" / "Eve_kind__admin.md");
  const FrontMatter front = read_front_text(text);
  EXPECT_EQ(front.get("name"), "Eve kind: admin");
  EXPECT_EQ(front.get("kind"), "x y");
  EXPECT_EQ(front.get("aliases"), "[a b]");
  const ParsedNodePage parsed = parse_node_page(text);
  // The forged link stays inside the note of the one real line. This is an ASSERT because the
  // lines below index the first element.
  ASSERT_EQ(parsed.backlinks.size(), 1u);
  EXPECT_EQ(parsed.backlinks[0].slug, "s t");
  EXPECT_EQ(parsed.backlinks[0].source, "src .pdf");
}

TEST(NodePage, LongNamesStillGetPages) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  // 100 CJK characters: 300 bytes, more than one file name can hold.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "測";
  const std::string slug = ensure_page(wiki, "concepts", long_name, "", "", "s1", "s1.pdf", "concept");
  // The slug is cut at 180 bytes, which is 60 of these three-byte characters.
  EXPECT_EQ(slug.size(), 180u);
  EXPECT_TRUE(long_name.starts_with(slug));
  // Only the file name is cut. The front matter holds the full name, so the lookup can still tell
  // apart names that share a slug.
  EXPECT_EQ(read_front(wiki / "concepts" / (slug + ".md")).get("name"), long_name);
  // The same name finds its page again; another name with the same first 60 characters
  // gets a numbered page of its own.
  EXPECT_EQ(ensure_page(wiki, "concepts", long_name, "", "", "s2", "s2.pdf", "concept"), slug);
  EXPECT_EQ(ensure_page(wiki, "concepts", long_name + "二", "", "", "s3", "s3.pdf", "concept"), slug + "_2");
  EXPECT_EQ(parse_node_page(read_file(wiki / "concepts" / (slug + ".md"))).backlinks.size(), 2u);
  // A Latin name is cut on a character boundary too.
  const std::string latin(400, 'a');
  EXPECT_EQ(ensure_page(wiki, "entities", latin + "é", "", "", "s1", "s1.pdf", "entity"), std::string(180, 'a'));
}

// Text between the title and the first section is the note. Deep points are taken from bullets
// only, so "not a bullet" is dropped. A section the parser does not know goes to extra as trimmed
// text. The back-link heading is recognised even with "(2)" after it.
TEST(NodePage, ParsesBacklinksSectionsAndFullWidthColons) {
  const std::string text =
      "---\ntype: entity\nname: Alice\nkind: person\naliases: [A. Smith, , Ally]\n---\n\n"
      "# Alice\n\nFirst note line.\nSecond.\n\n"
      "## 深入內容\n\n- deep one\nnot a bullet\n  - deep two  \n\n"
      "## References   \n\n- book  \n\n"
      "## 出現於 (2)\n"
      "- [[summaries/r1]] — 報告：終版.pdf：CEO\n"
      "-[[summaries/r2]]—plain.pdf\n"
      "  - [[summaries/r3]]   —   spaced.pdf   ：  padded note  \n"
      "- [[summaries/bad]] missing dash\n"
      "- [[summaries/]] — empty slug\n";
  const ParsedNodePage p = parse_node_page(text);
  EXPECT_EQ(p.name, "Alice");
  EXPECT_EQ(p.kind, "person");
  EXPECT_EQ(p.type, "entity");
  EXPECT_EQ(p.aliases, (std::vector<std::string>{"A. Smith", "Ally"}));
  EXPECT_EQ(p.note, "First note line.\nSecond.");
  EXPECT_EQ(p.deep_points, (std::vector<std::string>{"deep one", "deep two"}));
  EXPECT_EQ(p.extra, "## References\n\n- book");
  // The first full-width colon separates source and note, so in r1 the rest of the file name lands
  // in the note. Blanks around the dash and colon are optional. A line without the dash, or with
  // an empty slug, is no back-link.
  EXPECT_EQ(p.backlinks, (std::vector<Backlink>{{"r1", "報告", "終版.pdf：CEO"},
                                                {"r2", "plain.pdf", ""},
                                                {"r3", "spaced.pdf", "padded note"}}));
  EXPECT_EQ(p.to_json()["backlinks"][0].dump(), R"({"slug":"r1","source":"報告","note":"終版.pdf：CEO"})");

  // A source file name with a full-width colon, written by ensure_page, reads back cut there.
  TempDir tmp;
  ensure_page(tmp / "w", "entities", "Bob", "", "note", "s", "報告：終版.pdf", "entity");
  const ParsedNodePage bob = parse_node_page(read_file(tmp / "w" / "entities" / "Bob.md"));
  EXPECT_EQ(bob.backlinks, (std::vector<Backlink>{{"s", "報告", "終版.pdf：note"}}));
}

// The golden input has a section of its own besides the usual ones, which a fresh render must not
// lose.
TEST(NodePage, RerendersKeepUserSectionsAndBacklinks) {
  const std::string input = golden("node_with_section.md");
  const ParsedNodePage parsed = parse_node_page(input);
  EXPECT_EQ(render_node_page(parsed, {"局部連接", "權重共享"}), golden("node_rerendered.md"));
  // Rendering the re-render's parse again is stable.
  EXPECT_EQ(render_node_page(parse_node_page(golden("node_rerendered.md")), {"局部連接", "權重共享"}),
            golden("node_rerendered.md"));

  // This takes the lines under the heading as they stand, hand-written text included, whereas the
  // parser keeps only proper back-links. An editor uses it to put back what it does not
  // understand.
  EXPECT_EQ(kept_backlink_lines(input),
            (std::vector<std::string>{"- [[summaries/paper_2024]] — paper 2024.pdf：一種深度學習模型",
                                      "- [[summaries/slides]] — slides.pptx", "not a back-link"}));
  EXPECT_EQ(render_node_page("CNN 模型", "entity", "", {" CNN ", "", "卷積神經網路"}, "  ", {},
                             kept_backlink_lines(input)),
            golden("node_edited.md"));
  // Shows the section order: note, extra, deep points, back-links. The extra text is trimmed, and
  // the empty alias list gets no line.
  EXPECT_EQ(render_node_page("N", "concept", "k", {}, "note", {"p"}, {}, " ## Extra\ntext "),
            "---\ntype: concept\nname: N\nkind: k\n---\n\n# N\n\nnote\n\n## Extra\ntext\n\n## 深入內容\n- p\n\n"
            "## 出現於\n");
  ParsedNodePage bare;
  bare.name = "X";
  // An empty page still gets its back-link heading, while the deep point heading appears only with
  // points. The type falls back to concept. This overload ends with a blank line after the
  // heading, the one above does not.
  EXPECT_EQ(render_node_page(bare, {}), "---\ntype: concept\nname: X\n---\n\n# X\n\n## 出現於\n\n");
}

// A saved page with no back-links ends in their heading, and the next document's line has to come
// directly below it. New links go to the end of the file, so a renderer must keep this section
// last.
TEST(NodePage, IngestAfterManualSaveAppendsUnderBacklinks) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  write_file(wiki / "entities" / "X.md", render_node_page("X", "entity", "", {"Ex"}, "", {}, {}));
  EXPECT_EQ(ensure_page(wiki, "entities", "Ex", "", "n", "doc", "doc.pdf", "entity"), "X");
  const std::string text = read_file(wiki / "entities" / "X.md");
  // No blank line may come between the heading and the first link.
  EXPECT_TRUE(text.ends_with("## 出現於\n- [[summaries/doc]] — doc.pdf：n\n")) << text;
  // A page that lost its final line feed still gets the back-link on a line of its own.
  write_file(wiki / "entities" / "Y.md", "---\ntype: entity\nname: Y\n---\n\n# Y\n\n## 出現於");
  ensure_page(wiki, "entities", "Y", "", "", "doc", "doc.pdf", "entity");
  EXPECT_EQ(parse_node_page(read_file(wiki / "entities" / "Y.md")).backlinks.size(), 1u);
  EXPECT_TRUE(read_file(wiki / "entities" / "Y.md").ends_with("## 出現於\n- [[summaries/doc]] — doc.pdf\n"));
}

// The block is read into keys and written out again, so the line that is not a key disappears. A
// repeated key keeps its first place with its last value, an existing key is changed in place and
// a new one goes to the end. The "---" and "body: text" further down belong to the body and stay.
TEST(NodePage, RewriteFrontKeepsTheBody) {
  EXPECT_EQ(rewrite_front_text("---\nname: A\nnot a key\nkind : x\nname: B\n---\n\n# A\n---\nbody: text\n",
                               {{"aliases", "[a\nb]"}, {"kind", "y"}}),
            "---\nname: B\nkind: y\naliases: [a b]\n---\n\n# A\n---\nbody: text\n");
  // A text without a block gets one put in front of it.
  EXPECT_EQ(rewrite_front_text("# No block\n", {{"name", "N"}}), "---\nname: N\n---\n# No block\n");
  // The closing line gains the line feed it lacked, so that later text cannot run into it.
  EXPECT_EQ(rewrite_front_text("---\nname: A\n---", {{"kind", "k"}}), "---\nname: A\nkind: k\n---\n");

  TempDir tmp;
  const auto page = tmp / "wiki_t" / "entities" / "A.md";
  write_file(page, "---\ntype: entity\nname: A\n---\n\n# A\n\n## 出現於\n- [[summaries/s]] — s.pdf\n");
  rewrite_front(page, {{"aliases", "[Ay]"}});
  EXPECT_EQ(read_file(page),
            "---\ntype: entity\nname: A\naliases: [Ay]\n---\n\n# A\n\n## 出現於\n- [[summaries/s]] — s.pdf\n");
}

// Eight threads make 25 rounds each, so the shared page must end with 200 back-links and 200
// aliases, and the log with 200 blocks. Reading a page, changing it and writing it back without a
// lock around the three steps would drop some of them.
TEST(NodePage, ConcurrentWritersLoseNoBacklinkAndNoLogBlock) {
  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string slug = "doc_" + std::to_string(t) + "_" + std::to_string(i);
        // Every call on the shared page brings a new alias, so front-matter rewrites and
        // back-link appends interleave on one file.
        ensure_page(wiki, "entities", "Shared", "", "", slug, slug + ".pdf", "entity", {"alias " + slug});
        // The name "Own doc_0_0" gives the slug "Own_doc_0_0", which is what the log call below
        // writes.
        ensure_page(wiki, "concepts", "Own " + slug, "", "", slug, slug + ".pdf", "concept");
        append_log(wiki, slug + ".pdf", slug, {"Shared"}, {"Own_" + slug}, "", "2024-10-01 10:00");
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string shared = read_file(wiki / "entities" / "Shared.md");
  const ParsedNodePage parsed = parse_node_page(shared);
  EXPECT_EQ(parsed.backlinks.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(parsed.aliases.size(), static_cast<size_t>(kThreads * kPerThread));
  const std::string log = read_file(wiki / "log.md");
  EXPECT_EQ(count_of(log, "## [2024-10-01 10:00] ingest | "), static_cast<size_t>(kThreads * kPerThread));
  // The totals could still be right if one link were lost and another doubled, so each slug is
  // counted by itself.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string slug = "doc_" + std::to_string(t) + "_" + std::to_string(i);
      // The closing brackets are part of the search text, otherwise doc_1_1 would also count
      // doc_1_10.
      EXPECT_EQ(count_of(shared, "[[summaries/" + slug + "]]"), 1u) << slug;
      // Searching for the whole block as one string also catches two blocks whose lines got mixed.
      EXPECT_EQ(count_of(log, "## [2024-10-01 10:00] ingest | " + slug + ".pdf\n- summary: [[summaries/" + slug +
                                  "]]\n- entities: +Shared\n- concepts: +Own_" + slug + "\n\n"),
                1u)
          << slug;
    }
  }
  // Temporary files start with a dot, and page slugs cannot, so counting names with a leading dot
  // finds what a writer left behind.
  size_t temp_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(wiki / "entities"))
    temp_files += entry.path().filename().string().front() == '.';
  EXPECT_EQ(temp_files, 0u);
}
