// The shared HTTP client over real loopback sockets: streaming and stopping, the idle
// watchdog, redirects, refused protocols and TLS verification of a self-signed server.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "core/http_client.h"
#include "core/process.h"
#include "fake_llm_process.h"
#include "llm/client.h"
#include "llm_test_env.h"

using namespace kb;
using core::HttpError;
using core::HttpRequest;
using kb::test::FakeLlm;

namespace {

// The timeout is in seconds and limits the silence between two steps of a transfer, not its whole
// length.
HttpRequest get(const std::string& url, double step_timeout = 20) {
  HttpRequest r;
  r.url = url;
  r.step_timeout = step_timeout;
  return r;
}

// Returns how a request failed. A request that succeeds throws here, so a test cannot mistake
// success for some error kind. Exceptions other than HttpError pass through.
HttpError::Kind error_kind(const HttpRequest& req) {
  try {
    core::http_fetch(req);
  } catch (const HttpError& e) {
    return e.kind();
  }
  throw std::runtime_error("no error for " + req.url);
}

const json kStreamRequest = {{"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}};

}  // namespace

TEST(HttpClient, StreamsTheBodyAndReportsTheHead) {
  // Eight characters in 4 pieces, 30 ms apart, give the client time to hand the body on in several
  // parts.
  FakeLlm fake(json{{"rules", json::array({{{"replies", {{{"content", "abcdefgh"}, {"pieces", 4}, {"delay_ms", 30}}}}}})}});
  HttpRequest req = get(fake.chat_url());
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}};
  req.body = core::dump_compact(kStreamRequest);
  int head_calls = 0, pieces = 0;
  std::string body;
  auto r = core::http_request(
      req,
      [&](const core::HttpHead& head) {
        ++head_calls;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.reason, "OK");
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        return true;
      },
      [&](std::string_view p) {
        ++pieces;
        body.append(p);
        return true;
      });
  EXPECT_EQ(head_calls, 1);
  // The exact number is left open because the network may merge or split what the server wrote;
  // more than one piece is enough to show streaming.
  EXPECT_GT(pieces, 1);
  EXPECT_FALSE(r.stopped);
  EXPECT_NE(body.find("data: [DONE]"), std::string::npos);
  const json rec = fake.requests()[0];
  EXPECT_EQ(rec["headers"]["x-extra"], "1");
  // With an Expect header the client could wait for the server's go-ahead before it sends the
  // body.
  EXPECT_FALSE(rec["headers"].contains("expect"));
  EXPECT_EQ(rec["body"], kStreamRequest);
}

TEST(HttpClient, StoppingSinksEndTheTransfer) {
  FakeLlm fake(json{{"rules", json::array({{{"replies", {{{"content", "abcd"}, {"mode", "stall"}}}}}})}});
  HttpRequest req = get(fake.chat_url(), 60);
  req.method = "POST";
  req.body = core::dump_compact(kStreamRequest);
  // Against a stall, only a real stop returns before the 60-second watchdog.
  auto r = core::http_request(req, nullptr, [](std::string_view) { return false; });
  EXPECT_TRUE(r.stopped);
  // Refusing at the head ends the transfer before the body, yet the result must still carry the
  // status that was received.
  r = core::http_request(req, [](const core::HttpHead&) { return false; }, nullptr);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.head.status, 200);
  // An exception from the callback has to come out with its own type, not turned into an
  // HttpError. The lambda names its return type because a body that only throws would deduce void.
  EXPECT_THROW(core::http_request(req, nullptr, [](std::string_view) -> bool { throw std::logic_error("sink"); }),
               std::logic_error);
}

TEST(HttpClient, IdleWatchdogAndStatuses) {
  FakeLlm fake(json{{"rules", json::array({
                              {{"path", "/stall"}, {"replies", {{{"content", "abcd"}, {"mode", "stall"}}}}},
                              {{"path", "/slow"}, {"replies", {{{"content", "abcdef"}, {"pieces", 6}, {"delay_ms", 150}}}}},
                              {{"path", "/big"}, {"replies", {{{"body", std::string(5000, 'x')}}}}},
                          })}});
  // The server goes quiet without ending its answer, so the half-second limit has to end the
  // transfer.
  HttpRequest stall = get(fake.url("/stall"), 0.5);
  stall.method = "POST";
  stall.body = core::dump_compact(kStreamRequest);
  EXPECT_EQ(error_kind(stall), HttpError::Kind::kTimeout);

  // Six pieces 150 ms apart take roughly 0.9 seconds, longer than the 0.5 second limit, but no
  // single gap reaches it. A limit on the total time would fail here.
  HttpRequest slow = get(fake.url("/slow"), 0.5);
  slow.method = "POST";
  slow.body = core::dump_compact(kStreamRequest);
  auto r = core::http_fetch(slow);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_NE(r.body.find("[DONE]"), std::string::npos);

  // The second argument caps the body: of 5000 bytes the first 1000 are kept and the result is
  // marked as truncated. Reaching the cap is not an error.
  r = core::http_fetch(get(fake.url("/big")), 1000);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.body, std::string(1000, 'x'));

  // An HTTP error status is an answer, not a transport failure.
  r = core::http_fetch(get(fake.url("/unscripted")));
  EXPECT_EQ(r.head.status, 500);
  EXPECT_EQ(r.head.reason, "Internal Server Error");
  EXPECT_EQ(r.body, R"({"error": "no rule"})");
}

