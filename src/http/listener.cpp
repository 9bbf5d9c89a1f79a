#include "http/listener.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "core/threads.h"
#include "http/connection.h"

namespace kb::http {

namespace bh = boost::beast::http;

namespace {

constexpr size_t kHeadLimit = 64 * 1024;

// Beast's synchronous read over our Connection, which brings the idle time-out.
struct BeastStream {
  Connection& connection;
  std::string seen = {};  // the first bytes read, for a look at a head the parser refused

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      const size_t n = connection.read_some(static_cast<char*>(b.data()), b.size());
      if (n == 0) ec = boost::asio::error::eof;
      if (seen.size() < kHeadLimit) seen.append(static_cast<const char*>(b.data()), std::min(n, kHeadLimit - seen.size()));
      return n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

std::string type_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

void print_failure(const std::string& method, const std::string& path, const std::string& peer,
                   const std::string& what) {
  // One write, so lines of two failing requests do not mix.
  std::string text = "----------------------------------------\n";
  text += "處理請求時發生例外: " + method + " " + path + " (來自 " + peer + ")\n";
  text += what + "\n----------------------------------------\n";
  std::cerr << text << std::flush;
}

std::string peer_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string text = buf;
    if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) return text.substr(7);
    return text;
  }
  return buf;
}

