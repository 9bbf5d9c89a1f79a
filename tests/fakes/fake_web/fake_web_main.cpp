// fake-web: a scripted web server for the URL-fetching tests. A JSON script maps paths to
// answers: status, headers in order, a body (text, Base64 or a file), compressed with
// gzip, zlib, raw deflate or Brotli with or without the Content-Encoding header, a gzip
// bomb, redirects, a delayed head, a dripping answer and one that stalls after some bytes.
// GET /__fake/requests lists what it received.
//
//   fake-web --port N [--host 127.0.0.1] --script FILE [--tls]
//
// The first line on standard output is "PORT <n>" once it listens (--port 0 picks a free
// port); --tls serves HTTPS with a self-signed certificate made at start-up. It exits when
// its parent process goes away. See README.md for the script format.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "core/digest.h"
#include "core/json.h"
#include "fake_server.h"

namespace {

using kb::json;
namespace core = kb::core;
namespace fake = kb::fake;

// Filled in main before serving starts and only read afterwards, so handlers need no lock.
json routes = json::object();
fake::RequestLog requests;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The window bits choose the wrapper as well as the window: 16 + MAX_WBITS writes gzip, MAX_WBITS
// zlib and -MAX_WBITS raw deflate without header or checksum.
std::string zlib_encode(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. With that
  // much room one call with Z_FINISH completes the stream, and total_out then gives the real
  // length.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// N bytes of one value gzip-compressed, made in pieces so the N bytes never sit in memory.
std::string gzip_bomb(uint64_t n, char fill) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, fill);
  std::string out;
  char buf[1 << 16];
  while (true) {
    const uint64_t take = std::min<uint64_t>(n, zeros.size());
    n -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(take);
    // The last piece must carry Z_FINISH so that the gzip trailer is written. For 2.5 MiB the
    // pieces are 1, 1 and 0.5 MiB and only the third finishes; n = 0 finishes at once and gives a
    // valid empty gzip.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer means that more may be waiting, so deflate is called again before new
    // input is given; the last piece goes on until the stream reports its end.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (n == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

std::string brotli_encode(const std::string& in) {
  // The variable holds the room available before the call and the encoded length after it, which
  // is why the string is resized to it.
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The body of a route and the Content-Encoding it is sent under (empty: none).
std::pair<std::string, std::string> body_of(const json& route) {
  // A bomb takes the place of the other body keys and of "encode". Only the first character of
  // "bomb_fill" is used, and an empty one means zero bytes.
  if (route.contains("gzip_bomb")) {
    const std::string fill = route.value("bomb_fill", std::string(1, '\0'));
    return {gzip_bomb(route["gzip_bomb"].get<uint64_t>(), fill.empty() ? '\0' : fill[0]), "gzip"};
  }
  std::string body;
  // The first key present wins, in this order, and a route with none of them has an empty body. A
  // "body" that is not a string is sent as compact JSON.
  if (route.contains("body_base64"))
    body = core::base64_decode(route["body_base64"].get<std::string>());
  else if (route.contains("body_file"))
    body = read_whole(route["body_file"].get<std::string>());
  else if (route.contains("body"))
    body = route["body"].is_string() ? route["body"].get<std::string>() : core::dump_compact(route["body"]);
  const std::string enc = route.value("encode", "");
  if (enc == "gzip") return {zlib_encode(body, 16 + MAX_WBITS), "gzip"};
  // Both this and the raw form below are labelled "deflate", so a test can check that a client
  // copes with either under the one name.
  if (enc == "zlib") return {zlib_encode(body, MAX_WBITS), "deflate"};
  if (enc == "deflate") return {zlib_encode(body, -MAX_WBITS), "deflate"};
  if (enc == "br") return {brotli_encode(body), "br"};
  if (!enc.empty()) throw std::runtime_error("unknown encode: " + enc);
  return {body, ""};
}

void handle(int fd, const fake::Request& req) {
  const std::string path = req.path();
  if (path == "/__fake/requests") {
    fake::send_json(fd, 200, requests.all());
    return;
  }
  requests.record(req);
  json route;
  if (routes.contains(path))
    route = routes[path];
  else if (routes.contains("*"))
    route = routes["*"];
  else {
    fake::send_whole(fd, 404, "text/plain", "no route");
    return;
  }
  // The request is already recorded at this point, so a test can see it in the list while the
  // client still waits for the head.
  if (route.contains("head_delay_ms")) fake::sleep_ms(route["head_delay_ms"].get<int64_t>());

  int status = route.value("status", 200);
  std::vector<std::pair<std::string, std::string>> headers;
  if (route.contains("redirect")) {
    // A script's own status is kept, so a route can redirect with 301 or 307; 302 is just the
    // default.
    if (!route.contains("status")) status = 302;
    headers.emplace_back("Location", route["redirect"].get<std::string>());
  }
  // A list of pairs keeps the script's order and lets a name occur twice; the headers made below
  // follow the scripted ones.
  for (const auto& h : route.value("headers", json::array())) headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  auto [body, encoding] = body_of(route);
  // With "encoding_header" false the body is still compressed but nothing in the head says so.
  if (!encoding.empty() && route.value("encoding_header", true)) headers.emplace_back("Content-Encoding", encoding);
  // This is the length after compression. Without the header the client learns where the body ends
  // from the connection closing.
  if (route.value("content_length", true)) headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");

  const int64_t drip_ms = route.value("drip_ms", int64_t{0});
  if (drip_ms > 0) {
    // The whole answer, head included, one byte at a time.
    std::string all = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [k, v] : headers) all += k + ": " + v + "\r\n";
    all += "\r\n" + body;
    const size_t step = route.value("drip_bytes", size_t{1});
    // The last piece may be shorter: 10 bytes in steps of 4 go out as 4, 4 and 2. The pause
    // follows each piece, and a failed send ends the answer.
    for (size_t i = 0; i < all.size(); i += step) {
      if (!fake::send_all(fd, std::string_view(all).substr(i, step))) return;
      fake::sleep_ms(drip_ms);
    }
    return;
  }
  if (!fake::send_head(fd, status, headers)) return;
  if (route.contains("stall_after")) {
    // The head has announced the whole body, so the client keeps waiting for the rest while the
    // connection stays open. A value beyond the body's size sends all of it and still stalls.
    const size_t n = std::min(body.size(), route["stall_after"].get<size_t>());
    if (fake::send_all(fd, std::string_view(body).substr(0, n))) fake::wait_for_client_to_go(fd);
    return;
  }
  fake::send_all(fd, body);
}

// ---- HTTPS: a TLS front before the plain server, with a certificate of its own --------

SSL_CTX* self_signed_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity begins an hour in the past, so a clock slightly behind does not make the
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("cannot set up TLS");
  // The context holds its own references to the certificate and the key, so both can be released
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Returns a connected socket that the caller must close, or -1. The host has to be a numeric IPv4
// address, as no name lookup is done.
int connect_loopback(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Carries bytes both ways between a TLS client and the plain server until either ends.
void pump(SSL* ssl, int client_fd, int plain_fd) {
  char buf[16384];
  while (true) {
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {plain_fd, POLLIN, 0}};
    // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket, so they
    // are taken first. Otherwise the loop could sleep for up to ten minutes with part of a request
    // in hand.
    if (SSL_pending(ssl) == 0 && poll(fds, 2, 600000) <= 0) return;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      if (!fake::send_all(plain_fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
    // When poll was skipped, revents is still 0 from the initialiser, so this side waits for the
    // next round. Hang-ups are included so that read can report the end, after any bytes still
    // queued.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(plain_fd, buf, sizeof buf);
      if (n <= 0) return;
      if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
    }
  }
}

int serve_tls(int server_fd, const std::string& host, int plain_port) {
  SSL_CTX* ctx = self_signed_context();
  while (true) {
    const int client = accept(server_fd, nullptr, nullptr);
    if (client < 0) {
      // An interrupted accept is retried; another error ends the loop, and the 1 becomes the exit
      // status of the program.
      if (errno == EINTR) continue;
      return 1;
    }
    // The thread gets its own copies because it is detached and outlives this round of the loop;
    // the TLS context is shared by all connections and stays alive while the loop runs.
    std::thread([ctx, client, host, plain_port] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, client);
      // A failed handshake, such as a client refusing the certificate, opens no connection to the
      // plain server and so leaves no entry in the request list.
      if (SSL_accept(ssl) == 1) {
        const int plain = connect_loopback(host, plain_port);
        if (plain >= 0) {
          pump(ssl, client, plain);
          close(plain);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is closed
      // separately.
      close(client);
    }).detach();
  }
}

int usage() {
  std::cerr << "usage: fake-web --port N [--host 127.0.0.1] --script FILE [--tls]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  // Without this, writing to a client that has hung up would end the whole process; with it the
  // write fails and only that answer stops.
  signal(SIGPIPE, SIG_IGN);
  std::string host = "127.0.0.1", script_path;
  int port = -1;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Handled before the check for a following argument, since this option takes no value and may
    // come last.
    if (a == "--tls") {
      tls = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--host") host = argv[++i];
    else if (a == "--script") script_path = argv[++i];
    else return usage();
  }
  // Port -1 marks a missing --port, because 0 is a valid request for a free port.
  if (port < 0 || script_path.empty()) return usage();
  try {
    const json script = core::parse_json(read_whole(script_path));
    routes = script.value("routes", json::object());
    // Routes are looked up by name, so an array or a string is turned down here, with status 2 for
    // a bad script; failures to listen give 1.
    if (!routes.is_object()) throw std::runtime_error("routes must be an object");
  } catch (const std::exception& e) {
    std::cerr << "fake-web: bad script: " << e.what() << "\n";
    return 2;
  }
  try {
    int bound = 0;
    if (!tls) {
      const int server = fake::listen_on(host, port, bound);
      fake::print_port_line(bound);
      fake::watch_parent(parent);
      return fake::serve_forever(server, "fake-web", handle);
    }
    int plain_port = 0;
    // The plain server takes a free port that is not printed, and both sockets listen before the
    // port line appears. The certificate is made after that line; a client that connects meanwhile
    // waits in the listen queue until serve_tls accepts it.
    const int plain = fake::listen_on(host, 0, plain_port);
    const int front = fake::listen_on(host, port, bound);
    std::thread([plain] { fake::serve_forever(plain, "fake-web", handle); }).detach();
    fake::print_port_line(bound);
    fake::watch_parent(parent);
    return serve_tls(front, host, plain_port);
  } catch (const std::exception& e) {
    std::cerr << "fake-web: " << e.what() << "\n";
    return 1;
  }
}
