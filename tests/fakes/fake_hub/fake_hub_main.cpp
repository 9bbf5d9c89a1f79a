// fake-hub: a scripted model hub for the download tests. It lists a repository's files
// (paged, with Link rel="next"), serves resolve/main/<path> with a redirect to a "CDN"
// path on a second loopback address (or a relative, looping or ftp redirect, or none), with
// Range, Content-Length, a throttled rate, a body that breaks off on its first request and
// a body that waits for POST /__fake/release. Gated repositories answer 401 GatedRepo
// without their token, unknown ones 404 RepoNotFound. Every request is recorded with the
// address it reached: GET /__fake/requests, and --log FILE as JSON lines.
//
//   fake-hub --port N [--host 127.0.0.1] [--cdn-host 127.0.0.2] --script FILE [--log FILE]
//
// The first line on standard output is "PORT <n>" once both addresses listen on that port
// (--port 0 picks a free one); it exits when its parent goes away. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "fake_server.h"
#include "hub_pattern.h"

namespace {

using kb::json;
namespace core = kb::core;
namespace fake = kb::fake;

// Set once in main before serving starts and only read afterwards, so the handlers use it without
// a lock, as they do the pointers into it from find_repo and find_file.
json script = json::object();
fake::RequestLog requests;
std::string hub_host = "127.0.0.1";
std::string cdn_host = "127.0.0.2";
int port = 0;

std::mutex state_mutex;  // guards the two below
std::condition_variable released_cv;
// Nothing sets this back to false: after one release, later held bodies run through without a
// pause.
bool released = false;
std::map<std::string, int> served;  // "<repo>/<path>": body requests so far

// Reads the local end of the accepted connection, which tells the hub's address from the CDN's
// although both share one port and one handler. An empty string means the socket could not be
// asked.
std::string local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
  return buf;
}

