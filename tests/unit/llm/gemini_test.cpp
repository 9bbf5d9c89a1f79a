// The native Gemini protocol: pure helpers, and call_llm / stream_llm against fake-llm
// bound on 127.0.0.2 with the Gemini host name in the path.
#include <gtest/gtest.h>

#include "fake_llm_process.h"
#include "llm/client.h"
#include "llm/gemini.h"
#include "llm_test_env.h"
#include "token_counts.h"
#include "settings/config.h"

using namespace kb;
using namespace kb::llm;
using kb::test::FakeLlm;
using kb::test::LlmEnv;

// The pairs hold an input and the bare name expected from it. Spaces around the name, the
// "models/" and "tunedModels/" prefixes and a ":method" suffix all go, so
// "models/tunedModels/x:generateContent" shrinks to "x". When nothing is left, as with "" or
// "models/", the default gemini-2.5-flash takes its place.
TEST(Gemini, ModelNameAndUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"models/gemini-2.5-pro", "gemini-2.5-pro"},
      {" tunedModels/my-tune ", "my-tune"},
      {"models/tunedModels/x:generateContent", "x"},
      {"", "gemini-2.5-flash"},
      {"models/", "gemini-2.5-flash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_gemini_model(in), want) << in;
  // The slash that ends the base must not be doubled, and "models/m" must not become
  // "models/models/m". The last argument selects the streaming method, which also needs alt=sse in
  // the query.
  EXPECT_EQ(_gemini_url("https://h/v1beta/", "models/m", false), "https://h/v1beta/models/m:generateContent");
  EXPECT_EQ(_gemini_url("https://h/v1beta", "", true),
            "https://h/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
}

TEST(Gemini, MessagesAndBody) {
  // System messages leave the conversation and are joined by a blank line. The empty one between
  // them must add neither text nor a second separator. The "tool" message with null content still
  // yields a turn, under the role "user" and with empty text.
  const json messages = json::parse(R"([
    {"role": "system", "content": "rule one"}, {"role": "user", "content": "hi"},
    {"role": "assistant", "content": "hello"}, {"role": "system", "content": ""},
    {"role": "system", "content": "rule two"}, {"role": "tool", "content": null}])");
  auto [system, contents] = _gemini_messages(messages);
  EXPECT_EQ(system, "rule one\n\nrule two");
  EXPECT_EQ(contents, json::parse(R"([{"role": "user", "parts": [{"text": "hi"}]},
                                      {"role": "model", "parts": [{"text": "hello"}]},
                                      {"role": "user", "parts": [{"text": ""}]}])"));

  // An empty system text, a token limit of 0 and an absent temperature each mean "leave it out".
  // Comparing the whole object shows that no empty systemInstruction or generationConfig is sent
  // either.
  EXPECT_EQ(_gemini_body("", contents, 0, std::nullopt), json({{"contents", contents}}));
  const json body = _gemini_body("sys", contents, 64, 0.5);
  EXPECT_EQ(body["systemInstruction"], json::parse(R"({"parts": [{"text": "sys"}]})"));
  EXPECT_EQ(body["generationConfig"], json::parse(R"({"maxOutputTokens": 64, "temperature": 0.5})"));
}

TEST(Gemini, AnswerTextSkipsThoughtsAndEmptyParts) {
  // The first candidate mixes a thought, plain text and a part without text; only "A" may survive.
  // Text is joined across candidates with no separator, which gives "AB". An answer without
  // candidates reads as empty text and does not throw.
  const json answer = json::parse(R"({"candidates": [
    {"content": {"parts": [{"text": "hidden", "thought": true}, {"text": "A"}, {"inlineData": {}}]}},
    {"content": {"parts": [{"text": "B"}]}}]})");
  EXPECT_EQ(_gemini_text(answer), "AB");
  EXPECT_EQ(_gemini_text(json::parse(R"({"promptFeedback": {}})")), "");
}

