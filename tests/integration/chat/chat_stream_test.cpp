// POST /api/chat against a real kb-server with fake-llm as its PyTorch backend: the
// refusals, the stream and its closing record, Traditional conversion, clamps, the system
// prompt's order, the comparison, filter and overview roads, API mode, and a client that
// goes away in the middle of an answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chat_server.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "settings/config.h"
#include "settings/traditional.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// The fake sends the content in six pieces unless extra says otherwise. Keys in extra replace the
// defaults or add to them, such as "status", "mode" or "finish_reason".
json reply(const std::string& content, json extra = json::object()) {
  json r = {{"content", content}, {"pieces", 6}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// contains lists texts to look for in the request; the tests pass an empty list for a rule that is
// to answer every chat request.
json rule(const std::vector<std::string>& contains, const json& r) {
  return {{"path", "/v1/chat/completions"}, {"contains", contains}, {"replies", json::array({r})}};
}

json script(const json& rules) { return {{"health", 200}, {"rules", rules}}; }

// The chat requests fake-llm received.
json chat_calls(const FakeLlm& fake) { return fake.requests_to("/v1/chat/completions"); }

// The server puts the system prompt first and the current question last, with earlier turns
// between them. system_of and user_of rely on that order.
std::string system_of(const json& call) { return call["body"]["messages"][0]["content"]; }
std::string user_of(const json& call) { return call["body"]["messages"].back()["content"]; }

std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> source_files(const json& done) {
  std::vector<std::string> out;
  for (const auto& s : done["sources"]) out.push_back(s["file"]);
  return out;
}

TEST(ChatRoute, RefusesBlankQuestionsAndBadBodiesBeforeAnyModelCall) {
  FakeLlm fake(script(json::array({rule({}, reply("should not be asked"))})));
  ChatServer server(fake.url());
  struct Case {
    std::string body, ui;
    std::string error;
  };
  // The third case shows that a messages list takes precedence: its blank items are not rescued by
  // the "hi" beside it. The last body is valid JSON but not an object, and is refused like broken
  // text. The error's language follows the interface header, not the body.
  const std::vector<Case> cases = {
      {R"({"message": "   "})", "en", "Missing message content"},
      {R"({"message": ""})", "zh-TW", "缺少對話內容"},
      {R"({"messages": [{"role": "user", "content": "  "}, {"role": "assistant", "content": ""}], "message": "hi"})",
       "en", "Missing message content"},
      {R"({})", "en", "Missing message content"},
      {"{not json", "zh", "invalid json"},
      {"[1, 2]", "en", "invalid json"},
  };
  for (const auto& c : cases) {
    const auto r = server.post_raw("/api/chat", c.body, c.ui);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(core::parse_json(r.body), (json{{"error", c.error}})) << c.body;
  }
  // The fake has a rule ready for whatever arrives, so an empty list here proves the refusals came
  // before the model was asked.
  EXPECT_TRUE(chat_calls(fake).empty());
}

TEST(ChatRoute, AnswersServiceUnavailableNamingTheConfiguredUrls) {
  const std::string pytorch = dead_url();
  // Passed explicitly because the error text must name this URL; the closed port ChatServer picks
  // by default is not known to the test.
  const std::string llama = dead_url();
  ChatServer server(pytorch, {{"KB_LLM_SERVER_URL", llama}});
  auto r = server.post("/api/chat", {{"message", "hello"}}, "en");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(core::parse_json(r.body)["error"],
            "No model is available for the assistant: neither PyTorch (" + pytorch + ") nor llama.cpp (" + llama +
                ") responded, and no cloud API is configured. Please start a local model, or enter a cloud API key "
                "in Model Settings.");
  r = server.post("/api/chat", {{"message", "hello"}}, "zh");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(core::parse_json(r.body)["error"],
            "詢問助手沒有可用的模型:pytorch(" + pytorch + ")與 llama.cpp(" + llama +
                ")都沒回應,也沒有設定雲端 API。請先啟動本地模型,或到模型設定填雲端 API 金鑰。");
}

TEST(ChatRoute, StreamsDeltasThenTheClosingRecordAndConvertsToTraditional) {
  // Written in Simplified characters, so the conversion has something to change.
  const std::string answer = "机房每日巡检两次,由值班人员负责。消防设备每月检查一次。";
  FakeLlm fake(script(json::array({rule({"機房巡檢"}, reply(answer))})));
  ChatServer server(fake.url());

  auto r = server.post("/api/chat", {{"message", "機房巡檢的規定是什麼?"}, {"lang", "zh"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // The length is not known when the headers go out, so a streamed answer must not announce one.
  EXPECT_FALSE(r.has_header("Content-Length"));
  ASSERT_EQ(r.body.back(), '\n');
  const auto records = json_lines(r.body);
  ASSERT_GE(records.size(), 2u);
  // Everything before the closing record carries text and nothing else.
  for (size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(keys_of(records[i]), std::vector<std::string>{"delta"});
  // The answer is converted while it streams in pieces, yet must equal the conversion of the whole
  // text, so a piece boundary must not change the result.
  EXPECT_EQ(joined_deltas(records), settings::to_traditional(answer));
  // Guards the line above: were the conversion to change nothing, that comparison would also pass
  // for an unconverted answer.
  EXPECT_NE(joined_deltas(records), answer);

  const json& done = records.back();
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"done", "skill", "backend", "model", "sources", "metrics"}));
  EXPECT_EQ(done["done"], true);
  EXPECT_TRUE(done["skill"].is_null());
  EXPECT_EQ(done["backend"], "pytorch");
  EXPECT_GT(done["metrics"]["out_tokens"].get<int>(), 0);
  ASSERT_FALSE(done["sources"].empty());
  EXPECT_LE(done["sources"].size(), 8u);
  bool found = false;
  // The order of the sources is left open; the test looks for the regulation page among them and
  // checks that its upload and staging text are named.
  for (const auto& s : done["sources"]) {
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"title", "file", "source_file", "staging"}));
    if (s["file"] == "summaries/safety_rules.md") {
      found = true;
      EXPECT_EQ(s["title"], "機房安全規範");
      EXPECT_EQ(s["source_file"], "safety_rules.pdf");
      EXPECT_EQ(s["staging"], "safety_rules.md");
    }
  }
  EXPECT_TRUE(found) << done.dump();

  // English answers pass unconverted.
  r = server.post("/api/chat", {{"message", "機房巡檢 in English?"}, {"lang", "en"}});
  EXPECT_EQ(joined_deltas(json_lines(r.body)), answer);
}