// Turns each "%" followed by two hex digits into one byte: in "a%20b" the digits "20" give 32, a
// space, and the index skips past them to "b". A "%" without two hex digits after it is copied as
// it stands, and so is "+".
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works on bytes, with "/" left alone so that the path keeps its segments. The loop variable must
// be unsigned: byte 0xC3 gives the indexes 12 and 3, hence "%C3", while a negative char would
// index outside the table.
std::string percent_encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns the first match without decoding it; "cursor" in "?recursive=true&cursor=4" gives "4". A
// missing key, a key without "=" and an empty value all give the same empty string.
std::string query_value(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  for (const auto& kv : core::split(target.substr(q + 1), "&")) {
    const size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return "";
}

// The message goes out twice, in the JSON body and in the headers, so a client can report it from
// either; the code is in the headers alone.
void hub_error(int fd, int status, const std::string& code, const std::string& message) {
  fake::send_whole(fd, status, "application/json", core::dump_compact(json{{"error", message}}),
                   json{{"X-Error-Code", code}, {"X-Error-Message", message}});
}

const json* find_repo(const std::string& repo) {
  // Both keys are checked first because operator[] on a non-const json inserts a missing key,
  // which would change the script while other threads read it.
  if (!script.contains("repos") || !script["repos"].contains(repo)) return nullptr;
  return &script["repos"][repo];
}

const json* find_file(const json& repo, const std::string& path) {
  if (!repo.contains("files")) return nullptr;
  for (const auto& f : repo["files"]) {
    if (f.value("path", "") == path) return &f;
  }
  return nullptr;
}

uint64_t file_size(const json& f) {
  // Text content decides the size, whatever "size" says; "size" counts for files whose bytes come
  // from hub_pattern.
  if (f.contains("content") && f["content"].is_string()) return f["content"].get<std::string>().size();
  return f.value("size", uint64_t{0});
}

// The repository's own checks: its status, then its token. True when the caller may go on.
bool repo_allows(int fd, const fake::Request& req, const json& repo) {
  // A refusal is answered in here, so a caller that gets false must return without sending
  // anything more. A scripted status applies even to a request with the right token.
  if (repo.contains("status") && repo["status"].is_number_integer()) {
    hub_error(fd, repo["status"].get<int>(), "ScriptedStatus", "scripted status");
    return false;
  }
  if (repo.contains("token") && repo["token"].is_string()) {
    if (req.header("authorization") != "Bearer " + repo["token"].get<std::string>()) {
      hub_error(fd, 401, "GatedRepo", "Access to this model is restricted. You must be authenticated to access it.");
      return false;
    }
  }
  return true;
}

void list_tree(int fd, const fake::Request& req, const std::string& repo_id, const std::string& address) {
  const json* repo = find_repo(repo_id);
  if (!repo) return hub_error(fd, 404, "RepoNotFound", "Repository not found");
  if (!repo_allows(fd, req, *repo)) return;
  const json files = repo->value("files", json::array());
  // Zero turns paging off. With a page size of 2 and 5 files, cursor 2 lists files 2 and 3 and
  // links to cursor 4, which lists the last one and sends no Link. A cursor past the end gives an
  // empty list.
  const size_t page = script.value("page_size", size_t{0});
  size_t from = 0;
  const std::string cursor = query_value(req.target, "cursor");
  if (!cursor.empty() && core::is_ascii_digits(cursor)) from = std::stoul(cursor);
  const size_t to = page == 0 ? files.size() : std::min(files.size(), from + page);
  json out = json::array();
  for (size_t i = from; i < to; ++i) {
    const json& f = files[i];
    json entry = {{"type", "file"}, {"oid", "0"}, {"path", f.value("path", "")}};
    // "listed_size" changes the listing alone, so a script can announce a size that differs from
    // the body served; null leaves the size out of the entry.
    if (f.contains("listed_size")) {
      if (!f["listed_size"].is_null()) entry["size"] = f["listed_size"];
    } else {
      entry["size"] = file_size(f);
    }
    out.push_back(entry);
  }
  json headers = json::object();
  if (to < files.size()) {
    // The link names the address this request came in on, so the client stays on the same listener
    // for the next page.
    headers["Link"] = "<http://" + address + ":" + std::to_string(port) + "/api/models/" + repo_id +
                      "/tree/main?recursive=true&cursor=" + std::to_string(to) + ">; rel=\"next\"";
  }
  fake::send_whole(fd, 200, "application/json", core::dump_compact(out), headers);
}

// Sends the body of a file: Range, rate, the break of the first request and the hold.
void serve_body(int fd, const fake::Request& req, const std::string& repo_id, const json& f) {
  const std::string path = f.value("path", "");
  const uint64_t size = file_size(f);
  uint64_t start = 0;
  const std::string range = req.header("range");
  bool partial = false;
  // Only the open form "bytes=N-" is honoured, the one a resumed download sends. "bytes=5-9" and
  // "bytes=-500" do not end in "-", so they get the whole file with status 200.
  if (range.rfind("bytes=", 0) == 0 && range.back() == '-') {
    const std::string n = range.substr(6, range.size() - 7);
    if (core::is_ascii_digits(n)) {
      start = std::stoull(n);
      partial = true;
    }
  }
  // A start equal to the size is refused too, since no byte is left to send. This returns before
  // the counter below, so a refused range does not use up the first request that "break_after"
  // acts on.
  if (partial && start >= size) {
    fake::send_head(fd, 416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}});
    return;
  }
  int nth;
  {
    std::lock_guard lock(state_mutex);
    nth = ++served[repo_id + "/" + path];
  }
  std::vector<std::pair<std::string, std::string>> head = {{"Content-Type", "application/octet-stream"},
                                                           {"Content-Length", std::to_string(size - start)},
                                                           {"Accept-Ranges", "bytes"},
                                                           {"Connection", "close"}};
  if (partial) {
    head.insert(head.begin() + 1, {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                                        std::to_string(size)});
  }
  if (!fake::send_head(fd, partial ? 206 : 200, head)) return;
  uint64_t limit = size - start;
  // The head has already promised size - start bytes, so stopping earlier looks to the client like
  // a lost connection. Only the first body request is cut; the next one, usually the resumed
  // download, runs to its end.
  if (nth == 1 && f.contains("break_after") && f["break_after"].is_number_unsigned()) {
    limit = std::min<uint64_t>(limit, f["break_after"].get<uint64_t>());
  }
  const uint64_t rate = f.value("rate", uint64_t{0});
  const bool holds = f.contains("hold") && f["hold"].is_number_unsigned();
  // Counted in bytes sent by this answer, not as a file offset: with a start of 100 and a hold of
  // 50 the pause comes at offset 150. A hold of 0 pauses after the head, before the first byte.
  const uint64_t hold_at = holds ? f["hold"].get<uint64_t>() : 0;
  const std::string content = f.contains("content") && f["content"].is_string() ? f["content"].get<std::string>() : "";
  const bool scripted = f.contains("content") && f["content"].is_string();
  uint64_t sent = 0;
  // A throttled body goes out in pieces of about a twentieth of a second: at rate 1000 that is 50
  // bytes and then a 50 ms sleep. The lower bound of 1 keeps rates under 20 moving, and the upper
  // one caps a piece at 64 KiB.
  const size_t chunk_max = rate > 0 ? std::max<size_t>(1, std::min<uint64_t>(1 << 16, rate / 20)) : (1 << 18);
  while (sent < limit) {
    if (holds && sent >= hold_at) {
      std::unique_lock lock(state_mutex);
      released_cv.wait(lock, [] { return released; });
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_max, limit - sent));
    // Shortens the piece that would cross the hold point, so exactly hold_at bytes are out when
    // the wait begins.
    if (holds && sent < hold_at) n = static_cast<size_t>(std::min<uint64_t>(n, hold_at - sent));
    const uint64_t at = start + sent;
    const std::string piece = scripted ? content.substr(at, n) : fake::hub_pattern(path, at, n);
    if (!fake::send_all(fd, piece)) return;
    sent += n;
    if (rate > 0) fake::sleep_ms(static_cast<int64_t>(n * 1000 / rate));
  }
}

