// One accepted TCP connection: reads with an idle time-out, keeps the bytes that were read
// past the request head for the body, and writes answers while the client is there.
//
// A connection belongs to its request thread. The one exception is a JSON-lines stream,
// whose writers share it under the stream's own lock (stream.h); write_all itself is not
// synchronised. Once a write fails (the client has gone: broken pipe, reset, time-out) the
// connection counts as gone and every later write is skipped; no failure is reported as
// an exception.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kb::http {

class Connection {
 public:
  // Takes ownership of the socket; idle_timeout_ms bounds each wait for input and for
  // room to write.
  Connection(int fd, std::string peer_address, int idle_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TCP peer's address (IPv4 dotted or IPv6 text, no port).
  const std::string& peer_address() const { return peer_; }
  int fd() const { return fd_; }

  // Reads at most n bytes, first from what was read ahead; 0 at the end of input, on an
  // idle time-out, past the deadline or on an error.
  size_t read_some(char* out, size_t n);
  // A point in time after which reads give 0 (the whole request head must arrive by it);
  // cleared with the epoch.
  void set_read_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  bool deadline_passed() const { return deadline_passed_; }
  // Reads up to n bytes, fewer when the input ends first.
  std::string read_up_to(size_t n);

  // How a request body must arrive: no wait for its next bytes longer than idle_ms, and
  // once idle_ms have passed since it began, on average at least min_rate bytes a second.
  struct BodyPace {
    int idle_ms = 20000;
    uint64_t min_rate = 1024;
  };
  // Told before each wait for body bytes the client has not sent yet (true, with what has
  // arrived and since when) and after it (false): a connection that waits may be closed
  // to make room for others.
  using BodyWaitHook = std::function<void(bool waiting, uint64_t received, std::chrono::steady_clock::time_point since)>;
  // The next `length` bytes read are the request body, read at the given pace. A body
  // that falls behind it reads as ended early, and body_too_slow() tells why.
  void begin_body(uint64_t length, BodyPace pace, BodyWaitHook on_wait);
  bool body_too_slow() const { return body_too_slow_; }
  // Bytes read past the request head, handed back for the body.
  void push_back_input(std::string_view bytes);

  // Writes everything; false (and gone from then on) when the client has gone.
  bool write_all(std::string_view bytes);
  bool gone() const { return gone_.load(); }

  // Ends the answer: no more output, then reads and drops what the client still sends for
  // a moment so the close does not reset the connection before the answer is read.
  void finish();

 private:
  int fd_;
  std::string peer_;
  int idle_timeout_ms_;
  std::string pending_;  // read ahead, not yet consumed
  size_t pending_pos_ = 0;
  std::atomic<bool> gone_{false};
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  bool deadline_passed_ = false;
  uint64_t body_left_ = 0;  // body bytes still to read; 0 when no body is being read
  uint64_t body_got_ = 0;
  std::chrono::steady_clock::time_point body_since_{};
  BodyPace body_pace_{};
  BodyWaitHook body_wait_;
  bool body_too_slow_ = false;

  void count_body(size_t n);
  // The wait allowed for the body's next bytes, in ms; 0 when it is already too slow.
  int body_wait_ms();
};

}  // namespace kb::http