// A model that returns nothing leads to exactly two records: a fixed sentence as the delta, then
// the closing record with an empty source list. An empty lang gets the Chinese sentence.
TEST(ChatRoute, EmptyAnswerEndsWithTheNoInformationSentenceAndNoSources) {
  FakeLlm fake(script(json::array({rule({"機房"}, reply("", {{"pieces", 1}}))})));
  ChatServer server(fake.url());
  for (const auto& [lang, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"en", "The knowledge base has no information on this."}, {"zh", "知識庫目前沒有這部分的資訊。"}, {"", "知識庫目前沒有這部分的資訊。"}}) {
    const auto records = json_lines(server.post("/api/chat", {{"message", "機房消防?"}, {"lang", lang}}).body);
    ASSERT_EQ(records.size(), 2u) << lang;
    EXPECT_EQ(records[0]["delta"], sentence);
    EXPECT_EQ(records[1]["sources"], json::array());
  }
}

TEST(ChatRoute, ClampsGenerationFieldsAsTheBackendReceivesThem) {
  FakeLlm fake(script(json::array({rule({}, reply("ok"))})));
  ChatServer server(fake.url());
  struct Case {
    json fields;
    json want;         // fields the backend must receive
    std::vector<std::string> absent;
  };
  // Numbers outside a range move to its nearest end: max_tokens 10 becomes 64 and 100000 becomes
  // 16384, top_k 900 becomes 500 and -3 becomes 0. Text in place of a number counts as not given:
  // max_tokens and temperature fall back to 4096 and 0.3, while top_p is left out of the request.
  // max_tokens 0 also means the default of 4096, not the minimum of 64. Thinking raises the effort
  // from low to medium.
  const std::vector<Case> cases = {
      {{{"max_tokens", 10}, {"top_k", 900}, {"top_p", "x"}},
       {{"max_tokens", 64}, {"top_k", 500}, {"reasoning_effort", "low"}, {"temperature", 0.3}},
       {"top_p", "min_p", "presence_penalty"}},
      {{{"max_tokens", 100000}, {"top_p", 1.5}, {"min_p", -1}, {"presence_penalty", -5}, {"temperature", 0.7},
        {"thinking", true}},
       {{"max_tokens", 16384}, {"top_p", 1.0}, {"min_p", 0.0}, {"presence_penalty", -2.0}, {"temperature", 0.7},
        {"reasoning_effort", "medium"},
        {"chat_template_kwargs", {{"enable_thinking", true}, {"reasoning_effort", "medium"}}}},
       {"top_k"}},
      {{{"max_tokens", "abc"}, {"top_k", -3}, {"temperature", "warm"}},
       {{"max_tokens", 4096},
        {"top_k", 0},
        {"temperature", 0.3},
        {"chat_template_kwargs", {{"enable_thinking", false}, {"reasoning_effort", "low"}}}},
       {}},
      {{{"max_tokens", 0}}, {{"max_tokens", 4096}}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    json body = cases[i].fields;
    body["message"] = "clamp case " + std::to_string(i);
    body["stream"] = false;
    ASSERT_EQ(server.post("/api/chat", body).status, 200);
    const json calls = chat_calls(fake);
    // One question makes exactly one backend request, which is what lets calls[i] stand for case
    // i.
    ASSERT_EQ(calls.size(), i + 1);
    const json& sent = calls[i]["body"];
    for (auto& [k, v] : cases[i].want.items()) EXPECT_EQ(sent[k], v) << "case " << i << " " << k;
    for (const auto& k : cases[i].absent) EXPECT_FALSE(sent.contains(k)) << "case " << i << " " << k;
  }
}

TEST(ChatRoute, SystemPromptBlocksComeInOrderWithTheLanguageDirectiveLast) {
  FakeLlm fake(script(json::array({rule({}, reply("ok"))})));
  ChatServer server(fake.url());
  ASSERT_EQ(server.post("/api/chat", {{"message", "Please see the attachment about 機房 rules"},
                                      {"doc_type", "Regulation"},
                                      {"lang", "en"},
                                      {"stream", false}})
                .status,
            200);
  const std::string system = system_of(chat_calls(fake)[0]);
  // Read from the settings in the test's own process, so the text need not be repeated here. The
  // server was given no persona of its own and must use the same default.
  const std::string persona = settings::current()->default_persona;
  EXPECT_EQ(system.rfind(persona, 0), 0u);
  // The question is written to bring out the optional blocks: the word "attachment" without an
  // attached file adds the notice, and doc_type adds the scope.
  const std::vector<std::string> markers = {"回答格式規則:", "=== FULL KNOWLEDGE BASE ===", "=== SCOPE ===",
                                            "=== NO ATTACHMENT WAS RECEIVED ===",
                                            "=== OUTPUT LANGUAGE: ENGLISH (highest priority) ==="};
  size_t last = persona.size();
  for (const auto& m : markers) {
    // The search starts where the previous marker began, so a block that came too early is not
    // found and the test fails. This checks the order as well as the presence.
    const size_t at = system.find("\n\n" + m, last);
    ASSERT_NE(at, std::string::npos) << m;
    // Steps over the two newlines to the marker itself, so that the check after the loop looks for
    // a blank line behind the last marker and not the one before it.
    last = at + 2;
  }
  EXPECT_EQ(system.find("\n\n", last), std::string::npos);  // the directive is the last block
  EXPECT_NE(system.find("\"法規\""), std::string::npos);  // the scope in the knowledge base's type name

  // Chinese blocks for any other answer language, and no directive for an unknown one.
  ASSERT_EQ(server.post("/api/chat", {{"message", "見附件的機房規範"}, {"doc_type", "法規"}, {"lang", "fr"},
                                      {"stream", false}}).status, 200);
  const std::string zh = system_of(chat_calls(fake)[1]);
  EXPECT_NE(zh.find("=== 知識庫全文 ==="), std::string::npos);
  EXPECT_NE(zh.find("=== 回答範圍 ==="), std::string::npos);
  EXPECT_NE(zh.find("=== 沒有收到任何附件 ==="), std::string::npos);
  EXPECT_EQ(zh.find("=== 輸出語言"), std::string::npos);
  EXPECT_EQ(zh.find("OUTPUT LANGUAGE"), std::string::npos);
}

TEST(ChatRoute, SendsTheRequestedNumberOfEarlierTurns) {
  FakeLlm fake(script(json::array({rule({}, reply("ok"))})));
  ChatServer server(fake.url());
  json messages = json::array();
  // Four whole turns, a user and an assistant message each, numbered from 0 to 7.
  for (int i = 0; i < 8; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "turn " + std::to_string(i)}});
  }
  messages.push_back({{"role", "user"}, {"content", "   "}});  // blank items are dropped
  messages.push_back({{"role", "user"}, {"content", "the last question here"}});
  auto count_for = [&](json extra) {
    json body = {{"messages", messages}, {"stream", false}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    EXPECT_EQ(server.post("/api/chat", body).status, 200);
    const json calls = chat_calls(fake);
    const json& sent = calls.back()["body"]["messages"];
    // Looks for the question inside the last message instead of comparing the whole, as the server
    // may put other text around it.
    EXPECT_EQ(sent.back()["content"].get<std::string>().find("the last question here") != std::string::npos, true);
    return sent.size() - 2;  // without the system and the final user message
  };
  // One turn is two messages, so the counts are twice the turns. With 50 requested, the limit of
  // 12 turns would allow 24 messages, but just 8 exist. The blank item is in none of these counts.
  EXPECT_EQ(count_for({}), 2u);                         // KB_CHAT_HISTORY_TURNS default 1
  EXPECT_EQ(count_for({{"format", "JSON"}}), 6u);       // API mode: 3 turns
  EXPECT_EQ(count_for({{"history_turns", 2}}), 4u);
  EXPECT_EQ(count_for({{"history_turns", 50}}), 8u);    // clamped to 12 turns, 8 messages exist
  // One turn means the latest one, so the history of the first request starts at turn 6.
  EXPECT_EQ(chat_calls(fake)[0]["body"]["messages"][1], (json{{"role", "user"}, {"content", "turn 6"}}) );
}

