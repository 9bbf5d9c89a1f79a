// The chat's seams, driven in process: a Handler over one end of a socket pair, fake-llm as
// the PyTorch backend. The tool frame that answers stops the chat; the audit sees every
// outcome with its status; the activity mark brackets the answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "chat/chat.h"
#include "core/text.h"
#include "fake_llm_process.h"
#include "http/connection.h"
#include "http/gate.h"
#include "http/handler.h"
#include "http/route_table.h"
#include "settings/config.h"
#include "support.h"

namespace kb::chat {
namespace {

using test::EnvGuard;
using test::TempDir;

// Runs _handle_chat for one body and answers what the client end received.
class InProcessChat {
 public:
  // Points the settings at one backend and a temporary workspace. The guards set the environment
  // in the initialiser list, before the body calls reload(), so the reload picks up these values.
  // The llama address is one where nothing is expected to answer; the 503 case below uses it for
  // both backends.
  explicit InProcessChat(const std::string& backend_url)
      : pytorch_("KB_PYTORCH_LLM_URL", backend_url),
        llama_("KB_LLM_SERVER_URL", "http://127.0.0.1:9"),
        role_("KB_CHAT_BACKEND", "pytorch"),
        root_("KB_WORKSPACES_ROOT", (tmp_ / "ws").string()),
        config_("KB_CONFIG_DIR", (tmp_ / "config").string()),
        key_("KB_CLOUD_API_KEY", std::nullopt) {
    fs::create_directories(tmp_ / "ws" / "wiki_default" / "summaries");
    settings::reload();
  }

  // The raw answer; close_after_first_line closes the client end after the first line of
  // the body.
  std::string run(const json& body_json, bool close_after_first_line = false) {
    // fds[0] is the server's end and fds[1] the client's.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string body = core::dump_compact(body_json);
    // Only the body travels through the socket, since the request head is built by hand below. It
    // is written before anything reads, so it has to fit in the socket buffer.
    EXPECT_EQ(::write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    std::string received;
    // The answer is read on a second thread because the handler writes on this one; with nobody
    // reading, a long answer would fill the socket buffer and block. received belongs to the
    // reader until the join.
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fds[1], buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
        const size_t head = received.find("\r\n\r\n");
        // The search starts behind the blank line that ends the headers, so a header line cannot
        // pass for the first line of the body.
        if (close_after_first_line && head != std::string::npos && received.find('\n', head + 4) != std::string::npos) {
          break;
        }
      }
      ::close(fds[1]);
    });
    {
      // Content-Length must equal the bytes already written, as it tells how much body there is to
      // read.
      http::Request req{"POST", "/api/chat", "/api/chat", "",
                        {{"Content-Length", std::to_string(body.size())}, {"X-KB-Lang", "en"}}};
      http::Connection conn(fds[0], "127.0.0.1", 10000);
      http::Handler handler(std::move(req), conn, std::make_shared<http::OpenGate>(),
                            std::make_shared<http::AdminOnlyAccess>());
      // The chat is called directly, without a dispatcher, so the route has to be looked up and
      // set here.
      handler.set_route(routes_.find("POST", "/api/chat"));
      _handle_chat(handler);
      // The reader stops at the end of the stream. The connection must therefore be finished
      // before the join, which would otherwise wait for a thread that is still reading.
      conn.finish();
    }
    reader.join();
    return received;
  }

 private:
  // Must stay the first member: members are initialised in the order of declaration, and the
  // guards below take their paths from it.
  TempDir tmp_;
  EnvGuard pytorch_, llama_, role_, root_, config_, key_;
  http::RouteTable routes_;
};

// The delta texts of a raw JSON-lines answer, joined.
std::string deltas_of(const std::string& raw) {
  // Without a complete header the text is empty. Lines that are no JSON object, such as the empty
  // piece after the last newline, and records without a delta are passed over.
  const size_t head = raw.find("\r\n\r\n");
  std::string text;
  if (head == std::string::npos) return text;
  for (const auto& line : core::split(raw.substr(head + 4), "\n")) {
    auto record = core::try_parse_json(line);
    if (record && record->is_object() && record->contains("delta")) text += (*record)["delta"].get<std::string>();
  }
  return text;
}

// A backend that passes its health probe and has a single rule with a single reply, so the outcome
// of a test depends on that reply alone.
json fake_script(const json& reply) {
  return {{"health", 200}, {"rules", json::array({{{"replies", json::array({reply})}}})}};
}

class ChatHooks : public ::testing::Test {
 protected:
  // The hooks outlive a test, while the lambdas set here capture its local variables by reference.
  // Clearing them keeps a later test from calling into a finished one.
  void TearDown() override {
    set_agent_tool_hook(nullptr);
    set_chat_audit_hook(nullptr);
    set_chat_activity_hook(nullptr);
  }
};