void configure(bh::request_parser<bh::empty_body>& parser) {
  parser.header_limit(kHeadLimit);
  // The routes apply their own caps. Beast 1.74 compares an unset limit as smaller than
  // any length, so "unlimited" is written as the largest value.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

void fill_request(const bh::request<bh::empty_body>& msg, Request& request) {
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  const size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
  for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

// Whether the head read so far carries a Content-Length of digits only (too many for the
// parser's 64 bits): an announced body beyond every cap, not a malformed head.
bool announces_huge_length(std::string_view head) {
  std::string lower(head.substr(0, std::min(head.find("\r\n\r\n"), head.size())));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return false;
  size_t i = at + 16;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  const size_t first = i;
  while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i;
  if (i == first) return false;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  return i == lower.size() || lower[i] == '\r' || lower[i] == '\n';
}

// Reads and parses the head; false when the connection is done (nothing came, or the
// head was bad and has been answered).
bool read_head(Connection& connection, Request& request, bool& other_method) {
  BeastStream stream{connection};
  boost::beast::flat_buffer buffer;
  bh::request_parser<bh::empty_body> parser;
  configure(parser);
  boost::system::error_code ec;
  bh::read_header(stream, buffer, parser, ec);
  if (ec) {
    const bool nothing = !parser.got_some() && buffer.size() == 0;
    if (connection.deadline_passed()) {
      if (!nothing) connection.write_all(format_error_page(408, "The request head did not arrive in time"));
      return false;
    }
    if (ec == bh::error::bad_content_length && announces_huge_length(stream.seen)) {
      connection.write_all(format_error_page(413, "Request body too large"));
      return false;
    }
    if (!nothing && ec != boost::asio::error::eof)
      connection.write_all(format_error_page(400, "Bad request: " + ec.message()));
    else if (!nothing && ec == boost::asio::error::eof && parser.got_some())
      connection.write_all(format_error_page(400, "Bad request: incomplete request head"));
    return false;
  }
  fill_request(parser.get(), request);
  if (parser.get().find(bh::field::transfer_encoding) != parser.get().end()) {
    connection.write_all(format_error_page(411, "Transfer-Encoding is not accepted; send the body with Content-Length"));
    return false;
  }
  const auto rest = buffer.data();
  connection.push_back_input(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  other_method = request.method != "GET" && request.method != "POST";
  if (other_method) {
    connection.write_all(
        format_error_page(501, "Unsupported method ('" + request.method + "')", request.method != "HEAD"));
    return false;
  }
  return true;
}

}  // namespace

std::optional<Request> parse_request_head(std::string_view bytes) {
  bh::request_parser<bh::empty_body> parser;
  configure(parser);
  boost::system::error_code ec;
  size_t used = 0;
  while (used < bytes.size() && !parser.is_header_done()) {
    const size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bh::error::need_more) break;
    if (ec) return std::nullopt;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return std::nullopt;
  Request request;
  fill_request(parser.get(), request);
  return request;
}

struct HttpServer::State {
  std::string host;
  int port = 0;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  ConnectionLimits limits;
  RequestCallback on_request;

  std::mutex slots_mutex;  // guards the slot fields below
  int active = 0;                // connections being served
  uint64_t next_id = 0;
  std::map<uint64_t, int> in_head;  // id -> socket of connections still reading their head, oldest first
  struct BodyWait {
    int fd;
    uint64_t received;
    std::chrono::steady_clock::time_point since;
  };
  std::map<uint64_t, BodyWait> in_body;  // id -> connections waiting now for body bytes not yet sent
  int rejecting = 0;             // threads answering 503

  std::mutex mutex;  // guards the fields below
  std::condition_variable idle;
  bool stopping = false;
  bool serving = false;
  bool closed = false;
  std::thread accept_thread;

  void close_sockets() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    listen_fd = wake[0] = wake[1] = -1;
  }
};

namespace {

// A served connection's slot: given back when the thread ends, after its socket closed.
struct Slot {
  std::shared_ptr<HttpServer::State> state;
  uint64_t id;
  ~Slot() {
    std::lock_guard lock(state->slots_mutex);
    state->in_head.erase(id);
    state->in_body.erase(id);
    --state->active;
  }
  // Past its head the connection can no longer be closed to make room; the socket stays
  // open until then, so the evicting thread never touches a reused descriptor.
  void head_done() {
    std::lock_guard lock(state->slots_mutex);
    state->in_head.erase(id);
  }
};

// The announced body length; 0 when absent or not a whole number (the route refuses it).
uint64_t announced_length(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 14 || ::strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
    uint64_t n = 0;
    for (char c : value) {
      if (c == ' ' || c == '\t') continue;
      if (c < '0' || c > '9' || n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 0;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
  return 0;
}

void serve_connection(std::shared_ptr<HttpServer::State> state, int fd, std::string peer, uint64_t id) {
  Slot slot{state, id};
  Connection connection(fd, peer, state->limits.idle_timeout_ms);
  struct HeadGuard {
    Slot& slot;
    ~HeadGuard() { slot.head_done(); }
  } head_guard{slot};
  std::string method = "?", path = "?";
  try {
    Request request;
    bool other_method = false;
    connection.set_read_deadline(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(state->limits.head_timeout_ms));
    const bool go_on = read_head(connection, request, other_method);
    slot.head_done();
    connection.set_read_deadline({});
    if (!go_on) return;
    // While the body comes, a wait for bytes the client holds back gives way to newcomers
    // like a slow head; it is listed only for the length of that wait.
    connection.begin_body(announced_length(request), state->limits.body_pace,
                          [st = state.get(), id, fd](bool waiting, uint64_t received,
                                                     std::chrono::steady_clock::time_point since) {
                            std::lock_guard lock(st->slots_mutex);
                            if (waiting) st->in_body[id] = HttpServer::State::BodyWait{fd, received, since};
                            else st->in_body.erase(id);
                          });
    method = request.method;
    path = request.path;
    state->on_request(connection, std::move(request));
  } catch (const std::exception& e) {
    print_failure(method, path, peer, type_name(e) + ": " + e.what());
  } catch (...) {
    print_failure(method, path, peer, "unknown exception");
  }
}

// Answers a connection beyond the cap with 503 and lets it read the answer before the close.
void reject_connection(std::shared_ptr<HttpServer::State> state, int fd, std::string peer) {
  {
    Connection connection(fd, std::move(peer), 2000);
    connection.write_all(format_error_page(503, "Too many connections; try again shortly"));
  }
  std::lock_guard lock(state->slots_mutex);
  --state->rejecting;
}

// Takes a slot for a new connection (closing the oldest one still reading its head when
// all are taken); false when every slot is past its head.
bool take_slot(HttpServer::State& st, int fd, uint64_t& id) {
  std::lock_guard lock(st.slots_mutex);
  if (st.active >= st.limits.max_connections) {
    if (!st.in_head.empty()) {
      const auto oldest = st.in_head.begin();
      ::shutdown(oldest->second, SHUT_RDWR);  // its thread sees the end of input and gives the slot back
      st.in_head.erase(oldest);
    } else if (!st.in_body.empty()) {
      // Of the bodies held back, the one that has come slowest so far.
      const auto now = std::chrono::steady_clock::now();
      auto rate = [&](const HttpServer::State::BodyWait& w) {
        const double seconds = std::chrono::duration<double>(now - w.since).count();
        return static_cast<double>(w.received) / std::max(seconds, 0.001);
      };
      auto slowest = st.in_body.begin();
      for (auto it = st.in_body.begin(); it != st.in_body.end(); ++it)
        if (rate(it->second) < rate(slowest->second)) slowest = it;
      ::shutdown(slowest->second.fd, SHUT_RDWR);
      st.in_body.erase(slowest);
    } else {
      return false;
    }
  }
  ++st.active;
  id = st.next_id++;
  st.in_head[id] = fd;
  return true;
}

}  // namespace

long raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (rlim_t{1} << 20)) return 1L << 20;
  return static_cast<long>(limit.rlim_cur);
}

int default_max_connections(long open_file_limit) {
  const long usable = (open_file_limit - 64) / 2;
  return static_cast<int>(std::clamp<long>(usable, 8, 4096));
}

HttpServer::HttpServer(const std::string& host, int port, RequestCallback on_request, ConnectionLimits limits)
    : state_(std::make_shared<State>()) {
  // A client that goes away must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (port < 0 || port > 65535) throw BindError("port must be 0-65535: " + std::to_string(port));
  state_->host = host;
  if (limits.max_connections <= 0) {
    rlimit nofile{};
    const long soft = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(std::min<rlim_t>(nofile.rlim_cur, rlim_t{1} << 20))
                          : 1L << 20;
    limits.max_connections = default_max_connections(soft);
  }
  if (limits.head_timeout_ms <= 0) limits.head_timeout_ms = 30000;
  state_->limits = limits;
  state_->on_request = std::move(on_request);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) throw BindError("無法綁定 " + host + ":" + port_text + ":" + ::gai_strerror(rc));
  int fd = -1;
  int err = 0;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw BindError("無法綁定 " + host + ":" + port_text + ":" + std::strerror(err));
  state_->listen_fd = fd;

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  state_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    state_->close_sockets();
    throw BindError(std::string("pipe: ") + std::strerror(errno));
  }
}