TEST(ChatRoute, ComparisonStreamsTheTableFirstAndListsBothProducts) {
  FakeLlm fake(script(json::array({rule({}, reply("兩者差在處理器。"))})));
  ChatServer server(fake.url());
  // "zt 450" is written with a space and in lower case and must still find the product ZT450.
  const auto records = json_lines(server.post("/api/chat", {{"message", "比較 zt 450 和 NX300"}, {"lang", "zh"}}).body);
  ASSERT_GE(records.size(), 3u);
  const std::string table = records[0]["delta"];
  // The table is a record of its own, sent ahead of the model's text. Its columns follow the order
  // of the source files, nx300 before zt450, not the order in the question.
  EXPECT_EQ(table.rfind("| 規格 | NX300 Mini PC | ZT450 Edge AI Box |\n| --- | --- | --- |\n", 0), 0u) << table;
  EXPECT_NE(table.find("| 處理器 | Core i5 | Orin NX |"), std::string::npos);
  EXPECT_NE(table.find("| PoE | ✗ | ✓ |"), std::string::npos);
  EXPECT_EQ(table.find("TPM"), std::string::npos);  // false for both
  // The blank line separates the table from the model's text that follows it in the same answer.
  EXPECT_EQ(table.substr(table.size() - 2), "\n\n");
  EXPECT_EQ(joined_deltas(records), table + "兩者差在處理器。");
  EXPECT_EQ(source_files(records.back()), (std::vector<std::string>{"summaries/nx300.md", "summaries/zt450.md"}));
  const std::string user = user_of(chat_calls(fake)[0]);
  // The model gets the same table without its two closing newlines, then a blank line and the
  // question as the user typed it.
  EXPECT_EQ(user, "這是產品規格比較表:\n" + table.substr(0, table.size() - 2) + "\n\n問題:比較 zt 450 和 NX300");

  // A scope of another type neither compares nor filters.
  const auto scoped = json_lines(
      server.post("/api/chat", {{"message", "比較 zt 450 和 NX300"}, {"lang", "zh"}, {"doc_type", "法規"}}).body);
  EXPECT_EQ(scoped[0]["delta"].get<std::string>().find("| 規格 |"), std::string::npos);
  EXPECT_EQ(user_of(chat_calls(fake)[1]).find("這是產品規格比較表"), std::string::npos);
}

