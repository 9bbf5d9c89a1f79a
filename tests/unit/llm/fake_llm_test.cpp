// The stand-in itself: every later test scripts it, so its interface is checked here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/process.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "support.h"

using namespace kb;
using kb::test::FakeLlm;

namespace {

// The reply is returned whatever its status, so callers can examine refusals as well.
kb::test::HttpReply post_json(const FakeLlm& f, const std::string& path, const json& body) {
  return kb::test::http_post(f.port(), path, core::dump_compact(body));
}

// json::array keeps the single message in a list, whatever the library would make of the nested
// braces.
json chat(const std::string& text, bool stream = false) {
  return {{"stream", stream}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
}

// Fits only a whole, successful OpenAI-style answer. An error body has no choices, so the
// conversion of the resulting null to a string throws and the test fails; an event stream already
// fails to parse.
std::string content_of(const kb::test::HttpReply& r) {
  return json::parse(r.body)["choices"][0]["message"]["content"];
}

}  // namespace

// The first rule that fits wins, and "contains" needs all its words. A rule's path may be shorter
// than the request's, as "/v1/chat" is here. Each rule keeps its own place in its replies.
TEST(FakeLlmProgram, RulesInOrderLastReplyRepeatsUnmatchedFails) {
  FakeLlm fake(json{{"rules", json::array({
                                  {{"path", "/v1/chat"}, {"contains", {"alpha", "beta"}}, {"replies", {{{"content", "both"}}}}},
                                  {{"path", "/v1/chat"}, {"contains", {"alpha"}}, {"replies", {{{"content", "one"}}, {{"content", "two"}}}}},
                                  {{"path", "/other"}, {"replies", {{{"body", "plain"}}}}},
                              })}});
  // This text fits the second rule too, but must not use up its first reply: the next request
  // still gets "one".
  EXPECT_EQ(content_of(post_json(fake, "/v1/chat/completions", chat("alpha and beta"))), "both");
  EXPECT_EQ(content_of(post_json(fake, "/v1/chat/completions", chat("alpha"))), "one");
  EXPECT_EQ(content_of(post_json(fake, "/v1/chat/completions", chat("alpha"))), "two");
  EXPECT_EQ(content_of(post_json(fake, "/v1/chat/completions", chat("alpha"))), "two");
  // Text parts of a content list count as message text.
  const json parts = {{"messages", json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "alpha"}},
                                                                                              {{"type", "text"}, {"text", "beta"}}})}}})}};
  // The two words sit in separate parts, yet together they satisfy the rule that needs both.
  EXPECT_EQ(content_of(post_json(fake, "/v1/chat/completions", parts)), "both");
  EXPECT_EQ(kb::test::http_get(fake.port(), "/other?x=1").body, "plain");

  // The path fits two rules but the text fits neither, so the request fails loudly instead of
  // getting a default answer.
  auto miss = post_json(fake, "/v1/chat/completions", chat("gamma"));
  EXPECT_EQ(miss.status, 500);
  EXPECT_EQ(json::parse(miss.body), json::parse(R"({"error": "no rule"})"));
}

