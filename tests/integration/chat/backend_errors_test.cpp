// The chat against a backend that behaves as a real llama-server does: an error event in
// the middle of a stream, the server's refusal of a prompt over its context, the model it
// names in its answer, and the context of one slot that its /props reports.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat_server.h"
#include "core/text.h"
#include "fake_llm_process.h"

namespace kb::test {
namespace {

json rule(const json& reply) {
  return {{"path", "/v1/chat/completions"}, {"replies", json::array({reply})}};
}

// The API audit lines the server wrote so far.
std::vector<json> audit_lines(const ChatServer& server) {
  for (const auto& e : fs::recursive_directory_iterator(server.root())) {
    if (e.path().filename() == "api_audit.jsonl") return json_lines(read_file(e.path()));
  }
  return {};
}

// The chat backend is a llama.cpp server at the fake; the PyTorch one is away.
std::map<std::string, std::string> llama_at(const FakeLlm& fake) {
  return {{"KB_LLM_SERVER_URL", fake.url()}, {"KB_PYTORCH_LLM_URL", dead_url()}};
}

// What the user is told when the server's shared context ran full during the answer.
const char* const CONTEXT_FULL_TEXT =
    "The model server's shared context is full with other work, so this answer broke off; please ask again in a "
    "moment (server: Context size has been exceeded.)";

TEST(ChatBackendErrors, ErrorEventInTheStreamFailsTheAnswerWithTheServersMessage) {
  FakeLlm fake(json{{"rules", json::array({rule({{"content", "alpha beta gamma delta"},
                                                  {"pieces", 4},
                                                  {"mode", "error_mid_stream"}})})}});
  ChatServer server(dead_url(), llama_at(fake));
  const auto records = json_lines(server.post("/api/chat", {{"message", "機房?"}, {"lang", "en"}}).body);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back(), (json{{"error", CONTEXT_FULL_TEXT}}));
  for (const auto& r : records) EXPECT_FALSE(r.contains("done")) << r.dump();
  EXPECT_EQ(joined_deltas(records), "alpha beta ");

  const auto whole = server.post("/api/chat", {{"message", "機房?"}, {"lang", "en"}, {"stream", false}});
  EXPECT_EQ(whole.status, 500);
  EXPECT_EQ(core::parse_json(whole.body), (json{{"error", CONTEXT_FULL_TEXT}, {"text", "alpha beta "}}));

  // Both answers are audited as failures with what came: the pieces counted and the time.
  const auto audit = audit_lines(server);
  ASSERT_EQ(audit.size(), 2u);
  for (const auto& a : audit) {
    EXPECT_EQ(a["status"], 500) << a.dump();
    EXPECT_EQ(a["ok"], false) << a.dump();
    EXPECT_EQ(a["error"], CONTEXT_FULL_TEXT) << a.dump();
    EXPECT_EQ(a["out_tokens"], 2) << a.dump();
    EXPECT_TRUE(a.contains("elapsed")) << a.dump();
    EXPECT_EQ(a["model"], "fake-model") << a.dump();
  }
}

TEST(ChatBackendErrors, RefusalOfAPromptOverTheContextShowsTheServersReason) {
  FakeLlm fake(json{{"context", {{"n_ctx", 64}}}, {"rules", json::array({rule({{"content", "never sent"}})})}});
  ChatServer server(dead_url(), llama_at(fake));
  const auto records = json_lines(server.post("/api/chat", {{"message", "機房巡檢的規定是什麼?"}, {"lang", "en"}}).body);
  ASSERT_FALSE(records.empty());
  const std::string error = records.back().value("error", "");
  EXPECT_EQ(error.rfind("HTTP Error 400: Bad Request (request (", 0), 0u) << error;
  EXPECT_TRUE(core::contains(error, "tokens) exceeds the available context size (64 tokens), try increasing it)"))
      << error;
  const auto audit = audit_lines(server);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["ok"], false);
  EXPECT_TRUE(core::contains(audit[0]["error"].get<std::string>(), "exceeds the available context size"));
}

