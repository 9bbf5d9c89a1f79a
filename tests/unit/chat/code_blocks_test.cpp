/*
 * Checks how files are pulled out of a chat answer and how names defined in the knowledge base are
 * found in a text. Blocks inside fences come back from _extract_code_blocks with names that follow
 * the rules tested on _fence_name, while a long XML document outside a fence can be salvaged under
 * the conditions tested on _salvage_xml. The later tests write markdown into temporary staging and
 * wiki folders, build a vocabulary with _entity_vocab and rank its entries by whole-word matches.
 * The vocabulary is cached between calls, so those tests also change a folder between two calls
 * and call from several threads.
 */
#include "chat/code_blocks.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "support.h"

namespace kb::chat {
namespace {

using test::TempDir;
using test::write_file;

// The result is 464 bytes plus name_attr, which must bring its own leading space because it is
// pasted straight after the root's tag name. The Event elements have Name attributes too, so an
// empty name_attr still leaves Names in the text.
std::string long_xml(const std::string& name_attr) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FBType" + name_attr + " Comment=\"demo\">\n";
  for (int i = 0; i < 8; ++i) xml += "  <Event Name=\"E" + std::to_string(i) + "\" Type=\"Event\" Comment=\"step\"/>\n";
  xml += "</FBType>";
  return xml;
}

TEST(FenceName, FromLineAboveTagNameAttributeOrSnippet) {
  struct Case {
    std::string prev, lang, content, want;
  };
  // The number 3 passed below shows up only when neither the line above nor the content gives a
  // name. A file name above wins over the language, and the first of two wins: a.json for an xml
  // block. "1.0" and "setup.jsonx" do not count as file names. In a Name attribute, a space or
  // slash becomes an underscore, and a language without a known extension gives .txt.
  const std::vector<Case> cases = {
      {"Save it as config.yaml:", "json", "{}", "config.yaml"},
      {"Requires version 1.0 of the tool", "yaml", "a: 1", "snippet3.yaml"},
      {"files: a.json and b.xml", "xml", "<a/>", "a.json"},
      {"", "xml", "<FBType Name=\"My Counter\">x</FBType>", "My_Counter.xml"},
      {"", "fbt", "<?xml?><FBType Comment=\"c\" Name=\"Ctr/1\">", "Ctr_1.fbt"},
      {"", "XML", "<root>no name</root>", "snippet3.xml"},
      {"", "python", "print(1)", "snippet3.py"},
      {"", "", "plain", "snippet3.txt"},
      {"", "rust", "fn main(){}", "snippet3.txt"},
      {"see setup.jsonx for more", "sh", "ls", "snippet3.sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_fence_name(c.prev, c.lang, 3, c.content), c.want) << c.prev << " / " << c.lang;
  }
  const std::string long_name(100, 'n');
  // The cut to 64 characters applies to the stem, so the extension survives: 100 letters become 64
  // followed by .xml.
  EXPECT_EQ(_fence_name("", "xml", 1, "<a Name=\"" + long_name + "\"/>"), std::string(64, 'n') + ".xml");
  // A huge block of unclosed tags is read in linear time and still finds a later Name.
  std::string unclosed;
  // Each piece is 15 bytes and has no closing bracket, which makes 300,000 bytes before the one
  // tag that has a Name. A search that rescanned the rest from every opening bracket would take
  // quadratic time here.
  for (int i = 0; i < 20000; ++i) unclosed += "<Item Kind=\"x\" ";
  unclosed += "<Last Name=\"Found\"/>";
  EXPECT_EQ(_fence_name("", "xml", 1, unclosed), "Found.xml");
}

TEST(ExtractCodeBlocks, ClosedUnclosedAndProseFences) {
  const std::string text =
      "Here is the configuration.\n"
      "config.yaml\n"
      "```yaml\n"
      "a: 1\n"
      "```\n"
      "A fenced outline, not a file:\n"
      "```\n"
      "## Heading\n"
      "text\n"
      "```\n"
      "```\n"
      "- **bold** bullet\n"
      "```\n"
      "And the block:\n"
      "```XML\n"
      "<FBType Name=\"My Counter\">\n"
      "  <Event/>\n";
  // Four fences are opened, but the two without a language hold a markdown heading and a bullet,
  // which count as prose and are dropped. The last fence never closes and is still returned,
  // marked as truncated.
  const auto files = _extract_code_blocks(text);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "config.yaml");
  EXPECT_EQ(files[0].language, "yaml");
  EXPECT_EQ(files[0].content, "a: 1");
  EXPECT_FALSE(files[0].truncated);
  EXPECT_EQ(files[1].name, "My_Counter.xml");
  EXPECT_EQ(files[1].language, "xml");
  EXPECT_TRUE(files[1].truncated);
  // An unclosed block keeps its final newline, whereas the closed one above loses the newline
  // before its closing fence.
  EXPECT_EQ(files[1].content, "<FBType Name=\"My Counter\">\n  <Event/>\n");
  const auto j = files[1].to_json();
  // rfind with position 0 can match only at the start, so a result of 0 means that name is the
  // first key of the JSON.
  EXPECT_EQ(core::dump_compact(j).rfind("{\"name\": ", 0), 0u);
  // The fenced key is written for salvaged documents, where it is false, and left out for a block
  // that came from a fence.
  EXPECT_FALSE(j.contains("fenced"));
}

TEST(ExtractCodeBlocks, NumbersOnlyExtractedBlocksAndResetsLineAbove) {
  const std::string text =
      "intro.json mentioned here\n"
      "```\n"
      "\n"
      "```\n"
      "```js\n"
      "x()\n"
      "```\n"
      "```py\n"
      "y()\n"
      "```\r\n";
  const auto files = _extract_code_blocks(text);
  // Three blocks are closed but the blank one is dropped without using a number, so the js block
  // is snippet1 and not snippet2. The last fence ends in a carriage return and newline and must
  // still count as closing.
  ASSERT_EQ(files.size(), 2u);
  // The blank block takes the line above with it; the next block has no line above.
  EXPECT_EQ(files[0].name, "snippet1.js");
  EXPECT_EQ(files[1].name, "snippet2.py");
  EXPECT_FALSE(files[1].truncated);
}

TEST(ExtractCodeBlocks, SalvagesUnfencedDocuments) {
  const std::string xml = long_xml(" Name=\"Counter\"");
  // The document is 479 bytes here. This guards the input itself: if long_xml were shortened, the
  // salvage checks below could fail for lack of length and not for a fault in the extraction.
  ASSERT_GE(xml.size(), 400u);
  // A whole answer that is one document.
  auto files = _extract_code_blocks(xml);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "Counter.xml");
  EXPECT_EQ(files[0].language, "xml");
  EXPECT_EQ(files[0].content, xml);
  EXPECT_EQ(files[0].to_json()["fenced"], false);

