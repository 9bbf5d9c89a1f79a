/*
 * Runs the fake-web program for as long as a test holds the object. The constructor blocks until
 * the child prints its port, and url and requests then build on that number.
 */
#include "fake_web_process.h"

#include <chrono>
#include <stdexcept>

namespace kb::test {

FakeWeb::FakeWeb(const json& script, bool tls) : tls_(tls) {
  const auto script_path = dir_ / "script.json";
  write_file(script_path, core::dump_compact(script));
  core::ProcessOptions opts;
  opts.argv = {bin_path("fake-web").string(), "--port", "0", "--script", script_path.string()};
  if (tls) opts.argv.push_back("--tls");
  opts.capture_stdout = true;
  child_.start(opts);
  auto line = child_.read_line(std::chrono::seconds(15));
  if (!line || line->rfind("PORT ", 0) != 0) {
    // The destructor does not run when the constructor throws, so the child is ended here first.
    child_.kill();
    throw std::runtime_error("fake-web did not start: " + line.value_or("(no output)"));
  }
  // "PORT 8123" gives "8123" from index 5 on.
  port_ = std::stoi(line->substr(5));
}

FakeWeb::~FakeWeb() { child_.kill(); }

std::string FakeWeb::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

json FakeWeb::requests() const {
  const HttpReply reply = parse_reply(raw_exchange(port_, "GET /__fake/requests HTTP/1.0\r\nHost: fake\r\n\r\n"));
  if (reply.status != 200) throw std::runtime_error("fake-web requests: status " + std::to_string(reply.status));
  return core::parse_json(reply.body);
}

}  // namespace kb::test