TEST(ChatBackendErrors, ClosingRecordNamesTheModelThatAnswered) {
  FakeLlm fake(json{{"rules", json::array({rule({{"content", "Answer."}, {"model", "tiny-chatml.gguf"}})})}});
  ChatServer server(dead_url(), llama_at(fake));
  const auto records = json_lines(server.post("/api/chat", {{"message", "機房?"}, {"lang", "en"}}).body);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["done"], true);
  EXPECT_EQ(records.back()["backend"], "llamacpp");
  EXPECT_EQ(records.back()["model"], "tiny-chatml.gguf");
  const auto audit = audit_lines(server);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["model"], "tiny-chatml.gguf");
  EXPECT_EQ(audit[0]["ok"], true);
}

TEST(ChatBackendErrors, PromptFitsTheContextOfOneSlotThatTheServerReports) {
  // 8,192 tokens in two slots: 4,096 each, which is what /props reports and what a prompt
  // may hold. A knowledge base of about 3,000 tokens fits a budget made for 8,192 whole but
  // not one made for a slot of 4,096: the map goes instead.
  FakeLlm fake(json{{"context", {{"n_ctx", 8192}, {"slots", 2}}},
                    {"rules", json::array({rule({{"content", "Answer."}})})}});
  std::string body;
  for (int i = 0; i < 200; ++i) body += "機房溫度記錄與巡檢週期說明。";  // 13 ideographs a sentence
  ChatServer server(dead_url(), llama_at(fake));
  write_file(server.root() / "wiki_default" / "entities" / "large-record.md",
             "---\nname: 機房紀錄\ntype: entity\n---\n\n# 機房紀錄\n\n" + body + "\n");
  // The page was written under a running server: ask until its block has it.
  std::string system;
  for (int i = 0; i < 100 && !core::contains(system, "機房紀錄"); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto records = json_lines(server.post("/api/chat", {{"message", "機房紀錄有哪些內容?"}}).body);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.back()["done"], true) << records.back().dump();
    const json calls = fake.requests_to("/v1/chat/completions");
    system = calls.back()["body"]["messages"][0]["content"];
  }
  EXPECT_TRUE(core::contains(system, "=== 知識庫目錄 ===")) << system.substr(0, 400);
  EXPECT_FALSE(core::contains(system, "=== 知識庫全文 ==="));
  EXPECT_FALSE(core::contains(system, "機房溫度記錄"));
}

TEST(ChatBackendErrors, ARefusalForSizeIsAskedOnceMoreWithinWhatTheRefusalCounted) {
  // The server says 32,768 per slot, but a slot holds 4,096: the first prompt, made for the
  // larger slot, is refused, and the second, fitted to what the refusal counted, answered.
  FakeLlm fake(json{{"context", {{"n_ctx", 4096}}},
                    {"props", {{"default_generation_settings", {{"n_ctx", 32768}}}, {"total_slots", 1}}},
                    {"rules", json::array({rule({{"content", "Answer."}})})}});
  std::string body;
  for (int i = 0; i < 400; ++i) body += "機房溫度記錄與巡檢週期說明。";
  ChatServer server(dead_url(), llama_at(fake));
  write_file(server.root() / "wiki_default" / "entities" / "large-record.md",
             "---\nname: 機房紀錄\ntype: entity\n---\n\n# 機房紀錄\n\n" + body + "\n");
  std::vector<json> records;
  json calls;
  // The page was written under a running server: ask until a prompt carried it.
  for (int i = 0; i < 100; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    records = json_lines(server.post("/api/chat", {{"message", "機房紀錄有哪些內容?"}}).body);
    calls = fake.requests_to("/v1/chat/completions");
    if (calls.size() > static_cast<size_t>(i + 1)) break;
  }
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("done", false), true) << records.back().dump();
  // One refused prompt and one answered, the question whole in both.
  ASSERT_GE(calls.size(), 2u);
  const json& refused = calls[calls.size() - 2]["body"]["messages"];
  const json& answered = calls.back()["body"]["messages"];
  EXPECT_GT(refused.dump().size(), answered.dump().size());
  EXPECT_TRUE(core::contains(answered.back()["content"].get<std::string>(), "機房紀錄有哪些內容?"));
  EXPECT_LE(calls.back()["body"]["max_tokens"].get<int64_t>(), 4096);
}

}  // namespace
}  // namespace kb::test
