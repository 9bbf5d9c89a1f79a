// call_llm, stream_llm and call_llm_with_tools against fake-llm over loopback sockets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_llm_process.h"
#include "llm/client.h"
#include "llm_test_env.h"
#include "token_counts.h"
#include "settings/config.h"

using namespace kb;
using namespace kb::llm;
using kb::test::FakeLlm;
using kb::test::LlmEnv;

namespace {

// Wraps the replies in one rule for the given path. Successive requests take successive replies,
// and the last one repeats, so a single reply can serve several calls in a test.
json one_rule(const json& replies, const std::string& path = "/v1/chat/completions") {
  return {{"rules", json::array({{{"path", path}, {"replies", replies}}})}};
}

// Returns the keys in the order the object holds them. The tests compare them with the order in
// which the client writes the fields, so a json type that sorts its keys would break them.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Everything one stream_llm call hands back, collected so that a test can check it after the call.
struct Streamed {
  std::vector<std::string> pieces;
  json stats = json::object();
  // The return value of stream_llm: true when the stream was read to its end, false when the
  // callback stopped it.
  bool completed = false;
};

// Runs stream_llm with a callback that never stops it. When the call throws, the collected pieces
// are lost with the local result, so tests that look at a partial answer call stream_llm directly.
Streamed stream(const json& messages, StreamOptions opts) {
  Streamed s;
  s.completed = stream_llm(
      messages,
      [&](std::string_view p) {
        // The piece is copied into a string, since the view need not outlive the callback.
        s.pieces.emplace_back(p);
        return true;
      },
      opts, &s.stats);
  return s;
}

const json kMessages = json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "question"}}});

}  // namespace

// Follows one call both ways: how the streamed reply becomes a CallResult, and which request body
// and headers were sent for it.
TEST(CallLlm, StreamedAnswerWithReasoningUsageAndBody) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"content", "  The <think>hidden</think>answer text "},
                                      {"reasoning", "first I think"},
                                      {"finish_reason", "stop"},
                                      {"usage", {{"prompt_tokens", 33}, {"completion_tokens", 7}}}}})));
  CallResult r = call_llm("the system", "the user", {.max_tokens = 256, .reasoning_effort = "low", .url = fake.chat_url(),
                                                      .model = "m-7"});
  // The think block is cut out of the text and the ends are trimmed, while blanks inside stay as
  // they are.
  EXPECT_EQ(r.content, "The answer text");
  EXPECT_EQ(r.reasoning, "first I think");
  EXPECT_EQ(r.meta.finish_reason, "stop");
  EXPECT_EQ(r.meta.prompt_tokens, 33);
  EXPECT_EQ(r.meta.completion_tokens, 7);
  // The time to the first token is optional, so it is asserted before it is dereferenced. It
  // cannot exceed the total time.
  ASSERT_TRUE(r.meta.ttft);
  EXPECT_LE(*r.meta.ttft, r.meta.elapsed);

  const json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& body = reqs[0]["body"];
  // The exact key list also proves that nothing else is sent, such as a null for an option left
  // unset.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"messages", "max_tokens", "temperature", "stream", "stream_options",
                                                      "reasoning_effort", "model", "chat_template_kwargs"}));
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"the system"},{"role":"user","content":"the user"}])"));
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage": true})"));
  // A local server's template reads only chat_template_kwargs: the effort goes in there too.
  EXPECT_EQ(body["chat_template_kwargs"], json::parse(R"({"enable_thinking": false, "reasoning_effort": "low"})"));
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // No key was given, so there must be no Authorization header at all, not one with an empty
  // token.
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
}

