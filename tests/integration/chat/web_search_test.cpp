// Web search against real processes: the policy routes and the search route of kb-server
// (which has no web-search unit), and the whole road of a search through fake-tool-server,
// whose stand-in search unit applies the server's own policy file, checks and audit file.
// fake-llm answers the tool selection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chat/web_policy.h"
#include "core/text.h"
#include "tool_rig.h"

namespace kb::test {
namespace {

namespace wp = chat::web_policy;

// Follows a web search through its two stages and the policy that governs them. A chat with
// `web_allow` brings the model's query to the unit, which refuses it, sends it at once or hands it
// back as `web_confirm`; a post to /api/web-search then sends the confirmed query after a second
// check. The tests steer this by saving the policy through its route or writing its file while the
// server runs, and read the outcome from the replies, the tool log and the audit file.
const char* const SEARCH_TRIGGERS = "上網|search";
const std::map<std::string, std::string> SEARCH_SWITCHABLE = {{"KB_WEBSEARCH_PREVIEW", "0"}};

fs::path policy_path(const ChatServer& server) { return server.tmp() / "config" / wp::WEB_POLICY_FILE; }

// `policy` makes the unit decide by the policy file instead of a fixed result, so this one
// scripted entry serves several calls. `results` is what a search returns once it is sent.
json policy_unit(const json& results = json::array()) {
  return {{"triggers", SEARCH_TRIGGERS}, {"runs", {{{"policy", true}, {"results", results}}}}};
}

std::vector<json> audit_records(const ChatServer& server) {
  const fs::path file = server.root() / wp::WEB_AUDIT_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  return json_lines(read_file(file));
}

// The mask keeps the permission bits and drops the file type. A failed stat gives 0, which cannot
// match the 0600 the test wants.
unsigned file_mode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

json reply_json(const HttpReply& r) { return json::parse(r.body); }

TEST(WebSearch, ConfirmedSearchRoad) {
  json results = json::array();
  // Seven hits against the `max_results` of 3 saved below, so the reply must hold hits 1 to 3 in
  // their order.
  for (int i = 1; i <= 7; ++i) results.push_back({{"title", "hit " + std::to_string(i)}, {"url", "http://127.0.0.1/" + std::to_string(i)}});
  ToolRig rig(choose("web_search", {{"query", "ZT450 散熱"}}), {{"web_search", policy_unit(results)}}, 0,
              SEARCH_SWITCHABLE);
  // With the preview off the switch may be turned on.
  const auto saved = rig.server.post("/api/web-policy", {{"enabled", true}, {"max_results", 3}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_FALSE(reply_json(saved).contains("preview"));
  EXPECT_EQ(reply_json(rig.server.get("/api/web-policy"))["preview"], false);

  const auto records = rig.chat({{"message", "上網查 ZT450 的散熱"}, {"lang", "zh"}, {"web_allow", true}});
  ASSERT_EQ(shape(records), WAITING_RUN);
  EXPECT_EQ(records[2]["delta"], "以下查詢會離開內網。送出前請先確認:");
  EXPECT_EQ(records[3]["tool"]["state"], "waiting");
  EXPECT_EQ(records.back()["web_confirm"], (json{{"query", "ZT450 散熱"}, {"backend", "stub"}}));

  // The second stage. The unit gets the query with `confirm` set and no `user_text`, and the
  // language tag in lower case.
  const auto sent = rig.server.post("/api/web-search", {{"query", "ZT450 散熱"}, {"web_allow", true}, {"lang", "ZH-TW"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const json body = reply_json(sent);
  EXPECT_EQ(body, (json{{"web_results", {{"query", "ZT450 散熱"}, {"results", json(results.begin(), results.begin() + 3)}}}}));

  const auto audit = audit_records(rig.server);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["event"], "confirm");
  EXPECT_EQ(audit[1]["event"], "sent");
  for (const auto& a : audit) {
    EXPECT_EQ(a["user"], "local");
    EXPECT_EQ(a["query"], "ZT450 散熱");
    EXPECT_EQ(a["backend"], "stub");
  }
  const auto log = rig.tool_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["args"], (json{{"query", "ZT450 散熱"}, {"confirm", true}}));
  EXPECT_EQ(log[1]["lang"], "zh-tw");
  EXPECT_EQ(log[1]["chat_target"], false);
  EXPECT_EQ(log[1]["user"], "local");
}

TEST(WebSearch, RefusalsAreShownAndAudited) {
  struct Case {
    std::string marker, question, query;
    bool refused;
    std::string message_part;
    json detail;  // the audit's extra field of a refusal
  };
  const std::string long_query(201, 'a');
  // #1 is checked by pairs of characters: 機房消防 gives 機房, 房消 and 消防, and only 機房 is in the
  // question. #3 and #4 differ from their rules in letter case and match all the same. #5 passes,
  // as a hyphen in place of a space does not count as a new word.
  const std::vector<Case> cases = {
      {"#1", "上網查機房散熱", "機房消防", true, "不是你說的:房消、消防\n", {{"words", {"房消", "消防"}}}},
      {"#2", "search " + long_query, long_query, true, "查詢字串 201 字,超過上限 200 字。", {{"rules", {"max_query_chars"}}}},
      {"#3", "上網查 project-x 的進度", "project-x 進度", true, "命中的規則:blocklist:PROJECT-X\n",
       {{"rules", {"blocklist:PROJECT-X"}}}},
      {"#4", "上網查 KRT-540 規格", "KRT-540 規格", true, "命中的規則:pattern:krt-\\d{3}\n", {{"rules", {"pattern:krt-\\d{3}"}}}},
      {"#5", "上網查 ZT 450 價格", "ZT-450 價格", false, "", json::object()},
  };
  json rules = json::array();
  // Each rule needs both the Chinese tool list heading and the case's marker, so it answers only
  // the selection call of its own chat. The rule without `contains` fits every call to that path
  // and therefore stands last.
  for (const auto& c : cases) {
    rules.push_back({{"path", "/v1/chat/completions"},
                     {"contains", {SELECTION_MARK_ZH, c.marker + " "}},
                     {"replies", {{{"content", core::dump_compact(choose("web_search", {{"query", c.query}}))}}}}});
  }
  rules.push_back({{"path", "/v1/chat/completions"}, {"replies", {{{"content", NORMAL_ANSWER}}}}});
  ToolRig rig(LlmScript{{{"health", 200}, {"rules", rules}}}, {{"web_search", policy_unit()}}, SEARCH_SWITCHABLE);
  // The raw string keeps the backslash doubled for JSON, so the pattern read is krt-\d{3}. The
  // last pattern is not a valid regular expression; the cases show that it neither stops the other
  // rules nor blocks the query that passes.
  write_file(policy_path(rig.server),
             R"({"enabled": true, "blocklist": ["PROJECT-X"], "block_patterns": ["krt-\\d{3}", "(unclosed"]})");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    const auto records = rig.chat({{"message", c.marker + " " + c.question}, {"lang", "zh"}, {"web_allow", true}});
    if (!c.refused) {
      ASSERT_EQ(shape(records), WAITING_RUN);
      EXPECT_EQ(records.back()["web_confirm"]["query"], c.query);
      continue;
    }
    ASSERT_EQ(shape(records), ERROR_RUN);
    const std::string shown = records[3]["delta"];
    EXPECT_TRUE(core::contains(shown, c.message_part)) << shown;
    EXPECT_EQ(records[2]["tool"]["detail"], core::cp_prefix(shown, 80));
  }
  const auto audit = audit_records(rig.server);
  // One record per chat in the order of the cases, refused or not, which lets the loop pair them
  // by index.
  ASSERT_EQ(audit.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].marker);
    EXPECT_EQ(audit[i]["event"], cases[i].refused ? "blocked" : "confirm");
    EXPECT_EQ(audit[i]["user"], "local");
    EXPECT_EQ(audit[i]["query"], cases[i].query);
    for (auto& [k, v] : cases[i].detail.items()) EXPECT_EQ(audit[i][k], v) << k;
  }

  // The confirmed query is checked again: an edit that hits a rule is refused and audited.
  const auto edited = rig.server.post("/api/web-search", {{"query", "Project-X 價格"}, {"web_allow", true}});
  EXPECT_EQ(edited.status, 400);
  EXPECT_TRUE(core::contains(reply_json(edited)["error"].get<std::string>(), "blocklist:PROJECT-X")) << edited.body;
  EXPECT_EQ(audit_records(rig.server).back()["event"], "blocked");
}

TEST(WebSearch, SwitchReadFailSafeAndTheGrantTestedFirst) {
  ToolRig rig(choose("web_search", {{"query", "rack cooling"}}), {{"web_search", policy_unit()}}, 0, SEARCH_SWITCHABLE);
  // `enabled` is a string here, not a boolean, and the search stays off.
  write_file(policy_path(rig.server), R"({"enabled": "yes"})");
  const auto records = rig.chat({{"message", "search rack cooling"}, {"lang", "en"}, {"web_allow", true}});
  ASSERT_EQ(shape(records), ERROR_RUN);
  EXPECT_EQ(records[3]["delta"], "上網搜尋未開啟");
  const auto refused = rig.server.post("/api/web-search", {{"query", "rack cooling"}, {"web_allow", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(reply_json(refused), (json{{"error", "上網搜尋未開啟"}}));

  // Without the grant the answer is 403 whatever the policy, before the unit runs.
  write_file(policy_path(rig.server), R"({"enabled": true, "require_confirm": false})");
  // Counted before the refused calls; the same number after them shows that none reached the unit.
  const size_t runs = rig.tool_log().size();
  // Null stands for leaving the key out. The string and the number are refused too, as only the
  // JSON value true is a grant. With confirmation off, a request that got past this check would be
  // sent straight away.
  for (const json& allow : {json(nullptr), json(false), json("true"), json(1)}) {
    json body = {{"query", "rack cooling"}};
    if (!allow.is_null()) body["web_allow"] = allow;
    const auto r = rig.server.post("/api/web-search", body);
    EXPECT_EQ(r.status, 403) << allow.dump();
    EXPECT_EQ(reply_json(r), (json{{"error", "Web search is not enabled for this conversation; refused."}}));
  }
  const auto zh = rig.server.post("/api/web-search", {{"query", "rack cooling"}}, "zh-TW");
  EXPECT_EQ(reply_json(zh), (json{{"error", "這次對話沒有開啟上網搜尋,已拒絕。"}}));
  // The second text is valid JSON but not an object, and gets the same answer.
  for (const std::string raw : {"{not json", "[1, 2]"}) {
    const auto r = rig.server.post_raw("/api/web-search", raw);
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(reply_json(r), (json{{"error", "invalid json"}})) << raw;
  }
  EXPECT_EQ(rig.tool_log().size(), runs);

  // With confirmation off the first stage sends at once.
  const auto direct = rig.chat({{"message", "search rack cooling"}, {"lang", "en"}, {"web_allow", true}});
  ASSERT_EQ(shape(direct), (std::vector<std::string>{"tool:running", "delta", "tool:done", "done"}));
  EXPECT_EQ(direct.back()["web_results"], (json{{"query", "rack cooling"}, {"results", json::array()}}));
  EXPECT_EQ(audit_records(rig.server).back()["event"], "sent");
}

TEST(WebPolicyRoutes, KbServerDefaultsPreviewAndSecrets) {
  ChatServer server(dead_url(), {{"KB_WEBSEARCH_PREVIEW", ""}});
  const fs::path file = policy_path(server);

  // The route shows the policy with two changes: `api_key` becomes a yes or no, and `preview` is
  // added.
  json expected = wp::default_policy();
  expected["api_key"] = false;
  expected["preview"] = true;
  EXPECT_EQ(reply_json(server.get("/api/web-policy")), expected);

  // A body that is not JSON counts as empty.
  const auto empty = server.post_raw("/api/web-policy", "{oops");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const auto only_terms = server.post("/api/web-policy", {{"blocklist", {"機密", "PROJECT-X"}}});
  ASSERT_EQ(only_terms.status, 200) << only_terms.body;
  EXPECT_EQ(reply_json(only_terms)["blocklist"], json::array({"機密", "PROJECT-X"}));
  const std::string before = read_file(file);

  // Other spellings of true are refused like true itself. Each attempt also tries to empty the
  // block list, so the unchanged file afterwards shows that a refused save writes no part of its
  // body.
  for (const json& on : {json(true), json(1), json("1"), json("true"), json("True")}) {
    const auto r = server.post("/api/web-policy", {{"enabled", on}, {"blocklist", json::array()}});
    EXPECT_EQ(r.status, 403) << on.dump();
    EXPECT_EQ(reply_json(r),
              (json{{"error", "Web search is marked as in development and cannot be enabled in this build."}}));
  }
  EXPECT_EQ(reply_json(server.post("/api/web-policy", {{"enabled", true}}, "zh"))["error"],
            "上網搜尋目前標示為開發中,這一版無法啟用。");
  EXPECT_EQ(read_file(file), before);

  const std::string secret = "sk-WEB-SEARCH-SECRET-42";
  const auto keyed = server.post("/api/web-policy", {{"api_key", secret}, {"endpoint", "http://127.0.0.1:9/search"}});
  ASSERT_EQ(keyed.status, 200);
  EXPECT_EQ(reply_json(keyed)["api_key"], true);
  // The key lies in the file as plain text, so the file must be open to its owner only.
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_TRUE(core::contains(read_file(file), secret));
  const auto shown = server.get("/api/web-policy");
  EXPECT_EQ(reply_json(shown)["api_key"], true);
  // The save with the key did not name `blocklist`, yet the terms are still there: a save keeps
  // the fields it is not given.
  EXPECT_EQ(reply_json(shown)["blocklist"], json::array({"機密", "PROJECT-X"}));
  for (const auto* body : {&keyed.body, &shown.body}) EXPECT_FALSE(core::contains(*body, secret)) << *body;

  // A broken file (here cut inside the key) reads as the defaults, with a line that does
  // not quote it.
  write_file(file, "{\"enabled\": true, \"api_key\": \"" + secret);
  json defaults = wp::default_policy();
  defaults["api_key"] = false;
  defaults["preview"] = true;
  EXPECT_EQ(reply_json(server.get("/api/web-policy")), defaults);
  const std::string log = server.log();
  EXPECT_TRUE(core::contains(log, "  [web_policy] 讀取 websearch_policy.json 失敗,維持關閉:")) << log;
  EXPECT_FALSE(core::contains(log, secret)) << log;

  // kb-server has no web-search unit.
  const auto search = server.post("/api/web-search", {{"query", "rack cooling"}, {"web_allow", true}});
  EXPECT_EQ(search.status, 400);
  EXPECT_EQ(reply_json(search), (json{{"error", "未知的工具:web_search"}}));
}

}  // namespace
}  // namespace kb::test