  // Without a Name attribute on any element.
  std::string plain = long_xml("");
  // The Event elements have names E0 to E7, and a Name on a later element is good enough for
  // naming a file. They have to be renamed as well before the numbered fallback can appear.
  plain = core::replace_all(plain, " Name=", " Id=");
  files = _extract_code_blocks(plain);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "snippet1.xml");

  // A document before a fence comes first; the same document fenced again is not doubled.
  files = _extract_code_blocks(xml + "\n```sh\nrun.sh\n```\n");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "Counter.xml");
  // The salvaged document took its name from its attribute and used up no number, so the shell
  // block is still snippet1.
  EXPECT_EQ(files[1].name, "snippet1.sh");
  files = _extract_code_blocks(xml + "\n```xml\n" + xml + "\n```\n");
  ASSERT_EQ(files.size(), 1u);
  // Of the two equal copies the fenced one is kept, so the result must not be marked as salvaged.
  EXPECT_FALSE(files[0].salvaged);
}

TEST(SalvageXml, RefusesWhatIsNotAWholeDocument) {
  const std::string xml = long_xml(" Name=\"Counter\"");
  const std::string fragment = "<a>short fragment of about one hundred characters, quoted inside prose text here</a>";
  // Most entries change one spot of a document that is accepted as it stands, so the refusal comes
  // from that change. The short fragment is 84 of 129 bytes, more than half of its text, so its
  // share alone does not explain the refusal. In the 900-byte case the document is 479 of 1380
  // bytes, below half.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no tag", "just words and more words"},
      {"short fragment in prose", "The element " + fragment + " is used like that in the manual."},
      {"document is less than half the text", std::string(900, 'x') + "\n" + xml},
      {"not well-formed", core::replace_all(xml, "</FBType>", "</Event></FBType>")},
      {"root never closed", core::replace_all(xml, "</FBType>", "")},
      {"two roots", xml.substr(xml.find("<FBType")) + xml.substr(xml.find("<FBType"))},
      {"text after the root's last close inside", xml + "</FBType>trailing"},
      // Faults a lenient parser lets through.
      {"bare ampersand in text", core::replace_all(xml, "</FBType>", "A & B</FBType>")},
      {"undefined entity", core::replace_all(xml, "</FBType>", "&nbsp;</FBType>")},
      {"reference to a forbidden character", core::replace_all(xml, "</FBType>", "&#0;</FBType>")},
      {"ampersand in an attribute", core::replace_all(xml, "Comment=\"demo\"", "Comment=\"a&b\"")},
      {"less-than in an attribute", core::replace_all(xml, "Comment=\"demo\"", "Comment=\"a<b\"")},
      {"attribute given twice", core::replace_all(xml, "Comment=\"demo\"", "Comment=\"a\" Comment=\"b\"")},
      {"control character in text", core::replace_all(xml, "</FBType>", "\x01</FBType>")},
  };
  for (const auto& [why, text] : refused) EXPECT_FALSE(_salvage_xml(text).has_value()) << why;
  EXPECT_TRUE(_salvage_xml("  \n" + xml + "\n  ").has_value());
  // References XML defines are fine, in text and in attributes.
  EXPECT_TRUE(_salvage_xml(core::replace_all(xml, "Comment=\"demo\"", "Comment=\"a &amp; &quot;b&quot; &#x4E2D;\"") )
                  .has_value());
  // A numeric reference is judged by the character it yields: 10 is a newline and allowed, while 0
  // above is refused. Leading zeros do not matter, so the last reference is the letter A.
  EXPECT_TRUE(_salvage_xml(core::replace_all(xml, "</FBType>", "1 &lt; 2 &amp;&gt; &#10;&apos;&#x0000041;</FBType>")).has_value());
  // Prose around a dominant document: the body runs from the root to its last closing tag.
  const auto f = _salvage_xml("Result:\n" + xml.substr(xml.find("<FBType")) + "\nDone.");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->content.rfind("<FBType", 0), 0u);
  EXPECT_EQ(f->content.substr(f->content.size() - 9), "</FBType>");
}