// Without a url in the options the call goes to the configured build server. The fake has to exist
// first, because its address becomes part of the environment.
TEST(CallLlm, DefaultsGoToTheBuildTarget) {
  FakeLlm fake(one_rule(json::array({{{"content", "ok"}}})));
  LlmEnv env({{"KB_LLM_SERVER_URL", fake.url("/")}});
  CallResult r = call_llm("s", "u");
  EXPECT_EQ(r.content, "ok");
  const json body = fake.requests()[0]["body"];
  EXPECT_EQ(body["max_tokens"], 1024);
  // Options left unset are absent from the body, which leaves the choice of model to the server.
  EXPECT_FALSE(body.contains("model"));
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

// Switching the build backend to cloud changes the address, the key and the model together, with
// no options in the call itself.
TEST(CallLlm, CloudBuildTargetSendsBearerKeyAndModel) {
  FakeLlm fake(one_rule(json::array({{{"content", "from cloud"}}})));
  LlmEnv env({{"KB_BUILD_BACKEND", "cloud"},
              {"KB_CLOUD_API_BASE_URL", fake.url("/v1")},
              {"KB_CLOUD_API_KEY", "sk-secret"},
              {"KB_CLOUD_API_MODEL", "gpt-x"}});
  EXPECT_EQ(call_llm("s", "u").content, "from cloud");
  const json req = fake.requests()[0];
  EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-secret");
  EXPECT_EQ(req["body"]["model"], "gpt-x");
}

// An answer cut by the token limit is still returned, and the caller learns of the cut from
// finish_reason alone.
TEST(CallLlm, FinishReasonLengthAndReasoningOnlyAnswers) {
  LlmEnv env;
  // The fake picks the rule by a word contained in the request, so one server can serve three
  // different situations.
  FakeLlm fake(json{{"rules", json::array({
                              {{"contains", {"cut"}}, {"replies", {{{"content", "partial"}, {"finish_reason", "length"}}}}},
                              {{"contains", {"thinker"}}, {"replies", {{{"content", ""}, {"reasoning", "  only reasoning "}}}}},
                              {{"contains", {"tagged"}}, {"replies", {{{"content", "<think>all hidden</think>"}}}}},
                          })}});
  CallResult r = call_llm("s", "cut", {.url = fake.chat_url()});
  EXPECT_EQ(r.content, "partial");
  EXPECT_EQ(r.meta.finish_reason, "length");

  r = call_llm("s", "thinker", {.url = fake.chat_url()});
  // With empty content the trimmed reasoning becomes the answer, because some models put
  // everything there.
  EXPECT_EQ(r.content, "only reasoning");

  // Content that strips to nothing, and no reasoning: an empty answer, not an error.
  r = call_llm("s", "tagged", {.url = fake.chat_url()});
  EXPECT_EQ(r.content, "");
}

// A server may ignore the request to stream and send one whole JSON document; the call has to read
// that as well.
TEST(CallLlm, WholeJsonAnswerFallback) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"content", "<think>x</think> whole answer "},
                                      {"mode", "json"},
                                      {"finish_reason", "length"},
                                      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 9}}}},
                                     {{"content", ""}, {"reasoning", "reasoned"}, {"mode", "json"}}})));
  CallResult r = call_llm("s", "u", {.url = fake.chat_url()});
  EXPECT_EQ(r.content, "whole answer");
  EXPECT_EQ(r.meta.finish_reason, "length");
  EXPECT_EQ(r.meta.completion_tokens, 9);
  EXPECT_EQ(r.meta.prompt_tokens, 5);
  ASSERT_TRUE(r.meta.ttft);
  // A whole answer has no first piece that comes earlier, so the time to the first token is the
  // full elapsed time.
  EXPECT_EQ(*r.meta.ttft, r.meta.elapsed);

  // The second call gets the second reply, which shows that falling back to the reasoning works
  // for whole answers too.
  r = call_llm("s", "u", {.url = fake.chat_url()});
  EXPECT_EQ(r.content, "reasoned");
}

// The marker in the user text selects the rule for a case, and c.read is the count the client must
// report for it. A strange count must not spoil the answer, so the content is checked each time.
TEST(CallLlm, TokenCountsAreWholeNumbersInRange) {
  LlmEnv env;
  FakeLlm fake(kb::test::token_count_rules());
  for (const auto& c : kb::test::token_count_cases()) {
    const CallResult r = call_llm("s", c.marker, {.url = fake.chat_url()});
    EXPECT_EQ(r.content, "ok") << c.marker;
    EXPECT_EQ(r.meta.prompt_tokens, c.read) << c.marker;
    EXPECT_EQ(r.meta.completion_tokens, c.read) << c.marker;
  }
}

// An error event does not always mean failure: where answer text can be saved it is returned, and
// only a stream that yields nothing else throws.
TEST(CallLlm, ErrorEventSalvageAndErrorOnlyStream) {
  LlmEnv env;
  FakeLlm fake(json{{"rules", json::array({
                              {{"contains", {"salvage"}}, {"replies", {{{"content", "Saved answer"}, {"reasoning", "r"},
                                                                        {"mode", "error_event"}}}}},
                              {{"contains", {"broken"}}, {"replies", {{{"content", ""}, {"mode", "error_event"},
                                                                       {"error", "Failed to parse input"}}}}},
                          })}});
  CallResult r = call_llm("s", "salvage", {.url = fake.chat_url()});
  EXPECT_EQ(r.content, "Saved answer");
  // The saved answer counts as finished, so callers do not treat it as cut.
  EXPECT_EQ(r.meta.finish_reason, "stop");

  Streamed s = stream(json::array({{{"role", "user"}, {"content", "salvage"}}}), {.url = fake.chat_url()});
  EXPECT_EQ(s.pieces, std::vector<std::string>{"Saved answer"});
  // The saved text is handed over as one piece and counted as one token.
  EXPECT_EQ(s.stats["out_tokens"], 1);

  // Nothing but an error event: a failure carrying its message, never an empty success.
  for (int streamed = 0; streamed < 2; ++streamed) {
    // The first round uses call_llm, the second stream_llm; both must fail in the same way.
    try {
      if (streamed) {
        stream(json::array({{{"role", "user"}, {"content", "broken"}}}), {.url = fake.chat_url()});
      } else {
        call_llm("s", "broken", {.url = fake.chat_url()});
      }
      // ADD_FAILURE records the failure and goes on, so the second round runs even if the first
      // goes wrong.
      ADD_FAILURE() << "no error, streamed=" << streamed;
    } catch (const LlmError& e) {
      EXPECT_EQ(e.kind(), LlmError::Kind::kBadAnswer);
      // The message is the server's own text without a prefix, as the HTTP status was fine.
      EXPECT_STREQ(e.what(), "Failed to parse input");
    }
  }
}