class GeminiOverLoopback : public ::testing::Test {
 protected:
  LlmEnv env;
  // The first matching rule answers, so the one without "contains" has to stay last: placed
  // earlier, it would also take the requests meant for "cut" and "thoughts only".
  FakeLlm fake{{{"rules", json::array({
                               {{"contains", {"cut"}},
                                {"replies", {{{"content", "partial"}, {"finish_reason", "length"}}}}},
                               {{"contains", {"thoughts only"}}, {"replies", {{{"content", ""}, {"reasoning", "pondering"}}}}},
                               {{"replies", {{{"content", "<think>x</think>Native answer"},
                                              {"reasoning", "thinking"},
                                              {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 22}}}}}}},
                           })}},
               "127.0.0.2"};
  // The root ends in a slash while root_path() does not, so each path comparison below also checks
  // that the slash is not doubled.
  std::string root() const { return fake.url(std::string("/") + settings::GEMINI_API_HOST + "/v1beta/"); }
  std::string root_path() const { return std::string("/") + settings::GEMINI_API_HOST + "/v1beta"; }
};

TEST_F(GeminiOverLoopback, CallLlmSpeaksTheNativeProtocol) {
  // The scripted answer carries a <think> block and separate reasoning, and neither may show up in
  // the content. No finish reason is scripted for it, yet "stop" is expected. The time to first
  // token stays unset because nothing was streamed.
  CallResult r = call_llm("be brief", "question", {.max_tokens = 300, .reasoning_effort = "high", .url = root(),
                                                    .key = "g-key", .model = "models/gemini-2.5-pro"});
  EXPECT_EQ(r.content, "Native answer");
  EXPECT_EQ(r.meta.finish_reason, "stop");
  EXPECT_EQ(r.meta.prompt_tokens, 11);
  EXPECT_EQ(r.meta.completion_tokens, 22);
  EXPECT_FALSE(r.meta.ttft);

  const json req = fake.requests()[0];
  EXPECT_EQ(req["path"], root_path() + "/models/gemini-2.5-pro:generateContent");
  // The key travels in Gemini's own header, so a bearer Authorization header must not be sent as
  // well.
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "g-key");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_FALSE(req["headers"].contains("authorization"));
  // The whole body is compared, so an extra field would fail the test. The "high" reasoning effort
  // leaves no trace in it, and the temperature of 0.2 appears although the call above did not set
  // one.
  EXPECT_EQ(req["body"], json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "question"}]}],
      "systemInstruction": {"parts": [{"text": "be brief"}]},
      "generationConfig": {"maxOutputTokens": 300, "temperature": 0.2}})"));

  // With no key and no model given, the key header is still sent, but empty, and the default model
  // goes into the path. The empty system prompt drops systemInstruction.
  r = call_llm("", "cut", {.url = root()});
  EXPECT_EQ(r.content, "partial");
  EXPECT_EQ(r.meta.finish_reason, "length");
  const json req2 = fake.requests()[1];
  EXPECT_EQ(req2["path"], root_path() + "/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(req2["headers"]["x-goog-api-key"], "");
  EXPECT_FALSE(req2["body"].contains("systemInstruction"));
}

TEST_F(GeminiOverLoopback, BuildRoleOnTheCloudUsesTheNativeRoot) {
  // The call below passes no options, so the address, key and model can come only from these
  // settings. The name gemini-x differs from the default model, which makes a fallback to the
  // default visible in the path.
  env.change({{"KB_BUILD_BACKEND", "cloud"}, {"KB_CLOUD_API_BASE_URL", root()}, {"KB_CLOUD_API_KEY", "g-key"},
              {"KB_CLOUD_API_MODEL", "gemini-x"}});
  EXPECT_EQ(call_llm("s", "u").content, "Native answer");
  EXPECT_EQ(fake.requests()[0]["path"], root_path() + "/models/gemini-x:generateContent");
}