TEST_F(ChatHooks, AuditSeesAnswersApiModeAndMissingBackends) {
  test::FakeLlm fake(fake_script({{"content", "fine answer"}, {"pieces", 3}}));
  InProcessChat chat(fake.url());
  std::vector<ChatAudit> audits;
  std::vector<std::pair<std::string, bool>> marks;
  set_chat_audit_hook([&](http::Handler&, const ChatAudit& a) { audits.push_back(a); });
  // The mark is recorded before the throw, so the list compared below shows that the closing call
  // still comes after the opening one has failed.
  set_chat_activity_hook([&](const std::string& kind, bool on) {
    marks.push_back({kind, on});
    throw std::runtime_error("a failing mark never fails the chat");
  });

  const std::string streamed = chat.run({{"message", "hello"}, {"lang", "en"}});
  EXPECT_EQ(deltas_of(streamed), "fine answer") << streamed;
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].status, 200);
  EXPECT_TRUE(audits[0].ok);
  EXPECT_EQ(audits[0].format, "");
  EXPECT_EQ(audits[0].text, "");  // streamed outside API mode: no accumulated text
  EXPECT_EQ(audits[0].done["done"], true);
  EXPECT_EQ(audits[0].request["message"], "hello");
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, bool>>{{"pytorch", true}, {"pytorch", false}}));

  // A format switches API mode on, and there the audit does carry the text of the answer.
  chat.run({{"message", "hello"}, {"format", "json"}, {"stream", false}});
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].format, "json");
  EXPECT_EQ(audits[1].text, "fine answer");
  EXPECT_TRUE(audits[1].done.contains("files"));

  // This second object changes the environment and reloads the settings. The hooks are shared, so
  // its audit lands in the same list, at index 2.
  InProcessChat none("http://127.0.0.1:9");
  const std::string refused = none.run({{"message", "hello"}});
  EXPECT_NE(refused.find("HTTP/1.0 503"), std::string::npos);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[2].status, 503);
  EXPECT_FALSE(audits[2].ok);
  EXPECT_EQ(audits[2].error, "no backend available");
  EXPECT_TRUE(audits[2].done.empty());
}

TEST_F(ChatHooks, FailuresAndDisconnectsAreAuditedWithTheirStatus) {
  // The probe succeeds and the completion fails, so the error comes after a backend has been
  // chosen; that is why it is a 500 and not the 503 of a missing backend.
  test::FakeLlm failing(fake_script({{"status", 500}}));
  InProcessChat chat(failing.url());
  std::vector<ChatAudit> audits;
  std::vector<std::pair<std::string, bool>> marks;
  set_chat_audit_hook([&](http::Handler&, const ChatAudit& a) {
    audits.push_back(a);
    throw std::runtime_error("the audit never fails a request");
  });
  set_chat_activity_hook([&](const std::string& kind, bool on) { marks.push_back({kind, on}); });
  const std::string answer = chat.run({{"message", "hello"}});
  EXPECT_NE(answer.find("{\"error\": "), std::string::npos);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].status, 500);
  EXPECT_FALSE(audits[0].ok);
  EXPECT_FALSE(audits[0].error.empty());
  EXPECT_LE(core::cp_length(audits[0].error), 200u);
  EXPECT_EQ(marks.size(), 2u);  // the mark ends after a failure too

  // 400 characters in 200 delayed pieces leave many writes to come when the client closes after
  // the first line, so the disconnect falls in the middle of the answer.
  test::FakeLlm slow(fake_script({{"content", std::string(400, 'a')}, {"pieces", 200}, {"delay_ms", 20}}));
  InProcessChat slow_chat(slow.url());
  slow_chat.run({{"message", "hello"}, {"lang", "en"}}, true);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].status, 499);
  EXPECT_EQ(audits[1].error, "client disconnected");
}

TEST_F(ChatHooks, ToolFrameThatAnswersStopsTheChat) {
  test::FakeLlm fake(fake_script({{"content", "model answer"}}));
  InProcessChat chat(fake.url());
  std::vector<AgentToolCall> calls;
  int audits = 0, marks = 0;
  set_agent_tool_hook([&](http::Handler& h, const AgentToolCall& call) {
    calls.push_back(call);
    // False declines and lets the chat go on. True means the hook has sent the answer itself, so
    // nothing more may be written.
    if (call.question.find("report") == std::string::npos) return false;
    h._send(200, json{{"tool", "ran"}});
    return true;
  });
  set_chat_audit_hook([&](http::Handler&, const ChatAudit&) { ++audits; });
  set_chat_activity_hook([&](const std::string&, bool) { ++marks; });

  const std::string taken = chat.run({{"message", "write a report"}, {"web_allow", true}, {"lang", "EN"}});
  EXPECT_NE(taken.find("{\"tool\": \"ran\"}"), std::string::npos);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].grants, std::vector<std::string>{"web_search"});
  EXPECT_EQ(calls[0].lang, "en");
  EXPECT_EQ(calls[0].target.kind, "pytorch");
  EXPECT_EQ(audits, 0);
  EXPECT_EQ(marks, 0);
  // A question the hook answers costs no completion; the audit and activity hooks stay silent too.
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());

  // Declined: the chat answers as usual. A code request without grants never reaches it.
  EXPECT_EQ(deltas_of(chat.run({{"message", "just a question"}})), "model answer");
  // The count rises although the hook declined, because it is asked before the model is.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(deltas_of(chat.run({{"message", "the xml of E_CTU"}})), "model answer");
  EXPECT_EQ(calls.size(), 2u);
  // Two of the three questions reached the model, and only those were audited.
  EXPECT_EQ(audits, 2);
  // The health probe, made beside the plan, is still one request per question, taken
  // or not.
  EXPECT_EQ(fake.requests_to("/health").size(), 3u);
}

}  // namespace
}  // namespace kb::chat
