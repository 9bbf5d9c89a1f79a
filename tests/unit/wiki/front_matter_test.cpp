/*
 * Covers reading and writing the key and value block at the top of a page, and the name lookups
 * built on it. Some readers see only the leading block, others scan the whole text, and kPage
 * repeats keys in both places so that a mix-up of scopes shows. The index and name tests then
 * write small pages to disk and go from file to front matter to names. The last test covers the
 * writing side, where a value must not spill onto a second line.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "wiki/front_matter.h"

using namespace kb::wiki;
using kb::test::TempDir;
using kb::test::write_file;

namespace {

// A summary page whose body repeats front-matter keys, as a model or a person might write.
const char* const kPage =
    "---\n"
    "type: summary\n"
    "source: own.pdf\n"
    "  indented: skipped\n"
    "no colon here\n"
    "attributes:\n"
    "  source: attribute.pdf\n"
    "  time: \"10:30\"\n"
    "  quote: \"他說'好'\"\n"
    "  bare: \"\n"
    "  empty:\n"
    "  time: \"11:00\"\n"
    "entities: [Alice, Bob ,, ]\n"
    "concepts: []\n"
    "type: summary-again\n"
    "---\n"
    "\n"
    "# Title\n"
    "\n"
    "doc_type: from the body\n"
    "lang: en\n"
    "aliases: [x]\n"
    "note:\n"
    "\n"
    "   next line\n";

}  // namespace

// With a repeated key the block reader keeps the last value and front_val returns the first match,
// hence "summary-again" here and "summary" below. front_val also scans the body, which is why it
// finds doc_type.
TEST(FrontMatter, ReadersHaveTheirScopes) {
  const FrontMatter front = read_front_text(kPage);
  EXPECT_EQ(front.get("source"), "own.pdf");  // the attribute named source does not win
  EXPECT_EQ(front.get("type"), "summary-again");
  EXPECT_FALSE(front.has("indented"));
  EXPECT_FALSE(front.has("doc_type"));  // body lines are not front matter
  EXPECT_EQ(front.get("attributes"), "");
  EXPECT_EQ(front.get("entities"), "[Alice, Bob ,, ]");

  // The line "note:" has no value of its own, so the next line with text supplies it, across the
  // blank line. A key found only on an indented line counts as missing and gives the fallback.
  struct Case {
    const char* key;
    const char* want;
  } vals[] = {
      {"source", "own.pdf"},      {"type", "summary"},  {"doc_type", "from the body"}, {"lang", "en"},
      {"note", "next line"},      {"missing", "fb"},    {"time", "fb"},  // indented lines never match
  };
  for (const auto& c : vals) EXPECT_EQ(front_val(kPage, c.key, "fb"), c.want) << c.key;

  // Blank items are dropped, so "[Alice, Bob ,, ]" has two entries. The aliases come from a body
  // line, and a line without brackets, such as "entities: none", is passed over for a later one
  // that has them.
  EXPECT_EQ(front_list(kPage, "entities"), (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_TRUE(front_list(kPage, "concepts").empty());
  EXPECT_TRUE(front_list(kPage, "related").empty());
  EXPECT_EQ(front_list(kPage, "aliases"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(front_list("entities: none\nentities:  [a,b]\n", "entities"), (std::vector<std::string>{"a", "b"}));

  // Only the indented lines under "attributes:" count, not the indented line above it. A repeated
  // key keeps its first position but takes the last value, so time stays second with 11:00. A lone
  // quote mark has no partner to strip and stays.
  const kb::json attrs = front_attrs(kPage);
  EXPECT_EQ(attrs.dump(), R"({"source":"attribute.pdf","time":"11:00","quote":"他說'好'","bare":"\"","empty":""})");
}

// Two ways to the same answer must not drift apart: lines as copies or as views, and the front
// block alone or the whole text. The samples include CRLF, an unclosed block and a block without a
// final line feed.
TEST(FrontMatter, LineViewsAndFrontBlockAgreeWithTheWholeText) {
  const char* texts[] = {kPage, "", "\n", "a\r\nb\r\n", "---\nk: v\n---", "---\r\nk: v\r\n---\r\nbody\r\n",
                         "---\nk: v\n", "# T\n---\nk: v\n---\n", "---\nk: v\n---x\nk: w\n"};
  for (const char* text : texts) {
    const std::vector<std::string> lines = page_lines(text);
    const std::vector<std::string_view> views = page_line_views(text);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), lines) << text;
    EXPECT_EQ(body_start(views), body_start(lines)) << text;
    EXPECT_EQ(read_front_text(front_block(text)).to_json(), read_front_text(text).to_json()) << text;
    // The block has to be an unchanged prefix of the text, so that what follows it is the body.
    EXPECT_TRUE(std::string_view(text).starts_with(front_block(text))) << text;
  }
  EXPECT_EQ(front_block("---\nk: v\n---\nbody\n"), "---\nk: v\n---\n");
  EXPECT_EQ(front_block("---\nk: v\n---"), "---\nk: v\n---");
}

// The opening line must be the very first and exactly "---", without even a trailing blank, and
// the block must be closed, or nothing is read.
TEST(FrontMatter, LeadingBlockMustOpenTheText) {
  for (const char* text : {"\n---\nsource: a\n---\n", "# T\n---\nsource: a\n---\n", "---\nsource: a\n",
                           "--- \nsource: a\n---\n", ""}) {
    EXPECT_TRUE(read_front_text(text).empty()) << text;
  }
  EXPECT_EQ(read_front_text("---\r\nsource: a.pdf\r\n---\r\n").get("source"), "a.pdf");
  // The closing line is matched more loosely: "----- end" begins with three dashes and ends the
  // block, so the second source is not read.
  EXPECT_EQ(read_front_text("---\nsource: a\n----- end\nsource: b\n").get("source"), "a");
  TempDir tmp;
  EXPECT_TRUE(read_front(tmp / "missing.md").empty());
  // A byte that is not valid UTF-8 is replaced by U+FFFD, and the page is still read.
  write_file(tmp / "bad.md", "---\nname: caf\xff\n---\n");
  EXPECT_EQ(read_front(tmp / "bad.md").get("name"), "caf\xef\xbf\xbd");
}

// Brackets come off only as a pair, and only one pair: "[a, b" keeps its bracket and "[[x]]" gives
// "[x]".
TEST(FrontMatter, ListValues) {
  struct Case {
    const char* value;
    std::vector<std::string> items;
  } cases[] = {
      {"[a, b]", {"a", "b"}},   {" [ a ,b,, ] ", {"a", "b"}}, {"a, b", {"a", "b"}},
      {"[a, b", {"[a", "b"}},   {"[]", {}},                  {"", {}},
      {"[[x]]", {"[x]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_list_fm(c.value), c.items) << c.value;

  FrontMatter front;
  front.set("name", "卷積神經網路");
  front.set("aliases", "[CNN, , ConvNet]");
  EXPECT_EQ(page_all_names(front), (std::vector<std::string>{"卷積神經網路", "CNN", "ConvNet"}));
  // A page without a name adds no empty entry in front of its aliases.
  FrontMatter nameless;
  nameless.set("aliases", "[CNN]");
  EXPECT_EQ(page_all_names(nameless), (std::vector<std::string>{"CNN"}));
}

// Pages are taken in file name order, not in the order written, so "shared" belongs to a_page
// although b_page was created first. Keys are normalised: the full-width ＢＥＴＡ２ becomes "beta2".
// c_page has neither name nor alias and adds nothing.
TEST(FrontMatter, AliasIndexFirstPageKeepsAKey) {
  TempDir tmp;
  write_file(tmp / "b_page.md", "---\ntype: entity\nname: Beta\naliases: [Shared, ＢＥＴＡ２]\n---\n");
  write_file(tmp / "a_page.md", "---\ntype: entity\nname: Alpha\naliases: [shared]\n---\n");
  write_file(tmp / "c_page.md", "---\ntype: entity\naliases: [ ]\n---\n");
  write_file(tmp / "notes.txt", "---\nname: Ignored\n---\n");
  const auto index = alias_index(tmp.path());
  EXPECT_EQ(index, (std::map<std::string, std::string>{
                       {"alpha", "a_page"}, {"shared", "a_page"}, {"beta", "b_page"}, {"beta2", "b_page"}}));
  EXPECT_TRUE(alias_index(tmp / "missing").empty());
}

TEST(FrontMatter, FirstHeadingAndResolvedNames) {
  // A second-level heading does not count and leading blanks do not matter. A hash without a
  // blank, or without text after it, gives the fallback.
  EXPECT_EQ(first_heading_text("---\nname: x\n---\n\n## Sub\n  #  Spaced Title  \n# Second\n", "fb"), "Spaced Title");
  EXPECT_EQ(first_heading_text("#NoBlank\n# \n", "fb"), "fb");

  TempDir tmp;
  const auto wiki = tmp / "wiki_t";
  write_file(wiki / "entities" / "alice.md", "---\ntype: entity\nname: Alice Smith\n---\n");
  write_file(wiki / "entities" / "anon.md", "---\ntype: entity\n---\n# Anon\n");
  write_file(tmp / "secret.md", "---\nname: Secret\n---\n");
  // The result has one entry for each slug asked for, in the same order, repeats included. The
  // slug itself is the fallback, even for anon, whose page has a heading but no name key.
  // "../../secret" leads to a file that exists here, so getting the slug back shows that its name
  // was not read.
  const auto names = resolve_names(wiki, "entities", {"alice", "anon", "gone", "../../secret", "alice"});
  EXPECT_EQ(to_json(names).dump(),
            R"([{"slug":"alice","name":"Alice Smith"},{"slug":"anon","name":"anon"},{"slug":"gone","name":"gone"},)"
            R"({"slug":"../../secret","name":"../../secret"},{"slug":"alice","name":"Alice Smith"}])");
  EXPECT_EQ(resolve_names(wiki, "..", {"alice"})[0].name, "alice");
}

TEST(FrontMatter, WrittenValuesStayOnOneLine) {
  // Each break character becomes one blank, so "\r\n" leaves two.
  EXPECT_EQ(fm_value("a\nb\r\nc\u2028d"), "a b  c d");
  EXPECT_EQ(fm_list({"a", "b\nc"}), "[a, b c]");
  EXPECT_EQ(render_front({"type: entity", "name: x"}), "---\ntype: entity\nname: x\n---\n");
}
