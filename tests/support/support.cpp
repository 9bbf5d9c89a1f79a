/*
 * Gives tests throwaway folders, environment overrides, zip and DOCX files, a plain-socket HTTP
 * client and a kb-server child process. A request runs from http_get or http_post, which build its
 * text, through raw_exchange, which moves the bytes, to parse_reply, which splits the answer.
 * KbServer joins these parts: it picks a port with free_port, starts the child over a TempDir,
 * polls it over HTTP and asks listens_on whether the answer came from its own child.
 * SignedInServer then logs in and stores the cookie that later get and post calls send. The socket
 * check reads Linux's /proc, so a server start cannot succeed without it.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/json.h"

namespace kb::test {

// The name joins the pid, a counter shared by the whole process and a random number, so threads
// and parallel test programs seldom meet; a clash only costs one of the 100 attempts.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("kbtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    std::error_code ec;
    // False also means the folder already exists. Only a folder made by this very call may be
    // kept, because the destructor deletes the whole tree.
    if (fs::create_directory(p, ec)) {
      // Resolves symbolic links in the path, so it compares equal to paths that other code has
      // resolved.
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because setenv may invalidate getenv's pointer. old_ stays empty for a
  // variable that was not set, which differs from one set to the empty text: the destructor unsets
  // the first and restores the second.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets failbit on s, but str() still gives the empty text, so it reads as empty
  // and not as an error.
  s << in.rdbuf();
  return s.str();
}

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  int err = 0;
  // ZIP_TRUNCATE drops what an existing archive held, so no old entry survives.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("cannot create zip");
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the bytes owned by the caller. libzip reads them only in
    // zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      // zip_file_add takes over the source only when it succeeds, so a failed add must free it
      // here; a null source is accepted.
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add zip entry " + name);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write zip");
}

std::string docx_of_pages(const std::vector<std::vector<std::string>>& pages) {
  // Works character by character, so an entity just written is not escaped again: "a<b&c" becomes
  // "a&lt;b&amp;c". Quotes can stay, since the text goes only between tags and not into
  // attributes.
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out += c;
    }
    return out;
  };
  std::string body;
  for (size_t page = 0; page < pages.size(); ++page) {
    // The break comes before each page but the first, so three pages get two breaks. It has a
    // paragraph of its own, which holds no text.
    if (page) body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
    for (const auto& p : pages[page])
      body += "<w:p><w:r><w:t xml:space=\"preserve\">" + escaped(p) + "</w:t></w:r></w:p>";
  }
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
       "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           body + "</w:body></w:document>"},
  };
  // make_zip writes to a path, so the archive takes a detour through a file; its bytes are read
  // into the result before tmp removes the folder.
  TempDir tmp;
  const fs::path path = tmp / "doc.docx";
  make_zip(path, entries);
  return read_file(path);
}

// Works in two steps: collect the inodes of the listening sockets on this port, then look for one
// of them among the process's open descriptors. Only the port is compared, so a socket bound to
// any address counts.
bool listens_on(int pid, int port) {
  // Listening sockets on the port (state 0A) by inode, from the kernel's table.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      // The inode is the tenth column; pairs joined by a colon, such as the two queue sizes, count
      // as one. Shorter rows are skipped.
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      // The port is the hexadecimal number after the last colon: "0100007F:1F90" gives 0x1F90,
      // which is 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With ec, a process folder that is gone or may not be opened gives an empty walk, and so false,
  // instead of an exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    // A descriptor can close between the listing and this read, so a failed link is passed over.
    if (link_ec || !target.starts_with("socket:[")) continue;
    // "socket:[" has 8 characters and the closing bracket is one more: "socket:[12345]" has 14, so
    // 5 are taken from position 8, giving "12345".
    if (inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

namespace {

// Whether a listening socket could take this loopback port now.
bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Without SO_REUSEADDR, a port still held by lingering connections of a closed server counts as
  // taken too.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to outgoing connections.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Only the first of the file's two numbers is read. 32768, the usual Linux value, stands in when
  // the file is absent or holds nothing usable.
  return in >> low && low > 0 ? low : 32768;
}

}  // namespace

// A port below the kernel's ephemeral range: a port the kernel picked (bind to port 0)
// can be taken by any test's outgoing connection before the server binds it, which many
// tests running at once made happen. Below the range only another test's choice can
// collide, and the pick is random per process.
bool port_lost_to_another(const std::string& server_log) {
  // Matches the system's English message for EADDRINUSE. A server that words it differently looks
  // like any other failed start, and KbServer then throws instead of retrying.
  return server_log.find("Address already in use") != std::string::npos;
}

// Tries up to 200 random ports below the ephemeral range, then falls back to the kernel's choice.
// With a range starting at 32768 it draws from 10000 to 32767; with one starting at 1024 there is
// no room below and it goes straight to the kernel.
int free_port() {
  static std::mutex lock;
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) * 2654435761u ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The generator is shared by all threads and is not thread-safe by itself.
  const std::lock_guard<std::mutex> guard(lock);
  const int high = ephemeral_low() - 1, low = 10000;
  if (high > low + 1000) {
    std::uniform_int_distribution<int> in_range(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = in_range(pick);
      if (port_is_free(port)) return port;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning so that the server can bind the port.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

fs::path bin_path(const std::string& name) { return fs::path(KB_BIN_DIR) / name; }
fs::path source_path(const std::string& rel) { return fs::path(KB_SOURCE_DIR) / rel; }

std::optional<fs::path> llama_peer_dir() {
  const char* set = std::getenv("KB_LLAMA_PEER_DIR");
  // A variable set to the empty text counts as not set.
  const fs::path dir = (set != nullptr && *set != '\0')
                           ? fs::path(set)
                           : fs::path(KB_SOURCE_DIR).parent_path() / "shared" / "peers" / "llama.cpp";
  std::error_code ec;
  const fs::path exe = dir / "llama-server";
  if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0) return std::nullopt;
  return dir;
}

// Returns whatever arrived by the time the peer closed, an error occurred or the time ran out.
// Only a failed bind or connect throws, so callers must be ready for a partial or empty answer.
std::string raw_exchange(int port, const std::string& request, int timeout_ms, const std::string& host,
                         const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot bind to " + from);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the data, so the loop resumes at the sent offset. MSG_NOSIGNAL
    // turns a closed connection into an error return instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Reading still follows, because a server may answer and close before it has taken the whole
    // request.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  // The clock starts once the sending is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Worked out anew on each pass, so an answer that trickles in cannot stretch the total time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  // Without a blank line, head_end is npos: the whole text is taken as the head and the body stays
  // empty.
  const size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      r.status_line = line;
      const size_t sp = line.find(' ');
      // For "HTTP/1.1 404 Not Found", atoi starts at "404" and stops at the next space. An empty
      // answer has no line at all, so status stays 0.
      if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

namespace {
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// An absent header and an empty one both give the empty text; has_header tells them apart.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool HttpReply::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

HttpReply http_get(int port, const std::string& path, const std::map<std::string, std::string>& headers) {
  // With HTTP/1.0 and no keep-alive the server closes after answering, which is the end
  // raw_exchange waits for.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return parse_reply(raw_exchange(port, req));
}

HttpReply http_post(int port, const std::string& path, const std::string& body, const std::string& content_type,
                    const std::map<std::string, std::string>& headers, int timeout_ms) {
  std::string req = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // size() counts bytes, as Content-Length requires, so text in several-byte characters needs no
  // special care.
  req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  return parse_reply(raw_exchange(port, req, timeout_ms));
}

}  // namespace kb::test

namespace kb::test {

namespace {

KbServerOptions with_defaults(KbServerOptions o, const fs::path& tmp) {
  if (o.workspace.empty()) o.workspace = tmp / "ws";
  if (o.config_dir.empty()) o.config_dir = tmp / "config";
  return o;
}

}  // namespace

std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

KbServer::KbServer(KbServerOptions options) {
  using namespace std::chrono_literals;
  options = with_defaults(std::move(options), tmp_.path());
  ws_ = options.workspace;
  config_dir_ = options.config_dir;
  fs::create_directories(ws_);
  fs::create_directories(tmp_ / "home");
  port_ = free_port();
  core::ProcessOptions o;
  const fs::path program = options.program.empty() ? bin_path("kb-server") : options.program;
  o.argv = {program.string(), ws_.string(), std::to_string(port_)};
  if (!options.workers) {
    o.argv.push_back("--no-ingest");
    o.argv.push_back("--no-auto-convert");
  }
  for (const auto& a : options.args) o.argv.push_back(a);
  // After sh -c and its script, the next argument becomes $0 and the rest $@, so the original
  // command line runs unchanged, spaces included. Should ulimit fail, && keeps the server from
  // starting with the wrong limit.
  if (options.open_file_limit) {
    // The shell lowers both limits and execs in place, so the pid stays the server's.
    o.argv.insert(o.argv.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(*options.open_file_limit) +
                                                        " && exec \"$0\" \"$@\""});
  }
  o.env_set = {{"KB_CONFIG_DIR", config_dir_.string()}, {"KB_BIND_HOST", "127.0.0.1"}, {"HOME", (tmp_ / "home").string()}};
  // Written after the defaults, so a test's value replaces the one for the same name.
  for (const auto& [k, v] : options.env) o.env_set[k] = v;
  o.env_unset = {"KB_WORKSPACES_ROOT", "MODEL_TAG",           "KB_ENV",  "KB_AUTH",          "KB_ADMIN_USER",
                 "KB_HTTPS",           "KB_SESSION_IDLE_SEC", "KB_SESSION_MAX_SEC"};
  // A name the options set must leave the unset list, so that it is not asked to be both set and
  // removed.
  for (const auto& [k, v] : options.env) std::erase(o.env_unset, k);
  o.log_file = tmp_ / "server.log";
  o.capture_stdout = false;
  o.capture_stderr = false;
  child_.start(o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int port_tries = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Up to five lost ports are replaced and the sixth throws. All tries share the one 30 s
    // deadline.
    if (!child_.running()) {
      // Another test's server took the port between its pick and our bind: take another.
      if (!port_lost_to_another(log()) || ++port_tries > 5) throw std::runtime_error("kb-server ended: " + log());
      child_.wait(1s);
      const std::string old_port = std::to_string(port_);
      port_ = free_port();
      // Searched by value because the port's position shifts when the ulimit shell stands in
      // front. Any other argument with the same text changes too.
      std::replace(o.argv.begin(), o.argv.end(), old_port, std::to_string(port_));
      child_.start(o);
      continue;
    }
    try {
      // Any status will do, even 404, since only an answer is needed. A refused connection throws
      // and simply leads to the next try after the pause.
      if (http_get(port_, "/favicon.ico").status != 0 && listens_on(child_.pid(), port_)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("kb-server did not answer: " + log());
}

KbServer::~KbServer() { stop(); }

void KbServer::stop() {
  using namespace std::chrono_literals;
  // Makes a second call harmless, so the destructor may follow an explicit stop().
  if (!child_.running()) return;
  child_.terminate();
  if (!child_.wait(5s)) child_.kill();
}

// A missing file gives the empty text instead of throwing, so the constructor can put the log into
// its own error messages.
std::string KbServer::log() const {
  std::ifstream in(tmp_ / "server.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpReply KbServer::get(const std::string& path, const std::map<std::string, std::string>& headers) const {
  std::map<std::string, std::string> h = headers;
  // A Cookie header given by the test, even an empty one, wins over the stored cookie. The name
  // must be spelled exactly so.
  if (!cookie_.empty() && !h.count("Cookie")) h["Cookie"] = cookie_;
  return http_get(port_, path, h);
}

HttpReply KbServer::post(const std::string& path, const std::string& body, const std::string& content_type,
                         const std::map<std::string, std::string>& headers) const {
  std::map<std::string, std::string> h = headers;
  if (!cookie_.empty() && !h.count("Cookie")) h["Cookie"] = cookie_;
  return http_post(port_, path, body, content_type, h);
}

std::string KbServer::sign_in(const std::string& username, const std::string& password) const {
  // Calls http_post directly, so the stored cookie is not sent along.
  const HttpReply r = http_post(port_, "/api/auth/login",
                                json{{"username", username}, {"password", password}}.dump());
  if (r.status != 200) return "";
  return cookie_pair(r.header("Set-Cookie"));
}

namespace {

KbServerOptions signed_in_options(KbServerOptions o) {
  // emplace leaves an existing entry alone, so values chosen by the test stay in force.
  o.env.emplace("KB_ADMIN_PASSWORD", SignedInServer::ADMIN_PASSWORD);
  o.env.emplace("KB_ADMIN_USER", SignedInServer::ADMIN_USER);
  o.env.emplace("KB_AUTH", "1");
  return o;
}

}  // namespace

SignedInServer::SignedInServer(KbServerOptions options) : KbServer(signed_in_options(options)) {
  // The options were copied for the base class, not moved, because they are read again here. The
  // fallbacks match those of signed_in_options, so the login uses the same name and password the
  // server was started with.
  const auto it_user = options.env.find("KB_ADMIN_USER");
  const auto it_pass = options.env.find("KB_ADMIN_PASSWORD");
  const std::string user = it_user == options.env.end() ? ADMIN_USER : it_user->second;
  const std::string pass = it_pass == options.env.end() ? ADMIN_PASSWORD : it_pass->second;
  std::string c = sign_in(user, pass);
  // The base class is complete by now, so throwing still runs ~KbServer, which stops the server.
  if (c.empty()) throw std::runtime_error("signing in as " + user + " failed: " + log());
  set_cookie(std::move(c));
}

}  // namespace kb::test