// A reader of an event stream has to pass over what it does not understand and still find the text
// around it.
TEST(CallLlm, StreamLinesThatAreNotEventsAreSkipped) {
  LlmEnv env;
  // The body mixes data that is no JSON, a comment, an event field, empty and missing choices, a
  // data field without the blank after its colon, and CRLF line ends. The last event comes after
  // [DONE] and must not be read.
  const std::string body =
      "data: not json\n\n"
      ": a comment line\n"
      "event: message\n"
      "data: {\"choices\": []}\n\n"
      "data: {\"object\": \"no choices\"}\n\n"
      "data:{\"choices\": [{\"delta\": {\"reasoning\": \"alias\"}}]}\r\n\r\n"
      "data: {\"choices\": [{\"delta\": {\"content\": \"A\"}}]}\n\n"
      "data: {\"choices\": [{\"delta\": {\"content\": \"\\u00e9\\u4e2d\"}, \"finish_reason\": \"stop\"}]}\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\": [{\"delta\": {\"content\": \"after the end\"}}]}\n\n";
  FakeLlm fake(json{{"rules", json::array({
                                  {{"contains", {"events"}}, {"replies", {{{"body", body}}}}},
                                  {{"contains", {"bad error"}}, {"replies", {{{"body", "data: {\"error\": \"boom\"}\n\n"}}}}},
                                  {{"contains", {"empty error"}},
                                   {"replies", {{{"body", "data: {\"error\": \"\", \"choices\": [{\"delta\": {\"content\": \"x\"}}]}\n\n"
                                                          "data: {\"error\": null, \"choices\": [{\"delta\": {\"content\": \"y\"}}]}\n\n"
                                                          "data: {\"error\": {}, \"choices\": [{\"delta\": {\"content\": \"z\"}}]}\n\n"}}}}},
                              })}});
  CallResult r = call_llm("s", "events", {.url = fake.chat_url()});
  // The escapes in the second piece are decoded to é and 中. "after the end" is missing from the
  // result, so reading stopped at [DONE].
  EXPECT_EQ(r.content, "A\u00e9\u4e2d");
  EXPECT_EQ(r.meta.finish_reason, "stop");
  EXPECT_EQ(r.reasoning, "");  // call_llm reads reasoning_content only

  Streamed s = stream(json::array({{{"role", "user"}, {"content", "events"}}}), {.url = fake.chat_url()});
  EXPECT_EQ(s.pieces, (std::vector<std::string>{"A", "\u00e9\u4e2d"}));
  EXPECT_EQ(s.stats["think_tokens"], 1);  // stream_llm also takes "reasoning"

  // An error that is not an object fails the call.
  EXPECT_THROW(call_llm("s", "bad error", {.url = fake.chat_url()}), LlmError);
  EXPECT_THROW(stream(json::array({{{"role", "user"}, {"content", "bad error"}}}), {.url = fake.chat_url()}), LlmError);

  // An empty error (text, null or object) makes no error event: its choices count.
  EXPECT_EQ(call_llm("s", "empty error", {.url = fake.chat_url()}).content, "xyz");
  s = stream(json::array({{{"role", "user"}, {"content", "empty error"}}}), {.url = fake.chat_url()});
  EXPECT_EQ(s.pieces, (std::vector<std::string>{"x", "y", "z"}));
}