HttpServer::~HttpServer() { shutdown(); }

const std::string& HttpServer::host() const { return state_->host; }
int HttpServer::port() const { return state_->port; }
int HttpServer::max_connections() const { return state_->limits.max_connections; }

void HttpServer::serve_forever() {
  const auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->stopping || st->serving) return;
    st->serving = true;
  }
  const int one_second = 1000;
  while (true) {
    pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, one_second);
    {
      std::lock_guard lock(st->mutex);
      if (st->stopping) break;
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int client = ::accept4(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const int idle_ms = st->limits.idle_timeout_ms;
    timeval tv{idle_ms / 1000, (idle_ms % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    uint64_t id = 0;
    if (!take_slot(*st, client, id)) {
      bool answer = false;
      {
        // Answering costs a thread each: a flood beyond this sees the connection close.
        std::lock_guard lock(st->slots_mutex);
        if (st->rejecting < 64) {
          ++st->rejecting;
          answer = true;
        }
      }
      if (!answer) {
        ::close(client);
        continue;
      }
      try {
        std::thread(reject_connection, st, client, peer_text(addr)).detach();
      } catch (const std::exception&) {
        ::close(client);
        std::lock_guard lock(st->slots_mutex);
        --st->rejecting;
      }
      continue;
    }
    try {
      // A thread that served an earlier connection serves this one when one is waiting.
      core::run_detached([st, client, peer = peer_text(addr), id]() mutable {
        serve_connection(std::move(st), client, std::move(peer), id);
      });
    } catch (const std::exception&) {
      {
        std::lock_guard lock(st->slots_mutex);
        st->in_head.erase(id);
        --st->active;
      }
      ::close(client);  // no thread to serve it: the client sees the connection close
    }
  }
  std::lock_guard lock(st->mutex);
  st->serving = false;
  st->idle.notify_all();
}

void HttpServer::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->accept_thread.joinable()) return;
  state_->accept_thread = std::thread([this, st = state_] {
    (void)st;
    serve_forever();
  });
}

void HttpServer::shutdown() {
  std::thread to_join;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return;
    state_->stopping = true;
    if (state_->wake[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] const ssize_t n = ::write(state_->wake[1], &c, 1);
    }
    state_->idle.wait(lock, [&] { return !state_->serving; });
    state_->close_sockets();
    state_->closed = true;
    to_join = std::move(state_->accept_thread);
  }
  if (to_join.joinable()) {
    if (to_join.get_id() == std::this_thread::get_id()) to_join.detach();
    else to_join.join();
  }
}

}  // namespace kb::http