TEST(ChatRoute, FilterQuestionsGoTheFilterRoadEvenWithoutMatches) {
  FakeLlm fake(script(json::array({rule({}, reply("ok"))})));
  ChatServer server(fake.url());
  auto records = json_lines(server.post("/api/chat", {{"message", "哪些產品支援 PoE?"}}).body);
  // ZT450 is the one fixture product with PoE, so it alone is named to the model and listed as a
  // source.
  EXPECT_EQ(source_files(records.back()), std::vector<std::string>{"summaries/zt450.md"});
  EXPECT_EQ(user_of(chat_calls(fake)[0]), "符合條件的產品:\n- ZT450 Edge AI Box\n\n問題:哪些產品支援 PoE?");

  records = json_lines(server.post("/api/chat", {{"message", "有支援 5G 的產品嗎"}}).body);
  // An empty result is passed on as a statement. The model is still asked, and is told that the
  // filter ran and found nothing.
  EXPECT_EQ(user_of(chat_calls(fake)[1]), "(系統篩選結果:沒有符合條件的產品)\n\n問題:有支援 5G 的產品嗎");
  EXPECT_TRUE(records.back()["sources"].empty());
}

TEST(ChatRoute, OverviewQuestionsListTheEntriesByType) {
  FakeLlm fake(script(json::array({rule({}, reply("ok"))})));
  ChatServer server(fake.url());
  const auto records = json_lines(server.post("/api/chat", {{"message", "知識庫有哪些文件?"}}).body);
  EXPECT_EQ(user_of(chat_calls(fake)[0]),
            "這是知識庫目前收錄的條目,依文件類型分類:\n"
            "【產品規格】(共 2 筆):NX300 Mini PC、ZT450 Edge AI Box\n"
            "【法規】(共 1 筆):機房安全規範\n\n"
            "使用者的問題:知識庫有哪些文件?");
  // The sources come in the same order as the entries in the list: product pages first, then the
  // regulation.
  EXPECT_EQ(source_files(records.back()),
            (std::vector<std::string>{"summaries/nx300.md", "summaries/zt450.md", "summaries/safety_rules.md"}));
}