// Text that was cut off by an error must not pass for a full answer. What decides is whether a
// finish reason follows the error event.
TEST(CallLlm, ErrorEventAfterPiecesFailsWithTheServersMessage) {
  LlmEnv env;
  // As the real server ends a stream whose shared context filled while it generated: the
  // pieces so far, one error event, no finish reason, no [DONE].
  FakeLlm fake(json{{"rules", json::array({
                              {{"contains", {"cut"}}, {"replies", {{{"content", "abcdefgh"}, {"pieces", 4},
                                                                    {"mode", "error_mid_stream"}}}}},
                              // An error event that a finish reason follows did not cut the answer.
                              {{"contains", {"recovered"}},
                               {"replies", {{{"body", "data: {\"choices\": [{\"delta\": {\"content\": \"ab\"}}]}\n\n"
                                                      "data: {\"error\": {\"message\": \"transient\"}}\n\n"
                                                      "data: {\"choices\": [{\"delta\": {\"content\": \"cd\"}, "
                                                      "\"finish_reason\": \"stop\"}]}\n\ndata: [DONE]\n\n"}}}}},
                          })}});
  try {
    call_llm("s", "cut", {.url = fake.chat_url()});
    ADD_FAILURE() << "a cut answer reported as success";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kBadAnswer);
    EXPECT_STREQ(e.what(), "Context size has been exceeded.");
    // server_message() holds the server's words alone; here they equal what(), as there is no HTTP
    // status text to put in front.
    EXPECT_EQ(e.server_message(), "Context size has been exceeded.");
  }
  // The callback writes to a vector outside the call, so the pieces can still be checked after the
  // exception.
  std::vector<std::string> got;
  json stats = json::object();
  try {
    stream_llm(json::array({{{"role", "user"}, {"content", "cut"}}}),
               [&](std::string_view p) {
                 got.emplace_back(p);
                 return true;
               },
               {.url = fake.chat_url()}, &stats);
    ADD_FAILURE() << "a cut stream reported as read to its end";
  } catch (const LlmError& e) {
    EXPECT_STREQ(e.what(), "Context size has been exceeded.");
  }
  // Eight letters in four pieces make ab, cd, ef and gh. The error event came after the second, so
  // the caller has already seen two pieces by the time the call throws.
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd"}));
  // The statistics are filled in even though the call ends in an exception.
  EXPECT_EQ(stats["out_tokens"], 2);

  // Here a piece with finish reason "stop" comes after the error, so the answer is complete: ab
  // and cd join to abcd.
  EXPECT_EQ(call_llm("s", "recovered", {.url = fake.chat_url()}).content, "abcd");
  EXPECT_EQ(stream(json::array({{{"role", "user"}, {"content", "recovered"}}}), {.url = fake.chat_url()}).pieces,
            (std::vector<std::string>{"ab", "cd"}));
}

// A prompt that is too long is refused before anything is generated. Callers need to tell this
// from other 400 errors, since a shorter prompt may succeed.
TEST(CallLlm, ContextOverflowRefusalIsTold) {
  LlmEnv env;
  // A slot of 64 tokens: a long prompt gets the server's 400 with its reason.
  FakeLlm fake(json{{"context", {{"n_ctx", 64}}}, {"rules", json::array({{{"replies", {{{"content", "ok"}}}}}})}});
  EXPECT_EQ(call_llm("s", "short", {.url = fake.chat_url()}).content, "ok");
  try {
    call_llm("s", std::string(1200, 'x'), {.url = fake.chat_url()});
    ADD_FAILURE() << "no refusal";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ(e.error_type(), "exceed_context_size_error");
    // The status alone would not be enough to decide this; the error type in the body names the
    // cause.
    EXPECT_TRUE(e.context_exceeded());
    // The text combines the status line with the server's message in brackets, so the two token
    // counts, 411 needed and 64 available, reach the user.
    EXPECT_STREQ(e.what(),
                 "HTTP Error 400: Bad Request (request (411 tokens) exceeds the available context size (64 tokens), "
                 "try increasing it)");
  }
}

TEST(CallLlm, EventLinesEndedByCarriageReturnsAlone) {
  LlmEnv env;
  // The event stream format allows CR, LF and CRLF as line ends. Here two bare carriage returns
  // close each event, so a reader that waits for a line feed would see no event at all.
  const std::string body =
      "data: {\"choices\": [{\"delta\": {\"content\": \"one \"}}]}\r\r"
      "data: {\"choices\": [{\"delta\": {\"content\": \"two\"}, \"finish_reason\": \"stop\"}]}\r\r"
      "data: [DONE]\r\r";
  FakeLlm fake(one_rule(json::array({{{"body", body}}})));
  CallResult r = call_llm("s", "u", {.url = fake.chat_url()});
  EXPECT_EQ(r.content, "one two");
  EXPECT_EQ(r.meta.finish_reason, "stop");
  Streamed s = stream(kMessages, {.url = fake.chat_url()});
  // The blank at the end of "one " has to survive in the piece, or the joined text would read
  // "onetwo".
  EXPECT_EQ(s.pieces, (std::vector<std::string>{"one ", "two"}));
}