void resolve(int fd, const fake::Request& req, const std::string& repo_id, const std::string& path) {
  const json* repo = find_repo(repo_id);
  if (!repo) return hub_error(fd, 404, "RepoNotFound", "Repository not found");
  if (!repo_allows(fd, req, *repo)) return;
  const json* f = find_file(*repo, path);
  if (!f) return hub_error(fd, 404, "EntryNotFound", "Entry not found");
  if (f->contains("status") && (*f)["status"].is_number_integer()) {
    return hub_error(fd, (*f)["status"].get<int>(), "ScriptedStatus", "scripted status");
  }
  // "loop" sends the client back to the target it just asked for. A value not named below leaves
  // the location empty, and the body is then served from here without a redirect.
  const std::string redirect = f->value("redirect", "cdn");
  const std::string cdn_path = "/cdn/" + repo_id + "/" + percent_encode_path(path);
  std::string location;
  if (redirect == "cdn") location = "http://" + cdn_host + ":" + std::to_string(port) + cdn_path;
  else if (redirect == "relative") location = cdn_path;
  else if (redirect == "loop") location = req.target;
  else if (redirect == "ftp") location = "ftp://" + hub_host + "/" + repo_id + "/" + percent_encode_path(path);
  if (location.empty()) return serve_body(fd, req, repo_id, *f);
  fake::send_head(fd, 302, {{"Location", location}, {"Content-Length", "0"}, {"Connection", "close"}});
}

void handle(int fd, const fake::Request& req) {
  const std::string path = req.path();
  // The control paths are answered before the request is recorded, so fetching the record or
  // releasing a body does not show up in it.
  if (path == "/__fake/requests") {
    fake::send_json(fd, 200, requests.all());
    return;
  }
  if (path == "/__fake/release") {
    {
      std::lock_guard lock(state_mutex);
      released = true;
    }
    // The flag was set under the mutex that the waiting bodies hold while they test it, so a body
    // about to wait cannot miss this wake-up.
    released_cv.notify_all();
    fake::send_json(fd, 200, json{{"released", true}});
    return;
  }
  const std::string address = local_address(fd);
  requests.record(req, json{{"address", address}});
  // Decoding comes before splitting, so an encoded slash separates segments like a plain one and
  // the names match the script's unencoded paths.
  const std::string decoded = percent_decode(path);
  std::vector<std::string> parts = core::split(decoded.substr(1), "/");
  // /api/models/<owner>/<name>/tree/main
  if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree" && parts[5] == "main") {
    return list_tree(fd, req, parts[2] + "/" + parts[3], address);
  }
  // /cdn/<owner>/<name>/<path...>
  if (parts.size() >= 4 && parts[0] == "cdn") {
    const std::string repo_id = parts[1] + "/" + parts[2];
    // The path is cut out by length, which keeps its subdirectories: for "/cdn/o/n/dir/f" that is
    // 5 + 3 + 1 = 9, leaving "dir/f".
    const std::string file_path = decoded.substr(std::string("/cdn/").size() + repo_id.size() + 1);
    const json* repo = find_repo(repo_id);
    const json* f = repo ? find_file(*repo, file_path) : nullptr;
    if (!f) return hub_error(fd, 404, "EntryNotFound", "Entry not found");
    // Unlike resolve, this route checks neither the token nor a scripted status, so a client that
    // followed the redirect gets the body without sending its token again.
    return serve_body(fd, req, repo_id, *f);
  }
  // /<owner>/<name>/resolve/main/<path...>
  if (parts.size() >= 5 && parts[2] == "resolve" && parts[3] == "main") {
    const std::string repo_id = parts[0] + "/" + parts[1];
    const std::string prefix = "/" + repo_id + "/resolve/main/";
    return resolve(fd, req, repo_id, decoded.substr(prefix.size()));
  }
  hub_error(fd, 404, "NotFound", "no such route");
}

}  // namespace

int main(int argc, char** argv) {
  // Read first, because after the starting process has gone getppid would name the process that
  // adopted this one.
  const pid_t parent = getppid();
  std::string script_path, log_path;
  // Options are read in pairs; an unknown one is skipped along with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") port = std::atoi(value.c_str());
    else if (key == "--host") hub_host = value;
    else if (key == "--cdn-host") cdn_host = value;
    else if (key == "--script") script_path = value;
    else if (key == "--log") log_path = value;
  }
  try {
    std::ifstream in(script_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the script " + script_path);
    script = core::parse_json(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    if (!log_path.empty()) requests.set_log_path(log_path);
    int bound = 0;
    const int hub_fd = fake::listen_on(hub_host, port, bound);
    // The CDN must listen on the number the hub was given, since redirects are built from this one
    // variable. It is settled before a thread starts serving, so handlers read it without a lock.
    port = bound;
    int cdn_bound = 0;
    const int cdn_fd = fake::listen_on(cdn_host, port, cdn_bound);
    fake::watch_parent(parent);
    fake::print_port_line(port);
    // The CDN gets a thread of its own while the main thread serves the hub, so handle runs on
    // both at once.
    std::thread([cdn_fd] { fake::serve_forever(cdn_fd, "fake-hub", handle); }).detach();
    return fake::serve_forever(hub_fd, "fake-hub", handle);
  } catch (const std::exception& e) {
    std::cerr << "fake-hub: " << e.what() << "\n";
    return 2;
  }
}
