/*
 * Runs fake-hub as a child process and talks to it over plain HTTP. The constructor writes the
 * script, starts the program and waits for its "PORT" line, whose number the later calls connect
 * to. The record of requests lives in the child, so it is fetched anew on each call, and the
 * prefix filter works on that copy.
 */
#include "fake_hub_process.h"

#include <chrono>
#include <stdexcept>

namespace kb::test {

FakeHub::FakeHub(const json& script) {
  const auto script_path = dir_ / "script.json";
  write_file(script_path, core::dump_compact(script));
  core::ProcessOptions opts;
  opts.argv = {bin_path("fake-hub").string(), "--port", "0", "--script", script_path.string(), "--log",
               log_file().string()};
  opts.capture_stdout = true;
  child_.start(opts);
  auto line = child_.read_line(std::chrono::seconds(15));
  // The destructor does not run when a constructor throws, so the child is ended here first.
  if (!line || line->rfind("PORT ", 0) != 0) {
    child_.kill();
    throw std::runtime_error("fake-hub did not start: " + line.value_or("(no output)"));
  }
  port_ = std::stoi(line->substr(5));
}

FakeHub::~FakeHub() { child_.kill(); }

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

json FakeHub::requests() const {
  const HttpReply reply = parse_reply(raw_exchange(port_, "GET /__fake/requests HTTP/1.0\r\nHost: fake\r\n\r\n"));
  if (reply.status != 200) throw std::runtime_error("fake-hub requests: status " + std::to_string(reply.status));
  return core::parse_json(reply.body);
}

json FakeHub::requests_to(const std::string& prefix) const {
  json out = json::array();
  for (const auto& r : requests()) {
    if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

void FakeHub::release() const {
  raw_exchange(port_, "POST /__fake/release HTTP/1.0\r\nHost: fake\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace kb::test