TEST(SalvageXml, NeverLoadsExternalEntities) {
  TempDir dir;
  write_file(dir / "secret.txt", "TOPSECRET");
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                          (dir / "secret.txt").string() + "\">]>\n<r Name=\"R\">&x;" + std::string(150, ' ') +
                          "<c>value</c></r>";
  // Either outcome passes, refusal or a salvaged document, as long as the text of the referenced
  // file does not appear in the content.
  const auto f = _salvage_xml(xml);
  if (f) EXPECT_EQ(f->content.find("TOPSECRET"), std::string::npos);
}

TEST(WholeWord, ClassesOfFirstAndLastCharacter) {
  // A neighbour spoils a match only if it is of the same class as the edge character beside it.
  // Letters next to digits are a boundary, so px and 1100 both match in px1100, while the letters
  // around cat in location rule it out. Ideographs match inside a longer run, and in aaaa every aa
  // touches another a, which gives 0.
  EXPECT_EQ(count_whole_word("px", "px1100"), 1u);
  EXPECT_EQ(count_whole_word("1100", "px1100"), 1u);
  EXPECT_EQ(count_whole_word("cat", "location"), 0u);
  EXPECT_EQ(count_whole_word("ctu", "ctu, ctud and ctu"), 2u);
  EXPECT_EQ(count_whole_word("計數器", "上數計數器功能"), 1u);
  EXPECT_EQ(count_whole_word("aa", "aaaa"), 0u);
  EXPECT_EQ(count_whole_word("e_trig", "r_trig e_trig."), 1u);
}

