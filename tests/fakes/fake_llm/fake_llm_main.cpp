// fake-llm: the scripted stand-in for every LLM backend in the tests. It speaks
// OpenAI-compatible chat completions (SSE or one JSON object) and Gemini's native
// generateContent / streamGenerateContent, with replies chosen by the request's path and
// message texts, plus /health, /props and a record of every request it received.
//
//   fake-llm --port N [--host 127.0.0.1] --script FILE [--log FILE]
//
// The first line on standard output is "PORT <n>" once it listens (--port 0 picks a free
// port). It exits when its parent process goes away. See README.md for the script format.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "fake_server.h"
#include "llm_replies.h"

namespace {

using kb::json;
namespace core = kb::core;
namespace fake = kb::fake;

struct State {
  std::mutex mutex;  // guards health and props
  int health = 200;
  json props = json::object();
  fake::RuleSet rules;
  fake::RequestLog requests;
  std::unique_ptr<fake::SlotContext> context;  // set once before serving, then only used
};

State state;

void handle(int fd, const fake::Request& req) {
  const std::string path = req.path();
  if (path == "/__fake/requests") {
    fake::send_json(fd, 200, state.requests.all());
    return;
  }
  if (path == "/__fake/closed") {
    fake::send_json(fd, 200, {{"client_gone", fake::client_gone_count()}});
    return;
  }
  if (path == "/__fake/health" && req.method == "POST") {
    if (req.parsed.is_object() && req.parsed.contains("status") && req.parsed["status"].is_number_integer()) {
      const int status = req.parsed["status"].get<int>();
      {
        std::lock_guard lock(state.mutex);
        state.health = status;
      }
      fake::send_json(fd, 200, {{"health", status}});
    } else {
      fake::send_json(fd, 400, {{"error", "expected {\"status\": N}"}});
    }
    return;
  }
  state.requests.record(req);
  if (path == "/health" && req.method == "GET") {
    int status;
    {
      std::lock_guard lock(state.mutex);
      status = state.health;
    }
    if (status == 200) {
      fake::send_json(fd, 200, {{"status", "ok"}});
    } else {
      fake::send_json(fd, status,
                      {{"error", {{"code", status}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
    }
  } else if (path == "/props" && req.method == "GET") {
    json props;
    {
      std::lock_guard lock(state.mutex);
      props = state.props;
    }
    fake::send_json(fd, 200, props);
  } else {
    fake::answer_from_rules(fd, req, state.rules, state.context.get());
  }
}

int usage() {
  std::cerr << "usage: fake-llm --port N [--host 127.0.0.1] --script FILE [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first thing, so that a parent that goes away while we start is still noticed.
  const pid_t parent = getppid();
  signal(SIGPIPE, SIG_IGN);
  std::string host = "127.0.0.1", script_path;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--host") host = argv[++i];
    else if (a == "--script") script_path = argv[++i];
    else if (a == "--log") state.requests.set_log_path(argv[++i]);
    else return usage();
  }
  if (port < 0 || script_path.empty()) return usage();

  try {
    std::ifstream in(script_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + script_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json script = core::parse_json(text);
    state.health = script.value("health", 200);
    state.props = script.value("props", json::object());
    if (const json ctx = script.value("context", json()); ctx.is_object()) {
      state.context = std::make_unique<fake::SlotContext>(ctx.value("n_ctx", int64_t{4096}),
                                                          ctx.value("slots", int64_t{1}), ctx.value("unified", false));
      if (!script.contains("props")) state.props = state.context->props();
    }
    state.rules.load(script.value("rules", json::array()));
  } catch (const std::exception& e) {
    std::cerr << "fake-llm: bad script: " << e.what() << "\n";
    return 2;
  }

  int server = -1, bound = 0;
  try {
    server = fake::listen_on(host, port, bound);
  } catch (const std::exception& e) {
    std::cerr << "fake-llm: " << e.what() << "\n";
    return e.what() == std::string("bad host ") + host ? 2 : 1;
  }
  fake::print_port_line(bound);
  fake::watch_parent(parent);
  return fake::serve_forever(server, "fake-llm", handle);
}