// A refused request keeps its parts apart for code that decides on them, and joins them in what()
// for people.
TEST(CallLlm, HttpErrorCarriesStatusReasonAndBody) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"status", 429}, {"body", {{"error", {{"message", "slow down please"}}}}}}})));
  try {
    call_llm("s", "u", {.url = fake.chat_url()});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kHttpStatus);
    EXPECT_EQ(e.http_status(), 429);
    EXPECT_EQ(e.reason(), "Too Many Requests");
    // The excerpt is raw body text, so the test looks for the message inside it instead of
    // comparing the whole.
    EXPECT_NE(e.body_excerpt().find("slow down please"), std::string::npos);
    // The server's own words are in the text every screen and log line shows.
    EXPECT_STREQ(e.what(), "HTTP Error 429: Too Many Requests (slow down please)");
    EXPECT_EQ(e.server_message(), "slow down please");
    EXPECT_FALSE(e.context_exceeded());
  }
  // A request no rule matches fails loudly too.
  try {
    // No rule covers this path. The fake answers 500, so a test with a wrong path or marker ends
    // in an error and not in an empty answer.
    call_llm("s", "u", {.url = fake.url("/elsewhere")});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.http_status(), 500);
    EXPECT_EQ(e.body_excerpt(), R"({"error": "no rule"})");
  }
}

// Both cases count as connection errors: one address has no listener, the other is no address at
// all.
TEST(CallLlm, RefusedConnectionAndEmptyUrl) {
  LlmEnv env;
  // The port was free a moment ago and the test opens nothing on it, so connecting to it is
  // refused.
  const int port = kb::test::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  for (const std::string& target : {url, std::string("")}) {
    try {
      call_llm("s", "u", {.url = target});
      FAIL() << "no error for " << target;
    } catch (const LlmError& e) {
      EXPECT_EQ(e.kind(), LlmError::Kind::kConnection) << target;
    }
  }
}

// The connection ends in the middle of the answer, with no finish reason and no [DONE]. The text
// received so far must not be returned as if it were whole.
TEST(CallLlm, StreamThatBreaksOffFails) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"content", "a long answer that is cut"}, {"mode", "truncate"}}})));
  try {
    call_llm("s", "u", {.url = fake.chat_url()});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kConnection);
  }
  EXPECT_THROW(stream(kMessages, {.url = fake.chat_url()}), LlmError);
}

// Following the redirect would send the prompt and the bearer key to an address the user never
// set, so a 307 is reported like any other failed status.
TEST(CallLlm, RedirectIsNotFollowed) {
  LlmEnv env;
  FakeLlm target(one_rule(json::array({{{"content", "should not be reached"}}})));
  FakeLlm fake(one_rule(json::array({{{"status", 307}, {"body", ""}, {"headers", {{"Location", target.chat_url()}}}}})));
  try {
    call_llm("s", "u", {.url = fake.chat_url(), .key = "sk-1"});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kHttpStatus);
    EXPECT_EQ(e.http_status(), 307);
  }
  // Checking the second server directly is stronger than checking the error: it shows that not a
  // single request went there.
  EXPECT_TRUE(target.requests().empty());
}

// The time-out limits each wait for data and not the whole call, so a slow model may take as long
// as it keeps sending.
TEST(PerStepTimeout, SlowPiecesWithinTheTimeoutSucceed) {
  LlmEnv env;
  set_request_timeout(1.0);
  // Five pieces 0.4 s apart: the whole answer takes longer than the time-out, no single wait does.
  FakeLlm fake(one_rule(json::array({{{"content", "abcdefghij"}, {"pieces", 5}, {"delay_ms", 400}}})));
  EXPECT_EQ(call_llm("s", "u", {.url = fake.chat_url()}).content, "abcdefghij");
  // With five pieces there are four gaps between them, 4 x 0.4 s = 1.6 s, already past the limit
  // of 1.0 s.
  Streamed s = stream(kMessages, {.url = fake.chat_url()});
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.pieces.size(), 5u);
}

// Two kinds of silence must both end the call: a stream that stops after its first piece, and a
// server that takes 3 s to send its first bytes.
TEST(PerStepTimeout, StallAndSlowStartFail) {
  LlmEnv env;
  set_request_timeout(1.0);
  FakeLlm fake(json{{"rules", json::array({
                              {{"contains", {"stall"}}, {"replies", {{{"content", "abcd"}, {"mode", "stall"}}}}},
                              {{"contains", {"late"}}, {"replies", {{{"content", "abcd"}, {"head_delay_ms", 3000}}}}},
                          })}});
  for (const char* what : {"stall", "late"}) {
    try {
      call_llm("s", what, {.url = fake.chat_url()});
      ADD_FAILURE() << "no error for " << what;
    } catch (const LlmError& e) {
      EXPECT_EQ(e.kind(), LlmError::Kind::kTimeout) << what;
      // The limit is shown as a whole number, 1 and not 1.0.
      EXPECT_STREQ(e.what(), "timed out: no data for 1 seconds") << what;
    }
  }
  std::vector<std::string> got;
  json stats = json::object();
  EXPECT_THROW(stream_llm(json::array({{{"role", "user"}, {"content", "stall"}}}),
                          [&](std::string_view p) {
                            got.emplace_back(p);
                            return true;
                          },
                          {.url = fake.chat_url()}, &stats),
               LlmError);
  // Only the first letter arrived before the stall, and it was handed on at once instead of being
  // held back until the end.
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  // The statistics of what came before the failure are kept.
  EXPECT_EQ(stats["out_tokens"], 1);
  EXPECT_FALSE(stats["elapsed"].is_null());
}