TEST_F(GeminiOverLoopback, StreamPassesPiecesAndCountsThem) {
  const json messages = json::parse(R"([{"role": "system", "content": "one"}, {"role": "system", "content": "two"},
      {"role": "user", "content": "q"}, {"role": "assistant", "content": "a"}, {"role": "user", "content": "q2"}])");
  std::string joined;
  int pieces = 0;
  json stats = json::object();
  const bool done = stream_llm(
      messages,
      [&](std::string_view p) {
        joined += p;
        ++pieces;
        return true;
      },
      {.max_tokens = 77, .reasoning_effort = "low", .url = root(), .key = "g", .thinking = true,
       .sampling = {{"top_k", 3}}},
      &stats);
  EXPECT_TRUE(done);
  EXPECT_EQ(joined, "<think>x</think>Native answer");  // streamed pieces are not stripped
  EXPECT_EQ(pieces, 4);                                 // the thought pieces pass nothing on
  // The count follows the pieces handed to the callback, 4 here, and not the 22 completion tokens
  // the fake is scripted to report.
  EXPECT_EQ(stats["out_tokens"], 4);
  EXPECT_GT(stats["think_tokens"].get<int>(), 0);
  EXPECT_FALSE(stats["out_ttft"].is_null());

  const json req = fake.requests()[0];
  EXPECT_EQ(req["path"], root_path() + "/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  // top_k, the thinking flag and the "low" effort are not passed on. Unlike call_llm above, the
  // stream adds no temperature of its own, so maxOutputTokens stands alone.
  EXPECT_EQ(req["body"], json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "q"}]},
      {"role": "model", "parts": [{"text": "a"}]}, {"role": "user", "parts": [{"text": "q2"}]}],
      "systemInstruction": {"parts": [{"text": "one\n\ntwo"}]},
      "generationConfig": {"maxOutputTokens": 77}})"));

  pieces = 0;
  // The callback would count a piece and let the stream go on, so a count of 0 means it was never
  // called, not even with an empty piece.
  stream_llm(json::array({{{"role", "user"}, {"content", "thoughts only"}}}),
             [&](std::string_view) { return ++pieces > 0; }, {.url = root()});
  EXPECT_EQ(pieces, 0);
}

TEST_F(GeminiOverLoopback, TokenCountsAreWholeNumbersInRange) {
  // This test talks to a second server with its own rules; the fixture's fake is not used. The
  // marker is sent as the user text and also labels a failure. Both counts are expected to read as
  // the same value.
  FakeLlm counting(kb::test::token_count_rules(), "127.0.0.2");
  const std::string r = counting.url(std::string("/") + settings::GEMINI_API_HOST + "/v1beta");
  for (const auto& c : kb::test::token_count_cases()) {
    const CallResult answer = call_llm("s", c.marker, {.url = r});
    EXPECT_EQ(answer.content, "ok") << c.marker;
    EXPECT_EQ(answer.meta.prompt_tokens, c.read) << c.marker;
    EXPECT_EQ(answer.meta.completion_tokens, c.read) << c.marker;
  }
}

TEST_F(GeminiOverLoopback, ErrorsReachTheCaller) {
  FakeLlm failing(json{{"rules", json::array({{{"replies", {{{"status", 403}, {"body", "denied"}}}}},
                                          })}},
                  "127.0.0.2");
  const std::string r = failing.url(std::string("/") + settings::GEMINI_API_HOST + "/v1beta");
  try {
    call_llm("s", "u", {.url = r});
    // FAIL makes the test fail when the call returns normally; without it a missing exception
    // would pass unnoticed.
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.http_status(), 403);
    EXPECT_EQ(e.body_excerpt(), "denied");
  }
  // Streaming must report the refusal by an exception too, and not by returning false.
  EXPECT_THROW(stream_llm(json::array(), [](std::string_view) { return true; }, {.url = r}), LlmError);

  // Here the failure arrives as an event inside the stream and not as an HTTP status. It counts as
  // a bad answer, and the event's text becomes the exception's message unchanged.
  FakeLlm error_only(json{{"rules", json::array({{{"replies", {{{"mode", "error_event"}, {"error", "quota exhausted"}}}}}})}},
                     "127.0.0.2");
  try {
    stream_llm(json::array({{{"role", "user"}, {"content", "q"}}}), [](std::string_view) { return true; },
               {.url = error_only.url(std::string("/") + settings::GEMINI_API_HOST + "/v1beta")});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kBadAnswer);
    EXPECT_STREQ(e.what(), "quota exhausted");
  }

  // A body that is not JSON must surface as LlmError, so that callers need not catch the JSON
  // library's own exceptions.
  FakeLlm not_json(json{{"rules", json::array({{{"replies", {{{"body", "<html>oops</html>"}}}}}})}}, "127.0.0.2");
  try {
    call_llm("s", "u", {.url = not_json.url(std::string("/") + settings::GEMINI_API_HOST + "/v1beta")});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kBadAnswer);
  }
}
