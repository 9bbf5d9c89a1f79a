/*
 * Runs fake-llm as a child process and controls it over HTTP. The constructor writes the script,
 * starts the program and waits for its "PORT" line; the host given and the port read there address
 * the later calls. The requests are fetched from the child on each call, and a change of health is
 * posted to it, so no copy of its state is kept here.
 */
#include "fake_llm_process.h"

#include <chrono>
#include <stdexcept>

namespace kb::test {

FakeLlm::FakeLlm(const json& script, const std::string& host, bool log) : host_(host) {
  const auto script_path = dir_ / "script.json";
  write_file(script_path, core::dump_compact(script));
  core::ProcessOptions opts;
  opts.argv = {bin_path("fake-llm").string(), "--port", "0", "--host", host, "--script", script_path.string()};
  if (log) {
    opts.argv.push_back("--log");
    opts.argv.push_back(log_path().string());
  }
  opts.capture_stdout = true;
  child_.start(opts);
  auto line = child_.read_line(std::chrono::seconds(15));
  // No line within 15 seconds and a line of another kind both count as a failed start; the child
  // is ended here because the destructor does not run after a throw.
  if (!line || line->rfind("PORT ", 0) != 0) {
    child_.kill();
    throw std::runtime_error("fake-llm did not start: " + line.value_or("(no output)"));
  }
  port_ = std::stoi(line->substr(5));
}

FakeLlm::~FakeLlm() {
  child_.kill();
}

std::string FakeLlm::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

json FakeLlm::requests() const {
  const std::string raw =
      raw_exchange(port_, "GET /__fake/requests HTTP/1.0\r\nHost: fake\r\n\r\n", 30000, host_);
  const HttpReply reply = parse_reply(raw);
  if (reply.status != 200) throw std::runtime_error("fake-llm requests: status " + std::to_string(reply.status));
  return core::parse_json(reply.body);
}

json FakeLlm::requests_to(const std::string& path_prefix) const {
  json out = json::array();
  for (const auto& r : requests()) {
    // Searching backwards from position 0 can match only at the start of the path.
    if (r["path"].get<std::string>().rfind(path_prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

void FakeLlm::set_health(int status) {
  const std::string body = "{\"status\": " + std::to_string(status) + "}";
  const std::string raw = raw_exchange(port_,
                                       "POST /__fake/health HTTP/1.0\r\nHost: fake\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                       30000, host_);
  if (parse_reply(raw).status != 200) throw std::runtime_error("fake-llm did not take the health status");
}

}  // namespace kb::test
