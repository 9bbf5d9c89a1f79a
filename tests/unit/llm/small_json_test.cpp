// The capped fetch of a small JSON answer against a real socket on 127.0.0.1: a server of
// the test's own answers each connection with bytes the case gives (or with silence), so
// that sizes, statuses, bodies and time-outs are exactly the case's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "llm/small_json.h"

namespace kb::llm {
namespace {

// Answers every connection with what `answer` makes of the request (its head and body as
// received); nothing: holds the connection open, unanswered, until the server ends.
class RawServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;
  // Binds to port 0, so the kernel picks a free port and cases cannot collide on a fixed one. The
  // thread starts last, when the socket listens and port_ is known; a client that connects before
  // serve() reaches accept simply waits in the listen queue, so no test needs a pause after
  // construction.
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname gives the port the kernel chose, in network byte order; root() needs it in host
    // order.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ ends the waits in wait_readable within about one 50 ms poll, the join
  // lets serve() finish with the socket, and only then is the descriptor closed. Closing it
  // earlier could leave the thread polling a number that has been given to another file.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since serve() may still be appending. A request is
  // recorded before its answer is sent, so a client that has its answer will find its request
  // here.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits in slices of 50 ms so that stop_ is noticed even when nothing arrives; false means the
  // server is ending. A hang-up also makes poll return a positive count, and the recv that follows
  // then reports the end of the stream.
  bool wait_readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Collects bytes until the blank line that ends the head and the whole declared body are in. A
  // request without a Content-Length, such as a GET, is complete at the blank line. If the client
  // closes, recv fails or the server stops, whatever has arrived so far is returned.
  std::string read_request(int conn) const {
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = core::ascii_lower(in.substr(0, head_end));
        const size_t at = head.find("content-length:");
        // The header name with its colon is 15 characters, so the number is read from at + 15;
        // stoul skips the space before it and stops at the line's end.
        const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with a declared body of 16 is
        // complete at 80 bytes.
        if (in.size() >= head_end + 4 + length) return in;
      }
      if (!wait_readable(conn)) return in;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  // Serves one connection at a time on the one thread; a further client waits in the listen queue
  // until the current connection is closed.
  void serve() {
    while (wait_readable(fd_)) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const std::string request = read_request(conn);
      {
        // Recorded before the answer goes out, so the tests can look at requests() as soon as the
        // fetch returns, even in the case that gets no answer. The lock covers only the append,
        // not the slow sending.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (const std::optional<std::string> out = answer_(request)) {
        // The client may stop reading (and close) before all of a long answer is sent.
        for (size_t at = 0; at < out->size();) {
          // send may take only part of a long answer, so `at` moves on by what was accepted.
          // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
          // SIGPIPE would end the whole test program.
          const ssize_t n = ::send(conn, out->data() + at, out->size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      } else {
        // Keeps the connection open and discards what comes in until the client gives up or the
        // server ends. Closing at once would show the client an ended stream, and its time-out
        // would not be tested.
        while (!stop_ && wait_readable(conn)) {
          char buf[256];
          if (::recv(conn, buf, sizeof buf, 0) <= 0) break;
        }
      }
      ::close(conn);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while the server's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

// Builds a whole answer whose Content-Length is the body's size in bytes. Text in `more` goes
// between two header lines, so it must consist of complete lines, each ending in "\r\n".
std::string reply(int status, const std::string& body, const std::string& type = "application/json",
                  const std::string& more = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + more + "Connection: close\r\n\r\n" + body;
}

// A JSON array of exactly `bytes` bytes.
std::string json_of_size(size_t bytes) { return "[\"" + std::string(bytes - 4, 'x') + "\"]"; }

TEST(FetchSmallJson, AnswersWhatA200CarriesAndNothingForAnythingElse) {
  const struct {
    const char* name;
    std::optional<std::string> answer;  // nothing: the server never answers
    std::optional<json> want;
  } cases[] = {
      {"a JSON object", reply(200, R"({"total_slots":2})"), json{{"total_slots", 2}}},
      {"a JSON array of exactly the cap", reply(200, json_of_size(1000)), core::parse_json(json_of_size(1000))},
      {"one byte over the cap", reply(200, json_of_size(1001)), std::nullopt},
      {"an endless body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n[\"" +
                              std::string(200000, 'x'), std::nullopt},
      {"a page of HTML", reply(200, "<html><body>llama</body></html>", "text/html"), std::nullopt},
      {"an empty body", reply(200, ""), std::nullopt},
      {"a status error with a JSON body", reply(500, R"({"error":{"message":"busy"}})"), std::nullopt},
      {"a route the server lacks", reply(404, R"({"error":"not found"})"), std::nullopt},
      {"a key wanted", reply(401, R"({"error":"Invalid API Key"})"), std::nullopt},
      {"a redirect, not followed", reply(302, "", "text/plain", "Location: /elsewhere\r\n"), std::nullopt},
      {"an answer cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"n_ctx\":", std::nullopt},
      {"silence past the step's time-out", std::nullopt, std::nullopt},
  };
  // Each case has a server of its own, so the count of one request shows that the client neither
  // tries again after a failure nor follows the redirect to /elsewhere.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    // The half-second step keeps the silent case short. The cap of 1000 is inclusive:
    // json_of_size(1000) is 996 letters plus two brackets and two quotes and is accepted, while
    // 1001 bytes give nothing.
    const auto got = fetch_small_json({.root = server.root(), .route = "/props", .step_timeout = 0.5, .max_bytes = 1000});
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /props HTTP/1.1\r\n")) << server.requests()[0];
  }
}

// A root ending in two slashes must still give the request line "/tokenize" with a single one, and
// the presence of a body turns the GET into a POST.
TEST(FetchSmallJson, PostsItsBodyAsJsonToTheRouteOfTheRoot) {
  RawServer server([](const std::string&) { return reply(200, R"({"tokens":[1,2,3]})"); });
  const auto got = fetch_small_json(
      {.root = server.root() + "//", .route = "/tokenize", .body = json{{"content", "泵浦"}}, .step_timeout = 5});
  EXPECT_EQ(got, (json{{"tokens", {1, 2, 3}}}));
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /tokenize HTTP/1.1\r\n")) << request;
  EXPECT_TRUE(core::contains(core::ascii_lower(request), "\r\ncontent-type: application/json\r\n")) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"content\": \"泵浦\"}")) << request;
}

TEST(FetchSmallJson, NothingWhereNoServerListens) {
  int port = 0;
  {
    // This server lives only long enough to learn a port number; once it is destroyed nothing
    // listens there, so the connection should be refused.
    RawServer gone([](const std::string&) { return reply(200, "{}"); });
    port = std::stoi(gone.root().substr(gone.root().rfind(':') + 1));
  }
  EXPECT_EQ(fetch_small_json({.root = "http://127.0.0.1:" + std::to_string(port), .route = "/slots"}), std::nullopt);
  // A root that is no URL gives nothing as well, just like a failed connection, so callers have
  // one outcome to handle.
  EXPECT_EQ(fetch_small_json({.root = "not a url", .route = "/slots"}), std::nullopt);
}

}  // namespace
}  // namespace kb::llm
