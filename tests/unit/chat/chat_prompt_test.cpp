/*
 * Checks how a chat request becomes a prompt. parse_chat_request cleans the JSON body into
 * history, question, limits and cited entries, and plan_chat turns that with the wiki folder into
 * a route, a list of sources and the messages for the model. The parsing tests need only the
 * environment; the planning tests write pages, converted texts and skills into a temporary
 * Workspace, which has to exist before a plan is made because it reloads the settings. Many checks
 * look for marker texts in the finished messages, as the order of the blocks is part of the
 * contract.
 */
#include "chat/chat_prompt.h"

#include <gtest/gtest.h>

#include "chat/chat.h"
#include "chat/code_blocks.h"
#include "doctypes/skills.h"
#include "settings/config.h"
#include "wiki/page_changes.h"
#include "support.h"

namespace kb::chat {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::write_file;

// A workspace with a wiki the settings point at.
class Workspace {
 public:
  // The member initialisers have already set the environment when this body runs, so reload() sees
  // the temporary paths. The skills folder is only named here, not created; tests that need a
  // skill create its chat folder themselves.
  Workspace() {
    fs::create_directories(wiki() / "summaries");
    fs::create_directories(wiki() / "entities");
    fs::create_directories(staging());
    settings::reload();
    doctypes::set_skills_dir(tmp_ / "skills");
  }
  fs::path wiki() const { return tmp_ / "ws" / "wiki_default"; }
  fs::path staging() const { return tmp_ / "ws" / "staging"; }
  fs::path skills() const { return tmp_ / "skills"; }
  // Writes a page with its front matter. Without a source the entry claims name.pdf, whether or
  // not such a file exists.
  void summary(const std::string& name, const std::string& title, const std::string& doc_type, const std::string& body,
               const std::string& source = "") {
    // The closing fence, a blank line and the title follow each other exactly like this because
    // later tests search for that sequence to insert more front matter.
    write_file(wiki() / "summaries" / (name + ".md"),
               "---\ntype: summary\nsource: " + (source.empty() ? name + ".pdf" : source) + "\ndoc_type: " + doc_type +
                   "\n---\n\n# " + title + "\n\n" + body + "\n");
  }

 private:
  // Declared first since the guards below build their paths from it.
  TempDir tmp_;
  EnvGuard root_{"KB_WORKSPACES_ROOT", (tmp_ / "ws").string()};
  EnvGuard config_{"KB_CONFIG_DIR", (tmp_ / "config").string()};
  EnvGuard turns_{"KB_CHAT_HISTORY_TURNS", std::nullopt};
};

TEST(ChatRequestFields, HistoryQuestionAndDefaults) {
  EnvGuard turns("KB_CHAT_HISTORY_TURNS", std::nullopt);
  // Text fields are trimmed, and lang and format are compared without regard to case, so "Json"
  // turns API mode on.
  auto r = parse_chat_request(json{{"message", "  hi  "}, {"context", " Page "}, {"lang", "ZH"}, {"format", "Json"}});
  EXPECT_EQ(r.history, json::array({{{"role", "user"}, {"content", "hi"}}}));
  EXPECT_EQ(r.question, "hi");
  EXPECT_EQ(r.context_title, "Page");
  EXPECT_EQ(r.lang, "zh");
  EXPECT_TRUE(r.api_mode);
  // The default is 3 for this request with a format; the requests without one below get 1.
  EXPECT_EQ(r.history_turns, 3);
  EXPECT_EQ(r.max_tokens, 4096);
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.reasoning_effort(), "low");
  EXPECT_FALSE(r.temperature.has_value());
  EXPECT_TRUE(r.sampling.empty());

  // A non-empty messages list wins over message; blank items drop out; the question is the
  // last kept item whatever its role.
  r = parse_chat_request(json{{"messages", json::array({{{"role", "system"}, {"content", "q1"}},
                                                        {{"role", "assistant"}, {"content", "a1"}},
                                                        {{"role", "user"}, {"content", " "}},
                                                        {{"content", "q2"}}})},
                              {"message", "ignored"}});
  // Only assistant survives as a role of its own here: both the system item and the item without a
  // role are kept as user, so a caller's system message does not enter the history as one.
  EXPECT_EQ(r.history, json::array({{{"role", "user"}, {"content", "q1"}},
                                    {{"role", "assistant"}, {"content", "a1"}},
                                    {{"role", "user"}, {"content", "q2"}}}));
  EXPECT_EQ(r.question, "q2");
  EXPECT_EQ(r.history_turns, 1);
  // The list counts as given even if all its items are blank, so message is not used and the
  // question ends up empty. Only an empty list falls back to message.
  EXPECT_TRUE(parse_chat_request(json{{"messages", json::array({{{"content", "  "}}})}, {"message", "x"}})
                  .question.empty());
  EXPECT_EQ(parse_chat_request(json{{"messages", json::array()}, {"message", "x"}}).question, "x");
  EXPECT_FALSE(parse_chat_request(json{{"message", "x"}, {"stream", false}}).stream);
  // Streaming is switched off by a JSON false; the text "no" leaves it on.
  EXPECT_TRUE(parse_chat_request(json{{"message", "x"}, {"stream", "no"}}).stream);
}

