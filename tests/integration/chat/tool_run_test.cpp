// Tool runs in the chat against real processes: fake-tool-server (kb-server's registrations
// plus scripted report and web-search units) and fake-llm as the chat backend, both on
// loopback. The tests read the stream, fake-llm's record of requests and the tool log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/text.h"
#include "tool_rig.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Drives tool runs over HTTP and checks the streamed records one by one. A typical test scripts
// the selection answer and the unit's results in a ToolRig, sends a chat, and compares
// shape(records) before it indexes into the records, since the indexes hold only for that shape.
// The tool log and fake-llm's requests grow over a rig's life, so a test either builds a fresh rig
// per case or counts for the whole rig. Two tests leave this path: one drops a raw socket mid-run,
// the other runs kb-server itself.
const char* const REPORT_TRIGGERS = "報告|report";
const char* const SEARCH_TRIGGERS = "上網|search";

// The entries of `extra` are copied last, so they add keys to the unit or replace one of the same
// name.
json report_unit(const json& runs, const json& extra = json::object()) {
  json unit = {{"triggers", REPORT_TRIGGERS}, {"runs", runs}};
  for (auto& [k, v] : extra.items()) unit[k] = v;
  return unit;
}

// The closing text is made from these fields: `sections` gives “Overview, Findings”, the single
// entry title gives “Based on 1 entry”, and `from_context` gives the line about entries cited in
// the conversation. The done record carries the whole object under `report`.
json report_result() {
  return {{"title", "Rack report"},
          {"stem", "rack_report"},
          {"files", json::array()},
          {"sections", {"Overview", "Findings"}},
          {"entry_titles", {"機房安全規範"}},
          {"excluded", json::array()},
          {"from_context", true},
          {"from_conversation", false}};
}