// Streaming passes the text on as it comes and measures thinking and answer separately.
TEST(StreamLlm, PiecesInOrderWithStatistics) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"content", "Hello <think>kept</think> world"},
                                      {"reasoning", "abcdef"},
                                      {"pieces", 3},
                                      {"reasoning_pieces", 2},
                                      {"delay_ms", 20}}})));
  // The object already holds a key, to show that stream_llm adds its fields and does not replace
  // what the caller put there.
  json stats = {{"kept", true}};
  std::vector<std::string> pieces;
  const bool done = stream_llm(
      kMessages,
      [&](std::string_view p) {
        // Events that carry only reasoning must not lead to a call with an empty piece.
        EXPECT_FALSE(p.empty());
        pieces.emplace_back(p);
        return true;
      },
      {.url = fake.chat_url()}, &stats);
  EXPECT_TRUE(done);
  ASSERT_EQ(pieces.size(), 3u);
  // The think tags stay, unlike in call_llm, which cleans the finished text.
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], "Hello <think>kept</think> world");  // not stripped
  EXPECT_EQ(stats["kept"], true);
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"kept", "ttft", "think_ttft", "out_ttft", "think_tokens", "out_tokens",
                                                       "think_sec", "think_tps", "out_sec", "out_tps", "elapsed"}));
  // Each piece that arrives counts as one token: two of reasoning and three of answer.
  EXPECT_EQ(stats["think_tokens"], 2);
  EXPECT_EQ(stats["out_tokens"], 3);
  // The general time to the first token is that of whichever kind comes first, and here the
  // reasoning does.
  EXPECT_EQ(stats["ttft"], stats["think_ttft"]);
  EXPECT_LE(stats["think_ttft"].get<double>(), stats["out_ttft"].get<double>());
  EXPECT_LE(stats["out_ttft"].get<double>(), stats["elapsed"].get<double>());
  // The 20 ms between pieces give the answer a measurable duration, without which a speed could
  // not be worked out.
  EXPECT_GT(stats["out_tps"].get<double>(), 0);
}

// Unlike call_llm, stream_llm does not turn reasoning into an answer. The call completes and the
// caller gets no piece.
TEST(StreamLlm, ReasoningOnlyPassesNothingOn) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"content", ""}, {"reasoning", "thinking hard"}, {"reasoning_field", "reasoning"}}})));
  Streamed s = stream(kMessages, {.url = fake.chat_url()});
  EXPECT_TRUE(s.completed);
  EXPECT_TRUE(s.pieces.empty());
  EXPECT_GT(s.stats["think_tokens"].get<int>(), 0);
  EXPECT_EQ(s.stats["out_tokens"], 0);
  // The time to the first answer token is present but null, while out_sec is left out altogether,
  // so readers of these statistics must handle both.
  EXPECT_TRUE(s.stats["out_ttft"].is_null());
  EXPECT_FALSE(s.stats.contains("out_sec"));
  EXPECT_TRUE(s.stats.contains("think_sec"));
}

// A server that sends one whole document instead of a stream still serves a streaming caller: the
// trimmed text comes as a single piece.
TEST(StreamLlm, WholeJsonFallbackIsOnePiece) {
  LlmEnv env;
  const std::string text = "  a whole answer of thirty chars  ";
  FakeLlm fake(one_rule(json::array({{{"content", text}, {"mode", "json"}}})));
  Streamed s = stream(kMessages, {.url = fake.chat_url()});
  EXPECT_EQ(s.pieces, std::vector<std::string>{"a whole answer of thirty chars"});
  // With one piece there is nothing to count, so the tokens are estimated from the length: 30
  // characters give 10, one for every three.
  EXPECT_EQ(s.stats["out_tokens"], 10);
  EXPECT_FALSE(s.stats["out_ttft"].is_null());
}

