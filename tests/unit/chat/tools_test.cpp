// The tool frame in process: loading the registry from unit loaders, the candidates of a
// question, the selection prompt and the selection call (with a stand-in call_llm), the
// grant test of run, and the closing text after a report.
#include <gtest/gtest.h>

#include <stdexcept>

#include "chat/tools.h"
#include "core/text.h"

namespace kb::chat {
namespace {

// The description is built from the name, and the English texts stay unset. A prompt made from
// this spec can thus be predicted from the name alone, and an English prompt has to fall back to
// the Chinese description and params.
ToolSpec spec(const std::string& name, const std::string& triggers, uint32_t flags, bool needs_grant) {
  ToolSpec s;
  s.name = name;
  s.triggers = std::make_shared<core::Regex>(triggers, flags);
  s.description = name + " 的說明";
  s.params = R"({"topic": "主題"})";
  s.needs_grant = needs_grant;
  return s;
}

// The run function hands back the arguments it received under "ran", so a test can see both that
// the unit was reached and what arguments arrived after run prepared them. The last member stays
// null, and the registry still accepts the unit.
ToolUnit unit(ToolSpec s) {
  return ToolUnit{std::move(s), [](ToolContext&, const json& args) { return json{{"ran", args}}; }, nullptr};
}

// build_report (case ignored, no grant) and web_search (case kept, grant needed).
ToolRegistry two_tools() {
  // Loading prints its summary line, which is caught here and dropped. GoogleTest allows one
  // stdout capture at a time, so this helper must be called before a test starts its own capture.
  testing::internal::CaptureStdout();
  ToolRegistry r = ToolRegistry::load(
      TOOL_MODULES, {{"build_report", [] { return unit(spec("build_report", "report|報告", core::Regex::kIgnoreCase, false)); }},
                     {"web_search", [] { return unit(spec("web_search", "Search|上網", core::Regex::kNone, true)); }}});
  testing::internal::GetCapturedStdout();
  return r;
}

// Keeps the order of the specs, so comparing the result with a list checks the order of the
// candidates too.
std::vector<std::string> names_of(const std::vector<ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

TEST(ToolRegistry, LoadsListedUnitsAndSkipsTheOnesThatFail) {
  struct Case {
    std::string name;
    std::map<std::string, ToolLoader> loaders;
    std::vector<std::string> registered;
    std::string output;
  };
  // Each case runs over the same TOOL_MODULES list and only the loaders differ. A listed name
  // without a loader, a loader that throws and a unit without a run function each cost one printed
  // line and that one tool. In the last case "not_listed" has a loader but no place in
  // TOOL_MODULES, so it is neither loaded nor mentioned.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {},
       "  [agent_tools] 載入 build_report 失敗,略過:此程式沒有安裝這個工具單元\n"
       "  [agent_tools] 載入 web_search 失敗,略過:此程式沒有安裝這個工具單元\n"
       "  [agent_tools] 已載入:(無)\n"},
      {"a throwing loader costs only its tool",
       {{"build_report", []() -> ToolUnit { throw std::runtime_error("KB_REPORT_RELEVANCE is not a number"); }},
        {"web_search", [] { return unit(spec("web_search", "x", 0, true)); }}},
       {"web_search"},
       "  [agent_tools] 載入 build_report 失敗,略過:KB_REPORT_RELEVANCE is not a number\n"
       "  [agent_tools] 已載入:web_search\n"},
      {"a unit without spec or run",
       {{"build_report", [] { return ToolUnit{spec("build_report", "x", 0, false), nullptr, nullptr}; }},
        {"web_search", [] { return ToolUnit{}; }}},
       {},
       "  [agent_tools] build_report 缺少 SPEC 或 run(),略過\n"
       "  [agent_tools] web_search 缺少 SPEC 或 run(),略過\n"
       "  [agent_tools] 已載入:(無)\n"},
      {"registered under its ToolSpec name, listed sorted, kept in registry order",
       {{"build_report", [] { return unit(spec("zeta_report", "x", 0, false)); }},
        {"web_search", [] { return unit(spec("alpha_search", "x", 0, false)); }},
        {"not_listed", [] { return unit(spec("never", "x", 0, false)); }}},
       {"zeta_report", "alpha_search"},
       "  [agent_tools] 已載入:alpha_search, zeta_report\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const ToolRegistry r = ToolRegistry::load(TOOL_MODULES, c.loaders);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    // The names are read from the specs, not from the loader keys, so the last case gives
    // zeta_report before alpha_search although the printed line sorts them the other way round.
    std::vector<std::string> names;
    for (const auto& u : r.units()) names.push_back(u.spec.name);
    EXPECT_EQ(names, c.registered);
  }
}

TEST(ToolFrame, CandidatesFollowTriggersTheirCaseRulesAndGrants) {
  const ToolRegistry r = two_tools();
  struct Case {
    std::string text;
    std::vector<std::string> granted;
    std::vector<std::string> expected;
  };
  // A tool is a candidate when its trigger matches and it either needs no grant or has one.
  // "Search the web and write a report" matches both triggers, yet without the grant only
  // build_report is left. "make a REPORT" matches because that trigger was compiled with
  // kIgnoreCase.
  const std::vector<Case> cases = {
      {"what is the rack rule?", {"web_search"}, {}},
      {"make a REPORT", {}, {"build_report"}},
      {"Search the web and write a report", {}, {"build_report"}},
      {"Search the web and write a report", {"web_search"}, {"build_report", "web_search"}},
      {"search the web", {"web_search"}, {}},  // the search trigger keeps its case
      {"幫我上網查", {"web_search"}, {"web_search"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(candidates(c.text, c.granted, r)), c.expected) << c.text;
}

TEST(ToolFrame, SelectionPromptInBothLanguages) {
  // One spec has every optional text and the other has none, so a single prompt shows both forms:
  // English texts where they exist, Chinese ones where they do not, and an example line only for
  // the tool that has an example.
  ToolSpec full = spec("build_report", "x", 0, false);
  full.examples = "例子一";
  full.description_en = "Compiles a report.";
  full.params_en = R"({"topic": "topic"})";
  const ToolSpec bare = spec("web_search", "x", 0, true);

  // A regional code such as "en-gb" has to select the English prompt, since only the beginning of
  // the language is looked at.
  const std::string en = _selection_prompt({full, bare}, "en-gb");
  EXPECT_EQ(en,
            "The user may want a tool. Decide whether to use one, and which.\n"
            R"(Output one JSON object and nothing else, shaped {"tool": "tool name or null", "args": { ... }}.)"
            "\n\nAvailable tools:\n\n"
            "· build_report — Compiles a report.\n"
            R"(  Parameters: {"topic": "topic"})"
            "\n  Example: 例子一\n\n"
            "· web_search — web_search 的說明\n"
            R"(  Parameters: {"topic": "主題"})"
            "\n\n"
            "Set tool to null when the user only wants an answer in the conversation and nothing produced.\n"
            "When unsure, use null: a wrongly used tool is worse than none, because it produces a file nobody asked "
            "for.\n"
            "Any text you put into the arguments (titles, topics, queries) must be in English, because the report's "
            "file name is taken from its title.");

  const std::string zh = _selection_prompt({full}, "zh");
  EXPECT_TRUE(core::contains(zh, R"({"tool": "工具名稱或 null", "args": { ... }})")) << zh;
  EXPECT_TRUE(core::contains(zh, "\n可用的工具:\n\n· build_report —— build_report 的說明\n  參數:{\"topic\": \"主題\"}\n  例:例子一\n"))
      << zh;
  // The closing demand for English arguments belongs to the English prompt alone.
  EXPECT_FALSE(core::contains(zh, "English"));
  // Anything but a language beginning with "en" is Chinese.
  EXPECT_EQ(_selection_prompt({full}, ""), zh);
  EXPECT_EQ(_selection_prompt({full}, "EN"), _selection_prompt({full}, "en"));
}

TEST(ToolFrame, SelectionReadsTheModelsJsonAndFallsBackToNoTool) {
  const ToolRegistry r = two_tools();
  struct Case {
    std::string name;
    std::string answer;
    bool fail;
    std::optional<std::string> tool;
    json args;
  };
  // The answer is searched for a JSON object, so prose around it does no harm. The tool name is
  // tested against the registry, not against the offered candidates: "web_search" comes back
  // although it was neither offered nor granted, and it is run that refuses it later. The broken
  // answer has two opening braces and one closing brace, so an object is found but does not parse.
  const std::vector<Case> cases = {
      {"prose", "No tool is needed.", false, std::nullopt, json::object()},
      {"json inside prose over lines", "Sure:\n{\"tool\": \"build_report\",\n \"args\": {\"topic\": \"racks\"}}\nDone.",
       false, "build_report", {{"topic", "racks"}}},
      {"null tool", R"({"tool": null, "args": {}})", false, std::nullopt, json::object()},
      {"unregistered", R"({"tool": "draw", "args": {}})", false, std::nullopt, json::object()},
      {"args not an object", R"({"tool": "build_report", "args": "racks"})", false, "build_report", json::object()},
      {"registered but not offered", R"({"tool": "web_search", "args": {"query": "q"}})", false, "web_search",
       {{"query", "q"}}},
      {"broken json", R"({"tool": "build_report", "args": {)" "}", false, std::nullopt, json::object()},
      {"the call fails", "", true, std::nullopt, json::object()},
  };
  // Five messages, of which the selection call may pass on only the last four. "m1" must therefore
  // be missing from the user text checked below, while the question itself closes it.
  const json history = {{{"role", "user"}, {"content", "m1"}},      {{"role", "assistant"}, {"content", "m2"}},
                        {{"role", "user"}, {"content", "m3"}},      {{"role", "assistant"}, {"content", "m4"}},
                        {{"role", "user"}, {"content", "write a report"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContext ctx;
    ctx.lang = "en";
    ctx.chat_url = "http://127.0.0.1:1/v1/chat/completions";
    ctx.chat_model = "m";
    // Declared inside the loop so that every case counts its own calls. The lambda holds it by
    // reference and runs only during select, while it still exists.
    std::vector<std::pair<std::string, llm::CallOptions>> calls;
    ctx.call_llm = [&](const std::string& system, const std::string& user, const llm::CallOptions& o) {
      calls.push_back({user, o});
      EXPECT_TRUE(core::contains(system, "· build_report — "));
      // "write a report" does not match the search trigger and nothing is granted, so the model
      // must not even be told that web_search exists.
      EXPECT_FALSE(core::contains(system, "web_search"));
      // The exception must stay inside select: the expected result is no tool and empty arguments,
      // so a failed selection does not stop the chat.
      if (c.fail) throw std::runtime_error("connection refused");
      return llm::CallResult{c.answer, "", {}};
    };
    testing::internal::CaptureStdout();
    const ToolChoice choice = select("write a report", history, ctx, {}, r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(choice.name, c.tool);
    EXPECT_EQ(choice.args, c.args);
    // An assertion rather than an expectation, because the next lines index the first call and
    // would read past the end of an empty vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "assistant: m2\nuser: m3\nassistant: m4\nuser: write a report");
    EXPECT_EQ(calls[0].second.max_tokens, 400);
    EXPECT_EQ(calls[0].second.url, ctx.chat_url);
    EXPECT_EQ(calls[0].second.model, "m");
    // Only a failed call and unparsable JSON count as failures worth a line. Plain prose, a null
    // tool or an unregistered name also end without a tool, but no failure line is expected for
    // them.
    const bool failure_line = c.fail || c.name == "broken json";
    EXPECT_EQ(core::starts_with_ci(out, "  [agent_tools] 選工具失敗:"), failure_line) << out;
  }
  // Without a candidate nothing is asked.
  ToolContext ctx;
  // The return type has to be written out: a body that only throws would be deduced as returning
  // void, which does not fit a callback that returns a CallResult.
  ctx.call_llm = [](const std::string&, const std::string&, const llm::CallOptions&) -> llm::CallResult {
    throw std::logic_error("must not be called");
  };
  // The grant for web_search is given here, but a grant alone makes no candidate; "hello" matches
  // neither trigger.
  EXPECT_FALSE(select("hello", history, ctx, {"web_search"}, r).name);
}

TEST(ToolFrame, RunTestsTheGrantWhoeverCalls) {
  const ToolRegistry r = two_tools();
  ToolContext ctx;
  // Refusals come back as a JSON object with an "error" text, not as an exception. The parentheses
  // around the expected value keep the macro from splitting it at the commas inside the braces.
  EXPECT_EQ(run("draw", ctx, json::object(), {}, r), (json{{"error", "未知的工具:draw"}}));
  // Same tool and arguments as the next call, with the grant as the only difference, so the
  // refusal can come only from the grant test.
  EXPECT_EQ(run("web_search", ctx, {{"query", "q"}}, {}, r),
            (json{{"error", "工具「web_search」未取得本次對話的授權,已拒絕執行。"}}));
  EXPECT_EQ(run("web_search", ctx, {{"query", "q"}}, {"web_search"}, r), (json{{"ran", {{"query", "q"}}}}));
  // Null arguments reach the unit as an empty object, so a unit can look up keys without testing
  // for null first.
  EXPECT_EQ(run("build_report", ctx, nullptr, {}, r), (json{{"ran", json::object()}}));
}

TEST(ToolFrame, SummaryAfterAReport) {
  struct Case {
    json result;
    json args;
    std::string en;
    std::string zh;
  };
  // Exclusions are reported from the result, not from the request: asked to leave out X and Y with
  // only X in "excluded", the text names X alone. If something was asked for and "excluded" is
  // empty or absent, the text says that nothing matched. A missing "entry_titles" reads as no
  // entries, and the English text switches between "1 entry" and "2 entries".
  const std::vector<Case> cases = {
      {{{"sections", {"A", "B"}}, {"entry_titles", {"T1"}}, {"from_context", true}, {"from_conversation", true}},
       json::object(),
       "Done — organized into “A, B”.\n\n(Using the entries cited in this conversation.)\n(Continues the conclusion "
       "from the answer above.)\nBased on 1 entry: T1\n\nYou can download it below.",
       "已完成，依「A、B」分章。\n\n(沿用這段對話中引用過的條目)\n(延續上一則回答的結論)\n實際使用了 1 則條目:T1\n\n"
       "可從下方下載。"},
      {{{"sections", json::array()}, {"entry_titles", {"T1", "T2"}}, {"excluded", {"X"}}},
       {{"exclude", {"X", "Y"}}},
       "Done — organized into “(no sections)”.\n\nBased on 2 entries: T1, T2\nExcluded on request: X.\n\nYou can "
       "download it below.",
       "已完成，依「(未分章)」分章。\n\n實際使用了 2 則條目:T1、T2\n依你的要求已排除:X。\n\n可從下方下載。"},
      {{{"sections", {"A"}}, {"excluded", json::array()}},
       {{"exclude", {"KRT-540", "BIOS"}}},
       "Done — organized into “A”.\n\nNo entries were used.\nNothing matched “KRT-540, BIOS”, so nothing was "
       "excluded — check the entry titles.\n\nYou can download it below.",
       "已完成，依「A」分章。\n\n沒有使用任何條目。\n沒有條目符合「KRT-540、BIOS」，所以沒有排除任何東西，請確認條目標題。"
       "\n\n可從下方下載。"},
      // An exclusion given as one text is one item.
      {{{"sections", {"A"}}}, {{"exclude", "KRT-540 BIOS"}},
       "Done — organized into “A”.\n\nNo entries were used.\nNothing matched “KRT-540 BIOS”, so nothing was "
       "excluded — check the entry titles.\n\nYou can download it below.",
       "已完成，依「A」分章。\n\n沒有使用任何條目。\n沒有條目符合「KRT-540 BIOS」，所以沒有排除任何東西，請確認條目標題。"
       "\n\n可從下方下載。"},
  };
  // Both languages are built from the same result and arguments; the last parameter chooses
  // English when true.
  for (const auto& c : cases) {
    EXPECT_EQ(_tool_summary(c.result, c.args, true), c.en);
    EXPECT_EQ(_tool_summary(c.result, c.args, false), c.zh);
  }
}

}  // namespace
}  // namespace kb::chat