TEST(ToolRun, SelectionIsAskedOnlyForTriggersAndItsFailuresGiveTheNormalAnswer) {
  const json tools = {{"build_report", report_unit({{{"result", report_result()}}})},
                      {"web_search", {{"triggers", SEARCH_TRIGGERS}, {"runs", {{{"result", {{"web_results", 1}}}}}}}}};
  struct Case {
    std::string name;
    std::string selection;
    std::string question;
    bool web_allow;
    size_t selection_calls;
    bool names_web_search;
  };
  // The first case would pick build_report if asked, so its zero calls show that the triggers are
  // tested before the model is. The second and third share a question with both kinds of trigger
  // and differ in the grant, which is why web_search is in the prompt only for the third.
  const std::vector<Case> cases = {
      {"no trigger", core::dump_compact(choose("build_report")), "機房巡檢的規定是什麼?", true, 0, false},
      {"prose answer", "I think no tool is needed here.", "請幫我寫報告, 也上網查", false, 1, false},
      {"unknown tool", core::dump_compact(choose("draw_chart")), "請幫我寫報告, 也上網查", true, 1, true},
      {"null tool", R"({"tool": null, "args": {}})", "write a report please", false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRig rig(c.selection, tools);
    const auto records = rig.chat({{"message", c.question}, {"lang", "en"}, {"web_allow", c.web_allow}});
    EXPECT_EQ(joined_deltas(records), NORMAL_ANSWER);
    ASSERT_FALSE(records.empty());
    // A normal answer closes with a record that has `backend`. The done record of a tool run holds
    // `done`, `sources`, `metrics` and a result key if there is one, so this tells the two apart.
    EXPECT_TRUE(records.back().contains("backend")) << records.back().dump();
    const auto prompts = rig.selection_prompts();
    ASSERT_EQ(prompts.size(), c.selection_calls);
    for (const auto& p : prompts) {
      EXPECT_TRUE(core::contains(p, "· build_report — "));
      EXPECT_EQ(core::contains(p, "web_search"), c.names_web_search) << p;
    }
    EXPECT_TRUE(rig.tool_log().empty());
  }
}

// The unit waits 3.5 s with a heartbeat of 1 s, so pings fall due at about 1, 2 and 3 s. The test
// wants at least two, numbered from 1 without a gap, and leaves the exact count open because it
// depends on timing.
TEST(ToolRun, LongRunStreamsPingsBetweenTheProgressAndTheEnd) {
  ToolRig rig(choose("build_report", {{"title", "Rack report"}}),
              {{"build_report", report_unit({{{"delay_ms", 3500}, {"result", report_result()}}})}}, 1.0);
  const auto r = rig.server.post("/api/chat", {{"message", "write a report on the rack rules"}, {"lang", "en"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
  const auto records = json_lines(r.body);
  const auto s = shape(records);
  // Seven is the least this stream can have: running, the progress delta, two pings, tool:done,
  // the closing delta and done.
  ASSERT_GE(s.size(), 7u);
  EXPECT_EQ(s[0], "tool:running");
  EXPECT_EQ(records[0], (json{{"tool", {{"name", "build_report"}, {"kind", "report"}, {"state", "running"}}}}));
  EXPECT_EQ(s[1], "delta");
  EXPECT_EQ(records[1]["delta"], "Composing “Rack report”…\n\n");
  size_t i = 2;
  int pings = 0;
  while (i < s.size() && s[i].starts_with("ping:")) {
    EXPECT_EQ(s[i], "ping:" + std::to_string(++pings));
    ++i;
  }
  EXPECT_GE(pings, 2);
  ASSERT_EQ(std::vector<std::string>(s.begin() + static_cast<long>(i), s.end()),
            (std::vector<std::string>{"tool:done", "delta", "done"}));
  EXPECT_EQ(records[i], (json{{"tool", {{"name", "build_report"}, {"kind", "report"}, {"state", "done"}, {"detail", ""}}}}));
  EXPECT_EQ(records.back(), (json{{"done", true}, {"sources", json::array()}, {"metrics", json::object()}, {"report", report_result()}}));
}

// One rig serves all the cases, and case n gets the n-th entry of `runs`. The two lists must keep
// the same order and length, so a new case needs its run at the same place.
TEST(ToolRun, ClosingCasesOfTheReportTool) {
  // Cut by code points: 80 of the 90 characters, never a byte count.
  std::string long_error, cut_error;
  // The first 80 turns fill `cut_error`, the last 10 go to `long_error`, and the next line joins
  // them to 90. Each character takes three bytes in UTF-8, so a cut at 80 bytes would fall inside
  // the 27th.
  for (int i = 0; i < 90; ++i) (i < 80 ? cut_error : long_error) += "錯";
  long_error = cut_error + long_error;
  json card1 = {{"title", "t"}, {"candidates", {{{"file", "summaries/a.md"}}}}};
  json card3 = {{"title", "t"}, {"candidates", {{{"file", "summaries/a.md"}}, {{"file", "summaries/b.md"}}, {{"file", "summaries/c.md"}}}}};
  json cut_card = card3;
  cut_card["candidates"] = json::array();
  json runs = {{{"result", {{"confirm", card1}}}},
               {{"result", {{"confirm", card3}}}},
               {{"result", {{"confirm", cut_card}}}},
               {{"result", report_result()}},
               {{"result", report_result()}},
               {{"result", {{"error", long_error}}}},
               {{"throw", "disk full"}},
               {{"throw", "磁碟滿了"}}};
  ToolRig rig(choose("build_report", {{"title", "T"}}), {{"build_report", report_unit(runs)}});

  struct Case {
    std::string lang;
    std::vector<std::string> shape;
    std::string closing_delta;  // the delta after the progress text
    std::string detail;
    std::string closing_key;
  };
  // The error rows show two routes. An `error` result is shown word for word, with the detail cut
  // to 80 characters; a thrown message gets a lead-in in the chat's language, while the detail
  // keeps the bare message.
  const std::vector<Case> cases = {
      {"en", WAITING_RUN, "Found 1 related entry. Pick the ones to include, then confirm:", "", "report_confirm"},
      {"en", WAITING_RUN, "Found 3 related entries. Pick the ones to include, then confirm:", "", "report_confirm"},
      {"zh", WAITING_RUN, "找到 0 則相關條目。請勾選要納入報告的,再按確認:", "", "report_confirm"},
      {"en", FULL_RUN,
       "Done — organized into “Overview, Findings”.\n\n(Using the entries cited in this conversation.)\nBased on 1 "
       "entry: 機房安全規範\n\nYou can download it below.",
       "", "report"},
      {"zh", FULL_RUN,
       "已完成，依「Overview、Findings」分章。\n\n(沿用這段對話中引用過的條目)\n實際使用了 1 則條目:機房安全規範\n\n"
       "可從下方下載。",
       "", "report"},
      {"en", ERROR_RUN, long_error, cut_error, ""},
      {"en", ERROR_RUN, "Something went wrong while running the tool: disk full", "disk full", ""},
      {"zh", ERROR_RUN, "執行工具時發生問題：磁碟滿了", "磁碟滿了", ""},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(std::to_string(n) + " " + c.closing_delta);
    const auto records = rig.chat({{"message", "make a report please"}, {"lang", c.lang}});
    ASSERT_EQ(shape(records), c.shape);
    std::string closing;
    // Starts at 2 to pass the running record and the progress delta. The closing text stands at
    // index 2 in a waiting run, before tool:waiting, but at index 3 after tool:done or tool:error,
    // so a fixed index would not do.
    for (size_t i = 2; i < records.size(); ++i)
      if (records[i].contains("delta")) closing = records[i]["delta"];
    EXPECT_EQ(closing, c.closing_delta);
    for (const auto& r : records) {
      if (r.contains("tool") && r["tool"]["state"] != "running") {
        EXPECT_EQ(r["tool"]["detail"], c.detail);
      }
    }
    const json& done = records.back();
    EXPECT_EQ(done.size(), c.closing_key.empty() ? 3u : 4u) << done.dump();
    if (!c.closing_key.empty()) {
      EXPECT_TRUE(done.contains(c.closing_key)) << done.dump();
    }
  }
  EXPECT_EQ(rig.tool_log().size(), runs.size());
}

TEST(ToolRun, WebSearchNeedsItsGrantAndAQuery) {
  const json tools = {
      {"build_report", report_unit({{{"result", report_result()}}})},
      {"web_search",
       {{"triggers", SEARCH_TRIGGERS},
        {"runs", {{{"result", {{"web_confirm", {{"query", "rack cooling"}}}}}}, {{"result", {{"web_results", {{"items", json::array()}}}}}}}}}}};
  {
    // Named without the grant: the run starts and ends with the refusal, the unit never runs.
    ToolRig rig(choose("web_search", {{"query", "rack cooling"}}), tools);
    // No `web_allow` here. The question also holds a report trigger, so there is a tool to offer
    // and a selection call to make, which lets the scripted answer name the tool that was not
    // granted.
    const auto records = rig.chat({{"message", "make a report and search the web"}, {"lang", "en"}});
    ASSERT_EQ(shape(records), ERROR_RUN);
    EXPECT_EQ(records[1]["delta"], "Preparing the search…\n\n");
    EXPECT_EQ(records[0]["tool"]["kind"], "search");
    EXPECT_EQ(records[3]["delta"], "工具「web_search」未取得本次對話的授權,已拒絕執行。");
    EXPECT_TRUE(rig.tool_log().empty());
  }
  {
    ToolRig rig(choose("web_search", {{"query", "rack cooling"}}), tools);
    // Two user turns with an assistant turn between them: the unit gets the user turns joined by a
    // line break as `user_text`, without the assistant's words.
    json history = {{{"role", "user"}, {"content", "rack cooling options?"}},
                    {{"role", "assistant"}, {"content", "Here are some."}},
                    {{"role", "user"}, {"content", "search the web for rack cooling"}}};
    auto records = rig.chat({{"messages", history}, {"lang", "zh"}, {"web_allow", true}});
    ASSERT_EQ(shape(records), WAITING_RUN);
    EXPECT_EQ(records[1]["delta"], "正在準備查詢…\n\n");
    EXPECT_EQ(records[2]["delta"], "以下查詢會離開內網。送出前請先確認:");
    EXPECT_EQ(records.back()["web_confirm"], (json{{"query", "rack cooling"}}));
    records = rig.chat({{"messages", history}, {"lang", "en"}, {"web_allow", true}});
    // Unlike a report, a finished search has no closing delta; its results travel in the done
    // record.
    ASSERT_EQ(shape(records), (std::vector<std::string>{"tool:running", "delta", "tool:done", "done"}));
    EXPECT_EQ(records.back()["web_results"], (json{{"items", json::array()}}));
    const auto log = rig.tool_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["args"],
              (json{{"query", "rack cooling"}, {"user_text", "rack cooling options?\nsearch the web for rack cooling"}}));
  }
  {
    // A blank query declines: the chat answers normally.
    ToolRig rig(choose("web_search", {{"query", "  "}}), tools);
    const auto records = rig.chat({{"message", "search the web"}, {"lang", "en"}, {"web_allow", true}});
    EXPECT_EQ(joined_deltas(records), NORMAL_ANSWER);
    EXPECT_TRUE(rig.tool_log().empty());
  }
}

// Without arguments from the model, the unit gets the last user turn as topic, the trimmed
// assistant text, and the summary file but not the entity page of its sources. `args` is compared
// whole, so a fill too many fails as well.
TEST(ToolRun, ArgumentFillsReachTheUnitOnlyWhereTheModelGaveNone) {
  json messages = {{{"role", "user"}, {"content", "機房的規定?"}},
                   {{"role", "assistant"}, {"content", "  機房每日巡檢兩次。  "}, {"sources", {"summaries/safety_rules.md", "entities/x.md"}}},
                   {{"role", "user"}, {"content", "把上面做成報告,不要 KRT-540 那份"}}};
  // The unit is scripted to find KRT-540 as an exclusion. The second case answers with an empty
  // `exclude`, which counts as given, so KRT-540 must not come in.
  const json tools = {{"build_report", report_unit({{{"result", report_result()}}}, {{"exclusions", {"KRT-540"}}})}};
  struct Case {
    std::string name;
    json model_args;
    json expected;
  };
  const std::vector<Case> cases = {
      {"model gave nothing", json::object(),
       {{"exclude", {"KRT-540"}},
        {"context_files", {"summaries/safety_rules.md"}},
        {"recent_files", {"summaries/safety_rules.md"}},
        {"context_summary", "機房每日巡檢兩次。"},
        {"topic", "把上面做成報告,不要 KRT-540 那份"}}},
      {"model gave all", {{"exclude", json::array()}, {"files", {"summaries/nx300.md"}}, {"topic", "NX300"}},
       {{"exclude", json::array()}, {"files", {"summaries/nx300.md"}}, {"topic", "NX300"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRig rig(choose("build_report", c.model_args), tools);
    const auto records = rig.chat({{"messages", messages}, {"lang", "zh"}});
    ASSERT_EQ(shape(records), FULL_RUN);
    const auto log = rig.tool_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["args"], c.expected);
    EXPECT_EQ(log[0]["unit"], "build_report");
    EXPECT_EQ(log[0]["user"], "local");
    EXPECT_EQ(log[0]["lang"], "zh");
    EXPECT_EQ(log[0]["grant_key"], "*");
    EXPECT_EQ(log[0]["chat_target"], true);
  }
}

TEST(ToolRun, BritishEnglishGivesAnEnglishPromptAndChineseProgress) {
  // The topic has 46 characters, and the progress text must stop after the 40th, counting
  // characters and not bytes. No title is given, so the topic is what gets shown.
  ToolRig rig(choose("build_report", {{"topic", "一個很長的主題名稱用來測試進度文字只取前四十個字元的規則是否正確運作而且不會多取任何一個字元"}}),
              {{"build_report", report_unit({{{"emit", {"halfway"}}, {"result", report_result()}}})}});
  // The chat's stream flag does not apply to a tool run.
  const auto records =
      rig.chat({{"message", "Write a report on the rack rules"}, {"lang", "en-GB"}, {"stream", false}});
  ASSERT_EQ(shape(records), (std::vector<std::string>{"tool:running", "delta", "delta", "tool:done", "delta", "done"}));
  EXPECT_EQ(records[1]["delta"], "正在彙整「一個很長的主題名稱用來測試進度文字只取前四十個字元的規則是否正確運作而且不會多取」…\n\n");
  EXPECT_EQ(records[2]["delta"], "halfway");
  EXPECT_TRUE(core::starts_with_ci(records[4]["delta"].get<std::string>(), "已完成"));
  const auto prompts = rig.selection_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(core::contains(prompts[0], SELECTION_MARK_EN));
  EXPECT_TRUE(core::contains(prompts[0], "must be in English"));
  EXPECT_EQ(rig.tool_log().at(0)["lang"], "en-gb");
}

// Sends a chat request and closes the connection once the progress delta has arrived.
void chat_and_leave(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // HTTP/1.0 has no chunked encoding, so the records arrive as plain text and no chunk size can
  // split the marker searched for below.
  const std::string request = "POST /api/chat HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string received;
  char buf[4096];
  // Collects before it searches, since one read may end in the middle of a record.
  while (!core::contains(received, "\"delta\"")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(core::contains(received, "\"running\"")) << received;
}

TEST(ToolRun, ClientThatLeavesMidRunLetsTheRunFinishAndIsReported) {
  ToolRig rig(choose("build_report"), {{"build_report", report_unit({{{"delay_ms", 2500}, {"result", report_result()}}})}},
              0.5);
  chat_and_leave(rig.server.port(), core::dump_compact(json{{"message", "make a report"}, {"lang", "en"}}));
  // The record is there only once the run has ended, so an empty log shows that the client left
  // before that.
  EXPECT_TRUE(rig.tool_log().empty());
  const std::string line = "  [agent_tools] build_report:連線在回應送出前中斷(產出的檔案仍在 workspaces/reports/)";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!core::contains(rig.server.log(), line) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(core::contains(rig.server.log(), line)) << rig.server.log();
  EXPECT_EQ(rig.tool_log().size(), 1u);
  // The server goes on serving.
  EXPECT_EQ(rig.server.get("/api/chats").status, 200);
}

TEST(ToolRun, KbServerHasTheReportToolAndNoWebSearch) {
  FakeLlm llm(llm_script(choose("build_report")));
  ChatServer server(llm.url());
  // Two chats, so that the counts of exactly 1 below show the load messages are written once and
  // not per request.
  for (int i = 0; i < 2; ++i) {
    const auto r = server.post("/api/chat", {{"message", "請幫我寫報告, 也上網查"}, {"lang", "en"}, {"web_allow", true}});
    ASSERT_EQ(r.status, 200);
    const auto records = json_lines(r.body);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], (json{{"tool", {{"name", "build_report"}, {"kind", "report"}, {"state", "running"}}}}));
  }
  const std::string log = server.log();
  const std::vector<std::string> lines = core::split_lines(log);
  auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  EXPECT_EQ(count("  [agent_tools] 載入 web_search 失敗,略過:此程式沒有安裝這個工具單元"), 1) << log;
  EXPECT_EQ(count("  [agent_tools] 已載入:build_report"), 1) << log;
  for (const auto& call : llm.requests_to("/v1/chat/completions")) {
    EXPECT_FALSE(core::contains(call["body"]["messages"][0]["content"].get<std::string>(), "web_search"));
  }
}

}  // namespace
}  // namespace kb::test