// The body depends on where the server is. A local one gets template switches and the request for
// usage; a remote one gets only the common fields, as it may refuse unknown ones.
TEST(StreamLlm, RequestBody) {
  LlmEnv env;
  FakeLlm local(one_rule(json::array({{{"content", "x"}}})));
  FakeLlm remote(one_rule(json::array({{{"content", "x"}}})), "127.0.0.2");

  stream(kMessages, {.max_tokens = 99, .url = local.chat_url(), .thinking = false,
                     .sampling = {{"top_p", 0.8}, {"presence_penalty", 1.1}}});
  json body = local.requests()[0]["body"];
  // The sampling options go into the top level of the body, in the order they were given.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"messages", "max_tokens", "temperature", "stream", "top_p",
                                                      "presence_penalty", "stream_options", "chat_template_kwargs"}));
  EXPECT_EQ(body["messages"], kMessages);
  // A local server is asked for its count of the prompt, which the caller can take.
  EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage": true})"));
  EXPECT_EQ(body["max_tokens"], 99);
  // The default is 0.3 here, while call_llm uses 0.2.
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["chat_template_kwargs"], json::parse(R"({"enable_thinking": false})"));

  // The effort reaches a local template without a thinking switch as well.
  stream(kMessages, {.reasoning_effort = "medium", .url = local.chat_url()});
  body = local.requests()[1]["body"];
  EXPECT_EQ(body["reasoning_effort"], "medium");
  EXPECT_EQ(body["chat_template_kwargs"], json::parse(R"({"reasoning_effort": "medium"})"));

  stream(kMessages, {.reasoning_effort = "high", .temperature = 0.7, .url = remote.chat_url(), .key = "k",
                     .model = "m", .thinking = true});
  body = remote.requests()[0]["body"];
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["model"], "m");
  // thinking was set to true for this call, yet the switch is not sent, because it belongs to the
  // templates of local servers.
  EXPECT_FALSE(body.contains("chat_template_kwargs"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(remote.requests()[0]["headers"]["authorization"], "Bearer k");
}

// The count is returned through a pointer in the options, and stream_llm writes to it only when
// the server has told one.
TEST(StreamLlm, ThePromptCountOfTheServerReachesTheCaller) {
  LlmEnv env;
  // Usage first; without it the last timings (processed and cached tokens) count.
  FakeLlm with_usage(one_rule(json::array({{{"content", "x"}, {"usage", {{"prompt_tokens", 345}, {"completion_tokens", 1}}}}})));
  int64_t counted = 0;
  stream(kMessages, {.url = with_usage.chat_url(), .prompt_tokens = &counted});
  EXPECT_EQ(counted, 345);
  FakeLlm none(one_rule(json::array({{{"content", "x"}, {"usage", nullptr}}})));
  // The value -1 is no possible count, so an unwanted write of 0 would show.
  counted = -1;
  stream(kMessages, {.url = none.chat_url(), .prompt_tokens = &counted});
  EXPECT_EQ(counted, -1);  // nothing told, nothing changed
}

// Returning false from the callback ends the call early. That is a choice of the caller and not an
// error, so nothing is thrown.
TEST(StreamLlm, CallerThatStopsEndsTheTransfer) {
  LlmEnv env;
  // A stall would hold the call for the whole time-out if stopping did not end the transfer.
  set_request_timeout(60.0);
  FakeLlm fake(one_rule(json::array({{{"content", "abcd"}, {"mode", "stall"}}})));
  json stats = json::object();
  int calls = 0;
  // calls is raised to 1 before the comparison, and 1 < 1 is false, so the very first piece
  // already stops the stream.
  const bool done = stream_llm(kMessages, [&](std::string_view) { return ++calls < 1; }, {.url = fake.chat_url()}, &stats);
  EXPECT_FALSE(done);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stats["out_tokens"], 1);  // what came before the caller stopped
}

// Providers are recognised by their domain within the url. Putting that domain in the path of a
// loopback address triggers the same handling while the request goes to the fake.
TEST(ProviderQuirks, CloudEndpointsOverLoopback) {
  LlmEnv env;
  FakeLlm fake(json{{"rules", json::array({{{"replies", {{{"content", "ok"}}}}}})}}, "127.0.0.2");
  const std::string gemini_compat = fake.url(std::string("/") + settings::GEMINI_API_HOST + "/v1beta/openai/");
  const std::string anthropic = fake.url(std::string("/") + ANTHROPIC_API_DOMAIN + "/v1");

  // The model name comes in the form of the native interface, with a prefix and a method suffix;
  // both have to go for the compatible endpoint.
  call_llm("s", "u", {.reasoning_effort = "low", .url = chat_completions_url(gemini_compat),
                      .model = "models/gemini-2.5-flash:generateContent"});
  // This provider gets a temperature of at most 1.0, so 1.5 is lowered, and top_k and min_p are
  // dropped from the body.
  stream(kMessages, {.temperature = 1.5, .url = chat_completions_url(anthropic), .sampling = {{"top_k", 20}, {"min_p", 0.1}}});
  // The control case: the same address without a provider's domain keeps the temperature of 1.5
  // and top_k as given.
  stream(kMessages, {.temperature = 1.5, .url = fake.chat_url(), .sampling = {{"top_k", 20}}});

  const json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The base url ends in a slash, and the joined path must not contain a double one.
  EXPECT_EQ(reqs[0]["path"], std::string("/") + settings::GEMINI_API_HOST + "/v1beta/openai/chat/completions");
  EXPECT_EQ(reqs[0]["body"]["model"], "gemini-2.5-flash");
  for (const char* k : {"reasoning_effort", "stream_options", "chat_template_kwargs"}) {
    EXPECT_FALSE(reqs[0]["body"].contains(k)) << k;
  }
  EXPECT_EQ(reqs[1]["body"]["temperature"], 1.0);
  EXPECT_FALSE(reqs[1]["body"].contains("top_k"));
  EXPECT_FALSE(reqs[1]["body"].contains("min_p"));
  EXPECT_EQ(reqs[2]["body"]["temperature"], 1.5);
  EXPECT_EQ(reqs[2]["body"]["top_k"], 20);
}

