// The frame over real loopback sockets: the answer head, other methods, unknown
// endpoints, languages, JSON body reactions, body caps, the cross-origin refusal, routes
// that fail, clients that go away, streams, the viewer and the bind rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors.h"
#include "http/gate.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/stream.h"
#include "local_server.h"
#include "support.h"

namespace kb::http {
namespace {

using test::http_get;
using test::http_post;
using test::parse_reply;
using test::raw_exchange;

// Keeps the order of arrival, so tests can check the sequence of the head and not just its
// content.
std::vector<std::string> header_names(const test::HttpReply& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  return names;
}

TEST(Frame, AnswerHeadHasServerDateTypeCorsThenExtrasAndNoLength) {
  test::LocalServer s;
  s.routes().set_handler("GET", "/api/status", [](Handler& h) {
    // The type is given without a charset; the frame appends it, as checked below.
    h._send(200, json{{"a", "中文"}, {"b", json::array({1, 2})}}, "application/json",
            {{"Cache-Control", "no-store"}, {"X-Second", "2"}});
  });
  const auto r = http_get(s.start(), "/api/status");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  // The whole list is compared, so an additional header fails as well. Extras follow the fixed
  // four in the order the route gave them.
  EXPECT_EQ(header_names(r),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Access-Control-Allow-Origin", "Cache-Control",
                                      "X-Second"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // Without a length, the end of an HTTP/1.0 body is the closing of the connection. A connection
  // left open would keep clients waiting.
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_EQ(r.body, "{\"a\": \"中文\", \"b\": [1, 2]}");
}

TEST(Frame, BytesKeepTheirTypeWithTheCharsetSuffix) {
  test::LocalServer s;
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 7 shares no factor with 256, so the low byte runs through all 256 values, zero and line breaks
  // included. Text handling anywhere on the way would damage the body, and the size makes a single
  // complete socket write unlikely.
  for (int i = 0; i < 300000; ++i) png.push_back(static_cast<char>(i * 7));
  s.routes().set_handler("GET", "/api/metrics", [&](Handler& h) { h._send_bytes(200, png, "image/png"); });
  const auto r = http_get(s.start(), "/api/metrics");
  EXPECT_EQ(r.status, 200);
  // The suffix is added to binary types too; clients see it on images.
  EXPECT_EQ(r.header("Content-Type"), "image/png; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_EQ(r.body, png);
}

// Counts what reaches the gate.
class CountingGate : public OpenGate {
 public:
  // Atomic because requests are handled on the server's threads while the test thread reads the
  // number.
  std::atomic<int> calls{0};
  // Returning false lets the request go on to its route, so the gate counts without changing any
  // outcome.
  bool intercept(Handler& h, const std::string& method) override {
    ++calls;
    return false;
  }
};

TEST(Frame, OtherMethodsGet501WithoutGateRouteOrCors) {
  test::LocalServer s;
  // The test keeps its own pointer to the gate so it can read the count after handing it to the
  // service.
  auto gate = std::make_shared<CountingGate>();
  s.service->set_gate(gate);
  std::atomic<int> route_calls{0};
  s.routes().set_handler("GET", "/api/status", [&](Handler& h) {
    ++route_calls;
    h._send(200, json::object());
  });
  const int port = s.start();
  // Lower-case get is in the list because HTTP method names are case-sensitive: it isn't GET.
  for (const char* method : {"OPTIONS", "PUT", "DELETE", "HEAD", "PATCH", "get"}) {
    for (const char* path : {"/api/status", "/nowhere"}) {
      // Sent as raw text, since http_get and http_post can't produce these methods.
      const auto r = parse_reply(raw_exchange(port, std::string(method) + " " + path + " HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(r.status, 501) << method << " " << path;
      EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented");
      EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin"));
      // The error page is the content, except for HEAD, whose answers never carry any.
      EXPECT_EQ(r.body.empty(), std::string(method) == "HEAD") << method;
      // HEAD carries a length as well, although its body is empty.
      EXPECT_TRUE(r.has_header("Content-Length"));
    }
  }
  // None of the 12 requests reached the gate or the route, so the method is turned away before
  // either is consulted.
  EXPECT_EQ(gate->calls.load(), 0);
  EXPECT_EQ(route_calls.load(), 0);
}

TEST(Frame, HeadsTheParserRejectsAnswer400) {
  test::LocalServer s;
  s.routes().set_handler("POST", "/api/chat", [](Handler& h) { h._send(200, h._json_body()); });
  const int port = s.start();
  // Four different faults: no valid request line, a length that isn't a number, a header without a
  // colon and a header line of 70000 characters. The route never sees them.
  for (const std::string& raw : {std::string("GARBAGE\r\n\r\n"),
                                std::string("POST /api/chat HTTP/1.0\r\nContent-Length: abc\r\n\r\n{}"),
                                std::string("GET /api/chat HTTP/1.0\r\nBad Header Line\r\n\r\n"),
                                "GET / HTTP/1.0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"}) {
    const auto r = parse_reply(raw_exchange(port, raw));
    EXPECT_EQ(r.status, 400) << raw.substr(0, 40);
  }
  // A client that connects and sends nothing gets no answer, and the server goes on.
  EXPECT_EQ(raw_exchange(port, "", 500), "");
  // The same server still answers after the rejected heads and the silent client.
  EXPECT_EQ(http_post(port, "/api/chat", "{\"x\": 1}").body, "{\"x\": 1}");
}

TEST(Frame, UnknownEndpointsAnswer404InTheUiLanguage) {
  test::LocalServer s;
  s.routes().set_handler("GET", "/api/wiki", [](Handler& h) { h._send(200, json::object()); });
  const int port = s.start();
  // Near misses: a trailing slash, capital letters, a known path with the wrong method, and a
  // listed path without a handler. Paths are compared exactly, and all of these look the same to
  // the client.
  const struct {
    std::string method, path;
  } cases[] = {{"GET", "/api/wiki/"}, {"GET", "/API/WIKI"}, {"GET", "/api/chat"}, {"POST", "/api/status"},
               {"POST", "/api/wiki"}, {"GET", "/api/lint"} /* listed, no handler yet */, {"GET", "/nothing?x=1"}};
  for (const auto& c : cases) {
    // With no language header the answer is English; zh-TW picks Chinese by its first part.
    for (const auto& [lang, text] : {std::pair<std::string, std::string>{"", "Unknown endpoint"}, {"zh-TW", "未知端點"}}) {
      // The announced length of 0 lets the POST cases finish at once with no body to wait for.
      std::string req = c.method + " " + c.path + " HTTP/1.0\r\nContent-Length: 0\r\n";
      if (!lang.empty()) req += "X-KB-Lang: " + lang + "\r\n";
      const auto r = parse_reply(raw_exchange(port, req + "\r\n"));
      EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
      EXPECT_EQ(r.body, "{\"error\": \"" + text + "\"}");
    }
  }
  EXPECT_EQ(http_get(port, "/api/wiki?tag=x").status, 200);  // the query is not part of the path
}

TEST(Frame, UiLanguageMessagePairsAndErrorTexts) {
  test::LocalServer s;
  s.routes().set_handler("GET", "/api/my-api-log", [](Handler& h) {
    // One answer collects every language-dependent helper, so each header value below needs a
    // single request.
    h._send(200, json{{"lang", h._ui_lang()},
                      {"m", h._m("中", "en")},
                      {"plain", h._err(std::runtime_error("boom"))},
                      {"bi", h._err(core::BiRuntimeError("中文錯誤", "English error"))},
                      {"half", h._err(core::BiValueError("", "only english"))},
                      {"value", h._err(core::ValueError("未知"))}});
  });
  const int port = s.start();
  const struct {
    // Unset means the header isn't sent at all, which differs from sending it empty; both end in
    // English.
    std::optional<std::string> header;
    std::string lang;
  } cases[] = {{std::nullopt, "en"}, {"zh", "zh"}, {"ZH-tw", "zh"}, {"zh-Hans", "zh"},
               {"en-US", "en"},      {"xzh", "en"}, {"", "en"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.header) headers["X-KB-Lang"] = *c.header;
    const json body = json::parse(http_get(port, "/api/my-api-log", headers).body);
    const bool zh = c.lang == "zh";
    EXPECT_EQ(body["lang"], c.lang);
    EXPECT_EQ(body["m"], zh ? "中" : "en");
    // An ordinary exception has one text, which is passed on unchanged in both languages.
    EXPECT_EQ(body["plain"], "boom");
    EXPECT_EQ(body["bi"], zh ? "中文錯誤" : "English error");
    // The Chinese half is empty, so its English text is used even on a Chinese screen; an error
    // never shows up blank.
    EXPECT_EQ(body["half"], "only english");
    EXPECT_EQ(body["value"], "未知");
  }
}

TEST(Frame, QueryParametersAreDecodedFirstValueFirst) {
  test::LocalServer s;
  s.routes().set_handler("GET", "/api/preview", [](Handler& h) {
    // A parameter that is present but empty counts as missing, so has_value is false for empty= in
    // the query below.
    h._send(200, json{{"name", h._query_or("name", "-")}, {"empty", h._query("empty").has_value()}});
  });
  const auto r = http_get(s.start(), "/api/preview?name=a+b%21%E4%B8%AD&name=second&empty=");
  // The plus sign becomes a blank, %21 an exclamation mark, and %E4%B8%AD the three UTF-8 bytes of
  // 中. The second name is ignored.
  EXPECT_EQ(json::parse(r.body), (json{{"name", "a b!中"}, {"empty", false}}));
}

TEST(Frame, JsonBodyReactionsOfTheRoutes) {
  test::LocalServer s;
  // The handler has no error branch of its own, so the 400 answers below come from reading the
  // body. The same handler serves four paths, which shows that the reaction depends on the path.
  const auto echo = [](Handler& h) { h._send(200, json{{"body", h._json_body()}}); };
  for (const char* path : {"/api/chat", "/api/ocr-model", "/api/wiki/enrich", "/api/report/delete"})
    s.routes().set_handler("POST", path, echo);
  const int port = s.start();
  const json ok_empty = json{{"body", json::object()}};
  const json invalid = json{{"error", "invalid json"}};
  struct Case {
    const char* path;
    std::string body;
    int status;
    json answer;  // null: an error text of the parser, checked loosely
  };
  // Three policies side by side. Chat and report/delete refuse whatever isn't a JSON object,
  // ocr-model takes anything unusable as an empty object, and wiki/enrich passes on the parser's
  // own message. An empty body isn't an error where it is tried; it reads as an empty object.
  const Case cases[] = {
      {"/api/chat", "{\"q\": \"中\"}", 200, json{{"body", {{"q", "中"}}}}},
      {"/api/chat", "not json", 400, invalid},
      {"/api/chat", "[1, 2]", 400, invalid},
      {"/api/chat", "\"text\"", 400, invalid},
      {"/api/chat", "", 200, ok_empty},
      {"/api/ocr-model", "not json", 200, ok_empty},
      {"/api/ocr-model", "[1]", 200, ok_empty},
      {"/api/ocr-model", "{\"model\": \"small\"}", 200, json{{"body", {{"model", "small"}}}}},
      {"/api/wiki/enrich", "{bad", 400, nullptr},
      {"/api/wiki/enrich", "{\"slug\": \"a\"}", 200, json{{"body", {{"slug", "a"}}}}},
      {"/api/report/delete", "", 200, ok_empty},
      {"/api/report/delete", "{oops", 400, invalid},
      {"/api/report/delete", "[\"a.docx\"]", 400, invalid},
      {"/api/report/delete", "{\"name\": \"a\"}", 200, json{{"body", {{"name", "a"}}}}},
  };
  for (const auto& c : cases) {
    // Run in both languages because the fixed text invalid json is part of the interface and isn't
    // translated.
    for (const char* lang : {"en", "zh"}) {
      const auto r = http_post(port, c.path, c.body, "application/json", {{"X-KB-Lang", lang}});
      EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
      const json answer = json::parse(r.body);
      // The parser's wording may change with the library, so only its presence is checked, and
      // that it isn't the fixed text.
      if (c.answer.is_null()) {
        ASSERT_TRUE(answer.contains("error"));
        EXPECT_NE(answer["error"], "invalid json");
        EXPECT_FALSE(answer["error"].get<std::string>().empty());
      } else {
        EXPECT_EQ(answer, c.answer) << c.path << " " << c.body;
      }
    }
  }
  // No Content-Length at all reads the empty object, never an error.
  for (const char* path : {"/api/chat", "/api/report/delete"}) {
    const auto r = parse_reply(raw_exchange(port, std::string("POST ") + path + " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(json::parse(r.body), ok_empty);
  }
}

TEST(Frame, OversizedBodiesAnswer413BeforeAnythingIsRead) {
  // Lowers the upload limit to 1 MB, that is 1048576 bytes, before the server starts, which keeps
  // the test bodies small.
  test::EnvGuard cap("KB_MAX_UPLOAD_MB", "1");
  test::LocalServer s;
  s.routes().set_handler("POST", "/api/chat", [](Handler& h) { h._send(200, h._json_body()); });
  s.routes().set_handler("POST", "/api/upload", [](Handler& h) {
    // The route passes its own limit to _read_body, unlike the chat route, whose limit lies inside
    // _json_body.
    h._send(200, json{{"size", h._read_body(upload_limit()).size()}});
  });
  const int port = s.start();
  // The announced length is never sent: the answer must come without waiting for it.
  for (const auto& [path, length] : {std::pair<std::string, std::string>{"/api/chat", "16777217"},
                                     {"/api/upload", "1048577"}}) {
    const auto r = parse_reply(raw_exchange(
        port, "POST " + path + " HTTP/1.0\r\nContent-Length: " + length + "\r\nX-KB-Lang: en\r\n\r\n", 5000));
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(r.body, "{\"error\": \"Request body too large\"}");
  }
  // Exactly 1 MiB still goes through, so the limit itself is allowed and only more than that is
  // refused.
  EXPECT_EQ(json::parse(http_post(port, "/api/upload", std::string(1 << 20, 'x'), "application/octet-stream").body),
            (json{{"size", 1 << 20}}));
}

TEST(Frame, CrossOriginPostsAreRefusedBeforeTheGate) {
  test::LocalServer s;
  // Counting calls proves the order of the checks; a 403 alone wouldn't tell whether the gate ran
  // first.
  auto gate = std::make_shared<CountingGate>();
  s.service->set_gate(gate);
  std::atomic<int> calls{0};
  s.routes().set_handler("POST", "/api/pause", [&](Handler& h) {
    ++calls;
    h._send(200, json::object());
  });
  s.routes().set_handler("GET", "/api/status", [&](Handler& h) { h._send(200, json::object()); });
  const int port = s.start();
  // The address with its port, as the client addresses the server. An Origin has to match this to
  // count as the same site.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Browsers attach Origin to cross-site posts, so a page from elsewhere can be recognised by it.
  auto r = http_post(port, "/api/pause", "{}", "application/json", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\": \"Cross-origin request refused\"}");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(gate->calls.load(), 0);
  EXPECT_EQ(http_post(port, "/api/pause", "{}", "application/json", {{"Origin", "http://" + host}}).status, 200);
  // Clients that aren't browsers usually send no Origin, and a missing one is accepted.
  EXPECT_EQ(http_post(port, "/api/pause", "{}").status, 200);
  // A GET with a foreign Origin is answered: the refusal covers only requests that may change
  // something.
  EXPECT_EQ(http_get(port, "/api/status", {{"Origin", "http://evil.example"}}).status, 200);
  // The matching post and the one without Origin; the refused one never ran.
  EXPECT_EQ(calls.load(), 2);
}

// A route that fails with an error it does not handle is answered 500 with the error's
// text in the UI language (its paths hidden), never by a closed connection; the trace is
// printed without the request's secrets, and serving goes on. What is no error at all
// (a thrown number) still ends the request unanswered.
TEST(Frame, AFailingRouteIsAnswered500WithItsTextAndServingGoesOn) {
  test::LocalServer s;
  s.routes().set_handler("POST", "/api/chat", [](Handler& h) {
    // Reads the body before failing, so the secret in it has really passed through the handler
    // when the trace is printed.
    h._json_body();
    throw std::runtime_error("route failed: cannot write /srv/ws/wiki_default/lint_report.md");
  });
  s.routes().set_handler("POST", "/api/report", [](Handler&) {
    throw core::BiRuntimeError("磁碟已滿", "The disk is full");
  });
  // An int isn't derived from std::exception, so there is no text to answer with.
  s.routes().set_handler("GET", "/api/wiki", [](Handler&) { throw 42; });
  s.routes().set_handler("GET", "/api/status", [](Handler& h) { h._send(200, json{{"ok", true}}); });
  const int port = s.start();
  // Has to start before the first failing request; what was printed earlier wouldn't be captured.
  testing::internal::CaptureStderr();
  const std::string secret_body = "{\"pw\": \"SECRET3\"}";
  // Three secrets in three places: the query, the cookie and the body. They share the prefix
  // SECRET, so a single search at the end covers them all.
  const auto failed = parse_reply(raw_exchange(port, "POST /api/chat?token=SECRET1 HTTP/1.0\r\nCookie: kb_session=SECRET2\r\n"
                                                     "Content-Length: " + std::to_string(secret_body.size()) + "\r\n\r\n" + secret_body));
  EXPECT_EQ(failed.status, 500);
  // The folders are cut from the message and only the file name stays, so clients don't learn
  // where the workspace lies.
  EXPECT_EQ(json::parse(failed.body), (json{{"error", "route failed: cannot write lint_report.md"}}));
  for (const auto& [lang, text] : {std::pair<std::string, std::string>{"zh", "磁碟已滿"}, {"en", "The disk is full"}}) {
    const auto r = http_post(port, "/api/report", "{}", "application/json", {{"X-KB-Lang", lang}});
    EXPECT_EQ(r.status, 500) << lang;
    EXPECT_EQ(json::parse(r.body)["error"], text) << lang;
  }
  // An empty reply means the connection was closed without even a status line.
  EXPECT_EQ(raw_exchange(port, "GET /api/wiki HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(http_get(port, "/api/status").status, 200);
  // The trace is printed on a server thread and may come after the answer, so the capture waits a
  // moment before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string printed = testing::internal::GetCapturedStderr();
  // The method and the path are there for finding the route, but the query is left out, since the
  // token was in it.
  EXPECT_NE(printed.find("POST /api/chat"), std::string::npos) << printed;
  EXPECT_NE(printed.find("route failed"), std::string::npos);
  EXPECT_NE(printed.find("std::runtime_error"), std::string::npos);
  EXPECT_EQ(printed.find("SECRET"), std::string::npos) << printed;
}

// A client that reads the head and leaves while a stream is written.
TEST(Frame, AClientThatLeavesMidStreamIsNoticedAndIgnored) {
  test::LocalServer s;
  // Carries the result from the handler's thread to the test. It can be set only once, so this
  // route may be requested only once.
  std::promise<int> lines_before_gone;
  s.routes().set_handler("GET", "/api/llm/status", [&](Handler& h) {
    auto& stream = h._open_stream(200, {{"Content-Type", "application/x-ndjson; charset=utf-8"}});
    int n = 0;
    // Ends the loop even if the departure is never noticed. It is shorter than the 30 seconds the
    // test waits, so such a failure shows up in the checks below and not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first writes after the client has closed can still succeed, because the system takes
    // them into its buffer. Only repeated writing brings the error to light, and write then
    // returns false.
    while (stream.write(json{{"delta", std::string(1000, 'x')}, {"n", n}}) &&
           std::chrono::steady_clock::now() < deadline) {
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(stream.gone());
    // Once the client is gone, later writes return false too, so a route may go on calling write
    // without checking in between.
    EXPECT_FALSE(stream.write(json{{"after", true}}));
    lines_before_gone.set_value(n);
  });
  s.routes().set_handler("GET", "/api/status", [](Handler& h) { h._send(200, json::object()); });
  const int port = s.start();
  {
    // A plain socket, because the usual helper reads the answer to its end and this client has to
    // leave in the middle.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /api/llm/status HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[256];
    // Waits for the first bytes, so the stream is known to have started before the socket is
    // closed. Without this the client might leave before the route runs.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  auto result = lines_before_gone.get_future();
  // A handler that never finishes would block get forever, so the wait is limited and checked
  // first.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(result.get(), 0);
  // A vanished client costs only its own request; the server still answers the next one.
  EXPECT_EQ(http_get(port, "/api/status").status, 200);
}

TEST(Frame, StreamLinesFromTwoThreadsNeverInterleave) {
  test::LocalServer s;
  s.routes().set_handler("GET", "/api/llm/status", [](Handler& h) {
    auto& stream = h._open_stream(200, {{"Content-Type", "application/x-ndjson; charset=utf-8"},
                                        {"Cache-Control", "no-cache"}});
    // The second writer, like a heartbeat running beside the real output. It uses the stream by
    // reference, so it has to be joined before the handler returns.
    std::thread beat([&] {
      // Lines of 5000 and 7000 characters make it likely that a missing lock shows up as mixed
      // lines; very short ones might slip through whole.
      for (int i = 0; i < 300; ++i) stream.write(json{{"ping", i}, {"pad", std::string(5000, 'p')}});
    });
    for (int i = 0; i < 300; ++i) stream.write(json{{"delta", "段落" + std::to_string(i)}, {"pad", std::string(7000, 'd')}});
    beat.join();
  });
  const auto r = http_get(s.start(), "/api/llm/status");
  EXPECT_EQ(r.status, 200);
  // A stream's head holds the server's two headers and just what the route gave. No cross-origin
  // header is added, unlike with _send.
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control"}));
  int pings = 0, deltas = 0;
  size_t start = 0;
  while (start < r.body.size()) {
    const size_t end = r.body.find('\n', start);
    // Each line has to end with a line break, the last one included.
    ASSERT_NE(end, std::string::npos);
    // Two interleaved lines wouldn't parse, and the exception fails the test. The counts below
    // then prove that none was lost.
    const json line = json::parse(r.body.substr(start, end - start));
    pings += line.contains("ping");
    deltas += line.contains("delta");
    start = end + 1;
  }
  EXPECT_EQ(pings, 300);
  EXPECT_EQ(deltas, 300);
}

// A gate whose account lookups can be replaced in the middle of a test. Both functions have to be
// set before a request needs them, since calling an empty std::function throws.
class ScriptedGate : public RequestGate {
 public:
  std::function<std::optional<json>()> on_current;
  std::function<std::optional<json>(const std::string&)> on_profile;
  bool enabled() const override { return true; }
  // Returning true means that the gate has already answered and the route is skipped; false lets
  // the request continue.
  bool intercept(Handler& h, const std::string& method) override {
    if (h.path() == "/api/wiki") {
      h._send(401, json{{"error", "尚未登入"}});
      return true;
    }
    // Stands in for a login: the header puts a session record on the handler, which the viewer
    // lookup then starts from.
    if (h.header("X-Session") == "bob") h.kb_user = json{{"username", "bob"}, {"role", "user"}};
    return false;
  }
  std::optional<json> current(Handler& h) override { return on_current(); }
  std::optional<json> profile(const std::string& username) override { return on_profile(username); }
};

TEST(Frame, TheViewerIsReadAfreshAndFailsClosed) {
  test::LocalServer s;
  auto gate = std::make_shared<ScriptedGate>();
  gate->on_current = [] { return std::optional<json>(json{{"username", "local"}, {"role", "admin"}}); };
  // Only bob has a stored profile. It adds grants that his session record lacks, so the answer
  // reveals which of the two was used.
  gate->on_profile = [](const std::string& name) -> std::optional<json> {
    if (name == "bob") return json{{"username", "bob"}, {"role", "user"}, {"grants", {"dt:1"}}};
    return std::nullopt;
  };
  s.service->set_gate(gate);
  s.routes().set_handler("GET", "/api/status", [](Handler& h) {
    const auto viewer = h._viewer();
    // The viewer and the read check go into one answer, so each case shows that the right to read
    // follows from the viewer. A missing viewer is sent as null.
    h._send(200, json{{"viewer", viewer ? *viewer : json(nullptr)}, {"reads", h._tool_ctx_can_read()("summaries/a.md")}});
  });
  s.routes().set_handler("GET", "/api/wiki", [](Handler& h) { h._send(200, json::object()); });
  const int port = s.start();

  // Without a session record: the gate's current account, kept as it is when not stored.
  EXPECT_EQ(json::parse(http_get(port, "/api/status").body),
            (json{{"viewer", {{"username", "local"}, {"role", "admin"}}}, {"reads", true}}));
  // A signed-in account: its stored profile, read afresh.
  EXPECT_EQ(json::parse(http_get(port, "/api/status", {{"X-Session", "bob"}}).body),
            (json{{"viewer", {{"username", "bob"}, {"role", "user"}, {"grants", {"dt:1"}}}}, {"reads", false}}));
  // The gate may answer itself; the route never runs.
  EXPECT_EQ(http_get(port, "/api/wiki").status, 401);
  // An account store that fails: a viewer that reads nothing, never an unrestricted one.
  gate->on_profile = [](const std::string&) -> std::optional<json> { throw std::runtime_error("users.json broken"); };
  // The lookup throws inside the request, yet the request is answered: the error turns into a
  // viewer with the role user and an empty list of grants.
  const json failed = json::parse(http_get(port, "/api/status", {{"X-Session", "bob"}}).body);
  EXPECT_EQ(failed["viewer"]["role"], "user");
  EXPECT_EQ(failed["viewer"]["grants"], json::array());
  // Together with the empty grants this is the point of failing closed: a broken store mustn't be
  // mistaken for no account, which has no restrictions.
  EXPECT_EQ(failed["reads"], false);
  // No account at all: the unrestricted null viewer.
  gate->on_current = [] { return std::optional<json>(); };
  gate->on_profile = [](const std::string&) { return std::optional<json>(); };
  // Null arises only when the gate has no current account at all, not when something failed.
  EXPECT_EQ(json::parse(http_get(port, "/api/status").body)["viewer"], nullptr);
}

TEST(Frame, TheStandInGateLetsEveryRequestThroughAsTheLocalAdministrator) {
  test::LocalServer s;
  s.routes().set_handler("POST", "/api/upload", [](Handler& h) {
    // Dereferencing needs a viewer to be present, which holds because this gate names the local
    // administrator for each request.
    h._send(200, json{{"viewer", *h._viewer()}, {"reads", h._tool_ctx_can_read()("sources/x.pdf")}});
  });
  // No gate was set, so this is the default one: not enabled, yet it still supplies an account.
  EXPECT_FALSE(s.service->gate()->enabled());
  EXPECT_EQ(json::parse(http_post(s.start(), "/api/upload", "").body),
            (json{{"viewer", {{"username", "local"}, {"role", "admin"}}}, {"reads", true}}));
}

TEST(Frame, MultipartUploadReadWholeOverTheSocket) {
  test::LocalServer s;
  s.routes().set_handler("POST", "/api/ocr-test", [](Handler& h) {
    // Taken from the Content-Type header before the body is read. Without it the parts can't be
    // separated, so the route answers 400 at once.
    const auto boundary = h._multipart_boundary();
    if (!boundary) return h._send_error(400, "缺少 boundary", "missing boundary");
    const std::string body = h._read_body(upload_limit());
    const MultipartForm form = h._parse_multipart_full(body, *boundary);
    json files = json::array();
    // The last bytes are returned to show where the file was cut; the minimum keeps substr in
    // range for files shorter than four bytes.
    for (const auto& [name, data] : form.files)
      files.push_back({{"name", name}, {"size", data.size()}, {"tail", data.substr(data.size() - std::min<size_t>(4, data.size()))}});
    h._send(200, json{{"files", files}, {"fields", form.fields}});
  });
  s.routes().set_handler("POST", "/api/upload", [](Handler& h) {
    const std::string body = h._read_body(upload_limit());
    // Here the parser hands each file to a callback, and the route decides whether it was saved or
    // rejected.
    const UploadResult result = h._parse_multipart(body, h._multipart_boundary().value_or(""),
                                                   [](const UploadPart& file, UploadResult& r) {
                                                     (file.name.ends_with(".pdf") ? r.saved : r.rejected).push_back(file.name);
                                                   });
    h._send(200, json{{"saved", result.saved}, {"rejected", result.rejected}});
  });
  const int port = s.start();
  std::string big(3 << 20, 'a');
  // The file itself ends in line breaks. Only the one pair that belongs to the delimiter may be
  // removed, so a parser that trims would come out four bytes short of the expected 3145732.
  big += "\r\n\r\n";
  const std::string b = "----kbBoundary7MA4YWxk";
  // Four parts, each with its own trap: a file name with a Windows path, a field with blanks
  // around its value, a file input left empty, and a file the upload route rejects.
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\big.pdf\"\r\n\r\n" +
                           big + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\n  en  \r\n--" +
                           b + "\r\nContent-Disposition: form-data; name=\"other\"; filename=\"\"\r\n\r\n\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.exe\"\r\n\r\nMZ\r\n--" +
                           b + "--\r\n";
  // The boundary is quoted here, and the quotes must not become part of it.
  const std::string type = "multipart/form-data; boundary=\"" + b + "\"";
  const json full = json::parse(http_post(port, "/api/ocr-test", body, type).body);
  // Two of the four parts are files. The one with an empty file name isn't; it ends up among the
  // fields with an empty value.
  ASSERT_EQ(full["files"].size(), 2u);
  // The name is cut to big.pdf after the last backslash, and the line breaks at the end are
  // complete.
  EXPECT_EQ(full["files"][0], (json{{"name", "big.pdf"}, {"size", big.size()}, {"tail", "\r\n\r\n"}}));
  EXPECT_EQ(full["fields"], (json{{"lang", "en"}, {"other", ""}}));
  // The same body through the callback form gives the same two files, and the plain fields never
  // reach the callback.
  EXPECT_EQ(json::parse(http_post(port, "/api/upload", body, type).body),
            (json{{"saved", {"big.pdf"}}, {"rejected", {"notes.exe"}}}));
  EXPECT_EQ(http_post(port, "/api/ocr-test", body, "multipart/form-data").status, 400);
}

TEST(Listener, ASecondServerOnTheSamePortFailsToBind) {
  // Port 0 lets the system choose a free port, and port() tells which one it became. Fixed numbers
  // could collide with other programs.
  HttpServer first("127.0.0.1", 0, [](Connection&, Request) {});
  // A second server must not share the port, since requests could then reach either of the two.
  EXPECT_THROW(HttpServer("127.0.0.1", first.port(), [](Connection&, Request) {}), BindError);
  // 70000 lies above 65535, the highest port. It has to be refused, because cut to 16 bits it
  // would quietly become 4464.
  EXPECT_THROW(HttpServer("127.0.0.1", 70000, [](Connection&, Request) {}), BindError);
  // A host that can't be resolved reports the same error type, so callers need only one handler
  // for a failed start.
  EXPECT_THROW(HttpServer("not a host name", 0, [](Connection&, Request) {}), BindError);
  // Read before the shutdown, so the number doesn't depend on what a stopped server reports.
  const int port = first.port();
  first.shutdown();
  // Once shut down the port is free again at once.
  EXPECT_NO_THROW(HttpServer("127.0.0.1", port, [](Connection&, Request) {}));
}

}  // namespace
}  // namespace kb::http