TEST(HttpClient, RedirectsOnlyWhenAskedAndOnlyToHttp) {
  FakeLlm target(json{{"rules", json::array({{{"replies", {{{"body", "landed"}}}}}})}});
  FakeLlm fake(json{{"rules", json::array({
                              {{"path", "/hop"}, {"replies", {{{"status", 302}, {"body", ""}, {"headers", {{"Location", target.url("/x")}}}}}}},
                              {{"path", "/file"}, {"replies", {{{"status", 302}, {"body", ""}, {"headers", {{"Location", "file:///etc/hostname"}}}}}}},
                          })}});
  // By default the 302 itself is the answer, and the target must not hear of the request.
  auto r = core::http_fetch(get(fake.url("/hop")));
  EXPECT_EQ(r.head.status, 302);
  EXPECT_TRUE(target.requests().empty());

  HttpRequest follow = get(fake.url("/hop"));
  follow.follow_redirects = true;
  follow.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
  r = core::http_fetch(follow);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, "landed");
  // After a redirect this is the address that finally answered, not the one asked for.
  EXPECT_EQ(r.effective_url, target.url("/x"));
  const json landed = target.requests()[0]["headers"];
  EXPECT_FALSE(landed.contains("authorization"));  // another port: the credential stays behind
  EXPECT_EQ(landed["x-other"], "kept");
  // The request is used again below, where these headers play no part.
  follow.headers.clear();

  // Following is still switched on, so the refusal concerns the file scheme in the Location
  // header. The next check asks for a file address directly and expects the same kind. Without
  // this rule a server could point the client at local files.
  follow.url = fake.url("/file");
  EXPECT_EQ(error_kind(follow), HttpError::Kind::kBadRequest);
  EXPECT_EQ(error_kind(get("file:///etc/hostname")), HttpError::Kind::kBadRequest);
  // A port with no listener is a connection failure, a different kind from a refused address.
  EXPECT_EQ(error_kind(get("http://127.0.0.1:" + std::to_string(kb::test::free_port()) + "/")), HttpError::Kind::kConnect);
}

TEST(HttpClient, SelfSignedTlsServerIsRejected) {
  auto openssl = core::find_program("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is not installed";
  kb::test::TempDir dir;
  const auto key = dir / "key.pem", cert = dir / "cert.pem";
  core::ProcessOptions gen;
  gen.argv = {openssl->string(), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", cert.string()};
  gen.timeout = std::chrono::seconds(60);
  ASSERT_EQ(core::run_process(gen).exit_code, 0);

  const int port = kb::test::free_port();
  core::ChildProcess server;
  core::ProcessOptions serve;
  serve.argv = {openssl->string(), "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.string(),
                "-key", key.string(), "-www"};
  server.start(serve);
  bool up = false;
  // Waits up to 100 times 200 ms, about 20 seconds, for the line that says the server accepts
  // connections. A read that brings no line just tries again. Connecting sooner could give a
  // connection error in place of the TLS one.
  for (int i = 0; i < 100 && !up; ++i) {
    auto line = server.read_line(std::chrono::milliseconds(200));
    up = line && line->find("ACCEPT") != std::string::npos;
  }
  ASSERT_TRUE(up) << "the TLS server did not start";

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(error_kind(get(url)), HttpError::Kind::kTls);

  // The same failure seen through call_llm: it is reported as a connection error, and only the
  // message tells that TLS was the cause. The rfind call with position 0 tests for a prefix, since
  // the rest of the text may vary.
  kb::test::LlmEnv env;
  try {
    llm::call_llm("s", "u", {.url = url + "v1/chat/completions"});
    FAIL() << "no error";
  } catch (const llm::LlmError& e) {
    EXPECT_EQ(e.kind(), llm::LlmError::Kind::kConnection);
    EXPECT_EQ(std::string(e.what()).rfind("TLS verification failed", 0), 0u) << e.what();
  }
  // The server would go on listening by itself, so it is stopped once the checks are done.
  server.kill();
}