// Tool calls are fetched as one whole answer and not as a stream, so the body has stream set to
// false and no stream_options.
TEST(CallLlmWithTools, ToolCallsAndBody) {
  LlmEnv env;
  FakeLlm fake(one_rule(json::array({{{"content", "<think>pick</think>Calling tools"},
                                      {"finish_reason", "tool_calls"},
                                      {"tool_calls", json::array({{{"name", "search"}, {"arguments", {{"q", "x"}}}},
                                                                  {{"name", "broken"}, {"arguments", "{not json"}}})}}})));
  const json tools = json::parse(R"([{"type":"function","function":{"name":"search","parameters":{}}}])");
  ToolsResult r = call_llm_with_tools("s", "u", tools, {.max_tokens = 50, .url = fake.chat_url(), .model = "m"});
  EXPECT_EQ(r.content, "Calling tools");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].name, "search");
  EXPECT_EQ(r.tool_calls[0].arguments, json::parse(R"({"q":"x"})"));
  EXPECT_EQ(r.tool_calls[1].name, "broken");
  // Arguments that do not parse become an empty object. The call itself stays in the list, so the
  // caller still sees which tool the model wanted.
  EXPECT_EQ(r.tool_calls[1].arguments, json::object());
  EXPECT_EQ(r.meta.finish_reason, "tool_calls");
  // The reply sets no usage, so 12 is the count the fake reports by itself.
  EXPECT_EQ(r.meta.prompt_tokens, 12);
  // Without streaming there is no first token to time, and the field is left out.
  EXPECT_FALSE(r.meta.to_json(false).contains("ttft"));

  const json body = fake.requests()[0]["body"];
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"messages", "max_tokens", "temperature", "tools", "stream", "model"}));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tools"], tools);
}

// The url lacks the /openai/ part of the compatible endpoint, which marks the native interface.
// Tool calls are not supported there, and the message tells the user what to use instead.
TEST(CallLlmWithTools, NativeGeminiIsRefused) {
  LlmEnv env;
  const std::string root = std::string("https://") + settings::GEMINI_API_HOST + "/v1beta";
  try {
    call_llm_with_tools("s", "u", json::array(), {.url = root, .key = "k"});
    FAIL() << "no error";
  } catch (const LlmError& e) {
    EXPECT_EQ(e.kind(), LlmError::Kind::kUnsupported);
    EXPECT_STREQ(e.what(), "原生 Gemini 端點尚不支援工具呼叫(function calling);此功能請改用 OpenAI 相容端點或本地模型。");
  }
}

// Eight calls at once must not mix up their answers, and one very large prompt must arrive uncut
// beside the small ones.
TEST(CallLlm, ParallelCallsAndLargePromptsStaySeparate) {
  LlmEnv env;
  json rules = json::array();
  for (int i = 0; i < 8; ++i) {
    // Each rule answers one caller only, so a mixed-up reply shows as a wrong number in the text.
    rules.push_back({{"contains", {"caller " + std::to_string(i) + "."}},
                     {"replies", {{{"content", "answer " + std::to_string(i)}, {"delay_ms", 10}}}}});
  }
  FakeLlm fake(json{{"rules", rules}});
  const std::string filler(2 * 1024 * 1024, 'x');  // a prompt of 2 MiB goes out whole
  // The vector has its full size before the threads start and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      try {
        got[i] = call_llm("s", "caller " + std::to_string(i) + ". " + (i == 0 ? filler : ""), {.url = fake.chat_url()}).content;
      } catch (const std::exception& e) {
        // An exception that leaves a thread function would end the whole process, so its text is
        // stored and shows up in the comparison below.
        got[i] = e.what();
      }
    });
  }
  // All threads are joined before the results are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "answer " + std::to_string(i));
  bool saw_large = false;
  for (const auto& r : fake.requests()) {
    const std::string user = r["body"]["messages"][1]["content"];
    // "caller 0. " is 10 characters long, so the user text must be 2,097,152 + 10 characters. The
    // requests arrive in no fixed order, hence the search by prefix.
    if (user.rfind("caller 0. ", 0) == 0) saw_large = user.size() == filler.size() + 10;
  }
  EXPECT_TRUE(saw_large);
}