TEST(FakeLlmProgram, HealthPropsRequestsAndLog) {
  FakeLlm fake(json{{"health", 503}, {"props", {{"n_ctx", 8192}}}, {"rules", json::array()}}, "127.0.0.1", true);
  EXPECT_EQ(kb::test::http_get(fake.port(), "/health").status, 503);
  fake.set_health(200);
  auto h = kb::test::http_get(fake.port(), "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(json::parse(h.body), json::parse(R"({"status": "ok"})"));
  EXPECT_EQ(json::parse(kb::test::http_get(fake.port(), "/props").body), json::parse(R"({"n_ctx": 8192})"));
  // The reply is ignored, as there are no rules to answer it. What matters is the record: a body
  // that is not JSON is kept as a string, and header names are stored in lower case.
  kb::test::http_post(fake.port(), "/v1/x", "not json", "text/plain", {{"X-Trace", "t1"}});

  const json reqs = fake.requests();
  // Two health checks, one props call and one post make four. The test must stop on another size,
  // because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(reqs.size(), 4u);  // the /__fake/ calls are not recorded
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/health");
  EXPECT_TRUE(reqs[0]["body"].is_null());
  EXPECT_EQ(reqs[3]["method"], "POST");
  EXPECT_EQ(reqs[3]["body"], "not json");
  EXPECT_EQ(reqs[3]["headers"]["x-trace"], "t1");

  std::ifstream log(fake.log_path());
  std::string line;
  int lines = 0;
  // Each log line is one JSON object, in the same order as the requests list.
  while (std::getline(log, line)) {
    EXPECT_EQ(json::parse(line), reqs[lines]);
    ++lines;
  }
  // A missing or empty log would skip the loop entirely, so the count has to be checked as well.
  EXPECT_EQ(lines, 4);
}

TEST(FakeLlmProgram, SlotsOfAContextSplitOrShareIt) {
  // 400 tokens in four slots: 100 each, as /props says; 600 characters and the message's
  // template are 205 tokens, refused.
  FakeLlm split(json{{"context", {{"n_ctx", 400}, {"slots", 4}}}, {"rules", json::array({{{"replies", {{{"content", "ok"}}}}}})}});
  EXPECT_EQ(json::parse(kb::test::http_get(split.port(), "/props").body),
            json::parse(R"({"default_generation_settings": {"n_ctx": 100}, "total_slots": 4})"));
  auto refused = post_json(split, "/v1/chat/completions", chat(std::string(600, 'a')));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"],
            json::parse(R"({"code": 400,
                "message": "request (205 tokens) exceeds the available context size (100 tokens), try increasing it",
                "type": "exceed_context_size_error", "n_prompt_tokens": 205, "n_ctx": 100})"));
  // The sizes here follow a third of a token per character plus five for the template: 600 gives
  // 205. By that measure 283 characters stay within the slot's 100.
  EXPECT_EQ(content_of(post_json(split, "/v1/chat/completions", chat(std::string(283, 'a')))), "ok");

  // One cache of 400 shared by every slot: a prompt of 295 fits alone, but not beside one in
  // flight, and that answer breaks off mid-stream.
  FakeLlm shared(json{{"context", {{"n_ctx", 400}, {"slots", 4}, {"unified", true}}},
                      {"rules", json::array({{{"contains", {"first"}}, {"replies", {{{"content", "slow"}, {"head_delay_ms", 3000}}}}},
                                             {{"replies", {{{"content", "abcd"}, {"pieces", 4}}}}}})}});
  // "first " and 864 letters make 870 characters, so 295 tokens. The delayed reply holds them in
  // the cache for three seconds, and the loop below waits until the request is recorded before
  // sending the second.
  std::thread first([&] { post_json(shared, "/v1/chat/completions", chat("first " + std::string(864, 'a'))); });
  while (shared.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Another 295 tokens would make 590, over the shared 400. The text lacks "first", so it gets the
  // quick streamed rule.
  auto second = post_json(shared, "/v1/chat/completions", chat(std::string(870, 'b'), true));
  // Joining frees the cache for the last request and is required before the thread object is
  // destroyed.
  first.join();
  // The status is already 200 when the stream breaks, so the failure shows only as an error event,
  // with neither a normal finish nor an end marker.
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"("message": "Context size has been exceeded.")"), std::string::npos) << second.body;
  EXPECT_EQ(second.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(second.body.find("finish_reason\": \"stop"), std::string::npos);
  auto alone = post_json(shared, "/v1/chat/completions", chat(std::string(870, 'c'), true));
  EXPECT_NE(alone.body.find("[DONE]"), std::string::npos) << alone.body;
}

