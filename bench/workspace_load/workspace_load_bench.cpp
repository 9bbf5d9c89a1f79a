// Workspace-load benchmark: what /api/status and a small upload cost as the workspace
// grows, compared in the same run with the peers that do the same reading by hand:
// `head -q -n 3` over every staging file (what the status needs of each: its leading
// block) and `sha256sum` of the largest source (what an upload must hash at most once).
//
// For each step the workspace grows by the same amount (staging files, a few of them
// large, source files, and wiki entries with merge markers) and kb-server, a real child process with its worker loops off,
// is timed over several status polls and uploads of 10 bytes. The routes' times should
// stay flat while the workspace grows; the peers' times grow with it. The server's peak
// resident memory (VmHWM) is printed at the end, before and after one large upload.
//
// The defaults are the full size: 2,000 staging files (four of 50 MB) and 5 GB of sources
// in four steps. Each step's sources are one large file (half of the step's megabytes) and
// one source per staging file sharing the other half.
//
// Usage: bench-workspace-load [steps (4)] [staging files per step (500)]
//        [large staging files per step (1)] [large staging MB (50)] [sources MB per step (1250)]
//        [wiki entries and merge markers per step (250)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One request on loopback; the status code (0 when nothing came).
int exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.size() > 12 ? std::atoi(out.c_str() + 9) : 0;
}

std::string get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string upload(int port, const std::string& name, const std::string& data) {
  const std::string b = "benchBoundary";
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
  (void)port;
  return "POST /api/upload HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + b +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void write_sized(const fs::path& path, const std::string& head, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::string block(1 << 20, 'x');
  for (size_t i = 0; i < block.size(); i += 64) block[i] = '\n';
  size_t left = bytes > head.size() ? bytes - head.size() : 0;
  while (left > 0) {
    const size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double run_peer(const std::string& command) {
  const auto t = Clock::now();
  kb::core::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command};
  o.capture_stdout = false;
  o.capture_stderr = false;
  o.log_file = "/dev/null";
  o.truncate_log = false;
  kb::core::run_process(o);
  return seconds_since(t);
}

std::string peak_rss(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 4;
  const int staging_per_step = argc > 2 ? std::atoi(argv[2]) : 500;
  const int large_per_step = argc > 3 ? std::atoi(argv[3]) : 1;
  const size_t large_mb = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 50;
  const size_t sources_mb = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1250;
  const int wiki_per_step = argc > 6 ? std::atoi(argv[6]) : 250;
  const size_t big_source_bytes = (sources_mb << 20) / 2;
  const size_t each_source_bytes = staging_per_step > 0 ? ((sources_mb << 20) - big_source_bytes) / staging_per_step : 0;

  const fs::path root = fs::temp_directory_path() / ("bench-workspace-load-" + std::to_string(::getpid()));
  const fs::path ws = root / "ws";
  for (const char* d : {"inbox", "staging", "sources", "wiki_default/summaries", "wiki_default/enrichments", "failed"})
    fs::create_directories(ws / d);
  fs::create_directories(root / "config");

  const int port = free_port();
  kb::core::ProcessOptions o;
  o.argv = {(fs::path(KB_BIN_DIR) / "kb-server").string(), ws.string(), std::to_string(port), "--no-ingest",
            "--no-auto-convert"};
  o.env_set = {{"KB_AUTH", "0"}, {"KB_CONFIG_DIR", (root / "config").string()}, {"KB_BIND_HOST", "127.0.0.1"}};
  o.log_file = root / "server.log";
  o.capture_stdout = false;
  o.capture_stderr = false;
  kb::core::ChildProcess server;
  server.start(o);
  for (int i = 0; i < 300 && exchange(port, get(port, "/favicon.ico")) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::printf("%-5s %9s %9s | %10s %10s | %10s %10s | %12s %12s | %s\n", "step", "staging", "sourcesMB", "status s",
              "head s", "upload s", "sha256 s", "status/head", "upload/sha", "kb-server peak RSS");
  int uploads = 0;
  for (int step = 1; step <= steps; ++step) {
    for (int i = 0; i < staging_per_step; ++i) {
      const std::string stem = "doc" + std::to_string(step) + "_" + std::to_string(i);
      const size_t size = i < large_per_step ? large_mb << 20 : 4096;
      write_sized(ws / "staging" / (stem + ".md"), "---\nsource: " + stem + ".docx\n---\n\n", size);
      write_sized(ws / "sources" / (stem + ".docx"), "PK", each_source_bytes);
    }
    write_sized(ws / "sources" / ("big" + std::to_string(step) + ".pdf"), "%PDF-1.4\n", big_source_bytes);
    // The wiki grows too: entries of documents built before, and documents filed under
    // another entry (merge markers), none of them of the staging files still waiting.
    for (int i = 0; i < wiki_per_step; ++i) {
      const std::string entry = "entry" + std::to_string(step) + "_" + std::to_string(i);
      write_sized(ws / "wiki_default" / "summaries" / (entry + ".md"), "---\nsource: " + entry + ".pdf\n---\n\n", 2048);
      write_sized(ws / "wiki_default" / "enrichments" / (entry + "__from_merged" + std::to_string(step) + "_" +
                                                        std::to_string(i) + ".md"),
                  "---\nparent: " + entry + "\n---\n\n", 1024);
    }
    // The first status and upload after the growth pay for the new files once.
    auto first = Clock::now();
    exchange(port, get(port, "/api/status"));
    const double first_status_s = seconds_since(first);
    first = Clock::now();
    exchange(port, upload(port, "warm" + std::to_string(step) + ".txt", "warm " + std::to_string(step)));
    const double first_upload_s = seconds_since(first);

    const int polls = 5;
    auto t = Clock::now();
    for (int i = 0; i < polls; ++i) exchange(port, get(port, "/api/status"));
    const double status_s = seconds_since(t) / polls;
    t = Clock::now();
    for (int i = 0; i < polls; ++i) {
      const std::string data = "ten bytes" + std::to_string(uploads++ % 10);
      exchange(port, upload(port, "small" + std::to_string(uploads) + ".txt", data));
    }
    const double upload_s = seconds_since(t) / polls;
    const double head_s = run_peer("head -q -n 3 '" + (ws / "staging").string() + "'/*.md");
    const double sha_s = run_peer("sha256sum '" + (ws / "sources" / ("big" + std::to_string(step) + ".pdf")).string() + "'");
    std::printf("%-5d %9d %9zu | %10.4f %10.4f | %10.4f %10.4f | %12.3f %12.3f |%s\n", step, step * staging_per_step,
                step * sources_mb, status_s, head_s, upload_s, sha_s, head_s > 0 ? status_s / head_s : 0.0,
                sha_s > 0 ? upload_s / sha_s : 0.0, peak_rss(server.pid()).c_str());
    std::printf("      first after the growth: status %.4f s, upload %.4f s (hashes the new sources once)\n",
                first_status_s, first_upload_s);
    std::fflush(stdout);
  }
  std::printf("kb-server peak RSS before a large upload:%s\n", peak_rss(server.pid()).c_str());
  // A large upload streams to a temporary file: the peak should not grow by its size.
  std::string large(large_mb << 20, 'u');
  for (size_t i = 0; i < large.size(); i += 64) large[i] = '\n';
  const auto t = Clock::now();
  const int status = exchange(port, upload(port, "large_upload.txt", large));
  std::printf("upload of %zu MB: status %d, %.3f s; kb-server peak RSS after:%s\n", large_mb, status,
              seconds_since(t), peak_rss(server.pid()).c_str());
  server.terminate();
  server.wait(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
