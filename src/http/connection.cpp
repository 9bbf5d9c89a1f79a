#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

namespace kb::http {

Connection::Connection(int fd, std::string peer_address, int idle_timeout_ms)
    : fd_(fd), peer_(std::move(peer_address)), idle_timeout_ms_(idle_timeout_ms) {}

Connection::~Connection() {
  finish();
  ::close(fd_);
}

void Connection::begin_body(uint64_t length, BodyPace pace, BodyWaitHook on_wait) {
  body_left_ = length;
  body_got_ = 0;
  body_since_ = std::chrono::steady_clock::now();
  body_pace_ = pace;
  body_wait_ = std::move(on_wait);
  body_too_slow_ = false;
}

void Connection::count_body(size_t n) {
  if (body_left_ == 0) return;
  body_got_ += n;
  body_left_ -= std::min<uint64_t>(body_left_, n);
}

int Connection::body_wait_ms() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const double rate = static_cast<double>(std::max<uint64_t>(body_pace_.min_rate, 1));
  // The moment by which what has arrived would fall below the rate, never before the
  // first idle period has passed.
  const auto owed = body_since_ + milliseconds(std::max<int64_t>(
                                      body_pace_.idle_ms, static_cast<int64_t>(1000.0 * body_got_ / rate)));
  const auto left = duration_cast<milliseconds>(owed - now).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, body_pace_.idle_ms));
}

size_t Connection::read_some(char* out, size_t n) {
  if (n == 0) return 0;
  if (pending_pos_ < pending_.size()) {
    const size_t take = std::min(n, pending_.size() - pending_pos_);
    std::memcpy(out, pending_.data() + pending_pos_, take);
    pending_pos_ += take;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
    }
    count_body(take);
    return take;
  }
  while (true) {
    int wait_ms = idle_timeout_ms_;
    bool by_deadline = false;
    if (deadline_ != std::chrono::steady_clock::time_point{}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        deadline_passed_ = true;
        return 0;
      }
      if (left < wait_ms) {
        wait_ms = static_cast<int>(left);
        by_deadline = true;
      }
    }
    const bool in_body = body_left_ > 0;
    if (in_body) {
      const int body_ms = body_wait_ms();
      if (body_ms <= 0) {
        body_too_slow_ = true;
        return 0;
      }
      // A wait cut short by the body's pace goes round again, like one by the deadline.
      if (body_ms < wait_ms) {
        wait_ms = body_ms;
        by_deadline = true;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (in_body && body_wait_) body_wait_(true, body_got_, body_since_);
    const int ready = ::poll(&p, 1, wait_ms);
    if (in_body && body_wait_) body_wait_(false, body_got_, body_since_);
    if (ready < 0 && errno == EINTR) continue;
    // A wait cut short by the deadline goes round again: the top of the loop decides
    // whether the deadline has passed (poll's whole milliseconds may end it a little early).
    if (ready == 0 && by_deadline) continue;
    if (ready <= 0) return 0;
    const ssize_t got = ::recv(fd_, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    count_body(static_cast<size_t>(got));
    return static_cast<size_t>(got);
  }
}

std::string Connection::read_up_to(size_t n) {
  std::string out;
  // Grows with what arrives, so a large announced length costs nothing until sent.
  constexpr size_t kChunk = 1 << 16;
  while (out.size() < n) {
    const size_t want = std::min(kChunk, n - out.size());
    const size_t old = out.size();
    out.resize(old + want);
    const size_t got = read_some(out.data() + old, want);
    out.resize(old + got);
    if (got == 0) break;
  }
  return out;
}

void Connection::push_back_input(std::string_view bytes) {
  if (bytes.empty()) return;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

bool Connection::write_all(std::string_view bytes) {
  if (gone_.load()) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, idle_timeout_ms_) > 0) continue;
    }
    gone_.store(true);
    return false;
  }
  return true;
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  ::shutdown(fd_, SHUT_WR);
  // Unread request bytes at close would make the kernel reset the connection, and the
  // client could lose the answer; drain briefly instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[16384];
  size_t drained = 0;
  while (drained < (size_t{64} << 20)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

}  // namespace kb::http