TEST(EntityVocab, HeadingsAndEntityStemsLongestFirstAndCached) {
  TempDir ws;
  const auto staging = ws / "staging";
  const auto wiki = ws / "wiki_default";
  fs::create_directories(staging);
  fs::create_directories(wiki / "entities");
  write_file(staging / "manual.md",
             "---\nsource: manual.pdf\n---\n\n## Page 1\n# Top\n### E_CTU Counter Block\n#### ab\n"
             "##### Too deep\n## " + std::string(45, 'x') + "\n");
  write_file(staging / "notes.txt", "## Not markdown\n");
  write_file(wiki / "entities" / "R_TRIG.md", "x");
  auto v = _entity_vocab(wiki, staging);
  // The names have 19, 6 and 6 characters, and the tie is in alphabetical order. The headings of
  // level one, four and five, the one of 45 characters and the .txt file add nothing.
  EXPECT_EQ(*v, (std::vector<std::string>{"E_CTU Counter Block", "Page 1", "R_TRIG"}));
  EXPECT_EQ(_entity_vocab(wiki, staging).get(), v.get());  // same stored list

  write_file(staging / "second.md", "## Longer Definition Name\n");
  v = _entity_vocab(wiki, staging);
  // The new heading has 22 characters against 19, so it moves to the front, which also proves that
  // adding a file makes the cached list stale.
  EXPECT_EQ(v->front(), "Longer Definition Name");

  // Missing folders give an empty vocabulary, not an error.
  EXPECT_TRUE(_entity_vocab(ws / "nowhere", ws / "nostaging")->empty());
}

TEST(MentionedNames, QueryWeighsFiveTimesText) {
  TempDir ws;
  const auto staging = ws / "staging";
  const auto wiki = ws / "wiki_default";
  fs::create_directories(staging);
  write_file(staging / "a.md", "## E_CTU\n## E_SPLIT\n## E_MERGE\n## Counter\n");
  const auto names =
      _mentioned_defined_names(wiki, "E_SPLIT e_split e_split E_MERGE counters", "use e_ctu please", 8, staging);
  // The third argument is the one weighted by five: E_CTU scores 1 x 5 = 5, E_SPLIT three plain
  // mentions = 3 and E_MERGE 1. Case is ignored, and Counter is missing because counters is not a
  // whole-word match.
  EXPECT_EQ(names, (std::vector<std::string>{"E_CTU", "E_SPLIT", "E_MERGE"}));
  EXPECT_TRUE(_mentioned_defined_names(wiki, "", "", 8, staging).empty());
  EXPECT_EQ(_mentioned_defined_names(wiki, "e_ctu e_split e_merge", "", 2, staging).size(), 2u);
}

TEST(EntityVocab, ConcurrentCallersShareOneCache) {
  TempDir ws;
  fs::create_directories(ws / "staging");
  write_file(ws / "staging" / "a.md", "## Shared Name\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The lambda holds ws by reference, so the threads must be joined before the test returns and
    // the folder goes away.
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) EXPECT_EQ(_entity_vocab(ws / "wiki_x", ws / "staging")->size(), 1u);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kb::chat