TEST(ChatRoute, ApiModeReturnsFilesAndTextAlsoForAnUnclosedFence) {
  // The code fence is opened but not closed, as happens when the model stops at its token limit;
  // finish_reason "length" goes with that.
  const std::string answer = "這是檔案:\n```xml\n<FBType Name=\"My Counter\">\n  <EventInputs/>";
  FakeLlm fake(script(json::array({rule({}, reply(answer, {{"finish_reason", "length"}}))})));
  ChatServer server(fake.url());
  auto r = server.post("/api/chat", {{"message", "給我 E_CTU 的 xml"}, {"format", "json"}, {"stream", false}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const json done = core::parse_json(r.body);
  EXPECT_EQ(keys_of(done),
            (std::vector<std::string>{"done", "skill", "backend", "model", "sources", "metrics", "files", "text"}));
  EXPECT_EQ(done["text"], answer);
  ASSERT_EQ(done["files"].size(), 1u);
  // The file name comes from the Name attribute with the space turned into an underscore, and the
  // extension from the fence's language. The missing end of the fence sets truncated.
  EXPECT_EQ(done["files"][0], (json{{"name", "My_Counter.xml"},
                                    {"language", "xml"},
                                    {"content", "<FBType Name=\"My Counter\">\n  <EventInputs/>"},
                                    {"truncated", true}}));
  // Streamed API mode closes with the same two keys.
  const auto records = json_lines(server.post("/api/chat", {{"message", "給我 xml"}, {"format", "json"}}).body);
  EXPECT_EQ(records.back()["text"], answer);
  EXPECT_EQ(records.back()["files"].size(), 1u);
  // A non-streamed answer outside API mode has text but no files.
  const json plain = core::parse_json(server.post("/api/chat", {{"message", "xml?"}, {"stream", false}}).body);
  EXPECT_TRUE(plain.contains("text"));
  EXPECT_FALSE(plain.contains("files"));
}

TEST(ChatRoute, BackendFailureEndsTheStreamWithAnErrorLine) {
  // The backend refuses with status 500 before it sends text. A streamed answer reports this in
  // its last record, a whole answer through its own status with an empty text.
  FakeLlm fake(script(json::array({rule({}, reply("", {{"status", 500}}))})));
  ChatServer server(fake.url());
  const auto records = json_lines(server.post("/api/chat", {{"message", "機房?"}}).body);
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().contains("error"));
  for (const auto& r : records) EXPECT_FALSE(r.contains("done"));
  const auto whole = server.post("/api/chat", {{"message", "機房?"}, {"stream", false}});
  EXPECT_EQ(whole.status, 500);
  const json body = core::parse_json(whole.body);
  EXPECT_TRUE(body.contains("error"));
  EXPECT_EQ(body["text"], "");
}

// A backend that closes the stream half-way: the pieces already written stay, an error
// line ends the stream without a closing record, and a whole answer reports the text so far.
TEST(ChatRoute, BackendThatBreaksOffMidStreamEndsWithAnErrorAfterTheDeltas) {
  FakeLlm fake(script(json::array({rule({}, reply("alpha beta gamma delta epsilon zeta", {{"mode", "truncate"}}))})));
  ChatServer server(fake.url());
  // Both languages are needed because an English answer passes through unconverted while a Chinese
  // one goes through the character converter.
  for (const std::string lang : {"en", "zh"}) {
    const auto records = json_lines(server.post("/api/chat", {{"message", "機房?"}, {"lang", lang}}).body);
    ASSERT_FALSE(records.empty()) << lang;
    EXPECT_EQ(keys_of(records.back()), std::vector<std::string>{"error"}) << lang;
    EXPECT_FALSE(records.back()["error"].get<std::string>().empty());
    for (size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(keys_of(records[i]), std::vector<std::string>{"delta"});
    // The character converter of a Chinese answer gives back what it held before the error.
    const std::string shown = joined_deltas(records);
    // An empty text is a prefix of every string, so without this check the next one would pass
    // even if the deltas were lost.
    EXPECT_FALSE(shown.empty()) << lang;
    // How much arrives before the break is left open. What was shown must be an unchanged
    // beginning of the answer, such as "alpha beta ".
    EXPECT_EQ(std::string("alpha beta gamma delta epsilon zeta").rfind(shown, 0), 0u) << shown;
  }
  const auto whole = server.post("/api/chat", {{"message", "機房?"}, {"lang", "en"}, {"stream", false}});
  EXPECT_EQ(whole.status, 500);
  const json body = core::parse_json(whole.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"error", "text"}));
  EXPECT_FALSE(body["text"].get<std::string>().empty());
  EXPECT_EQ(std::string("alpha beta gamma delta epsilon zeta").rfind(body["text"].get<std::string>(), 0), 0u);
}