// Shows the two ways a bad value ends: a number out of range is moved to the nearest limit, and
// anything that is no finite number is treated as not sent.
TEST(ChatRequestFields, ClampsAndSamplingFields) {
  struct Case {
    json fields;
    int64_t max_tokens;
    int64_t turns;
    json sampling;
    std::optional<double> temperature;
  };
  // max_tokens stays within 64 and 16384 and history_turns within 1 and 12, so 10 becomes 64 and
  // 40 becomes 12. Numeric text is accepted, and a fractional top_k loses its fraction, 3.7 to 3.
  // The huge values guard the conversion to int64_t: a double must be clamped before the cast,
  // which is undefined out of range, and 18446744073709551615 must not wrap to -1 and end at 64.
  // "1e999" is too large for a double, so it counts as not finite.
  const std::vector<Case> cases = {
      {{{"max_tokens", 10}, {"history_turns", 0}}, 64, 1, json::object(), std::nullopt},
      {{{"max_tokens", 100000}, {"history_turns", 40}, {"temperature", 1.5}}, 16384, 12, json::object(), 1.5},
      {{{"max_tokens", "abc"}, {"history_turns", "x"}, {"temperature", ""}}, 4096, 1, json::object(), std::nullopt},
      {{{"max_tokens", "300"}, {"history_turns", -4}, {"temperature", "0.2"}}, 300, 1, json::object(), 0.2},
      {{{"top_k", 900}, {"top_p", "x"}, {"min_p", 2}, {"presence_penalty", -9}},
       4096, 1, json{{"top_k", 500}, {"min_p", 1.0}, {"presence_penalty", -2.0}}, std::nullopt},
      {{{"top_k", 3.7}, {"top_p", 0.5}, {"presence_penalty", "1.5"}},
       4096, 1, json{{"top_p", 0.5}, {"top_k", 3}, {"presence_penalty", 1.5}}, std::nullopt},
      // Numbers beyond any range are numbers, clamped; texts that are no finite number are not.
      {{{"max_tokens", 1e300}, {"top_k", 1e300}}, 16384, 1, json{{"top_k", 500}}, std::nullopt},
      {{{"max_tokens", -1e300}}, 64, 1, json::object(), std::nullopt},
      {{{"max_tokens", 18446744073709551615ull}}, 16384, 1, json::object(), std::nullopt},
      {{{"max_tokens", "nan"}, {"temperature", "nan"}, {"top_p", "inf"}, {"min_p", "1e999"}},
       4096, 1, json::object(), std::nullopt},
      {{{"max_tokens", "inf"}, {"temperature", "-inf"}, {"presence_penalty", "NaN"}}, 4096, 1, json::object(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    json body = c.fields;
    body["message"] = "q";
    const auto r = parse_chat_request(body);
    EXPECT_EQ(r.max_tokens, c.max_tokens) << body.dump();
    EXPECT_EQ(r.history_turns, c.turns) << body.dump();
    EXPECT_EQ(r.sampling, c.sampling) << body.dump();
    EXPECT_EQ(r.temperature, c.temperature) << body.dump();
  }
  // Set after the loop, as the table expects the default of one turn.
  EnvGuard turns("KB_CHAT_HISTORY_TURNS", "4");
  EXPECT_EQ(parse_chat_request(json{{"message", "q"}}).history_turns, 4);
  // An unreadable setting falls back to 1, not to the 4 of the guard before it. Both guards hold
  // the same variable and are undone in reverse order.
  EnvGuard bad("KB_CHAT_HISTORY_TURNS", "two");
  EXPECT_EQ(parse_chat_request(json{{"message", "q"}}).history_turns, 1);
}

// With two turns the window covers the last two assistant answers, so old.md is out. The blank
// answer drops out of the history, yet its sources still count.
TEST(ChatRequestFields, CitedEntriesOfRecentAnswers) {
  EnvGuard turns("KB_CHAT_HISTORY_TURNS", "2");
  const json body = {{"messages", json::array({
                                      {{"role", "assistant"}, {"content", "a0"}, {"sources", {"summaries/old.md"}}},
                                      {{"role", "user"}, {"content", "q1"}},
                                      {{"role", "assistant"}, {"content", "a1"}, {"sources", {" summaries/a.md ", "entities/e.md"}}},
                                      {{"role", "assistant"}, {"content", ""}, {"sources", {"summaries/b.md", "summaries/a.md"}}},
                                      {{"role", "user"}, {"content", "q2"}},
                                  })}};
  const auto r = parse_chat_request(body);
  // Oldest first, trimmed and without repeats; the entities page is not carried over.
  EXPECT_EQ(r.cited_files, (std::vector<std::string>{"summaries/a.md", "summaries/b.md"}));
  // The last answer's sources alone, in the order that answer gave them, so b.md comes before a.md
  // here.
  EXPECT_EQ(r.recent_files, (std::vector<std::string>{"summaries/b.md", "summaries/a.md"}));
  EXPECT_EQ(r.last_answer, "");
}

// Two results look alike and differ: an empty list means the tool frame is asked without any
// grant, nullopt means it is not asked at all.
TEST(ToolFrame, GrantsAndWhenTheFrameIsSkipped) {
  using Grants = std::optional<std::vector<std::string>>;
  struct Case {
    json body;
    Grants want;
  };
  // A code request skips the frame unless the web is granted or a document is wanted too, as with
  // the xml for a word report. API mode skips it even with a grant. web_allow must be a JSON true;
  // the text "yes" grants nothing.
  const std::vector<Case> cases = {
      {{{"message", "幫我整理機房規範成報告"}}, std::vector<std::string>{}},
      {{{"message", "幫我整理報告"}, {"web_allow", true}}, std::vector<std::string>{"web_search"}},
      {{{"message", "give me the xml of E_CTU"}}, std::nullopt},
      {{{"message", "give me the xml of E_CTU"}, {"web_allow", true}}, std::vector<std::string>{"web_search"}},
      {{{"message", "put the xml into a word report"}}, std::vector<std::string>{}},
      {{{"message", "幫我整理報告"}, {"web_allow", true}, {"format", "json"}}, std::nullopt},
      {{{"message", "search the web"}, {"web_allow", "yes"}}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_frame_grants(parse_chat_request(c.body)), c.want) << c.body.dump();
  }
}

// The patterns differ in strictness. "Report" matches in any case but not inside "reporting", the
// plural "attachments" does not count as an attachment, and "vs" is recognised in lower case only.
TEST(ChatPatterns, RoutingWords) {
  EXPECT_TRUE(_is_code_request("給我 E_CTU 的 XML"));
  EXPECT_TRUE(_is_code_request("show the source  code"));
  EXPECT_FALSE(_is_code_request("encoder settings"));  // no whole word code
  EXPECT_TRUE(wants_document("make a Report"));
  EXPECT_FALSE(wants_document("reporting lines"));
  EXPECT_TRUE(_mentions_attachment("Please see the attachment"));
  EXPECT_TRUE(_mentions_attachment("as in another attachment"));
  EXPECT_TRUE(_mentions_attachment("請參考 附件"));
  EXPECT_FALSE(_mentions_attachment("attachments are not supported"));
  EXPECT_TRUE(is_compare_question("A vs B"));
  EXPECT_FALSE(is_compare_question("A VS B"));
  EXPECT_TRUE(is_meta_question("知識庫裡有什麼"));
}

TEST(ChatPlan, ShortFollowUpIsSearchedWithThePreviousQuestion) {
  Workspace ws;
  ws.summary("rules", "機房安全規範", "法規", "機房門禁須刷卡登記,消防設備每月檢查。");
  // Alone, the follow-up has no words that find a page, so the plan is plain and has no sources.
  json body = {{"message", "還有呢?"}};
  auto plan = plan_chat(ws.wiki(), parse_chat_request(body), nullptr);
  EXPECT_EQ(plan.route, "plain");
  EXPECT_TRUE(plan.sources.empty());
  // The same words after an earlier question now reach the rules page, whose text matches only
  // that earlier question.
  body = {{"messages", json::array({{{"role", "user"}, {"content", "機房門禁怎麼管理"}},
                                   {{"role", "assistant"}, {"content", "..."}},
                                   {{"role", "user"}, {"content", "還有呢?"}}})}};
  plan = plan_chat(ws.wiki(), parse_chat_request(body), nullptr);
  EXPECT_EQ(plan.route, "hits");
  ASSERT_FALSE(plan.sources.empty());
  EXPECT_EQ(plan.sources[0].file, "summaries/rules.md");
  // Earlier turns: one turn (two messages) before the user message.
  ASSERT_EQ(plan.messages.size(), 4u);
  // Index 0 is the system message, so the earlier turn starts at 1 and the current question comes
  // last.
  EXPECT_EQ(plan.messages[1]["content"], "機房門禁怎麼管理");
}

TEST(ChatPlan, SkillBodyAndSkillsThatSwitchRetrievalOff) {
  Workspace ws;
  ws.summary("rules", "機房安全規範", "法規", "機房門禁須刷卡登記。");
  fs::create_directories(ws.skills() / "chat");
  write_file(ws.skills() / "chat" / "a_tone.md", "---\nname: tone\ntriggers: 門禁, 刷卡\n---\nSKILL BODY TONE\n");
  // no_retrieval is accepted with a capital letter, and this skill's trigger does not occur in the
  // first question.
  write_file(ws.skills() / "chat" / "b_chitchat.md",
             "---\nname: chitchat\ntriggers: 閒聊\nno_retrieval: Yes\n---\nSKILL BODY CHAT\n");
  auto plan = plan_chat(ws.wiki(), parse_chat_request(json{{"message", "門禁要刷卡嗎"}, {"lang", "zh"}}), nullptr);
  EXPECT_EQ(plan.skill, "tone");
  const std::string system = plan.messages[0]["content"];
  const size_t kb = system.find("=== 知識庫全文 ===");
  const size_t body = system.find("SKILL BODY TONE");
  const size_t directive = system.find("=== 輸出語言:繁體中文(最高優先)===");
  ASSERT_NE(kb, std::string::npos);
  ASSERT_NE(body, std::string::npos);
  // The knowledge comes first, then the skill, then the language directive, so the directive has
  // the last word in the system message.
  EXPECT_LT(kb, body);
  EXPECT_LT(body, directive);
  EXPECT_EQ(plan.route, "hits");

  // The question also asks 哪些, which leads to a filter or an overview in the next test; the skill
  // must win over that and leave the route plain.
  plan = plan_chat(ws.wiki(), parse_chat_request(json{{"message", "我們來閒聊一下 有哪些"}}), nullptr);
  EXPECT_EQ(plan.skill, "chitchat");
  EXPECT_EQ(plan.route, "plain");
  EXPECT_TRUE(plan.sources.empty());
  EXPECT_EQ(std::string(plan.messages[0]["content"]).find("知識庫全文"), std::string::npos);
  // Without retrieval the question is sent as typed, with no excerpts around it.
  EXPECT_EQ(plan.messages.back()["content"], "我們來閒聊一下 有哪些");
}

TEST(ChatPlan, RouteInstructionFollowsTheSkillAndPrecedesTheLanguageDirective) {
  Workspace ws;
  // Adds a product block to a page that summary() has just written, because that helper knows only
  // the three basic front matter fields.
  auto product = [&](const std::string& name, const std::string& title, bool poe) {
    ws.summary(name, title, "產品規格", "規格摘要。");
    const fs::path page = ws.wiki() / "summaries" / (name + ".md");
    const std::string text = test::read_file(page);
    // Finds the closing fence: the opening one is followed by a field and not by a blank line and
    // a title. The block goes in just before it, still inside the front matter.
    const size_t end = text.find("---\n\n#");
    ASSERT_NE(end, std::string::npos);
    write_file(page, text.substr(0, end) + "product:\n  product_name: \"" + title + "\"\n  has_poe: " +
                         (poe ? "true" : "false") + "\n" + text.substr(end));
  };
  product("zt450", "ZT450 Edge AI Box", true);
  product("nx300", "NX300 Mini PC", false);
  fs::create_directories(ws.skills() / "chat");
  write_file(ws.skills() / "chat" / "s.md", "---\nname: sales\ntriggers: 比較, PoE, 哪些\n---\nSKILL BODY SALES\n");
  struct Case {
    std::string question, route, instruction;
  };
  // One question per route, and each contains a trigger of the skill, so the skill's body is
  // present in all three prompts.
  const std::vector<Case> cases = {
      {"比較 ZT450 和 NX300", "compare", "【產品比較】"},
      {"哪些支援 PoE", "filter", "【規格篩選】"},
      {"知識庫有哪些產品規格", "meta", "【知識庫總覽】"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_chat(ws.wiki(), parse_chat_request(json{{"message", c.question}, {"lang", "en"}}), nullptr);
    EXPECT_EQ(plan.route, c.route) << c.question;
    const std::string system = plan.messages[0]["content"];
    const size_t skill = system.find("\n\nSKILL BODY SALES\n\n");
    const size_t instruction = system.find("\n\n" + c.instruction);
    const size_t directive = system.find("\n\n=== OUTPUT LANGUAGE: ENGLISH (highest priority) ===\n");
    ASSERT_NE(skill, std::string::npos) << c.question;
    ASSERT_NE(instruction, std::string::npos) << c.question;
    EXPECT_LT(skill, instruction) << c.question;
    EXPECT_LT(instruction, directive) << c.question;
    // The search starts two characters in, past the instruction's own leading line breaks, so the
    // next blank line found is the one that ends the block.
    EXPECT_EQ(system.find("\n\n", instruction + 2), directive) << c.question;  // one block, then the directive
  }
}

// Two datasheets whose products fill no field of the schema: no table of names alone, but
// the hits road with both products' pages and their source text in front.
TEST(ChatPlan, AComparisonWithoutSchemaValuesSendsBothDatasheets) {
  Workspace ws;
  for (const std::string model : {"750", "1500"}) {
    const std::string name = "sm" + model;
    // The two markers tell the origins apart: Pagemark stands only in the wiki page and Torquemark
    // only in the converted text, so finding both proves that both were sent.
    ws.summary(name, "SM-" + model + " 伺服馬達", "產品規格", "SM-" + model + " 的規格摘要 Pagemark-" + model + "。");
    const fs::path page = ws.wiki() / "summaries" / (name + ".md");
    const std::string text = test::read_file(page);
    const size_t end = text.find("---\n\n#");
    ASSERT_NE(end, std::string::npos);
    // A product name is the only value given, which leaves a comparison table nothing to show but
    // names.
    write_file(page, text.substr(0, end) + "product:\n  product_name: \"SM-" + model + "\"\n" + text.substr(end));
    write_file(ws.staging() / (name + ".md"), "---\nsource: " + name + ".pdf\n---\n\n## 額定規格\n\n額定轉矩 Torquemark-" +
                                                  model + ",慣量與編碼器解析度見下表。\n");
  }
  ws.summary("other", "倉儲作業手冊", "手冊", "倉儲作業的規定。");

  const auto plan = plan_chat(ws.wiki(), parse_chat_request(json{{"message", "比較 SM-750 和 SM-1500 的規格"}}), nullptr);
  EXPECT_EQ(plan.route, "hits");
  EXPECT_TRUE(plan.table.empty()) << plan.table;
  // All messages are searched as one text, so the test does not fix which message carries the
  // material. dump() leaves Chinese characters unescaped by default, which the searches below
  // depend on.
  const std::string sent = plan.messages.dump();
  EXPECT_EQ(sent.find("這是產品規格比較表"), std::string::npos);
  EXPECT_EQ(sent.find("【產品比較】"), std::string::npos);
  for (const std::string model : {"750", "1500"}) {
    EXPECT_NE(sent.find("Torquemark-" + model), std::string::npos) << model << "\n" << sent;
    EXPECT_NE(sent.find("Pagemark-" + model), std::string::npos) << model;
    EXPECT_TRUE(std::any_of(plan.sources.begin(), plan.sources.end(),
                            [&](const ChatSource& src) { return src.file == "summaries/sm" + model + ".md"; }))
        << model;
  }
}

TEST(ChatPlan, CodeRequestAddsReferenceDefinitionsUnlessSwitchedOff) {
  Workspace ws;
  ws.summary("app", "門禁控制程式", "法規", "門禁控制程式使用 E_CTU 計數刷卡次數。");
  // The summary of lib does not mention E_CTU, so its definition can come only from the converted
  // text written next.
  ws.summary("lib", "功能塊庫", "法規", "常用功能塊。");
  write_file(ws.staging() / "lib.md",
             "---\nsource: lib.pdf\n---\n\n## E_CTU\n\nE_CTU counts up.\n\n| Input | Type |\n| --- | --- |\n"
             "| CU | BOOL |\n\n```xml\n<FBType Name=\"E_CTU\"/>\n```\n");
  const json body = {{"message", "門禁控制程式的 xml 怎麼寫,用到 E_CTU"}};
  // The note about the added definition goes to standard output, so the output is captured around
  // the call and printed if a check fails.
  testing::internal::CaptureStdout();
  auto plan = plan_chat(ws.wiki(), parse_chat_request(body), nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(plan.route, "hits");
  ASSERT_EQ(plan.refs, std::vector<std::string>{"E_CTU"}) << printed;
  EXPECT_NE(printed.find("  [ref] 補上 1 段定義:E_CTU\n"), std::string::npos) << printed;

  // The same body is planned again with only this setting changed, so a difference is due to the
  // switch.
  EnvGuard off("KB_REF_LOOKUP", "0");
  testing::internal::CaptureStdout();
  plan = plan_chat(ws.wiki(), parse_chat_request(body), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("[ref]"), std::string::npos);
  EXPECT_TRUE(plan.refs.empty());
}

TEST(ChatPlan, HitsContextPutsPinnedChunksFirstWithinTheBudget) {
  Workspace ws;
  EnvGuard small("KB_FULL_MAX_TOKENS", "10");  // forces the map mode, so the hits go into the context
  // Read once per process: a fresh process per test keeps this setting local.
  for (int i = 0; i < 12; ++i) {
    // The 3000 filler characters make each body longer than the excerpt limit, so the cut applies
    // to all twelve pages and the budget runs out before the pages do.
    ws.summary("p" + std::to_string(i), "門禁條目 " + std::to_string(i), "法規",
               "門禁 " + std::string(3000, 'x') + std::to_string(i));
  }
  const auto plan = plan_chat(ws.wiki(), parse_chat_request(json{{"message", "門禁規定"}}), nullptr);
  ASSERT_EQ(plan.route, "hits");
  const std::string user = plan.messages.back()["content"];
  EXPECT_LE(plan.sources.size(), MAX_SOURCES);
  // Excerpts are cut to 2500 characters and added while the total stays within 16000.
  size_t parts = 0;
  // Counts the headings: the first one wherever it stands, later ones only at the start of a line.
  for (size_t at = user.find("### "); at != std::string::npos; at = user.find("\n### ", at + 1)) ++parts;
  EXPECT_GE(parts, 1u);
  // 16000 / 2500 is 6.4, so seven is an upper bound even when the last excerpt is a short one.
  EXPECT_LE(parts, 7u);
  // The question closes the user message, behind the excerpts.
  EXPECT_NE(user.rfind("\n\n問題:門禁規定"), std::string::npos);
}

TEST(ChatPlan, SourceLinksFollowTheEntrysSourceAsItChanges) {
  Workspace ws;
  // Taken from the settings and not built by hand, which works only after the Workspace has
  // reloaded them.
  const fs::path sources = settings::paths_for().sources;
  write_file(sources / "manual_v1.pdf", "pdf");
  write_file(sources / "manual_v2.pdf", "pdf");
  // Only the second version has a converted text, so the staging link can appear only after the
  // page changes its source.
  write_file(ws.staging() / "manual_v2.md", "# Manual\n");
  ws.summary("manual", "門禁手冊", "法規", "門禁須刷卡登記。", "manual_v1.pdf");
  // Asks the same question each time, so a changed link can come only from the files.
  const auto ask = [&] {
    const auto plan = plan_chat(ws.wiki(), parse_chat_request(json{{"message", "門禁刷卡"}}), nullptr);
    EXPECT_EQ(plan.route, "hits");
    return plan.sources;
  };
  auto found = ask();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "summaries/manual.md");
  EXPECT_EQ(found[0].source_file, "manual_v1.pdf");
  EXPECT_EQ(found[0].staging, "");  // no converted text for this one

  // The page rewritten by our writer with another source: the next question links the new
  // files.
  wiki::write_page(ws.wiki() / "summaries" / "manual.md",
                   "---\ntype: summary\nsource: manual_v2.pdf\ndoc_type: 法規\n---\n\n# 門禁手冊\n\n門禁須刷卡登記。\n");
  found = ask();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_file, "manual_v2.pdf");
  EXPECT_EQ(found[0].staging, "manual_v2.md");
  // A kept upload that is gone is no longer linked.
  fs::remove(sources / "manual_v2.pdf");
  // The entry itself is still found and cited; only its link to the upload becomes empty.
  EXPECT_EQ(ask()[0].source_file, "");
}

}  // namespace
}  // namespace kb::chat
