// kb-server against clients that lie about their bodies, trickle their heads, open more
// connections than it can serve, or reach it under a foreign host name; raw sockets on
// loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "support.h"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Plays awkward clients against a running kb-server and checks both the status it answers and that
// a refused request left no trace on disk. Requests are put together by head() and upload_body(),
// sent over sockets from connect_to(), and read back with read_to_end() and parse_reply();
// count_files() then looks at the folders. Tests about limits shrink them through environment
// variables, so that overload or a time-out comes within seconds. Entries passed in here replace
// the default of sign-in being off.
KbServerOptions plain(std::map<std::string, std::string> env = {}) {
  KbServerOptions o;
  o.env = {{"KB_AUTH", "0"}};
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

// Returns a connected socket that the caller must close, or -1 after closing it itself when the
// connection fails.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. It gives up silently on an error, since a
// server that refuses a request may close before everything is sent.
void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Collects bytes until the server closes or the limit passes, and returns what has come so far in
// either case, so a missing answer shows as an empty string.
std::string read_to_end(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 200 ms, so the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the server closed and a negative value an error such as a reset; the bytes
    // read before are kept.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the bytes, closes the sending side (the client is done), reads the answer.
HttpReply send_and_close(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  // An empty reply, whose status then fails the caller's check.
  if (fd < 0) return {};
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  const std::string raw = read_to_end(fd);
  ::close(fd);
  return parse_reply(raw);
}

// Each line in extra must end with \r\n itself; the last \r\n added here is the blank line that
// ends the head.
std::string head(const std::string& method, const std::string& path, int port, const std::string& extra) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// The line break after the data belongs to the closing boundary, so "hello" arrives as five bytes.
std::string upload_body(const std::string& boundary, const std::string& name, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

// The error_code forms do not throw: a folder that does not exist counts as 0. Subfolders count as
// entries too.
size_t count_files(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(HostileBodies, ChunkedBodiesAreRefusedBeforeAnyRouteActs) {
  KbServer server(plain());
  const fs::path failed = server.ws() / "failed";
  fs::create_directories(failed);
  for (const char* name : {"one.txt", "one.txt.error", "two.txt", "two.txt.error"}) write_file(failed / name, "x");

  const std::string json_body = R"({"file": "one.txt"})";
  char size_line[16];
  // Chunk sizes are hexadecimal: the JSON here has 19 bytes, so the line reads "13".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", json_body.size());
  // The zero-length chunk ends the body properly, so the refusal is for the encoding itself and
  // not for a damaged body.
  const std::string chunked = std::string(size_line) + json_body + "\r\n0\r\n\r\n";
  HttpReply r = send_and_close(server.port(), head("POST", "/api/failed/delete", server.port(),
                                                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                                                  chunked);
  // 411 means Length Required: the server accepts a body only with a Content-Length.
  EXPECT_EQ(r.status, 411) << r.raw;
  EXPECT_EQ(count_files(failed), 4u) << "a chunked delete must not act on an empty body";

  const std::string b = "bnd";
  const std::string body = upload_body(b, "a.txt", "hello");
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  r = send_and_close(server.port(),
                     head("POST", "/api/upload", server.port(),
                          "Content-Type: multipart/form-data; boundary=" + b + "\r\nTransfer-Encoding: chunked\r\n") +
                         size_line + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 411) << r.raw;
  EXPECT_EQ(count_files(server.ws() / "inbox"), 0u);
}

TEST(HostileBodies, BodyShorterThanItsLengthSavesNothing) {
  KbServer server(plain());
  const std::string b = "bnd";
  const std::string body = upload_body(b, "cut.txt", std::string(4000, 'a'));
  // Announces the full size although only half will follow. The cut falls inside the run of 'a',
  // so the closing boundary never arrives.
  const std::string announced = "Content-Type: multipart/form-data; boundary=" + b +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // The client closes after half the body.
  const HttpReply r = send_and_close(server.port(), head("POST", "/api/upload", server.port(), announced) +
                                                        body.substr(0, body.size() / 2));
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(count_files(server.ws() / "inbox"), 0u);

  const std::string json_body = R"({"file": "one.txt"})";
  const fs::path failed = server.ws() / "failed";
  fs::create_directories(failed);
  write_file(failed / "one.txt", "x");
  write_file(failed / "two.txt", "x");
  // The JSON is complete this time, 19 bytes, but 59 are announced. That it could be parsed must
  // not be enough to act on it.
  const HttpReply d = send_and_close(
      server.port(), head("POST", "/api/failed/delete", server.port(),
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size() + 40) +
                              "\r\n") +
                         json_body);
  EXPECT_EQ(d.status, 400) << d.raw;
  EXPECT_EQ(count_files(failed), 2u);
}

TEST(HostileBodies, LengthBeyondTheCapIs413HoweverManyDigits) {
  // The upload cap becomes 1 MiB, 1048576 bytes, so 1048577 is the first length above it. The JSON
  // route has a cap of its own, 16 MiB or 16777216 bytes.
  KbServer server(plain({{"KB_MAX_UPLOAD_MB", "1"}}));
  const struct {
    std::string path, content_type, just_over_cap;
  } routes[] = {{"/api/upload", "multipart/form-data; boundary=x", "1048577"},
                {"/api/failed/delete", "application/json", "16777217"}};
  for (const auto& route : routes) {
    // 18446744073709551615 is the largest 64-bit value; the next number would wrap to 0, and the
    // last has far more digits than fit. Each must still count as too large.
    for (const std::string length : {route.just_over_cap, std::string("1099511627776"), std::string("18446744073709551615"),
                                     std::string("18446744073709551616"), std::string("99999999999999999999999999999")}) {
      // No body follows, so the 413 has to come from the header alone.
      const HttpReply r = send_and_close(
          server.port(), head("POST", route.path, server.port(),
                              "Content-Type: " + route.content_type + "\r\nContent-Length: " + length + "\r\n"));
      EXPECT_EQ(r.status, 413) << route.path << " Content-Length " << length << "\n" << r.raw;
    }
  }
}

TEST(SlowClients, HeadThatDoesNotArriveInTimeIsAnswered408) {
  KbServer server(plain({{"KB_HEAD_TIMEOUT_SEC", "1"}}));
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  // One byte at a time keeps each read's idle time-out happy, but not the head's deadline.
  const std::string partial = "GET /api/status HTTP/1.1\r\nX-Slow: ";
  std::string raw;
  const auto start = std::chrono::steady_clock::now();
  // At most 40 steps of 200 ms, 8 s in all; the loop ends as soon as an answer has been read.
  for (size_t i = 0; i < 40 && raw.empty(); ++i) {
    send_all(fd, std::string(1, i < partial.size() ? partial[i] : 'a'));
    pollfd p{fd, POLLIN, 0};
    // The 408 may arrive in the middle of the trickle, so the socket is watched after every byte.
    if (::poll(&p, 1, 200) > 0) raw = read_to_end(fd, 2s);
  }
  ::close(fd);
  // The head may take 1 s; the rest of the 6 s is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(parse_reply(raw).status, 408) << raw;
}

TEST(SlowClients, BusySlotsAnswer503AndSlowHeadsGiveWayToNewRequests) {
  KbServer server(plain({{"KB_MAX_CONNECTIONS", "4"}}));
  // Four answered requests whose clients keep their sockets open hold every slot while
  // the server waits a moment for them to close.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, head("GET", "/api/status", server.port(), ""));
    held.push_back(fd);
  }
  // Gives the server time to answer all four, so that the next request finds no free slot.
  std::this_thread::sleep_for(300ms);
  const HttpReply busy = parse_reply(raw_exchange(server.port(), head("GET", "/api/status", server.port(), ""), 10000));
  // Connections whose request was already answered are not pushed out for a newcomer; it gets 503
  // instead.
  EXPECT_EQ(busy.status, 503) << busy.raw;
  // Closing the clients frees the slots for the second half of the test.
  for (int fd : held) ::close(fd);
  held.clear();

  // Connections still sending their heads are closed, oldest first, to make room.
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // Eight unfinished heads for four slots. Unlike the answered requests above, these may be
    // dropped, so the next request gets 200.
    send_all(fd, "GET /api/status HTTP/1.1\r\nX-Slow: ");
    held.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const HttpReply ok = parse_reply(raw_exchange(server.port(), head("GET", "/api/status", server.port(), ""), 10000));
  EXPECT_EQ(ok.status, 200) << ok.raw;
  for (int fd : held) ::close(fd);
}

// Sixty sign-in attempts whose bodies come a byte at a time hold more connections than
// the cap; the page a person opens next is still answered.
TEST(SlowClients, SlowBodiesGiveWayToNewRequests) {
  KbServerOptions o;
  // 40 slots for 60 connections, so the slow ones alone take up more than there are.
  o.env = {{"KB_AUTH", "1"}, {"KB_ADMIN_PASSWORD", "admin-pw-1"}, {"KB_MAX_CONNECTIONS", "40"}};
  KbServer server(o);
  std::vector<int> slow;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // The head is complete and the first byte of the body is there, but 60000 are announced, so
    // each connection counts as one still sending its body.
    send_all(fd, "POST /api/auth/login HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{");
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    // One more byte keeps the bodies moving between rounds. Some sockets may already be closed by
    // the server, which send_all tolerates.
    for (int fd : slow) send_all(fd, " ");
    const HttpReply r = parse_reply(raw_exchange(server.port(), "GET /login HTTP/1.0\r\n\r\n", 1000));
    EXPECT_EQ(r.status, 200) << "round " << round << "\n" << r.raw;
  }
  for (int fd : slow) ::close(fd);
}

// A body that stalls, or trickles below the minimum rate, is cut off with 408 and nothing
// of it is acted on; one that pauses briefly and then comes whole is served.
TEST(SlowClients, BodiesMustKeepComing) {
  KbServer server(plain({{"KB_BODY_IDLE_SEC", "1"}}));
  const fs::path failed = server.ws() / "failed";
  fs::create_directories(failed);
  write_file(failed / "one.txt", "x");
  // The file name stands within the first 100 bytes, so a server acting on a partial body could
  // find it. The padding makes the body too long for the trickle to finish: 100 steps add at most
  // 100 bytes to the first 100, out of more than 3000.
  const std::string json_body = R"({"file": "one.txt", "pad": ")" + std::string(3000, 'p') + "\"}";
  const std::string b = "bnd";
  const std::string upload = upload_body(b, "slow.txt", std::string(3000, 'u'));
  struct Route {
    std::string path, content_type, body;
  };
  const Route routes[] = {{"/api/failed/delete", "application/json", json_body},
                          {"/api/upload", "multipart/form-data; boundary=" + b, upload}};
  // kStall sends nothing more and runs into the 1 s idle limit. kTrickle sends a byte about every
  // 100 ms, which never leaves the connection idle that long, so only the minimum rate can stop
  // it. kPause waits 300 ms and then sends all the rest.
  enum class Pace { kStall, kTrickle, kPause };
  for (const Route& route : routes) {
    // kPause has to come last, as it is the case that really deletes one.txt and saves the upload.
    for (const Pace pace : {Pace::kStall, Pace::kTrickle, Pace::kPause}) {
      const int fd = connect_to(server.port());
      ASSERT_GE(fd, 0);
      send_all(fd, head("POST", route.path, server.port(),
                        "Content-Type: " + route.content_type + "\r\nContent-Length: " +
                            std::to_string(route.body.size()) + "\r\n") +
                       route.body.substr(0, 100));
      std::string raw;
      size_t sent = 100;
      // Up to 100 steps, about 10 s for the 100 ms waits, for the server to cut the body off.
      for (int step = 0; step < 100 && raw.empty(); ++step) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, pace == Pace::kPause ? 300 : 100) > 0) raw = read_to_end(fd, 5s);
        if (!raw.empty()) break;
        // sent++ passes the old position and then moves on, so each step sends the next single
        // byte.
        if (pace == Pace::kTrickle && sent < route.body.size()) send_all(fd, route.body.substr(sent++, 1));
        if (pace == Pace::kPause && sent < route.body.size()) {
          send_all(fd, route.body.substr(sent));
          // Marks the body as complete, so later steps only wait for the answer.
          sent = route.body.size();
        }
      }
      ::close(fd);
      const int expected = pace == Pace::kPause ? 200 : 408;
      EXPECT_EQ(parse_reply(raw).status, expected) << route.path << " pace " << static_cast<int>(pace) << "\n" << raw;
    }
  }
  // Only the body that came whole acted: one file deleted, one upload saved.
  EXPECT_FALSE(fs::exists(failed / "one.txt"));
  EXPECT_EQ(count_files(server.ws() / "inbox"), 1u);
}

