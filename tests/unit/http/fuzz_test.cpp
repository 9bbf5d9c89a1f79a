// Random and mutated request heads and multipart bodies: the parsers must neither crash
// nor hang, whatever arrives. Seeds are fixed so a failure can be replayed.
#include <gtest/gtest.h>

#include <random>

#include "http/handler.h"
#include "http/listener.h"
#include "http/multipart.h"
#include "local_server.h"
#include "support.h"

namespace kb::http {
namespace {

const char* kFragments[] = {"GET ", "POST ", "/api/chat", "?", "&", "=", " HTTP/1.0", " HTTP/1.1", "\r\n", "\n",
                            ": ", "Content-Length", "Transfer-Encoding: chunked", "Host", "0", "-1",
                            "99999999999999999999", "\x00", "\xff", " ", "\t", "%", "%zz", "Cookie: a=b"};

// Builds a head from 1 to 30 pieces, about a quarter of them single random bytes and the rest
// fragments that steer the parser into its deeper branches. The generator is taken by reference so
// that successive calls continue one repeatable sequence.
std::string random_head(std::mt19937& rng) {
  std::string out;
  const int pieces = std::uniform_int_distribution<int>(1, 30)(rng);
  for (int i = 0; i < pieces; ++i) {
    if (rng() % 4 == 0) {
      out.push_back(static_cast<char>(rng() % 256));
    } else {
      const std::string f = kFragments[rng() % std::size(kFragments)];
      // The zero-byte fragment reads as an empty C string, so emptiness is taken as the sign to
      // add one real zero byte.
      out += f.empty() ? std::string(1, '\0') : f;
    }
  }
  // About half the heads get a closing blank line, so both finished and cut-off input is tried.
  if (rng() % 2) out += "\r\n\r\n";
  return out;
}

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
  // Erasing can empty the string, and the modulo below would then divide by zero, so the loop
  // stops early.
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0: s[at] = static_cast<char>(rng() % 256); break;
      // An erase of up to four bytes may reach past the end; std::string shortens it to what is
      // left.
      case 1: s.erase(at, 1 + rng() % 4); break;
      default: s.insert(at, kFragments[rng() % std::size(kFragments)]);
    }
  }
  return s;
}

TEST(Fuzz, RequestHeadsNeverCrashTheParser) {
  std::mt19937 rng(20261216);
  const std::string valid =
      "POST /api/chat?x=1 HTTP/1.0\r\nHost: 127.0.0.1:8000\r\nContent-Length: 12\r\nX-KB-Lang: zh\r\n\r\n";
  // Confirms that the unmutated head parses, so the mutations start from accepted input.
  ASSERT_TRUE(parse_request_head(valid).has_value());
  EXPECT_EQ(parse_request_head(valid)->path, "/api/chat");
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string head = i % 2 ? random_head(rng) : mutate(valid, rng);
    const auto r = parse_request_head(head);
    if (r) {
      ++parsed;
      // Without a question mark, find gives npos and substr returns the whole target;
      // "/api/chat?x=1" gives "/api/chat".
      EXPECT_EQ(r->path, r->target.substr(0, r->target.find('?')));
    }
  }
  // Guards against an empty success: a parser refusing everything would never reach the path
  // check.
  EXPECT_GT(parsed, 0);
}

TEST(Fuzz, MultipartBodiesNeverCrashTheParsers) {
  std::mt19937 rng(7);
  const std::string b = "bnd";
  const char* pieces[] = {"--bnd", "--bnd--", "\r\n", "\r\n\r\n", "Content-Disposition: form-data; ", "name=\"",
                          "filename=\"", "\"", "a/b\\c", "..", "; ", "\xff\xfe", "\0", "--", "x"};
  for (int i = 0; i < 5000; ++i) {
    std::string body;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) {
      if (rng() % 5 == 0) body.push_back(static_cast<char>(rng() % 256));
      else body += pieces[rng() % std::size(pieces)];
    }
    // MultipartError is the one accepted way to refuse a body; any other exception escapes and
    // fails the test. When the first parse throws, multipart_files is skipped for that body.
    try {
      const auto form = parse_multipart_full(body, b);
      // Pieces such as "a/b\c" feed separators into file names, and none may survive into the
      // parsed name.
      for (const auto& [name, data] : form.files) {
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\\'), std::string::npos);
      }
      multipart_files(body, b);
    } catch (const MultipartError&) {
    }
    // Here the random body stands in for the header text. The call sits outside the try, so it
    // must not throw even MultipartError.
    multipart_boundary(body);
  }
}

TEST(Fuzz, ALiveServerSurvivesRandomHeads) {
  test::LocalServer s;
  // Reading the JSON body in the handler takes the damaged requests past the head and into body
  // parsing.
  s.routes().set_handler("POST", "/api/chat", [](Handler& h) { h._send(200, h._json_body()); });
  s.routes().set_handler("GET", "/api/status", [](Handler& h) { h._send(200, json{{"ok", true}}); });
  const int port = s.start();
  std::mt19937 rng(99);
  // The declared length of 2 matches the body "{}". Mutations may hit either part, so the two can
  // disagree.
  const std::string valid = "POST /api/chat HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}";
  // Every head is terminated, so an answer comes at once unless a mutated length waits for
  // body bytes that never come; the short wait then ends that exchange.
  for (int i = 0; i < 200; ++i) test::raw_exchange(port, (i % 2 ? random_head(rng) : mutate(valid, rng)) + "\r\n\r\n", 200);
  // The replies to the random heads are ignored; what counts is that an ordinary request is still
  // answered correctly afterwards.
  EXPECT_EQ(test::http_get(port, "/api/status").body, "{\"ok\": true}");
}

}  // namespace
}  // namespace kb::http