// A backend that streams a piece every 50 ms for 20 seconds and notes when its client
// has gone: kb-server must stop the transfer when its own client disconnects.
class SlowUpstream {
 public:
  // Port 0, left by the zeroed address, lets the system choose a free port, which getsockname
  // reads back after the bind. The accept thread starts last because it uses the listening socket.
  SlowUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. stop_ ends the running streams, and shutting the socket down wakes the
  // blocked accept. The accept thread is joined before the workers because it alone adds to
  // workers_, so the list no longer changes while it is walked.
  ~SlowUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Written by the serving threads while the test thread reads them, hence atomic; the same goes
  // for the piece count.
  std::atomic<bool> saw_close{false};
  std::atomic<int> pieces{0};
  // 400 pieces at 50 ms each make the 20 seconds, well beyond the 15 seconds the test waits for
  // the disconnect to show.
  static constexpr int kPieces = 400;

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A thread for each connection keeps a long stream from blocking other requests, such as a
      // health check.
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the headers. The body does not matter here, as the
    // reply is the same whatever was asked.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program. The result is true when the whole text was taken.
    auto send_all = [&](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); };
    if (head.rfind("GET ", 0) == 0) {
      send_all("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\": \"ok\"}");
    } else {
      // A client that sends this header may hold its body back until it gets the interim reply.
      // Header names do not mind case, so the text is lowered first.
      if (core::lower(head).find("expect: 100-continue") != std::string::npos) send_all("HTTP/1.1 100 Continue\r\n\r\n");
      send_all("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < kPieces && !stop_; ++i) {
        // A failed write is how the client's leaving is noticed. The first write after the other
        // side closes can still succeed, so the piece count may run on a little past the
        // disconnect.
        if (!send_all("data: {\"choices\": [{\"delta\": {\"content\": \"piece \"}}]}\n\n")) {
          saw_close = true;
          break;
        }
        ++pieces;
        std::this_thread::sleep_for(50ms);
      }
      // The end marker is sent on a normal finish or when the object is being destroyed, not after
      // the client has gone.
      if (!saw_close) send_all("data: [DONE]\n\n");
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(ChatRoute, ClientThatGoesAwayStopsTheUpstreamTransfer) {
  // Declared before the server, so it is destroyed after it: kb-server has then ended and dropped
  // its connections when the workers are joined.
  SlowUpstream upstream;
  ChatServer server(upstream.url());
  // A plain socket is used because the test has to close the connection in the middle of an
  // answer, which the request helpers of ChatServer offer no way to do.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"message": "機房巡檢", "lang": "en"})";
  const std::string req = "POST /api/chat HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(s, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // A server that stops sending makes recv fail after 20 seconds, and the assertion in the loop
  // then ends the test instead of letting it hang.
  timeval tv{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Waiting for the first delta makes sure that the transfer from the backend is under way before
  // the client leaves.
  while (got.find("\"delta\"") == std::string::npos) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!upstream.saw_close && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(upstream.saw_close);
  // Fewer pieces than the full number shows that the stream was cut and did not just run to its
  // end.
  EXPECT_LT(upstream.pieces.load(), SlowUpstream::kPieces);
  // The server goes on serving.
  EXPECT_EQ(server.get("/api/chats").status, 200);
  // The answer is audited as cut by the client, with the statistics of what came.
  json audit;
  // The audit line may be written a moment after the transfer stops, so the test looks for it up
  // to 200 times at 20 ms, about four seconds. The file's last line is taken; this server was
  // asked one chat question.
  for (int i = 0; i < 200 && audit.is_null(); ++i) {
    for (const auto& e : fs::recursive_directory_iterator(server.root()))
      if (e.path().filename() == "api_audit.jsonl") audit = json_lines(read_file(e.path())).back();
    if (audit.is_null()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(audit.is_null());
  // 499 marks an answer that its client broke off, unlike the 500 used for a failing backend. The
  // tokens that had already come are still counted.
  EXPECT_EQ(audit["status"], 499) << audit.dump();
  EXPECT_EQ(audit["ok"], false);
  EXPECT_GT(audit["out_tokens"].get<int>(), 0) << audit.dump();
}

}  // namespace
}  // namespace kb::test