TEST(SlowClients, TwoThousandSlowHeadsUnderALowFileLimitLeaveStatusAnswering) {
  KbServerOptions o = plain();
  // Lowers the server's limit on open files to 1024, about half the connections opened below.
  o.open_file_limit = 1024;
  KbServer server(o);
  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_to(server.port());
    // A failed connection is skipped, as the server may be unable to take them all at this rate.
    if (fd < 0) continue;
    send_all(fd, "GET /api/status HTTP/1.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  // Makes sure that well over 1024 connections were really made, or the test would prove nothing.
  EXPECT_GT(slow.size(), 1500u);
  for (int i = 0; i < 3; ++i) {
    const HttpReply r = parse_reply(raw_exchange(server.port(), head("GET", "/api/status", server.port(), ""), 15000));
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  for (int fd : slow) ::close(fd);
  // The server must also still answer after the slow clients have gone.
  EXPECT_TRUE(http_get(server.port(), "/api/status").status == 200);
}

TEST(HostNames, ForeignHostIsRefusedWithSignInOff) {
  // The space after the comma is deliberate: names in the list are trimmed.
  KbServer server(plain({{"KB_ALLOWED_HOSTS", "kb.intranet, wiki.local"}}));
  const std::string port = std::to_string(server.port());
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},   {"localhost:" + port, 200},    {"LOCALHOST", 200},
      {"[::1]:" + port, 200},       {"127.8.9.10:" + port, 200},   {"kb.intranet:" + port, 200},
      {"WIKI.local", 200},          {"evil.example:" + port, 403}, {"127.0.0.1.evil.example", 403},
      {"kb.intranet.evil", 403},    {"10.255.255.254:" + port, 403},
  };
  for (const auto& c : cases) {
    const HttpReply r = parse_reply(
        raw_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: " + c.host + "\r\nX-KB-Lang: en\r\n\r\n"));
    EXPECT_EQ(r.status, c.status) << c.host << "\n" << r.raw;
    if (c.status == 403) EXPECT_EQ(core::parse_json(r.body)["error"], "Host name not allowed");
  }
  // No Host at all (an HTTP/1.0 client) is no browser page of a foreign name.
  EXPECT_EQ(parse_reply(raw_exchange(server.port(), "GET /api/status HTTP/1.0\r\n\r\n")).status, 200);
}

TEST(SmallLeaks, ConfigFolderIsPrivateAndErrorsShowNoServerPath) {
  TempDir tmp;
  // With no bits masked, a folder created with default permissions would be open to everyone, so
  // 0700 can only come from the server asking for it. The mask is inherited at start and put back
  // once the server is up.
  const mode_t old_mask = ::umask(0);
  KbServerOptions o = plain();
  // Neither level exists yet, so the server has to create the folder itself.
  o.config_dir = tmp / "fresh" / "config";
  KbServer server(o);
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat(o.config_dir.c_str(), &st), 0);
  // Masks off the file type and keeps the permission bits: full access for the owner, none for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A folder where the upload must land makes the write fail with an error naming a path.
  fs::create_directories(server.ws() / "inbox" / "blocked.txt");
  const std::string b = "bnd";
  const HttpReply r = server.post("/api/upload", upload_body(b, "blocked.txt", "data"),
                                  "multipart/form-data; boundary=" + b);
  // A file that cannot be saved is listed under "rejected" in an answer of 200; the request as a
  // whole does not fail.
  ASSERT_EQ(r.status, 200) << r.raw;
  const json answer = core::parse_json(r.body);
  ASSERT_EQ(answer["rejected"].size(), 1u) << r.body;
  const std::string text = answer["rejected"][0].get<std::string>();
  // The message may name the uploaded file but neither the workspace nor the temporary folder.
  EXPECT_EQ(text.find(server.ws().string()), std::string::npos) << text;
  EXPECT_EQ(text.find(tmp.path().string()), std::string::npos) << text;
  EXPECT_NE(text.find("blocked.txt"), std::string::npos) << text;
}

}  // namespace
}  // namespace kb::test