TEST(FakeLlmProgram, SseAnswerAndGeminiNativePaths) {
  // One rule without path or text conditions serves all three requests below, in both formats.
  FakeLlm fake(json{{"rules", json::array({{{"replies", {{{"content", "abcdef"}, {"pieces", 3}, {"finish_reason", "length"}}}}}})}});
  auto sse = post_json(fake, "/v1/chat/completions", chat("x", true));
  EXPECT_EQ(sse.header("Content-Type"), "text/event-stream");
  std::string text;
  int events = 0;
  for (const auto& l : core::split_lines(sse.body)) {
    // Requiring the brace skips blank lines and the closing [DONE], so what follows the six
    // characters of "data: " is JSON.
    if (l.rfind("data: {", 0) != 0) continue;
    ++events;
    const json ev = json::parse(l.substr(6));
    if (ev["choices"].empty()) continue;
    // The role and finish events may carry no content, hence the empty default.
    text += ev["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(text, "abcdef");
  EXPECT_NE(sse.body.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(events, 5);  // role, three pieces, finish (no usage asked for)

  const json gemini_body = {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "x"}}})}}})}};
  auto whole = post_json(fake, "/v1beta/models/m:generateContent", gemini_body);
  const json answer = json::parse(whole.body);
  EXPECT_EQ(answer["candidates"][0]["content"]["parts"][0]["text"], "abcdef");
  // The scripted "length" is translated to the Gemini name for the same outcome.
  EXPECT_EQ(answer["candidates"][0]["finishReason"], "MAX_TOKENS");
  // Streaming is chosen by the path here, as the body has no stream flag. The stream ends with the
  // finish reason and has no [DONE] line.
  auto streamed = post_json(fake, "/v1beta/models/m:streamGenerateContent?alt=sse", gemini_body);
  EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.body.find("[DONE]"), std::string::npos);
  EXPECT_NE(streamed.body.find("\"finishReason\": \"MAX_TOKENS\""), std::string::npos);
}

TEST(FakeLlmProgram, ExitsWhenItsParentGoesAway) {
  kb::test::TempDir dir;
  kb::test::write_file(dir / "s.json", R"({"rules": []})");
  // A shell starts the fake in the background, prints its pid and exits a moment later.
  core::ProcessOptions opts;
  // The paths are passed as $0 and $1, so the shell needs no quoting inside its text. The fake's
  // output is discarded so that only the pid reaches r.out and the background process does not
  // hold the pipe open. The sleep keeps the parent alive while the fake starts.
  opts.argv = {"/bin/sh", "-c",
               "\"$0\" --port 0 --script \"$1\" >/dev/null 2>&1 & echo $!; sleep 0.5",
               kb::test::bin_path("fake-llm").string(), (dir / "s.json").string()};
  opts.timeout = std::chrono::seconds(20);
  const auto r = core::run_process(opts);
  // Without a clean exit the output may hold no usable pid, and that number is later passed to
  // kill.
  ASSERT_EQ(r.exit_code, 0);
  const pid_t pid = std::stoi(r.out);
  bool gone = false;
  // Up to 100 tries, 100 ms apart, give the fake about ten seconds to leave.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. In "123 (fake-llm) Z 1" the state letter is two places after
    // it.
    const size_t close = fields.rfind(')');
    // A missing or unreadable entry means the process has gone. Z marks one that has exited but
    // has not been collected by its new parent, which counts too.
    gone = !stat || (close != std::string::npos && fields.size() > close + 2 && fields[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A fake that stayed is killed so it does not outlive the test; gone remains false, so the
  // expectation still fails.
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone);
}

TEST(FakeLlmProgram, BadCommandLineOrScriptIsRefused) {
  kb::test::TempDir dir;
  kb::test::write_file(dir / "bad.json", "{not json");
  // In turn: a script that does not parse, no script at all, and an unknown option. Port 0 lets
  // the system pick a free port, so a busy one cannot be the cause of failure.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--script", (dir / "bad.json").string(), "--port", "0"},
                                                std::vector<std::string>{"--port", "0"},
                                                std::vector<std::string>{"--bogus", "1"}}) {
    core::ProcessOptions opts;
    opts.argv = {kb::test::bin_path("fake-llm").string()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // If the program wrongly accepted its arguments it would go on serving, so the wait is
    // bounded.
    opts.timeout = std::chrono::seconds(20);
    EXPECT_EQ(core::run_process(opts).exit_code, 2);
  }
}
