// The pure steps of the duplicate merge: the summary rewrite, the model's groups and the
// page a member name denotes.
#include <gtest/gtest.h>

#include "maintenance/merge.h"
#include "support.h"

namespace kb::maintenance {
namespace {

// Each text is rewritten as if entities/cnn were merged into entities/big_net. In the first case
// the list [cnn, big_net, other] becomes [big_net, big_net, other], and the repeat is dropped to
// leave [big_net, other]. The list is touched only when the text also links to the old page: in
// the case without links, "entities: [cnn]" stays as it was.
TEST(MergeRewrite, SummaryTexts) {
  struct Case {
    const char* what;
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"both pages in the list and as bullets: the canonical slug once in each",
       "---\ntitle: S\nentities: [cnn, big_net, other]\n---\n\n# S\n\n- [[entities/cnn]]\n- [[entities/big_net]]\n"
       "- [[entities/other]]\n",
       "---\ntitle: S\nentities: [big_net, other]\n---\n\n# S\n\n- [[entities/big_net]]\n- [[entities/other]]\n"},
      {"a body line that looks like the list stays",
       "---\nentities: [cnn]\n---\n\nentities: [cnn, x]\n- [[entities/cnn]] — note\n",
       "---\nentities: [big_net]\n---\n\nentities: [cnn, x]\n- [[entities/big_net]] — note\n"},
      {"inline links are replaced, the old slug's longer neighbours are not",
       "See [[entities/cnn]] and [[entities/cnn_2]].", "See [[entities/big_net]] and [[entities/cnn_2]]."},
      {"another folder's link stays", "---\nconcepts: [cnn]\n---\n[[concepts/cnn]]\n[[entities/cnn]]\n",
       "---\nconcepts: [cnn]\n---\n[[concepts/cnn]]\n[[entities/big_net]]\n"},
      {"no mention: unchanged", "---\nentities: [cnn]\n---\n\nno links\n", "---\nentities: [cnn]\n---\n\nno links\n"},
      {"a bullet with text after the link is not dropped",
       "- [[entities/big_net]]\n- [[entities/cnn]] — more\n- [[entities/cnn]]\n",
       "- [[entities/big_net]]\n- [[entities/big_net]] — more\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(_rewrite_summary_text(c.text, "entities", "cnn", "big_net"), c.want) << c.what;
}

// Feeds _cluster prepared model answers and checks both sides: what is asked of the model, and
// which groups survive from its reply.
TEST(MergeCluster, AcceptsOnlyWellFormedGroups) {
  std::vector<CollectedPage> pages(2);
  pages[0].name = "CNN";
  pages[0].kind = "技術";
  pages[1].name = "Convolutional Neural Network";
  pages[1].aliases = {"卷積網路", "ConvNet"};
  std::string seen_system, seen_user, seen_effort;
  int seen_tokens = 0, calls = 0;
  std::string reply;
  // Stands in for the model. It holds `reply` by reference, so assigning a new text changes the
  // next answer, and it notes the arguments for the checks below.
  const MergeLlmCall call = [&](const std::string& system, const std::string& user, int tokens, const std::string& effort) {
    ++calls;
    seen_system = system;
    seen_user = user;
    seen_tokens = tokens;
    seen_effort = effort;
    return reply;
  };
  const JsonCutter cut = [](std::string_view text) { return core::try_parse_json(text); };
  const MergeLog quiet = [](const std::string&) {};

  // Of the six entries only the first and the last survive. Names are trimmed; an empty canonical
  // name, fewer than two members left after trimming, members given as text, and a bare string
  // each discard the entry. In the last one the number 5 is skipped, and x and y still make two.
  reply = R"({"groups": [{"canonical": " CNN ", "members": ["CNN", " Convolutional Neural Network "]},
      {"canonical": "", "members": ["a", "b"]}, {"canonical": "a", "members": ["a", " "]},
      {"canonical": "a", "members": "a, b"}, "text", {"canonical": "x", "members": ["x", 5, "y"]}]})";
  const auto groups = _cluster("實體", pages, call, cut, quiet);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].canonical, "CNN");
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"CNN", "Convolutional Neural Network"}));
  EXPECT_EQ(groups[1].members, (std::vector<std::string>{"x", "y"}));
  // One line per page: the kind in square brackets and the aliases in parentheses, each left out
  // when the page has none.
  EXPECT_EQ(seen_user, "CNN  [技術]\nConvolutional Neural Network  (別名:卷積網路, ConvNet)\n");
  EXPECT_NE(seen_system.find("以下是知識庫裡的實體清單"), std::string::npos);
  EXPECT_EQ(seen_tokens, 2048);
  EXPECT_EQ(seen_effort, "low");

  // An answer of the wrong shape means no groups, not an exception, so a model that ignores the
  // format leads to no merge.
  for (const char* bad : {"no json here", "[1, 2]", R"({"groups": {"canonical": "a"}})", R"({"other": []})"}) {
    reply = bad;
    EXPECT_TRUE(_cluster("實體", pages, call, cut, quiet).empty()) << bad;
  }
  // The count is reset because the calls above have raised it. A single page cannot have a
  // duplicate, so the model must not be asked at all.
  calls = 0;
  EXPECT_TRUE(_cluster("實體", {pages[0]}, call, cut, quiet).empty());
  EXPECT_EQ(calls, 0);
}

// Names of all pages are tried before any alias. "beta" is an alias of page 0 and the name of page
// 1, so a single pass over both would wrongly stop at page 0.
TEST(MergeMatch, NameKeyFirstThenAliases) {
  std::vector<CollectedPage> pages(3);
  pages[0].name = "Alpha";
  pages[0].aliases = {"Beta"};
  pages[1].name = "Beta";
  pages[2].name = "Gamma  Ray";
  pages[2].aliases = {"ＧＲ"};
  EXPECT_EQ(_match_page("beta", pages), 1u);    // a name beats an earlier page's alias
  EXPECT_EQ(_match_page("ＡＬＰＨＡ", pages), 0u);  // width and case
  // Outer spaces are dropped and inner runs count as one space, so this equals the stored "Gamma
  // Ray" with its two spaces.
  EXPECT_EQ(_match_page(" gamma ray ", pages), 2u);
  EXPECT_EQ(_match_page("gr", pages), 2u);
  EXPECT_EQ(_match_page("delta", pages), std::nullopt);
  // A name with nothing left after trimming matches no page.
  EXPECT_EQ(_match_page("  ", pages), std::nullopt);
}

}  // namespace
}  // namespace kb::maintenance
